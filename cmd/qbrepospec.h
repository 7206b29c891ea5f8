// The commands' road to repository specs on the server, for the mirror
// settings: one conversation reads a spec, or overlays fields on it and
// saves it, and reports the server's protocol level after each call.  The
// server conversation of "repo -o" / "repo -i -f" (QB::CreateRepo) stands
// behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/qbutils.h"

namespace QB {

class CmdV9Config;

class RepoSpecConversation {
public:
    virtual ~RepoSpecConversation();
    // The spec of name ("//depot/repo") into fields; false on a server error.
    virtual bool ReadRepo(StrMap &fields, const std::string &name, int *level) = 0;
    // Overlays fields on the repository spec of name and saves it, creating the
    // repository when it is missing.  An empty name means the command's
    // repository.
    virtual bool Create(const StrMap &fields, const std::string &name, int *level) = 0;
    virtual void ClearError() = 0;
    // The server's text of the last error.
    virtual std::string ErrorText() const = 0;
};

using RepoSpecFactory =
    std::function<std::unique_ptr<RepoSpecConversation>(CmdV9Config *config)>;

// The factory the mirror settings use; returns the previous one.  Null
// restores the built-in one.
RepoSpecFactory SetRepoSpecFactory(RepoSpecFactory factory);
std::unique_ptr<RepoSpecConversation> MakeRepoSpecConversation(CmdV9Config *config);

// "//" + the repository name without ".git" and without leading "." and "/"
// characters (a name of nothing else is kept): depot/repo.git,
// ./depot/repo and //depot/repo all give //depot/repo.
std::string RepoSpecName(const std::string &repo);

// What a server of a protocol level accepts of the mirror fields of a spec.
struct MirrorSpecLevel {
    int minLevel;
    int maxLevel;
    // A refused save is tried once more without KorvoMirrorSecretToken and
    // KorvoMirrorStatus, and without KorvoMirrorServerId unless this is set.
    bool retry;
    bool retryKeepsServerId;
    // The complete settings are kept in ".mirror.config" too.
    bool keepsLocalFile;
};

const MirrorSpecLevel &MirrorSpecLevelOf(int level);

}  // namespace QB
