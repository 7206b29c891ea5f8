/*
 * Keeps the credentials stored for a cached repository in step with its upstream URL. Storing
 * starts with removing: the credential file goes first, then the helpers in the repository's
 * config, and only then is the new URL split and its credentials written by the overload that
 * takes a split URL. A step that fails fills *error and stops those after it.
 */
#include "mirror/mirrorcredentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mirror/mirrorupdate.h"
#include "remote-v9qb/callgit.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace QB {

namespace {

bool Git(const std::string &repoDir, const StrVec &args, std::string *error) {
    StrVec all = {"-C", repoDir};
    all.insert(all.end(), args.begin(), args.end());
    int status = -1;
    CallGit(all, "", &status);
    // Status 5 of --unset-all means the key was not there, which is the state wanted. A helper key
    // with two values is listed twice below, so its second removal ends this way.
    if (status == 0 || (args.size() > 1 && args[1] == "--unset-all" && status == 5)) return true;
    *error = "git " + Join(args, " ") + " failed";
    return false;
}

// Every credential helper the cache's config names, so that old
// credentials never go to a new host.
bool DropCredentialHelpers(const std::string &repoDir, std::string *error) {
    int status = -1;
    const StrVec names = CallGit({"-C", repoDir, "config", "--name-only", "--get-regexp",
                                  "^credential\\..*helper$"},
                                 "", &status);
    // Status 1 only says that no key matched.
    if (status != 0 && status != 1) {
        *error = "git config --get-regexp credential failed";
        return false;
    }
    for (const std::string &name : names)
        if (!name.empty() && !Git(repoDir, {"config", "--unset-all", name}, error)) return false;
    return Git(repoDir, {"config", "--unset-all", "credential.helper"}, error);
}

}  // namespace

std::string UpstreamUrlForGit(const std::string &url) {
    const UpstreamUrl parts = SplitUpstreamUrl(url);
    return parts.error.empty() ? parts.plainUrl : url;
}

bool RemoveUpstreamCredentials(const std::string &repoDir, std::string *error) {
    // The password first, whatever happens to the helpers.
    const std::string file = JoinPath(repoDir, kMirrorCredentialsFile);
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + file + ": " + strerror(errno);
        return false;
    }
    return DropCredentialHelpers(repoDir, error);
}

bool StoreUpstreamCredentials(const std::string &repoDir, const std::string &url,
                              std::string *error) {
    // The new file is created with O_EXCL, so the old one has to be gone first.
    if (!RemoveUpstreamCredentials(repoDir, error)) return false;
    const UpstreamUrl upstream = SplitUpstreamUrl(url);
    if (!upstream.error.empty()) {
        *error = upstream.error;
        return false;
    }
    if (!upstream.hasCredentials) return true;
    // The path becomes part of the helper command, which may run with the repository as its
    // directory; a path relative to the cache root would not resolve there.
    const std::string absolute = repoDir[0] == '/' ? repoDir : JoinPath(GetCwd(), repoDir);
    if (!StoreUpstreamCredentials(absolute, upstream)) {
        *error = "cannot store the upstream's credentials in " + absolute;
        return false;
    }
    return true;
}

}  // namespace QB
