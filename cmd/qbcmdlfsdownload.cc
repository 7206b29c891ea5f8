#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/qbcmdlfs.h"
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

// A private directory for one fetched file, removed with it.
class TempDirGuard {
public:
    TempDirGuard(std::string path, const std::string &file)
        : mPath(std::move(path)), mFile(mPath.empty() ? std::string() : JoinPath(mPath, file))
    {
    }
    ~TempDirGuard()
    {
        if (mPath.empty())
            return;
        unlink(mFile.c_str());
        // Anything else in it came from a server that wrote more than asked.
        if (rmdir(mPath.c_str()) != 0)
            RemoveDir(mPath, true, true);
    }
    const std::string &Path() const { return mPath; }
    const std::string &File() const { return mFile; }

private:
    std::string mPath;
    std::string mFile;
};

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
    if (!ObjectDoesExist())
        FetchIntoCache();
    GetSizeFromFS();
    SendObject();
    return 0;
}

void CmdLfsDownload::FetchIntoCache()
{
    // The server writes into a directory of this request alone: a
    // half-written or wrong object never lies at the object's place, where
    // another request would serve it.
    MakeDirectory(mDirectory, 0777, true);
    TempDirGuard dir(MakeTempDirFromTemplate(JoinPath(mDirectory, ".fetch-XXXXXX"), 0700), mOid);
    if (dir.Path().empty())
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
    const std::string &fetched = dir.File();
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
    chmod(fetched.c_str(), 0444);
    if (rename(fetched.c_str(), mFullPath.c_str()) != 0)
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
}

void CmdLfsDownload::SendObject()
{
    std::ifstream in(mFullPath, std::ios::binary);
    if (mSize < 0 || !in)
        throw QbV9Exception(V9OtherError, kNoObject, kSource, __LINE__);
    if (!IsSshRequest())
        WriteHttpHeaders(200, "OK", mSize, OctetStreamContentType);
    ChunkCopyFile(in, std::cout);
}

}  // namespace QB
