// Credentials in upstream URLs.  A URL that may carry them is passed through
// one of these before it is written to a log, a report or a reply.
#pragma once

#include <string>
#include <vector>

namespace QB {

// Drops the text from just after the last "//" that is followed by a ":"
// and, later, an "@", up to and including the last "@": a user name with a
// password goes, a user name alone (https://TOKEN@host, git@host:path)
// stays.  Mirror URLs are compared in this form, so it must not change.
std::string RemoveUrlCredentials(const std::string &url);

// What is shown or logged: RemoveUrlCredentials, and then an http or https
// URL also loses a user name without a password, which is often a token.
std::string UrlForDisplay(const std::string &url);

// Program output for a reply or a log: UrlForDisplay line by line, the
// user information of every URL in it masked, and each of the secrets
// (when not empty) written as "******" wherever it stands.
std::string MaskOutputText(const std::string &text, const std::vector<std::string> &secrets = {});

}  // namespace QB
