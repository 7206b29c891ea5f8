/*
 * Cuts a file into tokens, keeps a hash and an offset for each, and goes back to the file whenever
 * the real bytes are needed. The constructor opens the input and picks a reader by token kind; the
 * reader's ReadTokens passes each token's hash and end to AddToken. Two tokens are equal when
 * their hashes agree and the reader's SameText, rereading both files, confirms it. For that, each
 * reader must hash and compare under the same folding of blanks and line ends. Output uses the
 * same input: SeekToken sets the position, then WriteTokens copies from there through CopyTokens.
 */
#include "diff/sequence.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "files/filesys.h"
#include "files/mappedfilereader.h"
#include "support/error.h"

namespace {

const int kBlock = 8192;

// Unsigned arithmetic makes the hash wrap at 32 bits without undefined behaviour. "ab" from h = 0
// gives 97, then 97 * 293 + 98 = 28519.
inline uint32_t Step(uint32_t h, unsigned char c) {
    return h * 293 + c;
}

inline bool IsBlank(int c) {
    return c == ' ' || c == '\t';
}

// A bounded window over the bytes [pos, pos + left) of one reader.  It seeks
// before every refill, so two windows may share a reader.
class TokenBytes {
public:
    TokenBytes(MappedFileReader *in, int64_t pos, int64_t left) : in(in), pos(pos), left(left) {}
    // Returns the next byte as 0 to 255, or -1 at the end of the window or after a failed read. A
    // failure also clears left, so later calls keep returning -1 and do not read again.
    int Next() {
        if (cur == got) {
            if (left <= 0) return -1;
            int want = left < static_cast<int64_t>(sizeof buf) ? static_cast<int>(left) : sizeof buf;
            in->Seek(pos);
            got = static_cast<int>(in->Read(buf, want));
            cur = 0;
            if (got <= 0) {
                got = 0;
                left = 0;
                failed = true;
                return -1;
            }
            pos += got;
            left -= got;
        }
        // Without the cast a byte 0xFF could be taken for the -1 that marks the end.
        return static_cast<unsigned char>(buf[cur++]);
    }
    // Bytes that could not be read never compare equal.
    bool failed = false;

private:
    MappedFileReader *in;
    int64_t pos;
    int64_t left;
    char buf[512];
    int cur = 0;
    int got = 0;
};

// An error already in e is kept, so the first failure is the one reported.
void TakeReadError(MappedFileReader *in, Error *e) {
    if (in->GetError().Test() && !e->Test()) *e = in->GetError();
}

// Exact comparison for the kinds whose hash covers every byte.
int SameBytes(Sequence *a, int i, Sequence *b, int j) {
    // With equal lengths both windows run out on the same call. A -1 on both sides therefore means
    // the whole token matched, unless a read failed, which counts as a difference.
    int64_t n = a->Length(i);
    if (n != b->Length(j)) return 0;
    TokenBytes x(a->Input(), a->Offset(i), n), y(b->Input(), b->Offset(j), n);
    for (;;) {
        int c = x.Next();
        if (c != y.Next()) return 0;
        if (c < 0) return !x.failed && !y.failed;
    }
}

class LineReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    int SameText(int i, Sequence *other, int j) override { return SameBytes(seq, i, other, j); }
    // The hash and offsets live outside the block loop, so a line may span several blocks. "a\nb"
    // gives tokens ending at 2 and 3, the last one without LF; an empty file gives none. When
    // AddToken fails, e already holds its error and reading stops.
    void ReadTokens(Error *e) override {
        char buf[kBlock];
        uint32_t h = 0;
        int64_t off = 0, start = 0;
        int64_t n;
        while ((n = in->Read(buf, sizeof buf)) > 0) {
            for (int64_t k = 0; k < n; k++) {
                unsigned char c = buf[k];
                h = Step(h, c);
                off++;
                if (Ends(c)) {
                    if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                    h = 0;
                    start = off;
                }
            }
        }
        if (off > start && !seq->AddToken(static_cast<int>(h), off, e)) return;
        TakeReadError(in, e);
    }

protected:
    virtual bool Ends(unsigned char c) const { return c == '\n'; }
};

class WordReader : public LineReader {
public:
    using LineReader::LineReader;

protected:
    // Every white-space byte ends a token of its own, so "a  b" becomes "a ", " " and "b".
    bool Ends(unsigned char c) const override {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
};

class WClassReader : public LineReader {
public:
    WClassReader(Sequence *s, MappedFileReader *in) : LineReader(s, in), flag(1) {}
    // A token is added when the class changes, one byte after its end, so AddToken is called
    // before off counts the new byte. cls is NONE just when no bytes are pending, which is also
    // the test for a last token at the end of the file. "ab, c\r\n" gives "ab", ",", " ", "c" and
    // "\r\n".
    void ReadTokens(Error *e) override {
        enum { NONE = -1, WORD, SPACE, OTHER, CR };
        char buf[kBlock];
        uint32_t h = 0;
        int64_t off = 0;
        int cls = NONE;
        int64_t n;
        while ((n = in->Read(buf, sizeof buf)) > 0) {
            for (int64_t k = 0; k < n; k++) {
                unsigned char c = buf[k];
                if (c == '\n') {
                    // A LF closes a CR run, or stands alone.
                    if (cls != NONE && cls != CR) {
                        if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                        h = 0;
                    }
                    h = Step(h, c);
                    off++;
                    if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                    h = 0;
                    cls = NONE;
                    continue;
                }
                int k2;
                // Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character is never
                // split between tokens.
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
                    k2 = WORD;
                else if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
                    k2 = SPACE;
                else if (c == '\r')
                    k2 = CR;
                else
                    k2 = OTHER;
                if (cls != NONE && k2 != cls) {
                    if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                    h = 0;
                }
                h = Step(h, c);
                off++;
                cls = k2;
            }
        }
        if (cls != NONE && !seq->AddToken(static_cast<int>(h), off, e)) return;
        TakeReadError(in, e);
    }

private:
    [[maybe_unused]] int flag;
};

// Lines ending at LF, CR or CR LF; the line end hashes as one LF.
class DifflReader : public Sequencer {
public:
    using Sequencer::Sequencer;

    // A CR may be the first half of CR LF, so its token is held back until the next byte is seen,
    // even if that comes in the next block. For "a\r\nb" the CR sets off to 2, the LF moves it to
    // 3, and only then is the token added. EndLine has run at the CR, so the LF changes the offset
    // but not the hash.
    void ReadTokens(Error *e) override {
        char buf[kBlock];
        int64_t off = 0, start = 0;
        bool afterCR = false;
        Reset();
        int64_t n;
        while ((n = in->Read(buf, sizeof buf)) > 0) {
            for (int64_t k = 0; k < n; k++) {
                unsigned char c = buf[k];
                if (afterCR) {
                    afterCR = false;
                    if (c == '\n') {
                        off++;
                        if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                        Reset();
                        start = off;
                        continue;
                    }
                    // The CR stood alone: its line ends before c, and c goes on below as the first
                    // byte of the next line.
                    if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                    Reset();
                    start = off;
                }
                off++;
                if (c == '\n' || c == '\r') {
                    EndLine();
                    if (c == '\r') {
                        afterCR = true;
                        continue;
                    }
                    if (!seq->AddToken(static_cast<int>(h), off, e)) return;
                    Reset();
                    start = off;
                } else {
                    Byte(c);
                }
            }
        }
        if (off > start) {
            // A last line without a line end is hashed as if it had one, so it can match the same
            // line with an end. After a final CR, EndLine has already run.
            if (!afterCR) EndLine();
            if (!seq->AddToken(static_cast<int>(h), off, e)) return;
        }
        TakeReadError(in, e);
    }

    // Compares the contents without their line ends, both folded by this reader's mode. "a\r\n"
    // and "a\n" have lengths 3 and 2 but the same content length 1, so they pass LengthsFit and
    // compare equal.
    int SameText(int i, Sequence *other, int j) override {
        int64_t la = seq->Length(i), lb = other->Length(j);
        int64_t ca = la - EndLength(seq, i), cb = lb - EndLength(other, j);
        if (!LengthsFit(la, lb, ca, cb)) return 0;
        TokenBytes x(seq->Input(), seq->Offset(i), ca), y(other->Input(), other->Offset(j), cb);
        Folded fx(&x, this), fy(&y, this);
        for (;;) {
            int c = fx.Next();
            if (c != fy.Next()) return 0;
            if (c < 0) return !x.failed && !y.failed;
        }
    }

protected:
    // Bytes of content in the folded form; -1 drops the byte.
    struct Folded {
        Folded(TokenBytes *t, DifflReader *r) : t(t), r(r) {}
        // Gives the next folded byte, or -1 once the content is used up. In mode 1 a run of blanks
        // is only noted; the next other byte is put in held while one space goes out ahead of it.
        // Blanks at the end of the content have no such byte and vanish: "a \t b  " reads as "a
        // b". This must agree with what Byte and EndLine hash, or equal lines would get different
        // hashes and never be compared.
        int Next() {
            if (held >= 0) {
                int c = held;
                held = -1;
                return c;
            }
            for (;;) {
                int c = t->Next();
                if (c < 0) return -1;
                int mode = r->Fold();
                if (mode == 0 || !IsBlank(c)) {
                    if (blank && mode == 1) {
                        blank = false;
                        held = c;
                        return ' ';
                    }
                    return c;
                }
                if (mode == 1) blank = true;
            }
        }
        TokenBytes *t;
        DifflReader *r;
        bool blank = false;
        int held = -1;
    };

    // 0 keeps blanks, 1 folds runs into one blank, 2 drops them.
    virtual int Fold() const { return 0; }
    virtual bool LengthsFit(int64_t la, int64_t lb, int64_t ca, int64_t cb) const {
        int64_t d = la > lb ? la - lb : lb - la;
        return d <= 1 && ca == cb;
    }
    virtual void Reset() { h = 0; }
    virtual void Byte(unsigned char c) { h = Step(h, c); }
    virtual void EndLine() { h = Step(h, '\n'); }

    // Reads at most the last two bytes of the token: 2 for CR LF, 1 for a lone LF or CR, 0 for a
    // last line without an end.
    static int64_t EndLength(Sequence *s, int i) {
        int64_t len = s->Length(i);
        int64_t take = len < 2 ? len : 2;
        TokenBytes t(s->Input(), s->Offset(i + 1) - take, take);
        int c1 = take == 2 ? t.Next() : -1;
        int c2 = t.Next();
        if (c2 == '\n') return c1 == '\r' ? 2 : 1;
        return c2 == '\r' ? 1 : 0;
    }

    uint32_t h = 0;
};

class DiffbReader : public DifflReader {
public:
    DiffbReader(Sequence *s, MappedFileReader *in) : DifflReader(s, in), flag(1) {}

protected:
    int Fold() const override { return 1; }
    // Folding blanks lets lines of very different lengths be equal, so length can rule nothing
    // out.
    bool LengthsFit(int64_t, int64_t, int64_t, int64_t) const override { return true; }
    void Reset() override {
        h = 0;
        blank = false;
    }
    // A blank is hashed only when another byte follows it, as one space however long the run was.
    // Leading blanks therefore count as one space: " a" and "\ta" match, but "a" does not.
    void Byte(unsigned char c) override {
        if (IsBlank(c)) {
            blank = true;
            return;
        }
        if (blank) h = Step(h, ' ');
        blank = false;
        h = Step(h, c);
    }
    // Drops a pending trailing blank and hashes no line end, so a line of blanks has the same hash
    // as an empty one.
    void EndLine() override { blank = false; }

    bool blank = false;
    int flag;
};

class DiffwReader : public DiffbReader {
public:
    using DiffbReader::DiffbReader;

protected:
    int Fold() const override { return 2; }
    void Byte(unsigned char c) override {
        if (!IsBlank(c)) h = Step(h, c);
    }
};

}  // namespace

Sequencer *Sequence::MakeReader(int tokenKind) {
    switch (tokenKind) {
    case DiffFlags::Words:
        return new WordReader(this, input);
    case DiffFlags::LinesAnyEnd:
        return new DifflReader(this, input);
    case DiffFlags::LinesBlankRun:
        return new DiffbReader(this, input);
    case DiffFlags::LinesNoBlank:
        return new DiffwReader(this, input);
    case DiffFlags::CharClass:
        return new WClassReader(this, input);
    default:
        return new LineReader(this, input);
    }
}

Sequence::Sequence(FileSys *file, const DiffFlags &flags, Error *e)
    : tokens(nullptr), count(0), capacity(0), growths(0), reader(nullptr), input(nullptr), position(0) {
    input = new MappedFileReader;
    reader = MakeReader(flags.tokenKind);
    input->Open(file, e);
    // The array is set up even if Open failed, so a sequence with an error still has count 0 and a
    // valid Offset(0).
    if (!Grow(e)) return;
    tokens[0].offset = tokens[1].offset = 0;
    tokens[0].hash = tokens[1].hash = 0;
    if (e->Test()) return;
    reader->ReadTokens(e);
}

Sequence::Sequence(const Sequence &other, const DiffFlags &flags)
    : tokens(nullptr),
      count(other.count),
      capacity(other.capacity),
      growths(other.growths),
      reader(nullptr),
      input(new MappedFileReader),
      position(0) {
    tokens = new Token[capacity];
    // One entry more than count is copied, because the entry at count holds the end of the last
    // token.
    memcpy(tokens, other.tokens, sizeof(Token) * (static_cast<size_t>(count) + 1));
    // A reader is bound to one sequence and one input, so the copy needs its own. The flags should
    // name the token kind of the original, whose hashes are kept. Text can be compared only after
    // ReopenInput.
    reader = MakeReader(flags.tokenKind);
}

Sequence::~Sequence() {
    delete reader;
    delete input;
    delete[] tokens;
}

// The cheap hash test comes first, so files are reread only for likely matches. This side's reader
// judges both tokens, so both sequences must use the same token kind, and other must really be a
// Sequence.
int Sequence::SameToken(int i, VSequence *other, int j) {
    Sequence *o = static_cast<Sequence *>(other);
    return tokens[i].hash == o->tokens[j].hash && reader->SameText(i, o, j);
}

void Sequence::ReleaseInput() {
    input->Close();
}

// The offsets are kept and not computed again, so file must hold the same bytes as the one first
// read.
void Sequence::ReopenInput(FileSys *file, Error *e) {
    input->Open(file, e);
    position = 0;
}

bool Sequence::Grow(Error *e) {
    int64_t fileSize = input->FileSize();
    int64_t want;
    if (growths == 0) {
        // The first guess is one token per 32 bytes plus 200: 100000 bytes give 3325 entries.
        want = fileSize / 32 + 200;
    } else if (growths == 1) {
        // The second guess takes the average token length so far and adds about 30 percent. With
        // 100000 bytes and an average of 10, that is 10000 * 13 / 10 = 13000 entries.
        int64_t avg = count > 0 ? tokens[count].offset / count : 1;
        if (avg < 1) avg = 1;
        want = (fileSize / 10 * 13) / avg;
    } else {
        want = static_cast<int64_t>(capacity) * 2;
    }
    // A size reported too small (a special file) must not shrink the array.
    if (want <= capacity) want = static_cast<int64_t>(capacity) * 2;
    if (want > INT_MAX) want = INT_MAX;
    // At INT_MAX entries the array cannot grow further, and this is reported like a failed
    // allocation. The old array stays in place in both cases.
    Token *grown = want > capacity ? new (std::nothrow) Token[want] : nullptr;
    if (!grown) {
        errno = ENOMEM;
        e->SysError("new", "out of memory");
        return false;
    }
    if (tokens) memcpy(grown, tokens, sizeof(Token) * (static_cast<size_t>(count) + 1));
    delete[] tokens;
    tokens = grown;
    capacity = static_cast<int>(want);
    growths++;
    return true;
}

// Needs two free places: the token's hash goes into the entry whose offset the previous call set,
// and the entry after it takes the new end. Tokens ending at 2 and 5 leave the offsets 0, 2, 5.
// Calls must come in file order.
bool Sequence::AddToken(int hash, int64_t endOffset, Error *e) {
    if (count + 1 >= capacity && !Grow(e)) return false;
    tokens[count].hash = hash;
    count++;
    tokens[count].offset = endOffset;
    tokens[count].hash = 0;
    return true;
}

// An index out of range is moved to the nearest end. SameToken may move the shared input without
// changing position, so call this again before copying if tokens were compared in between.
void Sequence::SeekToken(int i) {
    if (i > count) i = count;
    if (i < 0) i = 0;
    position = tokens[i].offset;
    input->Seek(position);
}

bool Sequence::Rewind(Error *e) {
    SeekToken(0);
    if (!input->GetError().Test()) return true;
    TakeReadError(input, e);
    return false;
}

int Sequence::CopyTokens(int &cursor, int end, char *buf, int len, int lineEndMode) {
    if (end > count) end = count;
    int64_t left = end >= 0 ? tokens[end].offset - position : 0;
    if (left <= 0 || len <= 0) {
        cursor = end;
        return 0;
    }
    int want = left < len ? static_cast<int>(left) : len;
    int got = static_cast<int>(input->Read(buf, want));
    if (got <= 0) {
        cursor = end;
        return 0;
    }
    // Keep a CR that may start a CR LF for the next call.
    bool crlf = lineEndMode == 2 || lineEndMode == 3;
    // The CR is given back by seeking to it. With len 4 and "abc\r\n", this call returns "abc" and
    // the next turns "\r\n" into "\n". A single byte is not held back, since returning 0 would
    // tell the caller that nothing is left.
    if (crlf && got > 1 && buf[got - 1] == '\r' && left > got) {
        got--;
        input->Seek(position + got);
    }
    position += got;
    int n = got;
    if (lineEndMode == 1) {
        for (int k = 0; k < n; k++)
            if (buf[k] == '\r') buf[k] = '\n';
    } else if (crlf) {
        int w = 0;
        // The last byte is always kept, so n stays above 0.
        for (int k = 0; k < got; k++) {
            if (buf[k] == '\r' && k + 1 < got && buf[k + 1] == '\n') continue;
            buf[w++] = buf[k];
        }
        n = w;
    }
    if (position >= tokens[end].offset) cursor = end;
    return n;
}

int Sequence::WriteTokens(FILE *out, int from, int to, int lineEndMode) {
    if (to <= from) return 1;
    char buf[1024];
    int cursor = from;
    int last = -1;
    int n;
    while ((n = CopyTokens(cursor, to, buf, sizeof buf, lineEndMode)) > 0) {
        fwrite(buf, 1, static_cast<size_t>(n), out);
        // The byte is taken after conversion, so a CR turned into LF counts as a line end.
        last = static_cast<unsigned char>(buf[n - 1]);
    }
    return last < 0 || last == '\n';
}
