// Text files whose content on disk is in another character set than the
// UTF-8 kept in memory: FileIOUnicode (the caller's converter), FileIOUTF16
// and FileIOUTF8 (converters of their own, with byte-order marks).
#pragma once

#include "files/fileiobuffer.h"

class CharSetCvt;

class FileIOUnicode : public FileIOBuffer {
public:
    explicit FileIOUnicode(int lineEndMode);
    ~FileIOUnicode() override;

    // The converter stays the caller's; it is borrowed until Close.
    void Translator(CharSetCvt *cvt) override;
    void Close(Error *e) override;
    void Seek(int64_t offset, Error *e) override;
    void FlushBuffer(Error *e) override;
    void FillBuffer(Error *e) override;

protected:
    void Install(CharSetCvt *cvt);

    CharSetCvt *translator;
    RawBuffer rawBuffer;
    int rawCount;
};

// UTF-16 with a byte-order mark (little-endian when written).
class FileIOUTF16 : public FileIOUnicode {
public:
    explicit FileIOUTF16(int lineEndMode);
    ~FileIOUTF16() override;

    void Set(const StrPtr &name) override;
    void Set(const StrPtr &name, Error *e) override;
    void Translator(CharSetCvt *) override {}
    void Open(FileOpenMode mode, Error *e) override;
    void Close(Error *e) override;

protected:
    virtual void SetContentCharSet();
    CharSetCvt *ownCvt;
};

// UTF-8, written with a mark when filesys.utf8bom is 1; read with or
// without one, and checked.
class FileIOUTF8 : public FileIOUTF16 {
public:
    explicit FileIOUTF8(int lineEndMode);
    ~FileIOUTF8() override;

    void Open(FileOpenMode mode, Error *e) override;

protected:
    void SetContentCharSet() override;
};
