#include "mirror/mirrorcredentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "remote-v9qb/callgit.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace QB {

const char kMirrorCredentialsFile[] = ".mirror.credentials";

namespace {

bool UserInfo(const std::string &url, std::string *user, std::string *password) {
    const std::string::size_type sep = url.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = url.substr(0, sep);
    if (scheme != "http" && scheme != "https") return false;
    std::string::size_type begin, end;
    if (!FindUrlUserInfo(url, sep, &begin, &end)) return false;
    const std::string info = url.substr(begin, end - begin);
    const std::string::size_type colon = info.find(':');
    *user = info.substr(0, colon);
    *password = colon == std::string::npos ? std::string() : info.substr(colon + 1);
    return true;
}

bool Git(const std::string &repoDir, const StrVec &args, std::string *error) {
    StrVec all = {"-C", repoDir};
    all.insert(all.end(), args.begin(), args.end());
    int status = -1;
    CallGit(all, "", &status);
    if (status == 0 || (args.size() > 1 && args[1] == "--unset-all" && status == 5)) return true;
    *error = "git " + Join(args, " ") + " failed";
    return false;
}

// Written whole or not at all; readable by the service account alone.
bool WritePrivate(const std::string &path, const std::string &text, std::string *error) {
    const std::string temp = path + ".new";
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + strerror(errno);
        return false;
    }
    const bool written =
        WriteFull(fd, static_cast<int>(text.size()), text.data()) == static_cast<int>(text.size());
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path;
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string UpstreamUrlForGit(const std::string &url) {
    std::string user, password;
    if (!UserInfo(url, &user, &password)) return url;
    const std::string::size_type sep = url.find("://");
    std::string::size_type begin, end;
    FindUrlUserInfo(url, sep, &begin, &end);
    return url.substr(0, begin) + url.substr(end + 1);
}

bool StoreUpstreamCredentials(const std::string &repoDir, const std::string &url,
                              std::string *error) {
    const std::string file = JoinPath(repoDir, kMirrorCredentialsFile);
    std::string user, password;
    if (!UserInfo(url, &user, &password)) {
        if (!Git(repoDir, {"config", "--unset-all", "credential.helper"}, error)) return false;
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove " + file + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    // The credential protocol is line based: a decoded value with a line
    // end or another control byte is refused by UrlDecode.
    std::string text;
    try {
        text = "username=" + UrlDecode(user) + "\npassword=" + UrlDecode(password) + "\n";
    } catch (const QbRuntimeException &) {
        *error = "the credentials of the URL hold control characters";
        return false;
    }
    if (!WritePrivate(file, text, error)) return false;
    // Only "get" is answered: a failed fetch must not erase or replace the
    // file through Git's store and erase calls.
    const std::string absolute = file[0] == '/' ? file : JoinPath(GetCwd(), file);
    const std::string helper =
        "!f() { test \"$1\" = get && cat " + ShellQuote(absolute) + "; }; f";
    return Git(repoDir, {"config", "--replace-all", "credential.helper", helper}, error);
}

}  // namespace QB
