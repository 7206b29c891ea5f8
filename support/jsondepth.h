// The nesting limit of JSON texts that come from outside.  The JSON readers
// in use recurse once per level of arrays and objects, so a text of 100,000
// '[' would overflow the stack before it could be refused as malformed:
// every such text is measured here before any reader sees it.
#pragma once

#include <cstddef>

// Deep enough for every message and file this system reads.
const int JsonMaxDepth = 64;

// True when no array or object of the text lies deeper than maxDepth
// (brackets inside strings do not count).  Says nothing else about the
// text: a reader still checks it.  On false, *where (when given) is the
// offset of the first bracket too deep.
bool JsonDepthWithin(const char *text, size_t length, int maxDepth = JsonMaxDepth,
                     size_t *where = nullptr);
