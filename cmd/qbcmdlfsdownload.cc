/*
 * Sends one LFS object to a client that may read it, from the cached repository when it lies there
 * and otherwise by a fetch from the depot. A fetched object lands in a temporary folder, and its
 * SHA-256 is compared with its id before it is moved into the cache or sent from that folder.
 * Headers go out only once the file is open and its size known, so an earlier failure can still be
 * thrown as an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/qbcmdlfs.h"
#include "cmd/qblfstemp.h"
#include "korvo/qbhttp.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/checkperm.h"
#include "v9client/lfsfetch.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfsdownload";
const char kNoObject[] = "Unable to access requested LFS object.";

}  // namespace

CmdLfsDownload::CmdLfsDownload(const Config &config, const Env &env) : CmdLfs(config, env)
{
    FunctionTrace trace("QB::CmdLfsDownload::CmdLfsDownload(const QB::Config&, const QB::Env&)");
    if (gLog1.Enabled()) {
        std::ostringstream text;
        Print(text);
        gLog1 << text.str() << std::endl;
    }
}

CmdLfsDownload::~CmdLfsDownload() = default;

std::ostream &CmdLfsDownload::Print(std::ostream &os)
{
    os << "CmdLfsDownload: {";
    CmdLfs::Print(os);
    return os << "}";
}

int CmdLfsDownload::operator()()
{
    FunctionTrace trace("virtual int QB::CmdLfsDownload::operator()()");
    ChdirToReposDir();
    LoginUser();
    CheckPerm perm(GetV9Config());
    perm.CheckRorWorCreatePermission(false);
    if (ObjectDoesExist()) {
        // SendObject announces mSize as the length, so the size has to be read first.
        GetSizeFromFS();
        SendObject();
        return 0;
    }
    // The server writes into a folder of this request alone: a half-written
    // or wrong object never lies at the object's place, where another
    // request would serve it.
    const bool cached = RepoExistsInKorvo();
    LfsTempDir dir;
    if (!dir.Create(TempArea(cached))) {
        gLog1 << "lfs-download: cannot make a folder for " << Who() << ": " << strerror(errno)
              << std::endl;
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
    }
    const std::string fetched = Fetch(dir);
    // Without a cached repository nothing is kept: the file is sent from the temporary folder,
    // with its own size, because SendObject would read mFullPath.
    if (!cached) {
        struct stat st;
        if (stat(fetched.c_str(), &st) != 0)
            throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
        SendFile(fetched, static_cast<int64_t>(st.st_size));
        return 0;
    }
    // A rename shows other requests either no object or the whole one. It works only within one
    // file system, so TempArea(true) must lie on that of mFullPath.
    PlaceObject([&] { return rename(fetched.c_str(), mFullPath.c_str()) == 0; });
    GetSizeFromFS();
    SendObject();
    return 0;
}

std::string CmdLfsDownload::Fetch(const LfsTempDir &dir)
{
    const std::string fetched = JoinPath(dir.Path(), mOid);
    LfsFetch fetch(GetV9Config());
    if (!fetch.Fetch(mOid, fetched))
        throw QbV9Exception(V9OtherError, kNoObject, kSource, 70);
    std::string sha;
    if (!Sha256OfFile(fetched, &sha)) {
        gLog1 << "lfs-download: the depot delivered no file for " << mOid << std::endl;
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
    }
    if (sha != mOid) {
        gLog1 << "lfs-download: the depot's object " << mOid << " has the SHA-256 " << sha
              << std::endl;
        throw QbV9Exception(V9OtherError,
                            std::string(kNoObject) + " The depot's copy does not match its id.",
                            kSource, __LINE__);
    }
    // The mode stays with the file through the rename into the cache.
    chmod(fetched.c_str(), 0444);
    return fetched;
}

void CmdLfsDownload::SendObject()
{
    SendFile(mFullPath, mSize);
}

void CmdLfsDownload::SendFile(const std::string &path, int64_t size)
{
    std::ifstream in(path, std::ios::binary);
    // Both checks come before the headers, after which a failure could no longer change the
    // status.
    if (size < 0 || !in)
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
    // Over SSH the object's bytes are sent without a head.
    if (!IsSshRequest())
        WriteHttpHeaders(200, "OK", size, OctetStreamContentType);
    ChunkCopyFile(in, std::cout);
}

}  // namespace QB
