/*
 * Holds what the LFS object commands share: where an object lies, how its bytes are copied and
 * hashed, where temporaries go and how a finished object gets its final name. The constructor
 * checks the id and derives the folder and file paths that the other methods use. PlaceObject
 * makes the target folder and then runs the caller's own step for naming the file. The last
 * command answers git-lfs-authenticate over SSH after a permission check.
 */
#include "cmd/qbcmdlfs.h"
#include "cmd/qblfstemp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <memory>

#include "korvo/qbenv.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "lfs/lfsbatch.h"
#include "support/digest.h"
#include "support/strbuf.h"
#include "v9client/checkperm.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfs";
const size_t kChunk = 65536;

}  // namespace

CmdLfs::CmdLfs(const Config &config, const Env &env) : Cmd(config, env), mOid(env.mLfsOid), mSize(-1)
{
    if (mOid.size() != 64)
        throw QbLfsException(LfsBadOID, "LFS object identifier not 64-bites long.", kSource, 36);
    // The id names a file below the cache: only an id is one.
    if (!IsValidLfsOid(mOid))
        throw QbLfsException(LfsBadOID, "Invalid oid.", kSource, __LINE__);
    // For an id starting "abcd" the folder ends in lfs/objects/ab/cd, and the file in it bears the
    // whole id. The checks above must come first: they keep separators and dots in the id out of
    // the path.
    mDirectory = JoinPaths({config.reposDir, env.mRepoName, "lfs", "objects", mOid.substr(0, 2),
                            mOid.substr(2, 2)});
    mFullPath = JoinPath(mDirectory, mOid);
}

CmdLfs::~CmdLfs() = default;

std::ostream &CmdLfs::Print(std::ostream &os)
{
    return os << "oid: \"" << mOid << "\", directory: \"" << mDirectory << "\", fullpath: \""
              << mFullPath << "\", size: " << mSize;
}

bool CmdLfs::ObjectDoesExist()
{
    FunctionTrace trace("bool QB::CmdLfs::ObjectDoesExist()");
    struct stat st;
    return stat(mFullPath.c_str(), &st) == 0;
}

int64_t CmdLfs::GetSizeFromFS()
{
    FunctionTrace trace("int64_t QB::CmdLfs::GetSizeFromFS()");
    if (ObjectDoesExist()) {
        struct stat st;
        mSize = stat(mFullPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                    ? static_cast<int64_t>(st.st_size)
                    : -1;
    }
    // When the object is missing mSize is left as it was, which is -1 after construction.
    return mSize;
}

void CmdLfs::ChunkCopyFile(std::istream &in, std::ostream &out)
{
    FunctionTrace trace("void QB::CmdLfs::ChunkCopyFile(std::istream&, std::ostream&)");
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        in.read(buffer.get(), kChunk);
        const std::streamsize got = in.gcount();
        out.write(buffer.get(), got);
        out.flush();
        // Only bad() is asked of the input: a short last read sets failbit and eofbit, which is
        // the normal end.
        if (!out || in.bad())
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, 128);
        // A short piece ends the copy. An input of 131072 bytes takes three passes of 65536, 65536
        // and 0 bytes, the last writing nothing.
        if (got < static_cast<std::streamsize>(kChunk))
            return;
    }
}

bool CmdLfs::Sha256OfFile(const std::string &path, std::string *hex)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    SHA256Digester sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), kChunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        sha.Update(StrPtr(buffer.get(), static_cast<int>(got)));
    }
    close(fd);
    StrBuf text;
    sha.Final(&text);
    // The digest is assigned even after a failed read, so hex means something only when true is
    // returned.
    hex->assign(text.Text(), static_cast<size_t>(text.Length()));
    return ok;
}

std::string CmdLfs::TempArea(bool cached)
{
    const std::string shared = JoinPath(mConfig->reposDir, ".korvo-lfs-tmp");
    std::string area = shared;
    if (cached) {
        const std::string lfs = JoinPaths({mConfig->reposDir, mEnv->mRepoName, "lfs"});
        MakeDirectory(lfs, 0777, false);
        area = JoinPath(lfs, "korvo-tmp");
    }
    if (!MakeDirectory(area, 0700, false) && !IsDir(area.c_str())) {
        gLog1 << "lfs: cannot make the folder " << area << " for " << Who() << ": "
              << strerror(errno) << std::endl;
        throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
    }
    RemoveStaleLfsTemporaries(area, kLfsTempMaxAge);
    // A request for a cached repository sweeps the shared folder too, so leftovers there need not
    // wait for a request that uses it.
    if (area != shared)
        RemoveStaleLfsTemporaries(shared, kLfsTempMaxAge);
    return area;
}

void CmdLfs::PlaceObject(const std::function<bool()> &place)
{
    // A folder that another request removed as empty just now is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        MakeDirectory(mDirectory, 0777, true);
        if (place())
            return;
        // Only ENOENT, a missing folder, is worth another try; other errors end the loop at once,
        // and a third ENOENT is reported like them.
        if (errno != ENOENT)
            break;
    }
    // Saved first, because the rmdir calls and the logging may change errno.
    const int failure = errno;
    RemoveEmptyObjectDirs();
    gLog1 << "lfs: cannot store object " << mOid << " for " << Who() << ": " << strerror(failure)
          << std::endl;
    throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
}

void CmdLfs::RemoveEmptyObjectDirs()
{
    // rmdir takes only an empty folder: another request's objects stay.
    if (rmdir(mDirectory.c_str()) == 0)
        rmdir(mDirectory.substr(0, mDirectory.rfind('/')).c_str());
}

std::string CmdLfs::Who() const
{
    return "user '" + mEnv->mUser + "' on repo " + mEnv->mRepoName;
}

int CmdLfsAuthenticate::operator()()
{
    FunctionTrace trace("virtual int QB::CmdLfsAuthenticate::operator()()");
    if (!IsSshRequest())
        return 1;
    // The answer tells the client nothing it may not have: only a user who
    // may use the repository hears that it is there.
    const bool upload = mEnv->mArgs.size() > 1 && mEnv->mArgs[1] == "upload";
    // Only "upload" as the second argument asks for write permission; another word or none is
    // checked for read. A refusal is thrown here, before anything is printed.
    CheckPerm perm(GetV9Config());
    perm.CheckRorWorCreatePermission(upload);
    fputs("{}\n", stdout);
    fflush(stdout);
    return 0;
}

}  // namespace QB
