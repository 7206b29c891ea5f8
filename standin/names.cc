/*
 * Checks names and patterns before they are used in paths and permission lines. Valid applies one
 * NameRule to one component; CheckName uses it for single names, while CheckedRepoName and
 * CheckGraphPattern split a path at its slashes and apply the depot rule to the first component
 * and the repository rule to the others. CanonicalRepo builds on CheckedRepoName. Nothing here
 * looks at the disk or keeps state.
 */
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

// Plain ASCII ranges, independent of the locale; bytes of a UTF-8 letter outside ASCII are
// refused.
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
    // The test for "." matters for the kinds that may start with a dot, such as users; ".a" passes
    // for them, "." and "a..b" do not.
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
    // why may be null when the caller wants only the answer.
    if (why)
        *why = std::string("invalid ") + r.word + " name '" + name + "': use letters, digits and " +
               r.extra + " (not first -" + (r.dotFirst ? "" : " or .") + ", no ..), at most " +
               std::to_string(r.max);
    return false;
}

std::string CheckedRepoName(const std::string &repo)
{
    // Five characters is the shortest possible path, "//a/b".
    if (repo.size() < 5 || repo.size() > 1024 || repo.compare(0, 2, "//") != 0)
        return std::string();
    std::string rest = repo.substr(2);
    int components = 0;
    size_t start = 0;
    // The comparison includes rest.size() so that a trailing slash is caught: for "//a/b/" the
    // rest is "a/b/", the last start is 4, and the empty component there is refused. For "a/b" the
    // start ends at 4, past the size 3, and the loop stops.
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

std::string CanonicalRepo(const std::string &repo)
{
    auto git = [](const std::string &r) {
        return r.size() > 4 && r.compare(r.size() - 4, 4, ".git") == 0;
    };
    std::string r = repo;
    // One ending is removed: "//depot/x.git" gives "//depot/x", while "//depot/x.git.git" still
    // ends in .git afterwards and gives an empty string.
    if (git(r))
        r.resize(r.size() - 4);
    // A name still ending in .git could never be asked for by itself.
    return git(r) || CheckedRepoName(r).empty() ? std::string() : r;
}

bool CheckGraphPattern(const std::string &pattern, std::string *why)
{
    auto fail = [&](const char *what) {
        if (why)
            *why = "invalid pattern '" + pattern + "': " + what +
                   " (//depot, //depot/name, with * within a component or a last ...)";
        return false;
    };
    if (pattern.size() < 3 || pattern.size() > 1024 || pattern.compare(0, 2, "//") != 0)
        return fail("it must start with //");
    std::string rest = pattern.substr(2);
    size_t start = 0;
    for (int n = 0;; n++) {
        size_t end = rest.find('/', start);
        bool last = end == std::string::npos;
        std::string c = rest.substr(start, last ? std::string::npos : end - start);
        if (c == "...") {
            if (!last)
                return fail("... only as the last component");
        } else {
            // Each star stands for a run of name characters; what is left
            // must read as a name of its kind.
            std::string fixed;
            // "team-*" is checked as "team-x" and "*" as "x". Since "**" would pass as "xx", it
            // needs the separate test below.
            for (char ch : c)
                fixed += ch == '*' ? 'x' : ch;
            const NameRule &rule = n ? kRepoComponent : kRules[NAME_DEPOT];
            if (!Valid(rule, fixed) || c.find("**") != std::string::npos)
                return fail("a component that is not a name");
        }
        if (last)
            return true;
        start = end + 1;
    }
}

}  // namespace standin
