/*
 * Builds, loads, checks, saves and compares chunk maps: a version byte, one fixed-size record per
 * chunk of a file (length and BLAKE3 digest), and a BLAKE3 digest of everything before it.
 * Creating a map streams the file through the chunker into staged records, while reading or
 * adopting one takes finished bytes; both paths end in the same format check, which sets the
 * digest and the chunk count. The comparing, summing and exporting methods all walk the records
 * through one cursor kept in the map. Such walks therefore cannot be nested on the same map, and
 * they rewind before they start.
 */
#include "client/chunkmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/chunker.h"
#include "files/filesys.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

using cdc_ft::fastcdc::Chunker64;

static_assert(Chunker64::kMinSize == 128000 && Chunker64::kAvgSize == 256000 &&
                  Chunker64::kMaxSize == 1024000,
              "the server cuts with the same sizes");

const int kHeaderSize = 1;
const int kReadBlock = 65536;
// Records collected before they join the map and its trailing digest.
const int kStageRecords = 10000;
// One below the stage's capacity, so the record being written stays inside the stage: a batch
// fills slots 0 to 9998 and is then flushed.
const int kStageFlush = 9999;
// Far beyond any real map (several terabytes of file), and well inside
// what a StrBuf can grow to.
const int64_t kMaxMapBytes = int64_t(1) << 30;

// Lowest byte first whatever the host's byte order, so maps are the same on every machine: 128000
// (0x1F400) is stored as 00 F4 01 00.
void PutLength(char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

uint32_t GetLength(const char *p) {
    uint32_t v = 0;
    // The cast to unsigned char matters: a byte of 0xF4 in a signed char would be sign-extended
    // and set all the higher bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

void FormatError(Error *e, const char *source, const StrPtr &file, const char *why) {
    e->Set(MsgServer2::ChunkMapFormat) << source << file << why;
}

// Cuts the file and turns every chunk into a staged record; the staged
// records join the map in batches.
class ChunkHandler : public Chunker64 {
public:
    ChunkHandler(StrBuf *map, Blake3Digest *trailer, MD5Digester *md5)
        : map(map), trailer(trailer), md5(md5),
          stage(new char[size_t(kStageRecords) * ChunkMap::RecordSize]) {}

    // The last staged records; false when the map grew past what it may.
    bool Flush() {
        // Nothing staged counts as success, but once the limit was hit each later call reports
        // failure again.
        if (staged == 0 || tooLarge) return !tooLarge;
        int n = staged * ChunkMap::RecordSize;
        // Summed in 64 bits and with room for the trailing digest, so the finished map, not just
        // its records, stays within the limit.
        if (map->Length() + int64_t(n) + ChunkMap::DigestSize > kMaxMapBytes) {
            tooLarge = true;
            return false;
        }
        map->Append(stage.get(), n);
        // The trailer is fed the same bytes in the same order as the map, which saves a second
        // pass over the records at the end.
        trailer->Update(stage.get(), n);
        staged = 0;
        return true;
    }

    int64_t records = 0;
    bool tooLarge = false;

protected:
    void OnChunk(const uint8_t *chunk, size_t length) override {
        // The chunker cannot be stopped from inside this callback, so after an overflow further
        // chunks are simply ignored until the reading loop notices the flag.
        if (tooLarge) return;
        char *rec = stage.get() + size_t(staged) * ChunkMap::RecordSize;
        PutLength(rec, uint32_t(length));
        Blake3Digest::Digest(chunk, length, reinterpret_cast<unsigned char *>(rec + 4));
        // Chunks arrive in file order without gaps, so this adds up to the MD5 of the whole
        // content in the same read.
        if (md5) md5->Update(chunk, length);
        ++records;
        // The result can be dropped here because a failure stays recorded in tooLarge.
        if (++staged == kStageFlush) Flush();
    }

private:
    StrBuf *map;
    Blake3Digest *trailer;
    MD5Digester *md5;
    std::unique_ptr<char[]> stage;
    int staged = 0;
};

}  // namespace

// Records and their containers

int ChunkRecord::Compare(const ChunkRecord &a, const ChunkRecord &b) {
    // Only the hex digest counts, not offset or length, so the same content at two places in a
    // file compares as equal.
    return strcmp(a.digest.Text(), b.digest.Text());
}

int ChunkVTree::Compare(const void *a, const void *b) const {
    return ChunkRecord::Compare(*static_cast<const ChunkRecord *>(a),
                                *static_cast<const ChunkRecord *>(b));
}

// The tree holds its own heap copies, released through Delete, so callers may pass a record on
// their stack.
void *ChunkVTree::Copy(const void *item) const {
    return new ChunkRecord(*static_cast<const ChunkRecord *>(item));
}

void ChunkVTree::Delete(void *item) const {
    delete static_cast<ChunkRecord *>(item);
}

void ChunkVTree::Dump(const void *item, StrBuf &out) const {
    out.Append(&static_cast<const ChunkRecord *>(item)->digest);
}

// The array owns its records: whatever is put in must come from new and must not be deleted
// elsewhere.
ChunkVArray::~ChunkVArray() {
    for (int i = 0; i < Count(); ++i) Destroy(Get(i));
}

int ChunkVArray::Compare(const void *a, const void *b) const {
    return ChunkRecord::Compare(*static_cast<const ChunkRecord *>(a),
                                *static_cast<const ChunkRecord *>(b));
}

void ChunkVArray::Destroy(void *element) const {
    delete static_cast<ChunkRecord *>(element);
}

// The map

ChunkMap::ChunkMap()
    : version(0), chunkCount(0), buffer(new StrBuf), ownsBuffer(true), cursor(nullptr),
      walkOffset(0) {
    memset(digest, 0, sizeof digest);
}

ChunkMap::ChunkMap(const StrBuf &bytes, Error *e) : ChunkMap() {
    // A constructor returns no result, so a caller that passes no Error can only tell a bad map by
    // its chunk count of 0.
    Error ignore;
    CopyBuf(bytes, e ? e : &ignore);
}

ChunkMap::ChunkMap(ChunkMap &&other) : ChunkMap() {
    *this = std::move(other);
}

ChunkMap &ChunkMap::operator=(ChunkMap &&other) {
    // Without this test a self-move would end with the map emptied by the reset of the source
    // below.
    if (this == &other) return *this;
    // Ownership moves along with the pointer: a buffer the source had only borrowed stays borrowed
    // here.
    TakeBuffer(other.buffer, other.ownsBuffer);
    version = other.version;
    chunkCount = other.chunkCount;
    memcpy(digest, other.digest, sizeof digest);
    // The source is left as a new, empty map.
    other.buffer = new StrBuf;
    other.ownsBuffer = true;
    other.chunkCount = 0;
    memset(other.digest, 0, sizeof other.digest);
    other.Rewind();
    return *this;
}

ChunkMap::~ChunkMap() {
    if (ownsBuffer) delete buffer;
}

int64_t ChunkMap::MinChunkSize() { return Chunker64::kMinSize; }
int64_t ChunkMap::AvgChunkSize() { return Chunker64::kAvgSize; }
int64_t ChunkMap::MaxChunkSize() { return Chunker64::kMaxSize; }

void ChunkMap::TakeBuffer(StrBuf *bytes, bool owned) {
    // The pointer test keeps a buffer alive when the map is handed the one it already holds.
    if (ownsBuffer && bytes != buffer) delete buffer;
    buffer = bytes;
    ownsBuffer = owned;
    Rewind();
}

// The bytes are borrowed, not copied: the caller keeps ownership and must keep them alive and
// unchanged while this map uses them.
int ChunkMap::SetBuf(StrBuf *bytes, Error *e) {
    TakeBuffer(bytes, false);
    return Check("SetBuf", StrPtr(), e);
}

int ChunkMap::CopyBuf(const StrBuf &bytes, Error *e) {
    TakeBuffer(new StrBuf(bytes), true);
    return Check("CopyBuf", StrPtr(), e);
}

void ChunkMap::GetDigestHex(StrBuf &out) const {
    StrOps::HexEncode(reinterpret_cast<const char *>(digest), DigestSize, out);
}

// Returns 1 for a well-formed map and only then updates digest and chunkCount; otherwise sets the
// error and returns 0. A map of no chunks is valid: with 1 + DigestSize bytes it passes the first
// test, and the space for records is 0, a multiple of RecordSize.
int ChunkMap::Check(const char *source, const StrPtr &file, Error *e) {
    int n = buffer->Length();
    const char *p = buffer->Text();
    const char *why = nullptr;
    unsigned char sum[DigestSize];
    if (n <= DigestSize)
        why = "minimum size";
    else if ((n - kHeaderSize - DigestSize) % RecordSize != 0)
        why = "bad chunk space";
    else if (static_cast<unsigned char>(p[0]) != version)
        why = "unsupported version!";
    else {
        // Hashed only after the cheap tests have passed, and without the last DigestSize bytes,
        // since the digest cannot cover itself.
        Blake3Digest::Digest(p, size_t(n - DigestSize), sum);
        if (memcmp(sum, p + n - DigestSize, DigestSize) != 0) why = "digest mismatch!";
    }
    if (why) {
        FormatError(e, source, file, why);
        return 0;
    }
    memcpy(digest, p + n - DigestSize, DigestSize);
    chunkCount = (n - kHeaderSize - DigestSize) / RecordSize;
    return 1;
}

// Building and files

void ChunkMap::Create(FileSys *file, Error *e, MD5Digester *md5) {
    // The caller's file position is saved and put back after the read, so an open file can be
    // mapped in the middle of other work.
    int64_t position = file->Tell();
    file->Seek(0, e);
    if (e->Test()) return;

    // A fresh buffer, so that one borrowed through SetBuf is never written to.
    TakeBuffer(new StrBuf, true);
    Blake3Digest trailer;
    char head = char(version);
    buffer->Extend(head);
    trailer.Update(&head, 1);

    ChunkHandler chunker(buffer, &trailer, md5);
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    for (;;) {
        int n = file->Read(block.get(), kReadBlock, e);
        if (n <= 0 || e->Test() || chunker.tooLarge) break;
        chunker.Process(reinterpret_cast<const uint8_t *>(block.get()), size_t(n));
    }
    // The chunker holds back what is less than a full window, so a file below 1024000 bytes gets
    // all its records here. This has to come before the last Flush, or those records would miss
    // the map.
    chunker.Finalize();

    Error ignore;
    // Once reading has failed, later errors go to a throw-away object so that the first cause is
    // the one reported.
    Error *later = e->Test() ? &ignore : e;
    file->Seek(position, later);
    if (!chunker.Flush()) {
        // The partial map has no trailing digest, so it is replaced by an empty buffer rather than
        // left to be walked.
        TakeBuffer(new StrBuf, true);
        chunkCount = 0;
        FormatError(e, "Create", StrPtr(), "map too large");
        return;
    }
    chunkCount = chunker.records;
    unsigned char sum[DigestSize];
    trailer.Final(sum);
    buffer->Append(reinterpret_cast<const char *>(sum), DigestSize);
    // Run on the map just built, this sets the digest member and derives the chunk count again
    // from the size.
    Check("Create", StrPtr(), later);
}

void ChunkMap::CreateFromFile(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
    f->Set(path);
    f->Open(FOM_READ, e);
    if (e->Test()) return;
    Create(f.get(), e);
    Error ignore;
    f->Close(e->Test() ? &ignore : e);
}

void ChunkMap::Read(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
    f->Set(path);
    f->Open(FOM_READ, e);
    if (e->Test()) return;
    int64_t size = f->GetSize();
    if (size < 0) {
        e->SysError("stat", path.Text());
        return;
    }
    TakeBuffer(new StrBuf, true);
    // Must come before the narrowing to int below, which is lossless only because of this limit.
    if (size > kMaxMapBytes) {
        FormatError(e, "disk", path, "map too large");
        return;
    }
    int want = int(size);
    char *p = buffer->Alloc(want);
    int got = 0;
    // One read may deliver less than asked for, so it repeats until the size is reached, the file
    // ends or an error occurs.
    while (got < want) {
        int n = f->Read(p + got, want - got, e);
        if (n <= 0 || e->Test()) break;
        got += n;
    }
    buffer->SetLength(got);
    buffer->Terminate();
    Error ignore;
    f->Close(e->Test() ? &ignore : e);
    if (e->Test()) return;
    if (got < want) {
        // A file that ends early sets no error of its own, so errno gets a definite value for the
        // system error that follows.
        errno = EIO;
        e->SysError("ChunkMap::Read", "short");
        return;
    }
    Check("disk", path, e);
}

// The map is written in full to a temporary and closed before it is renamed to its final path, so
// a failed write leaves the target untouched. It is made read-only last; if just that step fails,
// the error is set although the new map is in place.
void ChunkMap::Write(const StrPtr &path, Error *e) {
    // The temporary removes itself unless the rename took it.
    std::unique_ptr<FileSys> temp = FileSys::CreateUPtr(FTYPE_BINARY);
    temp->SetDeleteOnClose();
    temp->MakeLocalTemp(path.Text());
    temp->Open(FOM_WRITE, e);
    if (e->Test()) return;
    temp->Write(buffer->Text(), buffer->Length(), e);
    if (e->Test()) return;
    temp->perms = FPM_RW;
    temp->Close(e);
    if (e->Test()) return;

    std::unique_ptr<FileSys> target = FileSys::CreateUPtr(FTYPE_BINARY);
    target->Set(path);
    // A failed rename stays an error: the caller must not count on a map
    // file that is not there.
    temp->Rename(target.get(), e);
    if (e->Test()) return;
    target->Chmod(FPM_RO, e);
}

// Walking and comparing

void ChunkMap::Rewind() {
    cursor = nullptr;
    walkOffset = 0;
}

// Offsets are not stored in the map but summed from the lengths during the walk, so records must
// be read in order from the start: lengths 300000, 200000 and 5000 give offsets 0, 300000 and
// 500000.
bool ChunkMap::Next(ChunkRecord &rec) {
    int n = buffer->Length();
    if (n == 0) return false;
    const char *end = buffer->Text() + n;
    // The cursor points into the buffer's memory and is set on first use, so replacing the buffer
    // has to reset it, as TakeBuffer does.
    if (!cursor) cursor = buffer->Text() + kHeaderSize;
    // Exactly the trailing digest is left, which is the normal end of a walk.
    if (end - cursor == DigestSize) return false;
    // Only an unchecked map gets here: never read beyond it.
    if (end - cursor < RecordSize + DigestSize) {
        fprintf(stderr, "past buffer!\n");
        return false;
    }
    rec.length = GetLength(cursor);
    rec.offset = walkOffset;
    walkOffset += rec.length;
    rec.digest.Clear();
    StrOps::HexEncode(cursor + 4, DigestSize, rec.digest);
    cursor += RecordSize;
    return true;
}

// The caller owns the returned tree; on error it is freed here and the result is null. A walk in
// progress on this map is lost.
ChunkVTree *ChunkMap::ToTree(Error *e) {
    std::unique_ptr<ChunkVTree> tree(new ChunkVTree);
    Rewind();
    ChunkRecord rec;
    while (Next(rec)) {
        tree->Put(&rec, e, 2);
        if (e->Test()) break;
    }
    Rewind();
    return e->Test() ? nullptr : tree.release();
}

// Lists the chunks of this map that the other lacks, in file order. With A B A C here and B there,
// the result is A, C: the first A joins the tree of seen chunks, so the second is skipped. The
// caller owns the array, and both maps end up rewound.
ChunkVArray *ChunkMap::MissingFrom(ChunkMap &other, Error *e) {
    std::unique_ptr<ChunkVTree> seen(other.ToTree(e));
    if (!seen) return nullptr;
    std::unique_ptr<ChunkVArray> missing(new ChunkVArray);
    Rewind();
    ChunkRecord rec;
    while (Next(rec)) {
        if (seen->Get(&rec)) continue;
        // Listed once, however often the chunk recurs.
        seen->Put(&rec, e, 2);
        if (e->Test()) break;
        missing->Put(new ChunkRecord(rec));
    }
    Rewind();
    return e->Test() ? nullptr : missing.release();
}

int64_t ChunkMap::TotalSize() {
    Rewind();
    int64_t total = 0;
    ChunkRecord rec;
    while (Next(rec)) total += rec.length;
    Rewind();
    return total;
}

// Checks the lengths, which the format check does not look at. Only the last chunk may be below
// the minimum: with two chunks, 256000 then 5000 passes, but 5000 then 256000 fails. A map without
// chunks passes only for an expected size of 0.
int ChunkMap::Verify(int64_t expectedSize, Error *e) {
    Rewind();
    ChunkRecord rec;
    int64_t i = 0, sum = 0, prevEnd = 0;
    while (Next(rec)) {
        const char *why = nullptr;
        if (rec.length > MaxChunkSize())
            why = "bad chunk size";
        else if (i != chunkCount - 1 && rec.length < MinChunkSize())
            why = "bad chunk size";
        else if (sum != 0 && prevEnd != rec.offset)
            why = "chunk out of order";
        if (why) {
            FormatError(e, "", StrPtr(), why);
            return 0;
        }
        sum += rec.length;
        prevEnd = rec.offset + rec.length;
        ++i;
    }
    if (sum != expectedSize) {
        FormatError(e, "", StrPtr(), "map size does not match expected size");
        return 0;
    }
    Rewind();
    return 1;
}

// Returns 1 when the missing chunks are at most the set percentage of all chunks, else 0 with the
// reason in why, if given. A threshold of 0 turns the delta off altogether, even with nothing
// missing.
int ChunkMap::CheckThreshold(int64_t missing, StrBuf *why, bool transfer) {
    uint64_t t = uint64_t(Tunables::Value(transfer ? TUNE_NET_DELTA_TRANSFER_THRESHOLD
                                                   : TUNE_NET_DELTA_RPL_THRESHOLD));
    if (t == 0) {
        if (why) why->Set("net.delta.transfer.threshold=0");
        return 0;
    }
    uint64_t count = uint64_t(chunkCount);
    // Multiplied out instead of divided, so rounding cannot let a case through: with 2 of 3 chunks
    // missing and a threshold of 66, 200 is above 198 and is refused, though the division would
    // give 66.
    if (uint64_t(missing) * 100 <= t * count) return 1;
    if (why) {
        // More missing than there are chunks is the caller's fault; still
        // no division by zero.
        uint64_t actual = count ? uint64_t(missing) * 100 / count : 100;
        why->Append("net.delta.transfer.threshold set/actual ");
        why->Append(StrNum(int64_t(t)));
        why->Append("/");
        why->Append(StrNum(int64_t(actual)));
    }
    return 0;
}

void ChunkMap::ToJson(StrBuf &out) {
    nlohmann::json chunks;  // null when there are no records
    Rewind();
    ChunkRecord rec;
    while (Next(rec)) {
        // A list made up only of pairs that start with a string becomes a JSON object, so this
        // appends one object per chunk.
        chunks.push_back({{"hash", rec.digest.Text()},
                          {"offset", int64_t(rec.offset)},
                          {"size", uint64_t(rec.length)}});
    }
    Rewind();
    StrBuf hex;
    GetDigestHex(hex);
    nlohmann::json doc = {
        {"chunks", chunks}, {"verify_hash", hex.Text()}, {"version", int(version)}};
    std::string text = doc.dump(4, ' ', false);
    out.Append(text.data(), int(text.size()));
    out.Append("\n");
}
