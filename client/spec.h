// Spec forms: the definitions the server sends for its editable objects
// (repositories, users, depots ...) and the form text users edit.
//
// A definition is a run of elements "tag;key:value;key;...;;", one per
// field.  Spec decodes it into SpecElem records; Spec::Parse reads form
// text under it into a SpecData store and Spec::Format writes a store back
// out as form text.
#pragma once

#include <memory>
#include <vector>

#include "support/strbuf.h"

class Error;
class SpecData;
class StrDict;

// Field types; 0-2 hold blank-separated words, 1 and 4 are lists (one
// value per line), 6 and 7 multi-line text blocks.
enum SpecType {
    SDT_WORD = 0,
    SDT_WLIST = 1,
    SDT_SELECT = 2,
    SDT_LINE = 3,
    SDT_LLIST = 4,
    SDT_DATE = 5,
    SDT_TEXT = 6,
    SDT_BULK = 7
};

// Presence rules.
enum SpecOpt {
    SDO_OPTIONAL = 0,
    SDO_DEFAULT = 1,
    SDO_REQUIRED = 2,
    SDO_ONCE = 3,
    SDO_ALWAYS = 4,
    SDO_KEY = 5,
    SDO_EMPTY = 6
};

// How formatted values are laid out.
enum SpecFmt {
    SDF_NORMAL = 0,
    SDF_LEFT = 1,
    SDF_RIGHT = 2,
    SDF_INDENT = 3,
    SDF_COMMENT = 4
};

// How a field behaves in derived objects.
enum SpecOpen {
    SDOPEN_NONE = 0,
    SDOPEN_ISOLATE = 1,
    SDOPEN_PROPAGATE = 2
};

class SpecElem {
public:
    SpecElem();

    // Reads one element from the front of cursor and moves cursor past it.
    void Decode(StrPtr *cursor, Error *e);
    // Appends the element in the definition syntax; the code is written
    // only when it differs from index.
    void Encode(StrBuf *out, int index) const;

    // Select fields with allowed values: the value must be one of them
    // (ASCII case ignored) and is replaced by it as the definition spells
    // it.  Every other field accepts anything.
    bool CheckValue(StrBuf &value) const;

    // 0 when type, code (fixed text where both have one), word counts,
    // allowed values and open mode agree.
    int Compare(const SpecElem &other) const;

    // The preset for a select field chosen by value: the preset holds
    // "value/preset" items separated by ","; an item without "/" is the
    // fallback.  Other fields: the whole preset.
    void GetPreset(const StrPtr &value, StrBuf &out) const;

    bool IsList() const { return type == SDT_WLIST || type == SDT_LLIST; }
    bool IsWords() const { return type == SDT_WORD || type == SDT_WLIST || type == SDT_SELECT; }
    bool IsText() const { return type == SDT_TEXT || type == SDT_BULK; }

    // Names of the codes; null outside the tables.
    static const char *TypeName(int code);
    static const char *OptName(int code);
    static const char *FmtName(int code);
    static const char *OpenName(int code);

    int type;
    StrBuf tag;
    StrBuf fixed;
    StrBuf preset;
    StrBuf values;  // allowed values of a select field, "/" between them
    int code;
    signed char nWords;
    short maxLength;
    int opt;
    int open;
    signed char maxWords;  // 0: exactly nWords
    int fmt;
    int seq;
    int index;  // position in the definition
};

class Spec {
public:
    Spec();
    // comment is not copied: the caller keeps it alive as long as the Spec.
    Spec(const char *encoded, const char *comment, Error *e);
    ~Spec();

    Spec(const Spec &) = delete;
    Spec &operator=(const Spec &) = delete;

    int Count() const { return static_cast<int>(elements.size()); }
    SpecElem *Get(int i) const;

    // First element whose tag matches ignoring ASCII case.
    SpecElem *Find(const StrPtr &tag, Error *e) const;
    // By tag when one is given, else by code.
    SpecElem *FindByCode(int code, Error *e, const StrPtr *tag = nullptr) const;

    // Every element with its own index.
    void Encode(StrBuf *out) const;
    // "tag:code;" per element, then ";".
    void CodeList(StrBuf *out) const;
    // tag = code for each element (only non-zero codes with nonZeroOnly).
    void CodesToDict(StrDict *dict, bool nonZeroOnly) const;
    // Every value of data into dict, list values under tag + index.
    void DataToDict(SpecData *data, StrDict *dict) const;

    // A copy of elem at position pos (clamped); later indexes move up.
    SpecElem *Insert(int pos, const SpecElem &elem);

    // Reads form text into data; with validate, select values must be
    // allowed ones and required fields present.  Stops at the first error,
    // keeping what was stored, and adds the line number to the error.
    void Parse(const char *text, SpecData *data, Error *e, int validate);
    // Sets out to the comment followed by the fields data holds.
    void Format(SpecData *data, StrBuf *out);

    void Dump(const char *msg) const;

private:
    StrPtr comment;
    std::vector<std::unique_ptr<SpecElem>> elements;
    StrBuf encoded;
};
