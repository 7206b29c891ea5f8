// The mirror list: every repository the server names as mirrored, with how
// this instance mirrors it, and the reading of a cached repository's Git
// remote "upstream" that the list and set-remote compare with.
#pragma once

#include <map>
#include <string>

#include "cmd/qbcmd.h"
#include "mirror/mirrorconfig.h"
#include "v9client/repos.h"

namespace QB {

class CmdMirrorWebhookList : public Cmd {
public:
    using Cmd::Cmd;
    // 0 once listed.  Over HTTP the user must log in; mirrors in depots
    // the user is no admin of are left out.
    int operator()() override;
    std::string ListMirrors();
};

// The server's repositories mirrored from URLs that hold url, each with
// its upstream URL; throws when the server answered with an error.
MirroredFromTupleList MirroredRepos(Repos &repos, const std::string &url);

// The URL of the Git remote "upstream" of the record's cached repository;
// empty when the repository or the remote is missing.
std::string GitUpstreamUrl(const MirrorConfig &record);

// An upstream URL as the list shows it: from the last ":" before the last
// "@" up to that "@" becomes "******".
std::string MaskListedUrl(const std::string &url);

// The cache directory ("./depot/repo.git") of a repository the server
// names ("//depot/repo"); false for a name that is no acceptable
// repository name, which must not pick a directory.
bool MirrorCachePath(const std::string &serverPath, std::string *path);

// The name without a final ".git".
std::string WithoutGitSuffix(const std::string &name);

// Over HTTP, whether the request user may see and change the mirrors of
// the depot of a server path ("//depot/repo"), asked once per depot; on
// the command line always.
class MirrorDepotFilter {
public:
    explicit MirrorDepotFilter(Cmd &cmd);
    bool Allows(const std::string &serverPath);

private:
    Cmd *mCmd;  // not owned
    bool mHttp;
    std::map<std::string, bool> mDepots;
};

}  // namespace QB
