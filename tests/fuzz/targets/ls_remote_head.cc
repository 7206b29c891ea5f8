// What an upstream's "git ls-remote --symref" output says its HEAD is: the
// branch becomes the mirror cache's HEAD and possibly the depot's
// DefaultBranch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mirror/mirrorupdate.h"
#include "util/gitref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string output(reinterpret_cast<const char *>(data), size);
    const std::string branch = QB::HeadFromLsRemote(output);
    if (branch.empty())
        return 0;
    // Only a name Git takes as a branch, and one the output really named.
    if (!QB::GitRefNameFault("refs/heads/" + branch).empty())
        __builtin_trap();
    if (output.find("ref: refs/heads/" + branch + "\tHEAD") == std::string::npos)
        __builtin_trap();
    return 0;
}
