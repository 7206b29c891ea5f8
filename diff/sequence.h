// Sequence: the tokens of one file (lines, words or character-class runs),
// each kept as a 32-bit hash and the offset where it starts, so that two
// files can be compared without holding their text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "diff/diffflags.h"

class Error;
class FileSys;
class MappedFileReader;
class Sequence;

class VSequence {
public:
    virtual ~VSequence() {}
    virtual int TokenCount() const = 0;
    virtual int SameToken(int i, VSequence *other, int j) = 0;
    virtual int SameHash(int i, VSequence *other, int j) const = 0;
};

// Reads the tokens of a file and says whether two tokens are equal.
class Sequencer {
public:
    Sequencer(Sequence *seq, MappedFileReader *in) : seq(seq), in(in) {}
    virtual ~Sequencer() {}
    virtual int SameText(int i, Sequence *other, int j) = 0;
    virtual void ReadTokens(Error *e) = 0;

protected:
    Sequence *seq;
    MappedFileReader *in;
};

class Sequence : public VSequence {
public:
    struct Token {
        int hash;
        int64_t offset;
    };

    // The flags' token kind picks the reader; unknown kinds read lines.
    // The sequence reads file again when tokens are compared or copied, and
    // closes it when destroyed: file must outlive it (or be released first).
    Sequence(FileSys *file, const DiffFlags &flags, Error *e);
    // A private copy of the tokens with a closed input, for another thread.
    Sequence(const Sequence &other, const DiffFlags &flags);
    ~Sequence() override;
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;

    int TokenCount() const override { return count; }
    int SameToken(int i, VSequence *other, int j) override;
    int SameHash(int i, VSequence *other, int j) const override {
        return tokens[i].hash == static_cast<const Sequence *>(other)->tokens[j].hash;
    }

    int Hash(int i) const { return tokens[i].hash; }
    // Start of token i; Offset(TokenCount()) is the end of the last one.
    int64_t Offset(int i) const { return tokens[i].offset; }
    int64_t Length(int i) const { return tokens[i + 1].offset - tokens[i].offset; }

    void ReleaseInput();
    void ReopenInput(FileSys *file, Error *e);

    // Positions the reader at the start of token i.
    void SeekToken(int i);
    // Positions the reader at the first token.  False, with the reader's
    // error in e, when the input cannot be read from its start again (a
    // pipe longer than one buffer): its tokens could not be written.
    bool Rewind(Error *e);
    // Copies the bytes from the reader's position up to the end of token
    // min(end, count), at most len bytes, converting line ends by mode
    // (1: CR to LF; 2, 3: CR LF to LF; 0: raw).  Returns the bytes copied;
    // cursor becomes end once nothing is left.
    int CopyTokens(int &cursor, int end, char *buf, int len, int lineEndMode);
    // Writes tokens from..to-1 (the reader already at token from).  Returns
    // 1 when nothing was written or the last byte written was LF.
    int WriteTokens(FILE *out, int from, int to, int lineEndMode);

    MappedFileReader *Input() { return input; }
    // Appends a token ending at endOffset; false once the array can't grow.
    bool AddToken(int hash, int64_t endOffset, Error *e);

private:
    bool Grow(Error *e);
    Sequencer *MakeReader(int tokenKind);

    Token *tokens;
    int count;
    int capacity;
    int growths;
    Sequencer *reader;
    MappedFileReader *input;
    int64_t position;  // of the reader, for CopyTokens
};
