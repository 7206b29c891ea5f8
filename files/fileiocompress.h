// Binary files whose bytes pass through a gzip stream: FileIOCompress and
// GzipStream, the incremental gzip framing around zlib's raw deflate.
#pragma once

#include <cstdint>

#include "files/fileio.h"

class FileIOBuffer;
class RawBuffer;

// One gzip member, compressed or uncompressed a piece at a time.  The caller
// points in/inEnd at input and out/outEnd at room; a null in tells Compress
// that no more input will come.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;

    // 1: call again with more input or more room; 0: finished or failed.
    int Compress(Error *e);
    int Uncompress(Error *e);

    // Compressing: the whole member, trailer included, has been produced.
    // Uncompressing: what was consumed ends with a whole member (a file may
    // hold several, and zero bytes after the last).
    bool Done() const { return state == DoneState || state == MemberEnd || state == Padding; }
    // Uncompress has begun on a member and not yet finished it.
    bool Started() const { return state != 0; }

    const char *in;
    const char *inEnd;
    char *out;
    char *outEnd;

private:
    enum { DoneState = 99, MemberEnd = 12, Padding = 13 };

    // Copies pending header or trailer bytes to out; false while some remain.
    bool CopyPending();
    // Collects wanted header or trailer bytes from in; false while some remain.
    bool CollectPending();
    void Want(int n);

    struct z_stream_s *stream;
    int inflating;
    int deflating;
    int state;
    unsigned char *pend;
    unsigned char *pendEnd;
    uint64_t crc;
    uint64_t length;  // uncompressed bytes so far
    unsigned char headerBytes[12];
    int flags;
    int extraLen;
};

class FileIOCompress : public FileIOBinary {
public:
    FileIOCompress();
    ~FileIOCompress() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override { return total; }

    virtual int64_t GetStreamSize();
    virtual void WriteRaw(const char *data, int length, Error *e);

    // 0 plain, 1 gzip on disk, 2 gzip on the caller's side.
    int CompressMode() const { return compressMode; }

protected:
    void DropStream();

    int compressMode;
    GzipStream *gzip;
    RawBuffer *ioBuffer;
    int64_t total;
    int64_t cachedSize;
    FileIOBuffer *textSink;  // not owned

private:
    void StartStream();
    void SendOut(int flush, Error *e);
    int readEof;
};
