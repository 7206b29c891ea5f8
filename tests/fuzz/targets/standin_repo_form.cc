// Repository forms that clients send with "repo -i": the first byte picks
// the server level, the rest is the form.  A form that parses must come
// back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/names.h"
#include "standin/repospec.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int level = data[0] % 100;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    standin::RepoSpec spec;
    Error e;
    if (!standin::ParseRepoSpec(text, level, &spec, &e)) {
        if (!spec.empty() || !e.Test())
            __builtin_trap();
        return 0;
    }
    if (standin::CanonicalRepo(spec["Repo"]) != spec["Repo"])
        __builtin_trap();
    if (standin::RepoSpecFields(spec, level).size() != spec.size())
        __builtin_trap();
    // A value of several lines goes out as the client library writes it: an
    // indented block, so that none of its lines can pass for a field.
    std::string again;
    for (const auto &kv : spec) {
        if (kv.second.find('\n') == std::string::npos) {
            again += kv.first + ": " + kv.second + "\n";
            continue;
        }
        again += kv.first + ":\n";
        size_t at = 0;
        while (at <= kv.second.size()) {
            size_t end = kv.second.find('\n', at);
            if (end == std::string::npos)
                end = kv.second.size();
            again += "\t" + kv.second.substr(at, end - at) + "\n";
            at = end + 1;
        }
    }
    standin::RepoSpec back;
    Error e2;
    if (!standin::ParseRepoSpec(again, level, &back, &e2) || back != spec)
        __builtin_trap();
    return 0;
}
