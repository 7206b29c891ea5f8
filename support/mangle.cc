#include "support/mangle.h"

#include <string.h>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

// The project's own tables. The stand-in server uses this same class, so the
// scrambled exchanges work against it; a different server needs its tables.
namespace {
const unsigned char kPerm[8] = {3, 6, 1, 4, 7, 2, 5, 0};
const unsigned char kOrder[8] = {5, 2, 7, 0, 3, 6, 1, 4};
const unsigned char kSub1[16] = {12, 5, 9, 0, 14, 3, 10, 7, 1, 15, 6, 11, 4, 13, 2, 8};
const unsigned char kSub2[16] = {7, 13, 0, 10, 3, 15, 9, 4, 12, 1, 14, 6, 11, 2, 8, 5};
// Decoding swaps these into the second table. Decoding only inverts encoding
// when the round function is unchanged, so the alternates must equal the
// entries they replace.
const unsigned char kAltIndex[8] = {1, 3, 4, 6, 9, 11, 12, 14};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits into 16 bytes; false on any other character.
bool FromHex32(const char *hex, unsigned char out[16]) {
    for (int i = 0; i < 16; i++) {
        int hi = HexValue(hex[2 * i]);
        int lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    return true;
}

void ToHex(const unsigned char *data, int n, StrBuf *out) {
    static const char digits[] = "0123456789ABCDEF";
    out->Clear();
    char *p = out->Alloc(2 * n);
    for (int i = 0; i < n; i++) {
        *p++ = digits[data[i] >> 4];
        *p++ = digits[data[i] & 15];
    }
    out->Terminate();
}
}  // namespace

Mangler::Mangler() {
    memcpy(perm, kPerm, sizeof perm);
    memcpy(order, kOrder, sizeof order);
    memcpy(sub1, kSub1, sizeof sub1);
    memcpy(sub2, kSub2, sizeof sub2);
    memcpy(altIndex, kAltIndex, sizeof altIndex);
    for (int k = 0; k < 8; k++) altValue[k] = kSub2[kAltIndex[k]];
}

void Mangler::Block(unsigned char data[16], const unsigned char key[16], bool decode) const {
    unsigned char s2[16];
    memcpy(s2, sub2, sizeof s2);
    if (decode)
        for (int k = 0; k < 8; k++) s2[altIndex[k]] = altValue[k];

    // Encoding walks the key rows 0, 7, 14, ... one round at a time;
    // decoding starts at 8 and steps 9 per round, which visits the same
    // round rows backwards.
    int kc = decode ? 8 : 0;
    unsigned char *half[2] = {data, data + 8};
    int src = 1;
    for (int round = 0; round < 16; round++) {
        if (decode) kc = (kc + 1) & 15;
        const int ks = kc;
        const unsigned char *s = half[src];
        unsigned char *t = half[1 - src];
        for (int i = 0; i < 8; i++) {
            int x = s[i] & 15;
            int y = s[i] >> 4;
            int v = ((key[ks] >> i) & 1) ? s2[y] * 16 + sub1[x] : s2[x] * 16 + sub1[y];
            for (int j = 0; j < 8; j++) {
                int b = ((v >> order[j]) ^ (key[kc] >> order[j])) & 1;
                t[(i + perm[j]) & 7] ^= (unsigned char)(b << j);
            }
            if (i < 7 || decode) kc = (kc + 1) & 15;
        }
        src = 1 - src;
    }

    unsigned char tmp[8];
    memcpy(tmp, data, 8);
    memcpy(data, data + 8, 8);
    memcpy(data + 8, tmp, 8);
}

void Mangler::Transform(const StrBuf &input, const StrPtr &key, StrBuf *output, int decode,
                        int hexInput, Error *e) {
    const int len = input.Length();
    const bool fromHex = decode || hexInput;
    bool ok = fromHex ? (len == 32 || (decode && len == 0)) : len <= 16;

    unsigned char block[16] = {0};
    if (ok && fromHex && len == 32) ok = FromHex32(input.Text(), block);
    if (!ok) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    if (!fromHex) memcpy(block, input.Text(), (size_t)len);

    unsigned char k[16] = {0};
    memcpy(k, key.Text(), (size_t)(key.Length() < 16 ? key.Length() : 16));

    if (decode && len == 0) {
        output->Clear();
        return;
    }

    Block(block, k, decode != 0);

    if (decode) {
        output->Clear();
        output->Append((const char *)block, (int)strnlen((char *)block, 16));
    } else {
        ToHex(block, 16, output);
    }
}

void Mangler::Encode(const StrPtr &input, const StrPtr &key, StrBuf *output, Error *e) {
    // Built aside so that a bad piece leaves no partial output.
    StrBuf piece, result, all;
    for (int at = 0; at < input.Length(); at += 16) {
        int n = input.Length() - at < 16 ? input.Length() - at : 16;
        piece.Set(input.Text() + at, n);
        Transform(piece, key, &result, 0, 0, e);
        if (e->Test()) return;
        all.Append(&result);
    }
    output->Set(all);
}

void Mangler::Decode(const StrPtr &input, const StrPtr &key, StrBuf *output, Error *e) {
    // Built aside so that a bad piece leaves no partial output.
    StrBuf piece, result, all;
    for (int at = 0; at < input.Length(); at += 32) {
        int n = input.Length() - at < 32 ? input.Length() - at : 32;
        piece.Set(input.Text() + at, n);
        Transform(piece, key, &result, 1, 0, e);
        if (e->Test()) return;
        all.Append(&result);
    }
    output->Set(all);
}

void Mangler::XorHex(StrBuf *a, const StrBuf &b, Error *e) {
    unsigned char x[16], y[16];
    if (a->Length() != 32 || b.Length() != 32 || !FromHex32(a->Text(), x) ||
        !FromHex32(b.Text(), y)) {
        e->Set(MsgSupp::BadMangleParams);
        return;
    }
    for (int i = 0; i < 16; i++) x[i] ^= y[i];
    ToHex(x, 16, a);
}
