#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/qbcmdlfs.h"
#include "files/filesys.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "v9client/checkperm.h"
#include "v9client/lfspush.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdlfsupload";
const size_t kChunk = 65536;

// CONTENT_LENGTH as a count; false when it is no decimal count.
bool ParseLength(const std::string &text, uint64_t *length)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *length = std::stoull(text);
    return true;
}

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
    if (ObjectDoesExist()) {
        GetSizeFromFS();
        gLog5 << "File already in place, size is: " << mSize << std::endl;
    } else {
        WriteFile();
    }
    LfsPush push(GetV9Config());
    if (!push.Push(mOid, mFullPath))
        throw QbV9Exception(V9OtherError, "Unable to push LFS object into v9d.", kSource, 81);
    WriteSimpleOK();
    return 0;
}

void CmdLfsUpload::WriteFile()
{
    FunctionTrace trace("void QB::CmdLfsUpload::WriteFile()");
    bool lengthGiven = false;
    const std::string lengthText = mEnv->Lookup("CONTENT_LENGTH", &lengthGiven);
    uint64_t length = 0;
    if (lengthGiven && !ParseLength(lengthText, &length))
        throw QbHttpException(HttpBadRequest,
                              "The upload of LFS object " + mOid + " has an invalid Content-Length.",
                              kSource, __LINE__);

    MakeDirectory(mDirectory, 0777, true);
    // A new file of its own beside the object's place (created exclusively,
    // removed when it is not renamed), so no other request ever sees a
    // part of it.
    std::unique_ptr<FileSys> temp(FileSys::Create(FTYPE_BINARY));
    temp->Set(StrPtr(mFullPath.c_str()));
    temp->SetDeleteOnClose();
    temp->MakeLocalTemp(mFullPath.c_str());
    temp->perms = FPM_RO;
    Error e;
    temp->Open(FOM_WRITE, &e);
    if (e.Test())
        throw QbV9Exception(V9OtherError, "Unable to open object file for writing: " + mFullPath + "\n",
                            kSource, 58);

    SHA256Digester sha;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    for (;;) {
        size_t want = kChunk;
        if (lengthGiven) {
            if (total == length)
                break;
            want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - total));
        }
        const long got = ReadRequestBodyPart(buffer.get(), want);
        if (got < 0)
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
        if (got == 0)
            break;
        sha.Update(StrPtr(buffer.get(), static_cast<int>(got)));
        temp->Write(buffer.get(), static_cast<int>(got), &e);
        if (e.Test())
            throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, 128);
        total += static_cast<uint64_t>(got);
    }
    if (lengthGiven && total != length)
        throw QbHttpException(HttpBadRequest,
                              "The upload of LFS object " + mOid + " ended after " +
                                  std::to_string(total) + " of its " + std::to_string(length) +
                                  " bytes; nothing was stored.",
                              kSource, __LINE__);
    StrBuf digest;
    sha.Final(&digest);
    const std::string got(digest.Text(), static_cast<size_t>(digest.Length()));
    if (got != mOid)
        throw QbHttpException(HttpBadRequest,
                              "The uploaded data is not LFS object " + mOid + ": its SHA-256 is " +
                                  got + "; nothing was stored.",
                              kSource, __LINE__);
    temp->Close(&e);
    std::unique_ptr<FileSys> target(FileSys::Create(FTYPE_BINARY));
    target->Set(StrPtr(mFullPath.c_str()));
    if (!e.Test())
        temp->Rename(target.get(), &e);
    if (e.Test())
        throw QbV9Exception(V9OtherError, "Unable to write LFS object.", kSource, __LINE__);
    mSize = static_cast<int64_t>(total);
}

}  // namespace QB
