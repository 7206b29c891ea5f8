#include "standin/names.h"

namespace standin {

namespace {

struct NameRule {
    const char *word;
    size_t max;
    const char *extra;  // allowed besides letters and digits
    bool dotFirst;      // may start with '.'
};

// Indexed by NameKind.
const NameRule kRules[] = {
    {"user", 256, "._-@+", true},
    {"group", 256, "._-@+", true},
    {"scope", 256, "._-@+", true},
    {"server", 256, "._-@+", true},
    {"depot", 64, "_-.", false},
};

// One component of a repository path; it becomes a folder or file name.
const NameRule kRepoComponent = {"repository", 255, "_-.", false};

bool Allowed(char c, const char *extra)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (const char *p = extra; *p; p++)
        if (c == *p)
            return true;
    return false;
}

bool Valid(const NameRule &r, const std::string &name)
{
    if (name.empty() || name.size() > r.max || name[0] == '-' || (!r.dotFirst && name[0] == '.'))
        return false;
    if (name == "." || name.find("..") != std::string::npos)
        return false;
    for (char c : name)
        if (!Allowed(c, r.extra))
            return false;
    return true;
}

}  // namespace

bool CheckName(NameKind kind, const std::string &name, std::string *why)
{
    const NameRule &r = kRules[kind];
    if (Valid(r, name))
        return true;
    if (why)
        *why = std::string("invalid ") + r.word + " name '" + name + "': use letters, digits and " +
               r.extra + " (not first -" + (r.dotFirst ? "" : " or .") + ", no ..), at most " +
               std::to_string(r.max);
    return false;
}

std::string CheckedRepoName(const std::string &repo)
{
    if (repo.size() < 5 || repo.size() > 1024 || repo.compare(0, 2, "//") != 0)
        return std::string();
    std::string rest = repo.substr(2);
    int components = 0;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (!Valid(components ? kRepoComponent : kRules[NAME_DEPOT], rest.substr(start, end - start)))
            return std::string();
        components++;
        start = end + 1;
    }
    return components >= 2 ? rest : std::string();
}

}  // namespace standin
