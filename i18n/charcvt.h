// Character-set converters between UTF-8 and the other character sets.
#pragma once

#include "i18n/charset.h"

class CharStep;
struct CharPair;
struct SimpleCharSetTable;

// Converter interface. A plain CharSetCvt copies bytes unchanged.
class CharSetCvt : public CharSetApi {
public:
    enum CvtError { CvtNone = 0, CvtNoMapping = 1, CvtPartial = 2 };

    CharSetCvt() = default;
    CharSetCvt(const CharSetCvt &) = delete;
    CharSetCvt &operator=(const CharSetCvt &) = delete;
    virtual ~CharSetCvt();

    virtual CharSetCvt *Clone();
    virtual CharSetCvt *ReverseCvt();

    // Converts [*src, srcEnd) into [*dst, dstEnd), advancing both past
    // what was consumed and produced. Stops at the end of the source, a
    // full output, or a character it cannot convert (lastError set, *src
    // left at that character). Answers 0.
    virtual int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd);

    virtual int LastError() { return lastError; }
    virtual void ResetError() { lastError = CvtNone; }

    // Whole-text conversions. Results end in two NUL bytes not counted
    // in *outLen. CvtBuffer's result belongs to the caller (delete[]);
    // FastCvt's stays the converter's until its next call. Null when the
    // text cannot be converted (LastError says why).
    virtual char *CvtBuffer(const char *text, int len, int *outLen = nullptr);
    virtual char *FastCvt(const char *text, int len, int *outLen = nullptr);
    // As FastCvt, with '?' for each character that has no counterpart.
    virtual char *FastCvtQues(const char *text, int len, int *outLen = nullptr);

    // Marks the next conversion as the start of a stream (byte order marks).
    virtual void ResetStream() {}

    virtual void DumpMapping3(unsigned from, unsigned middle, unsigned to);
    virtual void DumpMapping2(unsigned from, unsigned to);

    // Stepper over the source encoding, at p (owned by the caller).
    virtual CharStep *NewCharStep(char *p);

    // Converter for the pair (owned by the caller), or null: only pairs
    // with UTF-8 on one side have one.
    static CharSetCvt *FindCvt(int from, int to);

    int LineCount() const { return lineCount; }
    int CharCount() const { return charCount; }
    void ResetCounters() { lineCount = 1; charCount = 0; }

protected:
    // Writes the replacement mark of FastCvtQues in the target encoding;
    // false when it does not fit.
    virtual bool PutQuestionMark(char **dst, char *dstEnd);

    // Counts one converted character.
    void Counted(unsigned value)
    {
        if (value == '\n') {
            lineCount++;
            charCount = 0;
        } else {
            charCount++;
        }
    }

    int lastError = CvtNone;
    int lineCount = 1;
    int charCount = 0;
    char *fastBuf = nullptr;
    int fastSize = 0;

private:
    char *FastConvert(const char *text, int len, int *outLen, bool ques);
};

// Converters whose source is UTF-8.
class CharSetCvtFromUTF8 : public CharSetCvt {
public:
    void ResetStream() override { startFlag = 1; }
    CharStep *NewCharStep(char *p) override;

protected:
    int startFlag = 0;
};

// Shared state of the UTF-16 and UTF-32 converters.
class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
public:
    // byteOrder: 1 little-endian, 0 big-endian, -1 unspecified (taken as
    // little-endian); bom: write a byte order mark at stream start.
    CharSetCvtUTF16(int byteOrder, int bom)
        : byteOrder(byteOrder < 0 ? 1 : byteOrder), curByteOrder(this->byteOrder),
          bomFlag(bom)
    {
    }
    void ResetStream() override
    {
        curByteOrder = byteOrder;
        startFlag = 1;
    }

protected:
    int byteOrder;
    int curByteOrder;
    int bomFlag;
};

class CharSetCvtUTF816 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;

protected:
    bool PutQuestionMark(char **dst, char *dstEnd) override;
};

class CharSetCvtUTF168 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;
};

class CharSetCvtUTF832 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;

protected:
    bool PutQuestionMark(char **dst, char *dstEnd) override;
};

class CharSetCvtUTF328 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;
};

// Incremental validator interface.
class CharSetValid {
public:
    virtual ~CharSetValid() {}
    virtual void Reset() = 0;
    // 1 valid, 0 invalid, 3 the buffer ends inside a character. *lastValid
    // (when given) is left at the start of the last character begun.
    virtual int Valid(const char *buf, int len, const char **lastValid = nullptr) = 0;
};

// Accepts exactly the well-formed UTF-8 byte sequences; a character split
// between two calls is validated whole.
class CharSetUTF8Valid : public CharSetValid {
public:
    void Reset() override { pendingBytes = secondCheck = 0; }
    int Valid(const char *buf, int len, const char **lastValid = nullptr) override;

private:
    int pendingBytes = 0;
    int secondCheck = 0;
};

// UTF-8 to UTF-8 with or without a byte order mark, optionally validating.
class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
public:
    enum { BOM = 1, VALIDATE = 2 };
    // direction 1 writes the marked form, -1 reads it.
    CharSetCvtUTF8UTF8(int direction, int flags);
    ~CharSetCvtUTF8UTF8() override;
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;

private:
    int cvtDirection;
    int cvtFlags;
    CharSetUTF8Valid *validator = nullptr;
};

class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
};

class CharSetCvt8859_1toUTF8 : public CharSetCvt {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;
};

class CharSetCvtUTF8toSimple : public CharSetCvtFromUTF8 {
public:
    explicit CharSetCvtUTF8toSimple(const SimpleCharSetTable *t) : table(t) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;

private:
    const SimpleCharSetTable *table;
};

class CharSetCvtSimpletoUTF8 : public CharSetCvt {
public:
    explicit CharSetCvtSimpletoUTF8(const SimpleCharSetTable *t) : table(t) {}
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;

private:
    const SimpleCharSetTable *table;
};

// East Asian code pages. From UTF-8 the converters take characters below
// U+10000 only and refuse overlong or broken sequences.
class CharSetCvtUTF8toShiftJis : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;
};

class CharSetCvtShiftJistoUTF8 : public CharSetCvt {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;
};

class CharSetCvtUTF8toEUCJP : public CharSetCvtFromUTF8 {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;
};

class CharSetCvtEUCJPtoUTF8 : public CharSetCvt {
public:
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    CharStep *NewCharStep(char *p) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;
};

// UTF-8 to a double-byte Windows code page through a sorted pair table.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8toCp(const CharPair *table, int size) : table(table), tableSize(size) {}
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;

protected:
    const CharPair *table;
    int tableSize;
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp949();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp936();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp950();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
};

// A double-byte Windows code page to UTF-8; IsLeadByte tells which bytes
// start a two-byte code.
class CharSetCvtCptoUTF8 : public CharSetCvt {
public:
    CharSetCvtCptoUTF8(const CharPair *table, int size) : table(table), tableSize(size) {}
    int Cvt(const char **src, const char *srcEnd, char **dst, char *dstEnd) override;
    void DumpMapping3(unsigned from, unsigned middle, unsigned to) override;
    void DumpMapping2(unsigned from, unsigned to) override;
    virtual bool IsLeadByte(int byte) = 0;

protected:
    const CharPair *table;
    int tableSize;
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp949toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    CharStep *NewCharStep(char *p) override;
    bool IsLeadByte(int byte) override;
};

class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp936toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    CharStep *NewCharStep(char *p) override;
    bool IsLeadByte(int byte) override;
};

class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp950toUTF8();
    CharSetCvt *Clone() override;
    CharSetCvt *ReverseCvt() override;
    CharStep *NewCharStep(char *p) override;
    bool IsLeadByte(int byte) override;
};

// A session's converters, built once per pair and owned here.
class CharSetCvtCache {
public:
    CharSetCvtCache() = default;
    CharSetCvtCache(const CharSetCvtCache &) = delete;
    CharSetCvtCache &operator=(const CharSetCvtCache &) = delete;
    ~CharSetCvtCache() { Clear(); }

    // Cached or newly made converter for the pair, or null.
    CharSetCvt *FindConverter(int from, int to);
    // Cached converter (its error reset), or null.
    CharSetCvt *Lookup(int from, int to);
    // Takes ownership of cvt; a pair the cache cannot hold deletes it.
    void Store(int from, int to, CharSetCvt *cvt);
    void Clear();

private:
    CharSetCvt **Slot(int from, int to, bool create);

    CharSetCvt **fromUtf8 = nullptr;
    CharSetCvt **toUtf8 = nullptr;
};
