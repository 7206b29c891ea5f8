/*
 * Hides the BLAKE3 library's hasher behind a heap pointer, so users of the header need not see the
 * library's types. Input goes in through any number of Update calls, and Final reads the digest
 * out as raw bytes or hexadecimal.
 */
#include "support/blake3digest.h"

#include "blake3.h"
#include "support/strbuf.h"
#include "support/strops.h"

// The header spells the size out as a number. If it differed, Final would write past its array or
// leave part of it unset.
static_assert(Blake3Digest::Size == BLAKE3_OUT_LEN, "BLAKE3 default output");

struct Blake3State {
    blake3_hasher hasher;
};

Blake3Digest::Blake3Digest() : state(new Blake3State) {
    blake3_hasher_init(&state->hasher);
}

Blake3Digest::~Blake3Digest() {
    delete state;
}

void Blake3Digest::Update(const StrPtr &data) {
    Update(data.Text(), data.Length());
}

void Blake3Digest::Update(const char *data, int length) {
    // A negative length cast to size_t would become a huge count.
    if (length > 0) blake3_hasher_update(&state->hasher, data, (size_t)length);
}

void Blake3Digest::Final(StrBuf &hex) {
    unsigned char out[BLAKE3_OUT_LEN];
    Final(out);
    hex.Clear();
    StrOps::HexEncode(reinterpret_cast<const char *>(out), BLAKE3_OUT_LEN, hex);
}

void Blake3Digest::Final(unsigned char out[Size]) {
    blake3_hasher_finalize(&state->hasher, out, Size);
}

void Blake3Digest::Digest(const void *data, size_t length, unsigned char out[Size]) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data, length);
    blake3_hasher_finalize(&h, out, Size);
}
