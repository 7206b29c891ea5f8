// The delta-transfer chunk map of one file: its content-defined chunks in
// file order, each as a (length, BLAKE3) record, closed by a BLAKE3 of the
// version byte and all records. The same bytes travel in the "chunkMap"
// variable and sit in the temporary map files, so the layout is fixed:
//
//   byte 0             format version (0)
//   1 + 36*i           length of chunk i, 32-bit little-endian
//   5 + 36*i           BLAKE3 of chunk i, 32 bytes
//   1 + 36*N           BLAKE3 of bytes 0 .. 36*N, 32 bytes
#pragma once

#include <cstdint>

#include "support/blake3digest.h"
#include "support/strbuf.h"
#include "support/vararray.h"
#include "support/vvartree.h"

class Error;
class FileSys;
class MD5;
using MD5Digester = MD5;

// One record as the walk hands it out. Records order by digest text.
struct ChunkRecord {
    StrBuf digest;        // 64 upper-case hexadecimal digits
    uint32_t length = 0;
    int64_t offset = 0;   // where the chunk starts in the file

    static int Compare(const ChunkRecord &a, const ChunkRecord &b);
};

// Records by digest text; a second Put of a digest replaces the first.
class ChunkVTree : public VVarTree {
public:
    ~ChunkVTree() override { Clear(); }

    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *item, StrBuf &out) const override;

    const ChunkRecord *Find(const ChunkRecord &rec) const {
        return static_cast<const ChunkRecord *>(Get(&rec));
    }
};

// Owned records, in the order they were added.
class ChunkVArray : public VVarArray {
public:
    ~ChunkVArray() override;

    int Compare(const void *a, const void *b) const override;
    void Destroy(void *element) const override;

    const ChunkRecord *Record(int i) const { return static_cast<const ChunkRecord *>(Get(i)); }
};

class ChunkMap {
public:
    enum { DigestSize = Blake3Digest::Size, RecordSize = 4 + DigestSize };

    ChunkMap();
    explicit ChunkMap(const StrBuf &bytes, Error *e = nullptr);
    ChunkMap(ChunkMap &&other);
    ChunkMap &operator=(ChunkMap &&other);
    ChunkMap(const ChunkMap &) = delete;
    ChunkMap &operator=(const ChunkMap &) = delete;
    ~ChunkMap();

    static int64_t MinChunkSize();
    static int64_t AvgChunkSize();
    static int64_t MaxChunkSize();

    // Adopt (not owned) or copy map bytes; both check them. 1 on success.
    int SetBuf(StrBuf *bytes, Error *e);
    int CopyBuf(const StrBuf &bytes, Error *e);

    unsigned char GetVersion() const { return version; }
    int64_t GetChunkCount() const { return chunkCount; }
    const StrBuf *GetBuffer() const { return buffer; }
    const unsigned char *GetDigest() const { return digest; }
    void GetDigestHex(StrBuf &out) const;

    // Maps an open file in one pass; md5, when given, sees every byte.
    // The file's position is kept. A read error ends the map where the
    // data ended and stays set.
    void Create(FileSys *file, Error *e, MD5Digester *md5 = nullptr);
    void CreateFromFile(const StrPtr &path, Error *e);

    // A map file: Read checks what it reads; Write replaces path whole,
    // through a temporary beside it, and leaves it read-only.
    void Read(const StrPtr &path, Error *e);
    void Write(const StrPtr &path, Error *e);

    // The shared record walk.
    void Rewind();
    bool Next(ChunkRecord &rec);

    // Owned by the caller. Null with e set on a failure.
    ChunkVTree *ToTree(Error *e);
    // The distinct chunks of this map that other lacks, first occurrence
    // first.
    ChunkVArray *MissingFrom(ChunkMap &other, Error *e);

    int64_t TotalSize();
    // 1 when the records describe a file of exactly expectedSize bytes.
    int Verify(int64_t expectedSize, Error *e);
    // 1 when sending missing of this map's chunks is worth a delta; why
    // gets the reason when it is not.
    int CheckThreshold(int64_t missing, StrBuf *why, bool transfer);

    void ToJson(StrBuf &out);

private:
    int Check(const char *source, const StrPtr &file, Error *e);
    void TakeBuffer(StrBuf *bytes, bool owned);

    unsigned char version;
    int64_t chunkCount;
    StrBuf *buffer;
    bool ownsBuffer;
    unsigned char digest[DigestSize];
    const char *cursor;
    int64_t walkOffset;
};
