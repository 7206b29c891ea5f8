#include "support/jsondepth.h"

bool JsonDepthWithin(const char *text, size_t length, int maxDepth, size_t *where) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped byte cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) {
                    if (where) *where = i;
                    return false;
                }
                break;
            case ']':
            case '}':
                // A stray closer is the reader's to refuse.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}
