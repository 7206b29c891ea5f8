// Tagged output and form definitions reach the V9 class's tables straight
// from the server.  Input: a definition, a zero byte, then variables, one
// "name<TAB>value" a line; the same text also goes in as form text.  A Lua
// type error (a numbered name under a plain value) is an expected outcome;
// anything else that escapes is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "script/v9luaspec.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

template <class F>
void Tolerant(F &&f) {
    try {
        f();
    } catch (const Lua::Error &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t zero = input.find('\0');
    std::string def = zero == std::string::npos ? "" : input.substr(0, zero);
    std::string rest = zero == std::string::npos ? input : input.substr(zero + 1);

    std::vector<std::pair<std::string, std::string>> vars;
    for (size_t at = 0; at < rest.size();) {
        size_t nl = rest.find('\n', at);
        if (nl == std::string::npos) nl = rest.size();
        std::string line = rest.substr(at, nl - at);
        size_t tab = line.find('\t');
        vars.emplace_back(line.substr(0, tab),
                          tab == std::string::npos ? "" : line.substr(tab + 1));
        at = nl + 1;
    }
    StrPtrDict dict;
    for (auto &v : vars)
        dict.SetVar(StrPtr(v.first.data(), static_cast<int>(v.first.size())),
                    StrPtr(v.second.data(), static_cast<int>(v.second.size())));

    Lua::State state;
    V9Lua::SpecCache cache;
    Tolerant([&] { cache.TaggedToTable(&dict, state); });
    Tolerant([&] { cache.TaggedFormToTable(&dict, def, state); });
    cache.SetDefinition("t", def);
    Tolerant([&] {
        Error e;
        Lua::Table t = cache.FormToTable("t", rest, &e, state);
        if (!t.Valid()) return;
        StrBuf form;
        cache.TableToForm("t", t, form, &e, state);
    });
    return 0;
}
