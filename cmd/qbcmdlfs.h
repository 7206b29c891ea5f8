// The Git LFS object commands.  lfs-download serves one object from the
// repository cache, fetching it from the depot first when the cache lacks
// it; lfs-upload takes one object from the request body, checks it against
// its id and submits it to the depot; git-lfs-authenticate answers Git
// LFS's SSH request for the repository's endpoint.
//
// Objects lie below the cached repository as lfs/objects/ab/cd/<oid>, each
// file put there whole after its SHA-256 was found to be its id, so a
// present file is always a whole, right object.  Only a repository that is
// in the cache keeps objects: an LFS request never makes a cached
// repository (nor anything that could pass for one), so for a repository
// not cached yet the object goes between the client and the depot through
// a private temporary and is not kept (cmd/qblfstemp.h).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "cmd/qbcmd.h"

namespace QB {

class LfsTempDir;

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
    // The folder for this request's temporaries, made when missing:
    // inside the cached repository (on the file system of its objects) or,
    // for a repository not cached, the cache root's ".korvo-lfs-tmp".  The
    // stale entries of both are swept.  Throws QbV9Exception V9OtherError.
    std::string TempArea(bool cached);
    // Makes mDirectory and runs place, which gives a whole object the name
    // mFullPath (false with errno set).  On failure the object's folders
    // are removed again when empty, and QbV9Exception V9OtherError is
    // thrown.
    void PlaceObject(const std::function<bool()> &place);
    // mDirectory and its parent, each only when empty.
    void RemoveEmptyObjectDirs();
    // The log's name for the request: user and repository.
    std::string Who() const;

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
    // Has the depot write the object into the private directory dir and
    // checks it against the id; the fetched file's path.
    std::string Fetch(const LfsTempDir &dir);
    // CGI headers (not over SSH), then exactly the bytes of path, of size.
    void SendFile(const std::string &path, int64_t size);
};

class CmdLfsUpload : public CmdLfs {
public:
    CmdLfsUpload(const Config &config, const Env &env);
    ~CmdLfsUpload() override;

    int operator()() override;
    // Streams the request body into a new temporary file while hashing it;
    // when it has CONTENT_LENGTH bytes (when given) and its SHA-256 is the
    // id, it becomes the object file of a cached repository, or else the
    // private file that the push hands on.  Otherwise throws
    // QbHttpException HttpBadRequest and leaves nothing.
    void WriteFile();

private:
    // The private folder of an object that is not kept, and the file in it.
    std::unique_ptr<LfsTempDir> mUnkept;
    std::string mUnkeptFile;
};

class CmdLfsAuthenticate : public Cmd {
public:
    using Cmd::Cmd;
    // Over SSH, "{}" for a user who may read the repository (write, for
    // "upload"); a refusal is thrown.  1 without a word for CGI.
    int operator()() override;
};

}  // namespace QB
