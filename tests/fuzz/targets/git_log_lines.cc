// Git's output of a failed mirror step (partly the upstream's own words),
// as korvo logs it: the first line of the input is a secret, the rest the
// output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mirror/mirrorupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string::size_type end = input.find('\n');
    const std::string secret = end == std::string::npos ? std::string() : input.substr(0, end);
    const std::string text = end == std::string::npos ? input : input.substr(end + 1);
    const std::vector<std::string> lines = QB::GitLogLines(text, {secret});
    if (lines.size() > QB::kGitLogTailLines)
        __builtin_trap();
    for (const std::string &line : lines) {
        // Each is one line of the log, and never a blank one.
        if (line.empty() || line.find_first_not_of(" \t") == std::string::npos)
            __builtin_trap();
        for (const char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                __builtin_trap();
        // The secret is gone (the mask is made of '*'; a secret of control
        // bytes is looked for as the line shows it).
        bool plain = !secret.empty();
        for (const char c : secret)
            if (c == '*' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) plain = false;
        if (plain && line.find(secret) != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
