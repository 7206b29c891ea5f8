/*
 * Turns repository names into spec names, supplies the object that talks to the server about
 * specs, and looks up what a protocol level accepts of mirror fields. MakeRepoSpecConversation
 * calls the current factory, by default one that wraps CreateRepo. A level reported by a
 * conversation can then be given to MirrorSpecLevelOf.
 */
#include "cmd/qbrepospec.h"

#include <climits>

#include "cmd/qbcmd.h"
#include "v9client/createrepo.h"

namespace QB {

namespace {

// The ranges meet without gap or overlap, so exactly one row fits any int: 50 takes the second, 51
// the first.
const MirrorSpecLevel kLevels[] = {
    // min      max      retry  keeps id  local file
    {51, INT_MAX, false, true, false},
    {49, 50, true, true, true},
    {1, 48, true, false, true},
    {INT_MIN, 0, false, false, true},  // no level reported
};

// The built-in conversation: "repo" on the server.
class ServerRepoSpecs : public RepoSpecConversation {
public:
    explicit ServerRepoSpecs(CmdV9Config *config) : repo(config) {}
    bool ReadRepo(StrMap &fields, const std::string &name, int *level) override {
        return repo.ReadRepo(fields, name, level);
    }
    bool Create(const StrMap &fields, const std::string &name, int *level) override {
        return repo.Create(fields, name, level);
    }
    void ClearError() override { repo.ClearError(); }
    std::string ErrorText() const override { return repo.ErrorText(); }

private:
    CreateRepo repo;
};

std::unique_ptr<RepoSpecConversation> OnServer(CmdV9Config *config) {
    return std::unique_ptr<RepoSpecConversation>(new ServerRepoSpecs(config));
}

RepoSpecFactory &CurrentFactory() {
    // Built on the first call, so static initialisers elsewhere can already set a factory.
    static RepoSpecFactory factory = OnServer;
    return factory;
}

}  // namespace

RepoSpecConversation::~RepoSpecConversation() = default;

RepoSpecFactory SetRepoSpecFactory(RepoSpecFactory factory) {
    RepoSpecFactory previous = CurrentFactory();
    CurrentFactory() = factory ? std::move(factory) : RepoSpecFactory(OnServer);
    return previous;
}

std::unique_ptr<RepoSpecConversation> MakeRepoSpecConversation(CmdV9Config *config) {
    return CurrentFactory()(config);
}

std::string RepoSpecName(const std::string &repo) {
    std::string name = repo;
    // The suffix goes first: "./depot/repo.git" becomes "./depot/repo", then "depot/repo". As
    // "git" holds no dot, rfind finds the suffix's own.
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
