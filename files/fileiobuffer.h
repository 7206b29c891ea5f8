// Buffered text files with line-end translation (FileIOBuffer) and the
// append-only text file that several processes share (FileIOAppend).
#pragma once

#include "files/fileiocompress.h"
#include "support/strbuf.h"

// Line ends in memory are always LF.  Mode 0: unchanged; 1: CR on disk;
// 2: CR LF on disk; 3: LF written, CR, LF and CR LF accepted on read.
class FileIOBuffer : public FileIOCompress {
public:
    explicit FileIOBuffer(int lineEndMode);
    ~FileIOBuffer() override;

    void SetBufferSize(int size) override;
    void SetDigest(MD5 *m) override;
    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    int ReadLine(StrBuf *line, Error *e) override;
    void Close(Error *e) override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override;

    virtual void FlushBuffer(Error *e);
    virtual void FillBuffer(Error *e);

    void WriteBuffered(const char *data, int length, Error *e);
    void WriteThrough(const char *data, int length, int flush, Error *e);

    int LineEnd() const { return lineEnd; }

protected:
    bool BothCompressBits() const { return (type & FTYPE_M_COMPMASK) == FTYPE_M_GUNZIP; }
    // Bytes ready for the disk: compressed first when the file is stored
    // gzipped, as they are otherwise.
    void WriteDisk(const char *data, int length, Error *e);

    char *readCursor;
    int avail;
    int pending;
    int lineEnd;
    RawBuffer buffer;
    MD5 *textDigest;  // not owned

private:
    int owedLF;
};

// Every write is one locked, unbuffered append; a file renamed away by
// another process (a rotation) is noticed and the path opened again.
class FileIOAppend : public FileIOBuffer {
public:
    explicit FileIOAppend(int lineEndMode) : FileIOBuffer(lineEndMode) {}
    ~FileIOAppend() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    void Close(Error *e) override;
    void Rename(FileSys *target, Error *e) override;
    int64_t GetSize() override;
    int64_t GetPathSize() override;
};
