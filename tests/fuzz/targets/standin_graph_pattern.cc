// Graph-permission patterns from the administrator and repository names
// from clients: the input is a pattern, a line end, and a name.  A name
// made canonical stays a safe repository path; a valid pattern that names
// a repository exactly covers it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/graphperm.h"
#include "standin/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string pattern = in.substr(0, nl);
    std::string name = nl == std::string::npos ? in : in.substr(nl + 1);

    std::string repo = standin::CanonicalRepo(name);
    if (!repo.empty() && (standin::CheckedRepoName(repo).empty() ||
                          standin::CanonicalRepo(repo) != repo))
        __builtin_trap();
    std::string why;
    if (!standin::CheckGraphPattern(pattern, &why))
        return 0;
    standin::GraphTarget depot = {"", repo.empty() ? "d" : repo.substr(2, repo.find('/', 2) - 2)};
    (void)standin::GraphPatternCovers(pattern, depot);
    if (!repo.empty()) {
        standin::GraphTarget target = {repo, depot.depot};
        (void)standin::GraphPatternCovers(pattern, target);
        if (pattern == repo && !standin::GraphPatternCovers(pattern, target))
            __builtin_trap();
    }
    return 0;
}
