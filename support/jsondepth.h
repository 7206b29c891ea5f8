// The shape of JSON texts that come from outside, measured before any
// reader sees them.  The JSON readers in use recurse once per level of
// arrays and objects, so a text of 100,000 '[' would overflow the stack
// before it could be refused as malformed; and a tree reader spends a few
// hundred bytes on every value, so a flat array of a million numbers costs
// far more memory than its text.  One scan bounds both.
#pragma once

#include <cstddef>
#include <cstdint>

// Deep enough for every message and file this system reads.
const int JsonMaxDepth = 64;

// What a scan counted: values are arrays, objects, strings, numbers and
// literals (the names of members are not values); depth is the deepest
// nesting of arrays and objects reached.
struct JsonShape {
    size_t values = 0;
    int depth = 0;
};

// True when no array or object of the text lies deeper than maxDepth and
// it holds no more than maxValues values (brackets and quotes inside
// strings do not count).  Says nothing else about the text: a reader still
// checks it.  On false, *where (when given) is the offset of the first
// bracket too deep or the value too many; *shape (when given) gets what was
// counted up to there.
bool JsonShapeWithin(const char *text, size_t length, int maxDepth, size_t maxValues,
                     JsonShape *shape = nullptr, size_t *where = nullptr);

// The depth alone.
bool JsonDepthWithin(const char *text, size_t length, int maxDepth = JsonMaxDepth,
                     size_t *where = nullptr);
