#include "util/gitref.h"

#include <cstring>
#include <vector>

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

std::string GitBranchNameFault(const std::string &name)
{
    if (name.empty())
        return "it is empty";
    if (name[0] == '-')
        return "it must not start with -";
    if (name == "HEAD")
        return "HEAD is not a branch name";
    return GitRefNameFault("refs/heads/" + name);
}

bool IsHexString(const std::string &text)
{
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool IsSha1(const std::string &text)
{
    return text.size() == 40 && IsHexString(text);
}

namespace {

// Exactly n non-empty fields separated by single blanks.
bool Fields(const std::string &line, size_t n, std::vector<std::string> *out)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        const size_t end = blank == std::string::npos ? line.size() : blank;
        if (end == start)
            return false;
        fields.push_back(line.substr(start, end - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    if (fields.size() != n)
        return false;
    *out = std::move(fields);
    return true;
}

bool Take(const std::string &oldId, const std::string &newId, const std::string &ref,
          RefUpdateLine *out)
{
    if (!IsSha1(oldId) || !IsSha1(newId) || !GitRefNameFault(ref).empty())
        return false;
    *out = {oldId, newId, ref};
    return true;
}

}  // namespace

bool ParseHookLine(const std::string &line, RefUpdateLine *out)
{
    std::vector<std::string> f;
    return Fields(line, 3, &f) && Take(f[0], f[1], f[2], out);
}

bool ParseHandOverLine(const std::string &line, RefUpdateLine *out)
{
    std::vector<std::string> f;
    return Fields(line, 4, &f) && f[0] == "update" && Take(f[3], f[2], f[1], out);
}

std::string HandOverLine(const RefUpdateLine &update)
{
    return "update " + update.ref + " " + update.newId + " " + update.oldId;
}

}  // namespace QB
