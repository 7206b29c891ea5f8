/*
 * Has the server write one LFS object into a local file in a single "graph lfs-fetch" run. Fetch
 * checks the id and resolves the path, then resets the error state and admits the target
 * directory, and only then starts the command; an error recorded by the run becomes an exception.
 */
#include "v9client/lfsfetch.h"

#include "cmd/qbcmd.h"
#include "lfs/lfsbatch.h"
#include "support/error.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/lfspush.h"

namespace QB {

namespace {

const char kSource[] = "v9client/lfsfetch";
const char kFailed[] = "Unable to fetch LFS object.";

}  // namespace

LfsFetch::LfsFetch(const CmdV9Config *config)
    : V9Client(static_cast<V9Config *>(const_cast<CmdV9Config *>(config)))
{
}

LfsFetch::LfsFetch(V9Config *config) : V9Client(config) {}

LfsFetch::~LfsFetch() = default;

bool LfsFetch::Fetch(const std::string &oid, const std::string &path)
{
    FunctionTrace trace("bool QB::LfsFetch::Fetch(const string&, const string&)");
    gLog5 << "Fetch lfs oid " << oid << " to " << path << std::endl;
    // A malformed id ends the call here, before it can become a command argument.
    if (!IsValidLfsOid(oid))
        throw QbV9Exception(V9OtherError, std::string(kFailed) + " Invalid oid.", kSource,
                            __LINE__);
    // Both the admitted directory and the "-o" argument come from this one absolute path, so they
    // agree: /tmp/a/obj is written with /tmp/a admitted.
    const std::string file = AbsoluteLocalPath(path);
    if (file.empty())
        throw QbV9Exception(V9OtherError,
                            std::string(kFailed) + " The working directory cannot be read.",
                            kSource, __LINE__);
    // Drops what an earlier call on this object recorded, so that the test after the run speaks of
    // this run only.
    ClearError();
    // The server may write this one directory, nothing else.
    SetClientPath({ParentDir(file)});
    RunCommand("graph",
               {"lfs-fetch", "-u", RequestUser(), "-n", RepoPath(), "-o", file, "-r", oid},
               nullptr);
    // An object the depot does not hold is an answer of its own.
    if (mHasError)
        throw QbV9Exception(mError.GetGeneric() == GENERIC_MISSING ? V9NotFound : V9OtherError,
                            std::string(kFailed) + " " + mErrorText, kSource, __LINE__);
    return true;
}

}  // namespace QB
