// Ignore files are written by users and other tools. The input is an
// ignore file; its lines also serve as the paths asked about, so patterns
// and paths meet in every combination.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "files/ignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = [] {
        char t[] = "/tmp/ignorefuzz.XXXXXX";
        const char *d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    if (size > (1u << 16)) return 0;
    const std::string file = dir + "/.v9ignore";
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    Ignore ig;
    const StrPtr list(".v9ignore;/no/such/file");
    std::string text(reinterpret_cast<const char *>(data), size);
    int asked = 0;
    for (size_t at = 0; at <= text.size() && asked < 16; ++asked) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string path = dir + "/" + text.substr(at, nl - at);
        StrBuf origin;
        ig.Reject(StrPtr(path.c_str()), list, "cfg", &origin);
        ig.RejectDir(StrPtr(path.c_str()), list, "cfg", &origin);
        at = nl + 1;
    }
    StrArray rules;
    ig.GetRules(StrPtr((dir + "/x").c_str()), list, nullptr, rules);
    return 0;
}
