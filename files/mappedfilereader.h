// MappedFileReader: reads a file for byte-level scanning, mapped into memory
// when it can be, in blocks otherwise.
#pragma once

#include <cstdint>

#include "support/error.h"

class FileSys;

class MappedFileReader {
public:
    MappedFileReader();
    ~MappedFileReader();
    MappedFileReader(const MappedFileReader &) = delete;
    MappedFileReader &operator=(const MappedFileReader &) = delete;

    // Opens file for reading; the reader does not own it.
    void Open(FileSys *file, Error *e);
    void Close();

    // Bytes brought into the buffer; 0 at the end or on a read error.
    int Fill();
    // Position of the byte at offset (the buffer holds it after the call,
    // unless it lies beyond the end).
    char *Seek(int64_t offset);

    int Memcmp(MappedFileReader *other, int64_t n);
    int64_t Read(char *out, int64_t n);
    // Stops after the first copy of byte.
    int64_t Memccpy(char *out, int byte, int64_t n);
    // Skips up to byte (left unread) or n bytes (-1: everything).
    int64_t Memchr(int byte, int64_t n);
    // Copies with line-end conversion (mode 1: CR to LF; 2 and 3: CR LF to
    // LF); the bytes written.
    int64_t Textcpy(char *out, int64_t outLen, int64_t n, int lineEndMode);

    bool IsMapped() const { return mapped != 0; }
    int64_t FileSize() const { return fileSize; }
    const Error &GetError() const { return err; }

private:
    bool Translated() const;
    bool Buffered() { return cur < end || Fill() > 0; }

    char *cur;
    char *buffer;
    char *end;
    int64_t fileSize;
    int64_t filePos;
    int mapped;
    int bufLen;
    FileSys *file;
    Error err;
    int atEof;
};
