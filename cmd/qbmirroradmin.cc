/*
 * Decides who may administer mirrors and reports mirror commands that fail. For an HTTP request
 * the permission is asked with the command's own server settings but the mirror's repository name,
 * and a refusal is logged and then thrown. On the command line root is turned away through a
 * return value instead, so the caller has to stop on true.
 */
#include "cmd/qbmirroradmin.h"

#include <unistd.h>

#include <iostream>

#include "cmd/qbcmd.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"

namespace QB {

namespace {

// The command's server settings with another repository.
class OtherRepoConfig : public V9Config {
public:
    // Keeps the pointer and forwards to it on each call, so base must outlive this object; the
    // repository name is the one setting that differs.
    OtherRepoConfig(V9Config *base, const std::string &repo) : mBase(base), mRepo(repo) {}
    std::string GetV9Port() override { return mBase->GetV9Port(); }
    std::string GetUser() override { return mBase->GetUser(); }
    std::string GetV9TicketsFile() override { return mBase->GetV9TicketsFile(); }
    std::string GetV9TrustFile() override { return mBase->GetV9TrustFile(); }
    std::string GetV9User() override { return mBase->GetV9User(); }
    std::string GetRepoName() override { return mRepo; }
    std::string GetServerId() override { return mBase->GetServerId(); }

private:
    V9Config *mBase;  // not owned
    std::string mRepo;
};

// Strips leading slashes and dots in any mix: "//depot/repo" becomes "depot/repo", and "/" or "./"
// becomes empty. A trailing ".git" stays.
std::string WithoutSlashes(std::string repo) {
    while (!repo.empty() && (repo[0] == '/' || repo[0] == '.')) repo.erase(0, 1);
    return repo;
}

}  // namespace

bool MirrorDepotAdmin(Cmd &cmd, const std::string &repo) {
    const std::string name = WithoutSlashes(repo);
    const std::string user = cmd.GetV9Config()->GetUser();
    // Without a repository or a user there is nobody or nothing to ask about, so the answer is no.
    if (name.empty() || user.empty()) return false;
    OtherRepoConfig config(cmd.GetV9Config(), name);
    CheckPerm check(&config);
    return check.IsAllowed(user, "admin", true);
}

void RequireMirrorDepotAdmin(Cmd &cmd, const std::string &repo) {
    // The order matters: on the command line the permission check is not run at all.
    if (!cmd.IsHttpRequest() || MirrorDepotAdmin(cmd, repo)) return;
    const std::string name = WithoutSlashes(repo);
    // Without a slash, find gives npos and substr keeps the whole name: "depot/repo" and "depot"
    // both give "//depot".
    const std::string depot = "//" + name.substr(0, name.find('/'));
    gLog1 << "refused mirror administration of " << name << " to user '"
          << cmd.GetV9Config()->GetUser() << "': no admin on " << depot << std::endl;
    throw QbHttpException(HttpForbidden,
                          "Error: mirror administration needs admin permission on " + depot + ".",
                          "cmd/qbmirroradmin", __LINE__);
}

bool RefuseRootMirrorCommand(const std::string &command, bool commandLine) {
    static const char *const kAccountOnly[] = {
        "mirrorhooks-add",  "mirrorhooks-daemon", "mirrorhooks-fetch",
        "mirrorhooks-list", "mirrorhooks-remove", "mirrorhooks-setremote",
    };
    // The effective user id counts, since it decides who owns the files written.
    if (!commandLine || geteuid() != 0) return false;
    bool mirror = false;
    for (const char *name : kAccountOnly) mirror = mirror || command == name;
    if (!mirror) return false;
    const char text[] = "This command cannot be run as root. Run as the Korvo Bridge user.";
    LogFailure("refused: %s", text);
    std::cerr << text << std::endl;
    return true;
}

std::string MirrorCommandWords(const std::string &command) {
    const std::string kind = "mirrorhooks-";
    const std::string verb =
        command.compare(0, kind.size(), kind) == 0 ? command.substr(kind.size()) : command;
    return ProgramName() + " --mirrorhooks " + verb;
}

void LogMirrorFailure(const std::string &command, const std::string &message) {
    std::string text;
    size_t start = 0;
    // A message that ends in a line feed gives one last empty piece, which is skipped: "a\r\n\nb
    // \n" becomes "a; b".
    while (start <= message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        std::string line = message.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
        start = end + 1;
    }
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    LogFailure("%s failed: %s", MirrorCommandWords(command).c_str(), text.c_str());
}

int MirrorCommandFailed(const std::string &command, const std::string &message) {
    std::cerr << message << std::endl;
    LogMirrorFailure(command, message);
    return 1;
}

}  // namespace QB
