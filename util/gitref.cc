#include "util/gitref.h"

#include <cstring>

namespace QB {

std::string GitRefNameFault(const std::string &ref)
{
    if (ref.empty())
        return "it is empty";
    if (ref[0] == '-')
        return "it must not start with -";
    for (unsigned char c : ref)
        if (c < 0x20 || c == 0x7f || c == ' ' || strchr("~^:?*[\\", c))
            return "control characters, blanks and ~^:?*[\\ are not allowed";
    if (ref.find("..") != std::string::npos || ref.find("@{") != std::string::npos ||
        ref.find("//") != std::string::npos)
        return ".., @{ and // are not allowed";
    if (ref[0] == '/' || ref.back() == '/' || ref.back() == '.')
        return "it must not start with / or end with / or .";
    if (ref.find('/') == std::string::npos)
        return "it must have at least two components";
    size_t start = 0;
    while (start < ref.size()) {
        size_t end = ref.find('/', start);
        if (end == std::string::npos)
            end = ref.size();
        const size_t n = end - start;
        if (ref[start] == '.')
            return "a component must not start with .";
        if (n >= 5 && ref.compare(end - 5, 5, ".lock") == 0)
            return "a component must not end with .lock";
        start = end + 1;
    }
    return std::string();
}

bool IsHexString(const std::string &text)
{
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool IsSha1(const std::string &text)
{
    return text.size() == 40 && IsHexString(text);
}

}  // namespace QB
