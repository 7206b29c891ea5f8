// Mapping lines a script hands to V9.Map: every input line is read by the
// one-argument form, every pair of lines by the two-argument form.  A line
// written back in text form must read back into the same line, and the map
// built from them is listed, translated, reversed and joined.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/v9luamap.h"
#include "support/tunable.h"

namespace {

// Quotes cannot survive a side, and an empty right side reads back as the
// left one: every other line must come back unchanged.
void CheckRoundTrip(const std::string &left, const std::string &right, MapType type) {
    if (left.find('"') != std::string::npos || right.find('"') != std::string::npos) return;
    if (right.empty() && !left.empty()) return;
    std::string l, r;
    MapType t;
    V9Lua::V9MapMaker::ParseLine(V9Lua::V9MapMaker::FormatLine(left, right, type), l, r, t);
    if (l != left || r != right || t != type) abort();
}

}  // namespace

// A join may produce map.joinmax1 lines and try map.joinmax2 alignments
// (the map tests hold both limits): far lower ones keep an input's work
// within what a fuzz run allows it, and reach the limits on small inputs.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Tunables::SetValue(TUNE_MAP_JOINMAX1, 500);
    Tunables::SetValue(TUNE_MAP_JOINMAX2, 2000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    for (std::string::size_type at = 0; at <= input.size() && lines.size() < 64;) {
        std::string::size_type nl = input.find('\n', at);
        if (nl == std::string::npos) nl = input.size();
        lines.push_back(input.substr(at, nl - at));
        at = nl + 1;
    }

    V9Lua::V9MapMaker map;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string left, right;
        MapType type;
        V9Lua::V9MapMaker::ParseLine(lines[i], left, right, type);
        CheckRoundTrip(left, right, type);
        if (i + 1 < lines.size()) {
            V9Lua::V9MapMaker::ParseSides(lines[i], lines[i + 1], left, right, type);
            CheckRoundTrip(left, right, type);
            map.Insert(lines[i], lines[i + 1]);
        } else {
            map.Insert(lines[i]);
        }
    }
    map.ToA();
    map.Lhs();
    map.Rhs();
    for (const std::string &path : lines) map.Includes(path);
    V9Lua::V9MapMaker copy(map);
    copy.Reverse();
    std::shared_ptr<V9Lua::V9MapMaker> joined = V9Lua::V9MapMaker::Join(map, copy);
    joined->ToA();
    return 0;
}
