// The file classes that work directly on the operating system's files:
// FileIO (stat, permissions, times, renames, attributes), FileIOBinary (an
// unbuffered descriptor), FileIOResource, FileIOSymlink, FileIODir and
// FileIOEmpty.
#pragma once

#include "files/filesys.h"

class FileIO : public FileSys {
public:
    int Stat() override;
    int64_t StatModTime() override;
    int64_t StatAccessTime() override;
    void StatModTimeHP(DateTimeHighPrecision &out) override;
    void Truncate(Error *e) override;
    void Truncate(int64_t offset, Error *e) override;
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    void Chmod(FilePerm perm, Error *e) override;
    void ChmodTime(Error *e) override;
    void ChmodTimeHP(const DateTimeHighPrecision &t, Error *e) override;
    void SetAttribute(const StrPtr &name, const StrPtr *value, Error *e) override;
    void SetAttributes(StrDict *attributes, Error *e) override;
    void GetAttribute(const StrPtr &name, StrBuf &value, Error *e) override;
    void GetAttributes(StrDict *attributes, Error *e) override;
    bool HasOnlyPerm(FilePerm perm) override;
    int GetOwner() override;
    void FetchSize(int64_t &) override {}

    virtual void StampModTime(int64_t time, Error *e);
    virtual void RenameAsideForDir(StrBuf &temp, FileSys *target, Error *e);
    virtual void RenameOverDir(StrBuf &temp, FileSys *target, Error *e);
    virtual int RenameSys(const StrPtr &from, const StrPtr &to);

    // The mode bits FilePerm perm sets (before the umask).
    static int PermMode(FilePerm perm, bool exec);
    // The bits HasOnlyPerm compares with.
    static int OnlyPermMode(FilePerm perm);

protected:
    // 0: nothing but one chain of directories ending in one file.
    int DirHoldsOthers(const StrPtr &dir, StrArray *entries, Error *e);
};

class FileIOBinary : public FileIO {
public:
    FileIOBinary() : fd(-1), isStd(0), position(0), lastOpenErrno(0), handlerOpen(0) {}
    ~FileIOBinary() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int StatLinkCount() override;
    void Fsync(Error *e) override;
    int GetFd() override { return fd; }
    int64_t GetSize() override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override { return position; }
    void FetchSize(int64_t &out) override { out = GetSize(); }
    bool IsExistError() override;

protected:
    int fd;
    int isStd;
    int64_t position;
    int lastOpenErrno;
    int handlerOpen;  // a closed handler is not closed again
};

// A resource file is handled exactly as a binary one.
class FileIOResource : public FileIOBinary {
public:
    ~FileIOResource() override;
};

// A symbolic link read and written as one line: its target.
class FileIOSymlink : public FileIO {
public:
    FileIOSymlink() : readPos(0) {}
    ~FileIOSymlink() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int64_t StatModTime() override;
    int64_t StatAccessTime() override;
    void Truncate(Error *) override {}
    void Truncate(int64_t, Error *) override {}
    void Chmod(FilePerm, Error *) override {}
    void StampModTime(int64_t, Error *) override {}

private:
    StrBuf linkText;
    int readPos;
};

// A directory: its only real operation is removing its tree as a temporary.
class FileIODir : public FileIOBinary {
public:
    ~FileIODir() override;

    void Open(FileOpenMode, Error *) override {}
    void Write(const char *, int, Error *) override {}
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}
    void Fsync(Error *) override {}
    void Seek(int64_t, Error *) override {}
    int GetFd() override { return -1; }
    int64_t GetSize() override { return 0; }
    int64_t Tell() override { return 0; }
    void Cleanup() override;
};

// Holds nothing: reads nothing, writes nothing.
class FileIOEmpty : public FileSys {
public:
    ~FileIOEmpty() override;

    void Open(FileOpenMode, Error *) override {}
    void Write(const char *, int, Error *) override {}
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override {}
    int Stat() override { return FSF_EMPTY; }
    int64_t StatModTime() override { return 0; }
    int64_t StatAccessTime() override { return 0; }
    void Truncate(Error *) override {}
    void Truncate(int64_t, Error *) override {}
    void Unlink(Error * = nullptr) override {}
    void Rename(FileSys *, Error *) override {}
    void Chmod(FilePerm, Error *) override {}
    void ChmodTime(Error *) override {}
    int GetFd() override { return -1; }
    int64_t GetSize() override { return 0; }
    void Seek(int64_t, Error *) override {}
    virtual void NoOpEmpty() {}
};
