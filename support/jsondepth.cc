/*
 * Scans JSON text once, without recursion or allocation, counting values and tracking nesting, and
 * stops at the first one beyond a limit. It does not check the grammar.
 */
#include "support/jsondepth.h"

// Both limits are inclusive. The text {"a":"b"} counts two values, the object and "b", at depth 1;
// "a" is left out because a colon follows it.
bool JsonShapeWithin(const char *text, size_t length, int maxDepth, size_t maxValues,
                     JsonShape *shape, size_t *where) {
    JsonShape seen;
    int depth = 0;
    bool inString = false;
    bool inLiteral = false;
    // A string is a value unless a ':' follows it: decided at the next token.
    bool stringPending = false;
    size_t stringStart = 0;
    size_t i = 0;
    auto fail = [&](size_t at) {
        if (where) *where = at;
        if (shape) *shape = seen;
        return false;
    };
    for (; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped byte cannot end the string
            else if (c == '"') {
                inString = false;
                stringPending = true;
            }
            continue;
        }
        // White space ends a number or literal but leaves stringPending set, so a name may be
        // separated from its colon.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            inLiteral = false;
            continue;
        }
        if (stringPending) {
            stringPending = false;
            if (c != ':' && ++seen.values > maxValues) return fail(stringStart);
        }
        switch (c) {
            case '"':
                inString = true;
                inLiteral = false;
                stringStart = i;
                break;
            case '[':
            case '{':
                inLiteral = false;
                if (++seen.values > maxValues) return fail(i);
                if (++depth > maxDepth) {
                    // On this failure the reported depth is maxDepth + 1, the level that was
                    // refused.
                    seen.depth = depth;
                    return fail(i);
                }
                if (depth > seen.depth) seen.depth = depth;
                break;
            case ']':
            case '}':
                inLiteral = false;
                // A stray closer is the reader's to refuse.
                if (depth > 0) --depth;
                break;
            case ',':
            case ':':
                inLiteral = false;
                break;
            default:
                // The first byte of a number or literal counts the value; the rest of the run is
                // skipped.
                if (!inLiteral) {
                    inLiteral = true;
                    if (++seen.values > maxValues) return fail(i);
                }
                break;
        }
    }
    // A string that ends the text has no next token to decide it, so it is counted here.
    if (stringPending && ++seen.values > maxValues) return fail(stringStart);
    if (shape) *shape = seen;
    return true;
}

bool JsonDepthWithin(const char *text, size_t length, int maxDepth, size_t *where) {
    // A size_t count cannot exceed SIZE_MAX, so only the depth can fail.
    return JsonShapeWithin(text, length, maxDepth, SIZE_MAX, nullptr, where);
}
