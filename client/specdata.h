// Value stores of spec forms.  Spec::Parse and Spec::Format address values
// by element and index only; a SpecData decides where they live.  The base
// class turns word-type values into word arrays (split on the way in,
// joined on the way out) for subclasses that keep words; SpecDataTable
// keeps whole values in a dictionary.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
class SpecElem;
class StrDict;

class SpecData {
public:
    enum { MaxWords = 10 };

    SpecData();
    virtual ~SpecData();

    SpecData(const SpecData &) = delete;
    SpecData &operator=(const SpecData &) = delete;

    // The value of element sd at index x, or null; *cmt may be pointed at
    // the value's comment.
    virtual StrPtr *GetLine(SpecElem *sd, int x, const char **cmt);
    virtual void SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e);
    // nl: the comment stood on a line of its own.
    virtual void SetComment(SpecElem *sd, int x, const StrPtr *val, int nl, Error *e);

    virtual int GetWords(SpecElem *sd, int x, const char *wv[], const char **cmt);
    virtual void SetWords(SpecElem *sd, int x, const char *wv[], Error *e);
    virtual void SetCommentWords(SpecElem *sd, int x, const char *wv[], int nl, Error *e);

    // Word-level store of a subclass: Get returns the number of words put
    // into wv (at most MaxWords), 0 when there is no value.
    virtual int Get(SpecElem *sd, int x, const char *wv[], const char **cmt);
    virtual void Set(SpecElem *sd, int x, const char *wv[], Error *e);
    virtual void Comment(SpecElem *sd, int x, const char *wv[], int nl, Error *e);

    // Records name in "extraTag<index>" and its type in
    // "extraTagType<index>", then sets name = value.
    virtual void SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                             const StrPtr &value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                             unsigned char value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                             int value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                             int64_t value);
    virtual void SetExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type,
                             long long value);

    virtual int ApiLevel() { return 99999; }

    // Elements newer than the store's level are left out unless fixed.
    bool Includes(const SpecElem *sd);

    // Splits text into at most MaxWords words (blank-separated; a word
    // starting with a double quote runs to the next one, quotes dropped).
    // storage receives the words, wv[n] is set to null; returns n.
    static int SplitWords(StrBuf &storage, const StrPtr &text, const char *wv[]);
    // Joins n words with single blanks, quoting empty words and those
    // holding a blank or '#'.
    static void JoinWords(StrBuf &out, const char *const wv[], int n);

protected:
    StrBuf line;
    const char *words[MaxWords + 1];

private:
    void ExtraTag(StrDict *dict, const StrPtr &name, int index, const char *type);
};

// Values in a dictionary: a single value under the tag, list values under
// the tag and the decimal index, comments under tag + "Comment" (+ index).
class SpecDataTable : public SpecData {
public:
    // Without a dictionary the table makes and owns a StrBufTree.
    explicit SpecDataTable(StrDict *dict = nullptr);
    ~SpecDataTable() override;

    StrPtr *GetLine(SpecElem *sd, int x, const char **cmt) override;
    void SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e) override;
    void SetComment(SpecElem *sd, int x, const StrPtr *val, int nl, Error *e) override;

    StrDict *Dict() { return dict; }

private:
    StrDict *dict;
    bool ownsDict;
    StrBuf empty;  // value of list slots that hold only a comment
};
