/*
 * Hands one local file to the server as an LFS object, and holds the path helpers that the
 * fetching side uses too. Push checks the id, resolves the path, picks the user, admits the file's
 * directory and then runs the command. InstallLfsPusherFactory registers a factory for small
 * adapters around LfsPush, so code that knows only LfsObjectPusher ends up in the same Push.
 */
#include "v9client/lfspush.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "cmd/qbcmd.h"
#include "lfs/lfsbatch.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/lfspush";

}  // namespace

std::string AbsoluteLocalPath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    // Given a null buffer, getcwd allocates one itself, as glibc does; it comes from malloc, hence
    // free as the deleter.
    std::unique_ptr<char, void (*)(void *)> cwd(getcwd(nullptr, 0), free);
    if (!cwd)
        return std::string();
    std::string rel = path;
    // Repeated prefixes go as well: "././a" in /work becomes /work/a. Other parts, such as "..",
    // stay as written.
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    std::string dir = cwd.get();
    // The root already ends in a slash, so the usual join would give "//a" instead of "/a".
    return dir == "/" ? "/" + rel : dir + "/" + rel;
}

std::string ParentDir(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // /a/b gives /a. For /x the slash is at position 0, and cutting there would leave an empty
    // string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The wrappers keep the settings as the base does; the command's settings
// are only read through them.
LfsPush::LfsPush(const CmdV9Config *config)
    : V9Client(static_cast<V9Config *>(const_cast<CmdV9Config *>(config)))
{
}

LfsPush::LfsPush(V9Config *config) : V9Client(config) {}

LfsPush::~LfsPush() = default;

bool LfsPush::Push(const std::string &oid, const std::string &path)
{
    FunctionTrace trace("bool QB::LfsPush::Push(const string&, const string&)");
    gLog5 << "Push lfs oid " << oid << " to " << path << std::endl;
    gLog5 << "Push lfs repo " << RepoPath() << std::endl;
    // The id becomes a server argument and a file name on the server.
    if (!IsValidLfsOid(oid))
        throw QbV9Exception(V9OtherError, "Unable to push LFS object: Invalid oid.", kSource,
                            __LINE__);
    const std::string file = AbsoluteLocalPath(path);
    if (file.empty())
        throw QbV9Exception(V9OtherError,
                            "Unable to push LFS object: the working directory cannot be read.",
                            kSource, __LINE__);
    std::string user = RequestUser();
    if (user.empty())
        user = ServiceUser();
    ClearError();
    // Has to come before the run, because the server reads the file while the command is under
    // way.
    SetClientPath({ParentDir(file)});
    RunCommand("graph", {"lfs-push", "-u", user, "-n", RepoPath(), "-i", file, "-r", oid},
               nullptr);
    if (mHasError)
        throw QbV9Exception(V9OtherError, "Unable to push LFS object: " + mErrorText, kSource,
                            __LINE__);
    return true;
}

namespace {

// Fits LfsPush to the LfsObjectPusher interface by holding one and forwarding to it. The config
// pointer goes on to that member, so the settings must outlive the pusher.
class InstalledLfsPusher : public LfsObjectPusher {
public:
    explicit InstalledLfsPusher(CmdV9Config *config) : mPush(config) {}
    bool Push(const std::string &oid, const std::string &path) override {
        return mPush.Push(oid, path);
    }

private:
    LfsPush mPush;
};

}  // namespace

void InstallLfsPusherFactory() {
    // The lambda captures nothing; each call builds a new pusher, which the caller owns through
    // the returned pointer.
    SetLfsPusherFactory([](CmdV9Config *config) -> std::unique_ptr<LfsObjectPusher> {
        return std::make_unique<InstalledLfsPusher>(config);
    });
}

}  // namespace QB
