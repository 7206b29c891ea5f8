// FdBitSet: a descriptor set for select of any size, so descriptors beyond
// FD_SETSIZE can be watched.
#pragma once

#include <sys/select.h>

#include <algorithm>
#include <cstdint>
#include <vector>

class FdBitSet {
public:
    FdBitSet() = default;
    explicit FdBitSet(int highest) { Init(highest); }

    // Room for descriptors 0..highest, all clear.
    void Init(int highest) { words.assign(static_cast<size_t>(highest / 64 + 1), 0); }
    void Reset() { std::fill(words.begin(), words.end(), 0); }

    int Set(int bit);
    int Clear(int bit);
    int IsSet(int bit) const;

    // The form select takes (the kernel reads it as an array of longs).
    fd_set *Raw() { return reinterpret_cast<fd_set *>(words.data()); }

private:
    std::vector<uint64_t> words;
};
