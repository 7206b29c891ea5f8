// Files with Macintosh forks.  They travel as one AppleSingle stream and are
// kept on disk as an AppleDouble pair: the data fork under the file's name,
// every other entry in a header file named "%" followed by that name.
#pragma once

#include <cstdint>
#include <memory>

#include "files/fileio.h"
#include "support/error.h"

// Receives the entries of a parsed stream.
class AppleFork {
public:
    virtual ~AppleFork() {}
    virtual bool WantsEntry(int entryId) = 0;
    virtual void BeginEntry(int entryId, Error *e) = 0;
    virtual void WriteEntry(const char *data, int length, Error *e) = 0;
    virtual void EndEntry(Error *e) = 0;
};

// Writes the data fork (entry 1) into a file.
class DataFork : public AppleFork {
public:
    explicit DataFork(FileSys *file) : file(file) {}

    bool WantsEntry(int entryId) override { return entryId == 1; }
    void BeginEntry(int entryId, Error *e) override;
    void WriteEntry(const char *data, int length, Error *e) override;
    void EndEntry(Error *e) override;

    // BeginEntry opened the file (so it was created or truncated).
    bool Began() const { return began; }

private:
    FileSys *file;  // not owned
    bool began = false;
};

// Collects entries and delivers them as one stream: AppleSingle when a data
// fork was among them, else an AppleDouble header.  Entry data past the
// spill limit goes to a delete-on-close temporary file.
class AppleForkCombine : public AppleFork {
public:
    enum { SpillLimit = 102400 };

    AppleForkCombine();
    ~AppleForkCombine() override;
    AppleForkCombine(const AppleForkCombine &) = delete;
    AppleForkCombine &operator=(const AppleForkCombine &) = delete;

    bool WantsEntry(int) override { return true; }
    void BeginEntry(int entryId, Error *e) override;
    void WriteEntry(const char *data, int length, Error *e) override;
    void EndEntry(Error *e) override;

    // The next bytes of the stream; 0 at its end or on failure.
    int Read(char *buffer, int size, Error *e);

    bool HasDataFork() const { return hasDataFork != 0; }
    // The temporary file's name; empty while the data is in memory.
    const StrPtr *SpillName() const;

private:
    StrBuf header;
    StrBuf data;
    int entryCount;
    int64_t entryLength;
    int hasDataFork;
    FileSys *spill;  // owned
    int readState;
    int64_t readPos;
};

// Parses a stream written to it in pieces of any size and hands each entry
// to the first receiver that wants it.  Entries are read in descriptor
// order at their offsets: a gap before an entry is skipped, an offset back
// into what was already read is refused.
class AppleForkSplit {
public:
    enum { MaxForks = 5, MaxEntries = 1000, HeaderSize = 26, DescriptorSize = 12 };

    AppleForkSplit();

    void AddFork(AppleFork *fork);
    void Write(const char *data, int length, Error *e);
    // The end of the stream.
    void Done(Error *e);

    // Some stream bytes have been taken since the last reset.
    bool Started() const { return started; }

private:
    void Reset();
    // Begins entry index with its receiver; false (e set) on failure.
    bool BeginCurrent(Error *e);

    AppleFork *forks[MaxForks];  // not owned
    int forkCount;
    StrBuf collected;
    int64_t want;
    int64_t gap;  // bytes to skip before the next entry
    int entries;
    int index;
    AppleFork *current;
    int state;  // 0 header, 1 descriptors, 2 next entry, 3 entry data, 4 gap
    int64_t position;  // stream bytes taken so far
    bool started;
    bool failed;
};

class FileIOApple : public FileIO {
public:
    FileIOApple();
    ~FileIOApple() override;

    void Set(const StrPtr &name) override;
    void Set(const StrPtr &name, Error *e) override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;

    int Stat() override;
    int64_t StatModTime() override;
    int64_t StatAccessTime() override;
    void StatModTimeHP(DateTimeHighPrecision &out) override;
    void Truncate(Error *e) override;
    void Truncate(int64_t, Error *) override {}
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    void Chmod(FilePerm perm, Error *e) override;
    void StampModTime(int64_t time, Error *e) override;
    void ChmodTimeHP(const DateTimeHighPrecision &t, Error *e) override;
    bool HasOnlyPerm(FilePerm perm) override;

    FileSys *DataFile() { return dataFile.get(); }
    FileSys *HeaderFile() { return headerFile.get(); }

private:
    // A failed write leaves neither half of the pair behind.
    void Discard();

    std::unique_ptr<AppleForkSplit> split;
    std::unique_ptr<AppleForkCombine> combine;
    std::unique_ptr<DataFork> dataFork;
    std::unique_ptr<FileIOBinary> dataFile;
    std::unique_ptr<FileIOBinary> headerFile;
    Error writeError;  // the first failure of the stream being written
    bool writing;
    bool reading;  // a stream was assembled by the last open
};
