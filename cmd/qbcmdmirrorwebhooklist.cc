/*
 * Prints the server's mirrored repositories and warns where the server and the cached repository's
 * Git remote name different upstreams. ListMirrors turns each server name into a cache directory,
 * drops unacceptable names and depots the user may not see, and reads the mirror record found
 * there. Repositories with a record are listed first, those without one after them. The cache
 * paths are relative, so ChdirToReposDir must run before anything here looks at a repository.
 * Set-remote uses the same helpers for its own checks.
 */
#include "cmd/qbcmdmirrorwebhooklist.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>

#include "cmd/qbmirroradmin.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "mirror/urlmask.h"
#include "remote-v9qb/callgit.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "v9client/repos.h"

namespace QB {

// A missing directory, an exception from CallGit, a non-zero status and no output all give the
// empty string, so callers cannot tell them apart.
std::string GitUpstreamUrl(const MirrorConfig &record) {
    if (record.repoName.empty() || !IsDir(record.repoName.c_str())) return std::string();
    int status = -1;
    StrVec lines;
    try {
        lines = CallGit({"-C", record.repoName, "config", "--local", "--get", "remote.upstream.url"},
                        "", &status);
    } catch (const std::exception &) {
        return std::string();
    }
    if (status != 0 || lines.empty()) return std::string();
    std::string url = lines.front();
    while (!url.empty() && strchr(" \n\r\t", url.back())) url.pop_back();
    return url;
}

std::string MaskListedUrl(const std::string &url) {
    // The whole-text match of "(.*:)(.*)(@.*)", whose "." takes no line end.
    if (url.find_first_of("\r\n") != std::string::npos) return url;
    const std::string::size_type at = url.rfind('@');
    if (at == std::string::npos || at == 0) return url;
    const std::string::size_type colon = url.rfind(':', at - 1);
    if (colon == std::string::npos) return url;
    return url.substr(0, colon + 1) + "******" + url.substr(at);
}

// "//depot/repo" gives "./depot/repo.git". *path is written only on success, so callers must test
// the result before using it.
bool MirrorCachePath(const std::string &serverPath, std::string *path) {
    if (serverPath.compare(0, 2, "//") != 0 || serverPath.size() < 3) return false;
    // The cache directory of a repository always ends in ".git".
    const std::string name = WithGitSuffix(serverPath.substr(2));
    try {
        ValidateRepoName(name, true);
    } catch (const QbRuntimeException &) {
        gLog1 << "ignored the server's repository name " << LogSafeText(serverPath) << std::endl;
        return false;
    }
    *path = JoinPath(".", name);
    return true;
}

std::string WithoutGitSuffix(const std::string &name) {
    return EndsWith(name, ".git") ? name.substr(0, name.size() - 4) : name;
}

MirroredFromTupleList MirroredRepos(Repos &repos, const std::string &url) {
    MirroredFromTupleList pairs = repos.GetMirroredRepoFromList(url);
    // A depot that answered with an error listed nothing: no empty list.
    if (repos.HasError())
        throw QbV9Exception(V9OtherError,
                            "Error: unable to list the mirrored repos: " + repos.ErrorText(),
                            "cmd/qbcmdmirrorwebhooklist", __LINE__);
    return pairs;
}

MirrorDepotFilter::MirrorDepotFilter(Cmd &cmd) : mCmd(&cmd), mHttp(cmd.IsHttpRequest()) {}

bool MirrorDepotFilter::Allows(const std::string &serverPath) {
    if (!mHttp) return true;
    std::string name = serverPath;
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    // For "//depot/repo" this is "depot"; a name without a slash is taken whole, as find then
    // returns npos.
    const std::string depot = name.substr(0, name.find('/'));
    auto it = mDepots.find(depot);
    // The first repository seen of a depot decides for all later ones of that depot, for the life
    // of this filter.
    if (it == mDepots.end()) it = mDepots.emplace(depot, MirrorDepotAdmin(*mCmd, name)).first;
    return it->second;
}

int CmdMirrorWebhookList::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    LoginUser();
    // The text is complete before the reply head goes out, so an exception from the listing cannot
    // follow a "200 OK".
    const std::string text = ListMirrors();
    if (KorvoLevel() > 3) DebugLog::Printf("%s\n", text.c_str());
    if (IsHttpRequest()) {
        BeginHttpReply();
        std::cout << "Status: 200 OK\nContent-Type: text/plain\n\n";
    }
    std::cout << text << std::endl;
    return 0;
}

std::string CmdMirrorWebhookList::ListMirrors() {
    QB_TRACE_FUNCTION();
    Repos repos(GetV9Config());
    const MirroredFromTupleList pairs = MirroredRepos(repos, "/");
    MirrorDepotFilter filter(*this);
    std::string text, aside;
    bool any = false;
    for (const auto &pair : pairs) {
        const std::string &server = pair.first;
        std::string path;
        if (!MirrorCachePath(server, &path) || !filter.Allows(server)) continue;
        // Set before the record is read: a repository without a usable record still counts, and
        // "No mirrored repos." means that no name passed both checks above.
        any = true;
        const MirrorConfig record = GetMirrorConfig(path);
        std::string display = WithoutGitSuffix(server);
        if (!record.found) {
            struct stat st;
            // No record was found; whether the file exists tells a config that is present but
            // unusable from a mirror this instance does not have.
            const bool file = stat(JoinPath(path, kMirrorConfigFile).c_str(), &st) == 0;
            aside += display + " <<< " + UrlForDisplay(pair.second) +
                     (file ? " <<< Error: Invalid mirror config"
                           : "  ... Not mirrored by this Korvo instance ( no mirror config )") +
                     "\n";
            continue;
        }
        display = WithoutGitSuffix(record.downstreamRepo);
        const std::string r = RemoveUrlCredentials(pair.second);
        // Credentials are dropped on both sides, so they alone cause no caution. A missing Git
        // remote gives an empty G, which differs from any non-empty R.
        const std::string g = RemoveUrlCredentials(GitUpstreamUrl(record));
        text += display + " <<< " + MaskListedUrl(record.upstreamUrl) +
                (record.status == "disabled" ? " [disabled]" : "") + "\n";
        if (r != g)
            text += "# Caution: " + display + "'s urls differ: R:" + UrlForDisplay(r) +
                    " G:" + UrlForDisplay(g) + "\n";
    }
    if (!any) return "No mirrored repos.";
    return text + aside;
}

}  // namespace QB
