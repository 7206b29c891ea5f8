// Chunk maps come from the server ("chunkMap") and from temporary files.
// The raw input goes through the check; then the same records with a
// correct trailing digest drive the walk, the comparisons and the JSON.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/chunkmap.h"
#include "support/blake3digest.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

void Exercise(ChunkMap &map) {
    Error e;
    int64_t total = map.TotalSize();
    map.Verify(total, &e);
    e.Clear();
    map.Verify(total + 1, &e);
    e.Clear();
    std::unique_ptr<ChunkVTree> tree(map.ToTree(&e));
    ChunkMap empty;
    std::unique_ptr<ChunkVArray> all(map.MissingFrom(empty, &e));
    std::unique_ptr<ChunkVArray> none(map.MissingFrom(map, &e));
    StrBuf why;
    map.CheckThreshold(all ? all->Count() : map.GetChunkCount(), &why, true);
    StrBuf json;
    map.ToJson(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    StrBuf bytes;
    bytes.Set(reinterpret_cast<const char *>(data), int(size));

    Error e;
    ChunkMap raw;
    if (raw.CopyBuf(bytes, &e)) Exercise(raw);

    if (size == 0) return 0;
    StrBuf fixed;
    size_t records = (size - 1) / ChunkMap::RecordSize;
    fixed.Set(reinterpret_cast<const char *>(data), int(1 + records * ChunkMap::RecordSize));
    fixed.Text()[0] = 0;
    unsigned char sum[Blake3Digest::Size];
    Blake3Digest::Digest(fixed.Text(), size_t(fixed.Length()), sum);
    fixed.Append(reinterpret_cast<const char *>(sum), int(sizeof sum));
    Error e2;
    ChunkMap good;
    if (good.SetBuf(&fixed, &e2)) Exercise(good);
    return 0;
}
