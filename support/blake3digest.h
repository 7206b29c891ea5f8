// Incremental BLAKE3 hasher of the delta-transfer chunk map.
#pragma once

#include <cstddef>

struct Blake3State;
class StrPtr;
class StrBuf;

class Blake3Digest {
public:
    enum { Size = 32 };

    Blake3Digest();
    ~Blake3Digest();
    Blake3Digest(const Blake3Digest &) = delete;
    Blake3Digest &operator=(const Blake3Digest &) = delete;

    void Update(const StrPtr &data);
    void Update(const char *data, int length);

    // hex = the 32-byte digest as 64 upper-case hexadecimal digits.
    void Final(StrBuf &hex);
    void Final(unsigned char out[Size]);

    // The digest of one block, without a hasher on the heap.
    static void Digest(const void *data, size_t length, unsigned char out[Size]);

private:
    Blake3State *state;
};
