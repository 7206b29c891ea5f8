// Names and repository paths that clients and administrators give the
// stand-in: every kind of check on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string why;
    for (standin::NameKind k : {standin::NAME_USER, standin::NAME_GROUP, standin::NAME_SCOPE,
                                standin::NAME_SERVER, standin::NAME_DEPOT}) {
        bool ok = standin::CheckName(k, text, &why);
        // An accepted name can never climb out of a folder or be a wildcard.
        if (ok && text.find("..") != std::string::npos)
            __builtin_trap();
    }
    std::string repo = standin::CheckedRepoName(text);
    if (!repo.empty() && (repo.find("..") != std::string::npos || repo[0] == '/'))
        __builtin_trap();
    return 0;
}
