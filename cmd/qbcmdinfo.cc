/*
 * Builds one text out of the bridge's version, the host's uname fields, the server's info map and
 * the local Git's path and version, and sends it as a single reply at the end.
 */
#include "cmd/qbcmdinfo.h"

#include <sys/utsname.h>

#include "cmd/qbcmdreply.h"
#include "remote-v9qb/callgit.h"
#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qblog.h"
#include "v9client/info.h"

namespace QB {

namespace {

std::string WithoutPrefix(std::string text, const std::string &prefix) {
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

std::string UnameLine() {
    std::string line = "uname: ";
    struct utsname u;
    // If uname fails the line is just its label, and the rest of the text is still built.
    if (uname(&u) == 0)
        for (const char *field : {u.sysname, u.nodename, u.release, u.version, u.machine})
            line += std::string(field) + " ";
    return line + "\n";
}

}  // namespace

int CmdInfo::operator()() {
    QB_TRACE_FUNCTION();
    // The text names the server and the service account: over HTTP only
    // for a user whose password the server takes.
    LoginUser();
    const std::string banner = VersionString();
    if (KorvoLevel() > 3) DebugLog::Printf("%s", banner.c_str());
    std::string text = banner + UnameLine();

    text += "V9 Info:\n";
    Info info(GetV9Config());
    for (const auto &field : info.InfoMap())
        if (field.first != "transportInfo")
            text += "    " + field.first + ": " + field.second + "\n";

    text += "git info:\n";
    text += "    path: " + GetGitPath() + "\n";
    text += "    version: ";
    for (const std::string &line : CallGit({"--version"}, "")) {
        // Turns "git version 2.40.1" into "2.40.1"; a line without these prefixes stays as it is.
        std::string version = WithoutPrefix(WithoutPrefix(line, "git "), "version ");
        // For a line of blanks find_first_not_of gives npos, and erase(0, npos) empties it rather
        // than failing.
        text += version.erase(0, version.find_first_not_of(' ')) + "\n";
    }
    InfoReply(*this, *mEnv).Write(text);
    return 1;
}

}  // namespace QB
