#include "support/blake3digest.h"

#include "blake3.h"
#include "support/strbuf.h"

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
    if (length > 0) blake3_hasher_update(&state->hasher, data, (size_t)length);
}

void Blake3Digest::Final(StrBuf &hex) {
    static const char digits[] = "0123456789ABCDEF";
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&state->hasher, out, sizeof out);

    hex.Clear();
    char *p = hex.Alloc(2 * BLAKE3_OUT_LEN);
    for (unsigned char b : out) {
        *p++ = digits[b >> 4];
        *p++ = digits[b & 15];
    }
    hex.Terminate();
}
