// Credentials of an upstream URL, kept where no command line shows them:
// Git gets the URL without them, and a credential helper of the cached
// repository's config answers them from a 0600 file beside it.  A remote
// URL with credentials would reach the command line of Git's
// git-remote-http at every fetch, where any local user can read it.
#pragma once

#include <string>

namespace QB {

// The URL Git is given: an http or https URL loses its user information.
std::string UpstreamUrlForGit(const std::string &url);

// For the cached repository repoDir (relative to the working directory):
// drops the old file and helpers, so that old credentials never go to a new
// host, and with credentials in url stores them as mirror add does.
// False (why in *error) when a step failed.
bool StoreUpstreamCredentials(const std::string &repoDir, const std::string &url,
                              std::string *error);

// Deletes the credential file of the cached repository repoDir and the
// credential helpers of its config.  False (why in *error) when one stays.
bool RemoveUpstreamCredentials(const std::string &repoDir, std::string *error);

}  // namespace QB
