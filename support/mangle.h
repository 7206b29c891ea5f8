// Reversible 16-byte block scrambler for short secrets exchanged with the
// server (typed prompt answers, password digests). Not a standard cipher:
// both sides must share the tables in mangle.cc.
#pragma once

class StrPtr;
class StrBuf;
class Error;

class Mangler {
public:
    Mangler();

    // One block. Encoding takes at most 16 bytes of text (or exactly 32 hex
    // digits with hexInput) and gives 32 upper-case hex digits; decoding
    // takes 32 hex digits (or nothing) and gives the text up to the first
    // zero byte. Bad lengths or digits leave output unchanged.
    void Transform(const StrBuf &input, const StrPtr &key, StrBuf *output, int decode, int hexInput,
                   Error *e);

    // Any length: 16-byte pieces, each encoded, the hex texts concatenated.
    void Encode(const StrPtr &input, const StrPtr &key, StrBuf *output, Error *e);
    // The inverse of Encode: 32-digit pieces, each decoded, texts joined.
    void Decode(const StrPtr &input, const StrPtr &key, StrBuf *output, Error *e);

    // a = a XOR b, both 32 hex digits.
    void XorHex(StrBuf *a, const StrBuf &b, Error *e);

private:
    void Block(unsigned char data[16], const unsigned char key[16], bool decode) const;

    unsigned char perm[8];   // target group offset of each output bit
    unsigned char order[8];  // which bit of the substituted byte feeds bit j
    unsigned char sub1[16];  // low nibble of a substituted byte
    unsigned char sub2[16];  // high nibble of a substituted byte
    unsigned char altIndex[8];
    unsigned char altValue[8];
};
