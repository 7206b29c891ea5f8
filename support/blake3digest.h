// Incremental BLAKE3 hasher of the delta-transfer chunk map.
#pragma once

struct Blake3State;
class StrPtr;
class StrBuf;

class Blake3Digest {
public:
    Blake3Digest();
    ~Blake3Digest();
    Blake3Digest(const Blake3Digest &) = delete;
    Blake3Digest &operator=(const Blake3Digest &) = delete;

    void Update(const StrPtr &data);
    void Update(const char *data, int length);

    // hex = the 32-byte digest as 64 upper-case hexadecimal digits.
    void Final(StrBuf &hex);

private:
    Blake3State *state;
};
