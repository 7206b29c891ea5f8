// Build identification and the version banner.
#pragma once

class StrBuf;

struct VersionIdent {
    // "@(#)" then product code, platform, release and change, '/'-separated.
    const char *ident;
    const char *date;

    // Variant 0 adds the built-in feature lines, variant 2 the memory line.
    void Format(StrBuf *out, int variant) const;
};
