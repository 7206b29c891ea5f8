#include "cmd/qbrepospec.h"

#include <climits>

#include "util/qbexception.h"

namespace QB {

namespace {

const MirrorSpecLevel kLevels[] = {
    // min      max      retry  keeps id  local file
    {51, INT_MAX, false, true, false},
    {49, 50, true, true, true},
    {1, 48, true, false, true},
    {INT_MIN, 0, false, false, true},  // no level reported
};

std::unique_ptr<RepoSpecConversation> Unavailable(CmdV9Config *) {
    throw QbV9Exception(V9OtherError,
                        "Repository specs cannot be read: this build has no server "
                        "conversation for them.",
                        "cmd/qbrepospec", __LINE__);
}

RepoSpecFactory &CurrentFactory() {
    static RepoSpecFactory factory = Unavailable;
    return factory;
}

}  // namespace

RepoSpecConversation::~RepoSpecConversation() = default;

RepoSpecFactory SetRepoSpecFactory(RepoSpecFactory factory) {
    RepoSpecFactory previous = CurrentFactory();
    CurrentFactory() = factory ? std::move(factory) : RepoSpecFactory(Unavailable);
    return previous;
}

std::unique_ptr<RepoSpecConversation> MakeRepoSpecConversation(CmdV9Config *config) {
    return CurrentFactory()(config);
}

std::string RepoSpecName(const std::string &repo) {
    std::string name = repo;
    if (EndsWith(name, ".git")) name.erase(name.rfind('.'));
    const std::string::size_type start = name.find_first_not_of("./");
    if (start != std::string::npos) name.erase(0, start);
    return "//" + name;
}

const MirrorSpecLevel &MirrorSpecLevelOf(int level) {
    for (const MirrorSpecLevel &row : kLevels)
        if (level >= row.minLevel && level <= row.maxLevel) return row;
    return kLevels[sizeof kLevels / sizeof kLevels[0] - 1];
}

}  // namespace QB
