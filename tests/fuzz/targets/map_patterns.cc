// View map patterns from a spec or a client: the first line holds a left
// and a right pattern (separated by a blank), each later line is a path
// matched against the left side and expanded through the right.  Every
// pair of lines also goes into a map table, which is then reversed.
#include <cstdint>
#include <string>
#include <vector>

#include "map/maphalf.h"
#include "map/maptable.h"
#include "support/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    for (std::string::size_type at = 0; at <= input.size();) {
        std::string::size_type nl = input.find('\n', at);
        if (nl == std::string::npos) nl = input.size();
        lines.push_back(input.substr(at, nl - at));
        at = nl + 1;
    }
    const std::string &first = lines[0];
    const std::string::size_type blank = first.find(' ');
    const std::string left = first.substr(0, blank);
    const std::string right = blank == std::string::npos ? left : first.substr(blank + 1);

    MapHalf lhs(StrPtr(left.c_str(), static_cast<int>(left.size())));
    MapHalf rhs(StrPtr(right.c_str(), static_cast<int>(right.size())));
    Error e;
    lhs.ValidatePair(&rhs, &e);
    if (!e.Test()) {
        for (size_t i = 1; i < lines.size(); ++i) {
            const StrPtr path(lines[i].c_str(), static_cast<int>(lines[i].size()));
            int position = 0;
            lhs.MatchHead(path, &position);
            MapParams params;
            if (!lhs.Match(path, params)) continue;
            StrBuf out;
            rhs.Expand(path, out, params);
        }
    }

    MapTable table;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        table.Insert(StrPtr(lines[i].c_str(), static_cast<int>(lines[i].size())),
                     StrPtr(lines[i + 1].c_str(), static_cast<int>(lines[i + 1].size())),
                     static_cast<int>(i % 3));
    }
    table.Reverse();
    table.SetCaseSensitivity(1);
    return 0;
}
