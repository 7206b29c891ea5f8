// The Git LFS object commands.  lfs-download serves one object from the
// repository cache, fetching it from the depot first when the cache lacks
// it; lfs-upload takes one object from the request body, checks it against
// its id and submits it to the depot; git-lfs-authenticate answers Git
// LFS's SSH request for the repository's endpoint.
//
// Objects lie below the cached repository as lfs/objects/ab/cd/<oid>, each
// file put there whole by a rename after its SHA-256 was found to be its
// id, so a present file is always a whole, right object.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "cmd/qbcmd.h"

namespace QB {

class CmdLfs : public Cmd {
public:
    // Throws QbLfsException LfsBadOID for an id that is not 64 lower-case
    // hexadecimal digits (it becomes a file name).
    CmdLfs(const Config &config, const Env &env);
    ~CmdLfs() override;

    virtual std::ostream &Print(std::ostream &os);

    bool ObjectDoesExist();
    // The object file's size into mSize when it exists; mSize.
    int64_t GetSizeFromFS();
    // All of in to out, 64 KiB at a time, out flushed after each piece.
    // Throws QbV9Exception V9OtherError "Unable to write LFS object.".
    void ChunkCopyFile(std::istream &in, std::ostream &out);

protected:
    // The SHA-256 of a regular file, 64 lower-case digits, read in pieces;
    // false when it cannot be read.
    static bool Sha256OfFile(const std::string &path, std::string *hex);

    std::string mOid;
    std::string mDirectory;
    std::string mFullPath;
    int64_t mSize;
};

class CmdLfsDownload : public CmdLfs {
public:
    CmdLfsDownload(const Config &config, const Env &env);
    ~CmdLfsDownload() override;

    int operator()() override;
    std::ostream &Print(std::ostream &os) override;
    // The reply for a present object: CGI headers (not over SSH), then
    // exactly the file's bytes.
    void SendObject();

private:
    // Has the depot write the object into a private directory beside its
    // place, checks it against the id and renames it into place.
    void FetchIntoCache();
};

class CmdLfsUpload : public CmdLfs {
public:
    CmdLfsUpload(const Config &config, const Env &env);
    ~CmdLfsUpload() override;

    int operator()() override;
    // Streams the request body into a new file beside the object's place
    // while hashing it; renames it into place only when it has
    // CONTENT_LENGTH bytes (when given) and its SHA-256 is the id.
    // Otherwise throws QbHttpException HttpBadRequest and leaves nothing.
    void WriteFile();
};

class CmdLfsAuthenticate : public Cmd {
public:
    using Cmd::Cmd;
    // Over SSH, "{}" for a user who may read the repository (write, for
    // "upload"); a refusal is thrown.  1 without a word for CGI.
    int operator()() override;
};

}  // namespace QB
