/*
 * Takes one LFS object from the request body, hashing it while it streams into a temporary file,
 * and names that file only when its length and SHA-256 are right. The object is then pushed into
 * the depot, and the client gets its OK only after that push. With a cached repository the push
 * reads mFullPath; without one it reads mUnkeptFile, inside the folder that mUnkept owns.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/qbcmdlfs.h"
#include "cmd/qblfstemp.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "support/digest.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"
#include "v9client/lfspush.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfsupload";
const size_t kChunk = 65536;

}  // namespace

CmdLfsUpload::CmdLfsUpload(const Config &config, const Env &env) : CmdLfs(config, env)
{
    FunctionTrace trace("QB::CmdLfsUpload::CmdLfsUpload(const QB::Config&, const QB::Env&)");
}

CmdLfsUpload::~CmdLfsUpload() = default;

int CmdLfsUpload::operator()()
{
    FunctionTrace trace("virtual int QB::CmdLfsUpload::operator()()");
    ChdirToReposDir();
    LoginUser();
    CheckPerm perm(GetV9Config());
    perm.CheckRorWorCreatePermission(true);
    bool placed = false;
    // An object already in the cache is not read from the body again, but it is still pushed, so a
    // repeated upload also reaches the depot.
    if (ObjectDoesExist()) {
        GetSizeFromFS();
        gLog5 << "File already in place, size is: " << mSize << std::endl;
    } else {
        WriteFile();
        // True only for a file this request put into the cache: one that was there before must
        // survive a failed push.
        placed = !mUnkept;
    }
    LfsPush push(GetV9Config());
    try {
        if (!push.Push(mOid, mUnkept ? mUnkeptFile : mFullPath))
            throw QbV9Exception(V9OtherError, "Unable to push LFS object into v9d.", kSource, 81);
    } catch (const QbRuntimeException &) {
        // The client hears that the object was not stored: the cache does
        // not serve it either.
        if (placed) {
            unlink(mFullPath.c_str());
            RemoveEmptyObjectDirs();
        }
        throw;
    }
    WriteSimpleOK();
    return 0;
}

void CmdLfsUpload::WriteFile()
{
    FunctionTrace trace("void QB::CmdLfsUpload::WriteFile()");
    bool lengthGiven = false;
    // A missing Content-Length is allowed and means reading to the end of the body; one that is
    // present but unreadable is refused.
    const std::string lengthText = mEnv->Lookup("CONTENT_LENGTH", &lengthGiven);
    uint64_t length = 0;
    if (lengthGiven && !ParseContentLength(lengthText, &length))
        throw QbHttpException(HttpBadRequest,
                              "The upload of LFS object " + mOid + " has an invalid Content-Length.",
                              kSource, __LINE__);

    const bool cached = RepoExistsInKorvo();
    const std::string area = TempArea(cached);
    // Throws in every case, so the code after a call of it can rely on the folder or file being
    // there.
    auto cannotOpen = [&]() {
        gLog1 << "lfs-upload: cannot make a temporary in " << area << " for " << Who() << ": "
              << strerror(errno) << std::endl;
        throw QbV9Exception(V9OtherError,
                            "Unable to open object file for writing: " + mFullPath + "\n", kSource,
                            58);
    };
    // Not kept: the depot reads it by its name, from a folder of its own.
    if (!cached) {
        // Held by a member, not a local, because the push in operator() reads the file after this
        // method has returned.
        mUnkept.reset(new LfsTempDir);
        if (!mUnkept->Create(area))
            cannotOpen();
    }
    LfsTempFile temp;
    if (!temp.Create(cached ? area : mUnkept->Path(), !cached))
        cannotOpen();

    SHA256Digester sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    for (;;) {
        size_t want = kChunk;
        if (lengthGiven) {
            // Checked before each read, so that no byte past the announced length is asked for. A
            // length of 70000 asks for 65536 bytes, then 4464, then stops; a length of 0 reads
            // nothing.
            if (total == length)
                break;
            want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - total));
        }
        const long got = ReadRequestBodyPart(buffer.get(), want);
        if (got < 0)
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
        if (got == 0)
            break;
        // A read may bring less than was asked for, so the digest, the file and the total all go
        // by got. It is at most kChunk, which fits the int.
        sha.Update(StrPtr(buffer.get(), static_cast<int>(got)));
        if (!temp.Write(buffer.get(), static_cast<size_t>(got))) {
            gLog1 << "lfs-upload: cannot write object " << mOid << " for " << Who() << ": "
                  << strerror(errno) << std::endl;
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, 128);
        }
        total += static_cast<uint64_t>(got);
    }
    // The body may end early, with 50000 of 70000 bytes, say. Without a Content-Length only the
    // digest below can show that.
    if (lengthGiven && total != length)
        throw QbHttpException(HttpBadRequest,
                              "The upload of LFS object " + mOid + " ended after " +
                                  std::to_string(total) + " of its " + std::to_string(length) +
                                  " bytes; nothing was stored.",
                              kSource, __LINE__);
    StrBuf digest;
    sha.Final(&digest);
    const std::string got(digest.Text(), static_cast<size_t>(digest.Length()));
    // The file has only its temporary name up to here, so data that fails this check never appears
    // under the object's id.
    if (got != mOid)
        throw QbHttpException(HttpBadRequest,
                              "The uploaded data is not LFS object " + mOid + ": its SHA-256 is " +
                                  got + "; nothing was stored.",
                              kSource, __LINE__);
    if (cached) {
        PlaceObject([&] { return temp.Place(mFullPath); });
    } else {
        mUnkeptFile = JoinPath(mUnkept->Path(), mOid);
        // Given its id as the name inside the private folder, since the push takes a path.
        if (!temp.Place(mUnkeptFile)) {
            gLog1 << "lfs-upload: cannot name object " << mOid << " for " << Who() << ": "
                  << strerror(errno) << std::endl;
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
        }
    }
    mSize = static_cast<int64_t>(total);
}

}  // namespace QB
