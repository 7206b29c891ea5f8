// ClientPathList: the local directories one conversation lets the server
// name files in.  The service knows exactly which directories a server
// command may touch (the pack directory of "-i", the "-o" directory, an
// LFS object's directory) and sets them per connection; once set, the
// list replaces V9CLIENTPATH and the temporary-directory allowance, so a
// server can never write or read anywhere else the service user can.
#pragma once

#include <vector>

#include "support/strbuf.h"

class StrArray;

class ClientPathList {
public:
    ClientPathList() : set(false) {}

    // Each directory is resolved now (realpath); one that cannot be
    // resolved admits nothing.  An empty list admits nothing at all.
    void Set(const StrArray &dirs);
    void Clear();
    bool IsSet() const { return set; }

    // The resolved roots, ';'-separated (for messages).
    const StrBuf &Text() const { return text; }

    // A fully normalised absolute path below one of the roots, with no
    // symbolic link among the directories between the root and the file.
    bool Admits(const StrPtr &path) const;

    // "/" alone, or "/" followed by components none of which is empty,
    // "." or "..", without a trailing "/".
    static bool IsNormalAbsolute(const StrPtr &path);

private:
    struct Root {
        StrBuf given;  // as named, when already normalised; else empty
        StrBuf real;
    };
    // path lies below prefix, which still resolves to root.real, and
    // nothing between them is a symbolic link.
    static bool Below(const StrPtr &path, const StrBuf &prefix, const Root &root);

    std::vector<Root> roots;
    StrBuf text;
    bool set;
};
