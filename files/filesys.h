// FileSys: the library's file object.  Every file is reached through an
// object made by FileSys::Create from a type code; callers set a path, open,
// read or write, close and delete it, and never name a concrete class.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

class CharSetCvt;
class DateTimeHighPrecision;
class Error;
class MD5;
class StrArray;
class StrDict;

// Type codes: the bits of FTYPE_CLASSMASK select the class, the rest modify.
typedef int FileSysType;

enum {
    FTYPE_TEXT = 0x0001,
    FTYPE_BINARY = 0x0002,
    FTYPE_DIRECTORY = 0x0005,
    FTYPE_SYMLINK = 0x0006,
    FTYPE_RESOURCE = 0x0007,
    FTYPE_SPECIAL = 0x0008,  // results of CheckType only
    FTYPE_MISSING = 0x0009,
    FTYPE_CANTREAD = 0x000a,
    FTYPE_EMPTY = 0x000b,
    FTYPE_UNICODE = 0x000c,
    FTYPE_UTF16 = 0x000e,
    FTYPE_UTF8 = 0x000f,
    FTYPE_APPEND = 0x0011,
    FTYPE_APPLE_TEXT = 0x0201,
    FTYPE_APPLE_BINARY = 0x0202,

    FTYPE_CLASSMASK = 0x021f,

    FTYPE_M_EXCL = 0x0020,
    FTYPE_M_SYNC = 0x0040,
    FTYPE_M_EXEC = 0x0100,
    FTYPE_M_APPLE = 0x0200,
    FTYPE_M_COMP = 0x0400,
    FTYPE_M_GZIP = 0x0800,
    FTYPE_M_GUNZIP = 0x0c00,
    FTYPE_M_COMPMASK = 0x0c00,

    FTYPE_LINEEND = 0xf000,
    FTYPE_LE_LOCAL = 0x0000,
    FTYPE_LE_LF = 0x1000,
    FTYPE_LE_CR = 0x2000,
    FTYPE_LE_CRLF = 0x3000,
    FTYPE_LE_SHARE = 0x4000,
};

// The base type, without the modifier bits: what a file is (text, link,
// UTF-8, ...) whatever its flags.
inline int FileSysKind(FileSysType t)
{
    return t & 0x0F;
}

enum FileOpenMode {
    FOM_READ = 0,
    FOM_WRITE = 1,
    FOM_RW = 2,
    FOM_UWRITE = 3,
};

// Permission classes of FileSys::Chmod and FileSys::HasOnlyPerm; any int is a
// valid value (an unknown class is handled), hence the fixed type.
enum FilePerm : int {
    FPM_RO = 0,    // 0444, executable 0555
    FPM_RW = 1,    // 0666, executable 0777
    FPM_ROO = 2,   // 0400, executable 0511
    FPM_RXO = 3,   // 0500
    FPM_RWO = 4,   // 0600
    FPM_RWXO = 5,  // 0700
};

// Bits of FileSys::Stat.
enum FileStatFlags {
    FSF_EXISTS = 0x01,
    FSF_WRITEABLE = 0x02,
    FSF_DIRECTORY = 0x04,
    FSF_SYMLINK = 0x08,
    FSF_SPECIAL = 0x10,
    FSF_EXECUTABLE = 0x20,
    FSF_EMPTY = 0x40,
};

// Kinds of FileSys::ComputeDigest.
enum FileDigestKind {
    FS_DIGEST_MD5 = 1,
    FS_DIGEST_GIT_BLOB = 2,
    FS_DIGEST_GIT_BLOB_SIZED = 3,
    FS_DIGEST_SHA256 = 4,
};

// Optional I/O delegate of a binary file; owned by the file object.
class FileSysHandler {
public:
    virtual ~FileSysHandler() {}
    virtual void Release() { delete this; }
    virtual void Open(const StrPtr &path, FileOpenMode mode, Error *e) = 0;
    virtual void Write(const char *data, int length, Error *e) = 0;
    virtual int Read(char *buffer, int size, Error *e) = 0;
    virtual void Close(Error *e) = 0;
    virtual void Seek(int64_t, Error *) {}
};

// The file system that holds a path: sizes in bytes, type and mount point.
class DiskSpaceInfo {
public:
    DiskSpaceInfo();
    ~DiskSpaceInfo();
    DiskSpaceInfo(const DiskSpaceInfo &) = delete;
    DiskSpaceInfo &operator=(const DiskSpaceInfo &) = delete;

    uint64_t blockSize;
    uint64_t totalBytes;
    uint64_t usedBytes;
    uint64_t freeBytes;
    int pctUsed;
    StrBuf *fsType;
    StrBuf *mountPoint;
};

class FileSys {
public:
    FileSys();

    // The virtual operations, in the order subclasses (including the
    // script-driven one) rely on.
    virtual void SetBufferSize(int) {}
    virtual void SetCacheHint() { cacheHint = 1; }
    virtual void SetDigest(MD5 *m) { digest = m; }
    virtual MD5 *GetDigest() { return digest; }
    virtual ~FileSys();
    virtual void NoOp() {}
    virtual void Set(const StrPtr &name);
    virtual void Set(const StrPtr &name, Error *e);
    virtual StrPtr *Name() { return &path; }
    virtual bool NoHandler() { return handler == nullptr; }
    virtual void Translator(CharSetCvt *) {}

    virtual void Open(FileOpenMode mode, Error *e) = 0;
    virtual void Write(const char *data, int length, Error *e) = 0;
    virtual int Read(char *buffer, int size, Error *e) = 0;
    virtual void Close(Error *e) = 0;

    virtual int Stat() = 0;
    virtual int StatLinkCount() { return -1; }
    virtual int64_t StatModTime() = 0;
    virtual int64_t StatAccessTime() = 0;
    virtual void StatModTimeHP(DateTimeHighPrecision &out);
    virtual void Truncate(Error *e) = 0;
    virtual void Truncate(int64_t offset, Error *e) = 0;
    virtual void Unlink(Error *e = nullptr) = 0;
    virtual void Delete(Error *e = nullptr) { Unlink(e); }
    virtual void Rename(FileSys *target, Error *e) = 0;
    virtual void Chmod(FilePerm perm, Error *e) = 0;
    virtual void ChmodTime(Error *e) = 0;
    virtual void ChmodTimeHP(const DateTimeHighPrecision &, Error *) {}
    virtual void NoOpAttributes() {}
    virtual void SetAttribute(const StrPtr &, const StrPtr *, Error *) {}
    virtual void SetAttributes(StrDict *, Error *) {}
    virtual void GetAttribute(const StrPtr &, StrBuf &, Error *) {}
    virtual void GetAttributes(StrDict *, Error *) {}
    virtual void Fsync(Error *) {}
    virtual bool HasOnlyPerm(FilePerm) { return true; }
    virtual int GetFd() { return -1; }
    virtual int GetOwner() { return 0; }
    virtual int64_t GetSize() { return 0; }
    virtual int64_t GetPathSize() { return 0; }
    virtual void Seek(int64_t, Error *) {}
    virtual int64_t Tell() { return 0; }
    virtual void FetchSize(int64_t &out) { out = -1; }
    virtual void MakeLocalTemp(const char *beside);
    virtual void SetDeleteOnClose() { deleteOnClose = 1; }
    virtual void ClearDeleteOnClose() { deleteOnClose = 0; }
    virtual bool IsExistError() { return false; }
    virtual StrArray *ScanDir(Error *e);
    virtual void MkDir(const StrPtr &path, Error *e);
    virtual void PurgeDir(const char *dir, Error *e);
    virtual void RmDir(const StrPtr &path, Error *e);
    virtual int ReadLine(StrBuf *line, Error *e);
    virtual int64_t ComputeMD5(StrBuf *digest, Error *e);
    virtual void Cleanup();
    virtual void ComputeDigest(int kind, StrBuf *digest, Error *e);

    // The factory: null for a type code outside its table (the handler is
    // then not taken over).
    static FileSys *Create(FileSysType type, FileSysHandler *handler = nullptr);
    static std::unique_ptr<FileSys> CreateUPtr(FileSysType type);
    // A delete-on-close object named in the temporary directory.
    static std::unique_ptr<FileSys> CreateGlobalTemp(FileSysType type);

    // Line-end mode of the buffered classes for a type code.
    static int LineEndMode(FileSysType type);

    static int BufferSize();
    static FilePerm Perm(const char *text);
    static bool IsRelative(const StrPtr &path);
    static bool FileExists(const char *path);

    bool ParentMissing();
    bool CheckCreate(const StrPtr &path, StrBuf &name);
    void ReadWhole(StrBuf *out, Error *e);
    void ReadFile(StrBuf *out, Error *e);
    void WriteFile(const StrPtr *data, Error *e);
    int Compare(FileSys *other, Error *e);
    void Copy(FileSys *target, FilePerm perm, Error *e);
    void Chmod2(FilePerm perm, Error *e);
    void CopyRange(int64_t offset, int64_t length, FileSys *target, int64_t targetOffset, Error *e);
    void LowerCasePath();

    // Type detection, temporary names, locks, space and directories.
    FileSysType CheckType(int scanSize = -1);
    static void TempName(char *buffer);
    void MakeGlobalTemp();
    FileSys *CreateLock(Error *e);
    void GetDiskSpace(DiskSpaceInfo *info, Error *e);
    int IsUnderPath(const StrPtr &dirList);

    // Standard descriptors: a file opened while one of them was closed must
    // not take its place.
    static int AboveStd(int fd);
    static void ReopenStd(int fd);

    // The process's file creation mask, read without changing it.
    static int GetUmask();

    bool IsDeleteOnClose() const { return deleteOnClose != 0; }
    // The temporary-name form: room for any name TempName writes.
    enum { TempNameSize = 96 };

    // State; the subclasses and the owner read and set these directly.
    int mode;         // FileOpenMode of the last open
    int perms;        // FilePerm applied when closing after a write
    int64_t modTime;  // stamped when closing after a write, when set
    int64_t sizeHint;
    StrBuf path;
    FileSysType type;
    MD5 *digest;  // not owned
    int cacheHint;
    FileSysHandler *handler;
    int deleteOnClose;
    int keepCwd;
    StrBuf keepDir;
    int charSet;
    int contentCharSet;

protected:
    // Every leaf destructor calls this before Cleanup, so an interrupt can
    // never reach a half-destroyed object.
    void Unregister();

    // Set by the temporary-name makers: the next create must make a new
    // file (never reuse one that appeared), in tempDir.
    int tempPending;
    int tempGlobal;
    StrBuf tempDir;
    void NextTempName();

private:
    void MakeTemp(const StrPtr &dir, int attempts, bool global);
    static void InterruptCleanup(void *self);
    int registered;
};

// flock with an optional time-out loop.  operation: 0 unlock, 1 shared,
// 2 exclusive, 3 and 4 the same without waiting.  With retry, waiting
// gives up when a time-out passes and retry (data) answers 0.
int LockFile(int fd, int operation, int (*retry)(void *), void *data);
