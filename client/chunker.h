// Content-defined chunker: gear-hash cut points with a minimum, average and
// maximum chunk size. The client's chunk maps are compared with maps the
// server builds of its own copies, so the sizes, the threshold rule and the
// gear table must stay exactly as they are or no chunk will ever match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace cdc_ft {
namespace fastcdc {

extern const uint64_t gear64[256];

template <typename T, const T *gear>
class ChunkerTmpl {
    static_assert(std::is_unsigned<T>::value && sizeof(T) <= 8, "hash must be unsigned");

public:
    static constexpr size_t kMinSize = 128000;
    static constexpr size_t kAvgSize = 256000;
    static constexpr size_t kMaxSize = 1024000;
    static constexpr T kThreshold = T(~T(0)) / T(kAvgSize - kMinSize + 1);
    // Enough for a full window plus one more; Process feeds larger calls in
    // pieces, so the buffer never grows with the input.
    static constexpr size_t kCapacity = 2 * kMaxSize;

    ChunkerTmpl() : data(new uint8_t[kCapacity]) {}
    virtual ~ChunkerTmpl() = default;
    ChunkerTmpl(const ChunkerTmpl &) = delete;
    ChunkerTmpl &operator=(const ChunkerTmpl &) = delete;

    // Cuts every chunk that can no longer change: while a whole window
    // (the maximum size) is buffered, its cut point is final.
    void Process(const uint8_t *bytes, size_t size) {
        while (size > 0) {
            size_t n = kCapacity - used;
            if (n > size) n = size;
            std::memcpy(data.get() + used, bytes, n);
            used += n;
            bytes += n;
            size -= n;
            size_t start = 0;
            while (used - start >= kMaxSize) start += Emit(start, used - start);
            Compact(start);
        }
    }

    // End of input: cuts what is left. The chunker can be fed again after.
    void Finalize() {
        size_t start = 0;
        while (start < used) start += Emit(start, used - start);
        used = 0;
    }

    // The mask of all bits at and above the bit length of h; ANDing a later
    // hash with it is zero when that hash is no longer than h. A hash that
    // uses every bit gives 0 (shifting by the full width is undefined).
    static T MaskAbove(T h) {
        int bits = 0;
        while (bits < int(sizeof(T) * 8) && (h >> bits) != 0) ++bits;
        if (bits >= int(sizeof(T) * 8)) return T(0);
        return T(~((T(1) << bits) - 1));
    }

protected:
    // One call per chunk in input order; the bytes are valid only during it.
    virtual void OnChunk(const uint8_t *chunk, size_t length) = 0;

private:
    static T Step(T h, uint8_t b) { return T(T(h << 1) + gear[b]); }

    size_t Emit(size_t start, size_t avail) {
        size_t len = CutPoint(data.get() + start, avail);
        OnChunk(data.get() + start, len);
        return len;
    }

    void Compact(size_t start) {
        if (start == 0) return;
        std::memmove(data.get(), data.get() + start, used - start);
        used -= start;
    }

    static size_t CutPoint(const uint8_t *p, size_t avail) {
        if (avail <= kMinSize) return avail;
        size_t limit = avail < kMaxSize ? avail : kMaxSize;
        size_t pos = kMinSize;
        T h = T(~T(0));
        for (size_t i = pos > 64 ? pos - 64 : 0; i < pos; ++i) h = Step(h, p[i]);
        if (pos >= limit) return pos;
        T mask = 0;
        size_t fallback = limit;
        for (;;) {
            if ((h & mask) == 0) {
                if (h <= kThreshold) return pos;
                // No position at or below the threshold yet: remember the
                // last one with the shortest hash, so a cut still depends on
                // content rather than falling at a fixed length.
                mask = MaskAbove(h);
                fallback = pos;
            }
            h = Step(h, p[pos]);
            if (++pos == limit) return (h & mask) != 0 ? fallback : limit;
        }
    }

    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
};

using Chunker64 = ChunkerTmpl<uint64_t, gear64>;

}  // namespace fastcdc
}  // namespace cdc_ft
