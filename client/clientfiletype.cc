// The type name a detected workspace file gets on the server, by the
// server's file-type level ("xfiles"): an older server learns a plainer
// name, or that the file cannot be added at all.
#include "client/client.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// What a row does.
enum TypeAction {
    UseName = 0,       // forceType, else the name
    AssumeFallback,    // forceType, else the fallback, and say so
    UseFallback,       // the fallback, and say so
    UseNameOrCompressed,  // forceType, else the compressed or plain name
    CantAdd,           // no name: the file cannot be added
};

struct TypeRow {
    FileSysType type;
    int level;  // the lowest "xfiles" level at which the name may be used
    TypeAction below;
    TypeAction atOrAbove;
    const char *name;
    const char *fallback;
    const char *compressed;
};

const TypeRow kTypeRows[] = {
    {0x0001, 0, UseName, UseNameOrCompressed, "text", "text", "ctext"},
    {0x0101, 0, UseFallback, UseNameOrCompressed, "xtext", "text", "text+Cx"},
    {0x0002, 0, UseName, UseName, "binary", "binary", nullptr},
    {0x0102, 0, UseFallback, UseName, "xbinary", "binary", nullptr},
    {0x0202, 4, UseFallback, UseName, "apple", "binary", nullptr},
    {0x0302, 4, UseFallback, UseName, "apple+x", "binary", nullptr},
    {0x0402, 3, UseFallback, UseName, "ubinary", "binary", nullptr},
    {0x0006, 1, CantAdd, UseName, "symlink", nullptr, nullptr},
    {0x0007, 2, CantAdd, UseName, "resource", nullptr, nullptr},
    {0x0008, -1, CantAdd, CantAdd, "special", nullptr, nullptr},
    {0x0005, -1, CantAdd, CantAdd, "directory", nullptr, nullptr},
    {0x0009, -1, AssumeFallback, AssumeFallback, "missing", "text", nullptr},
    {0x000A, -1, AssumeFallback, AssumeFallback, "unreadable", "text", nullptr},
    {0x000B, -1, AssumeFallback, AssumeFallback, "empty", "text", nullptr},
    {0x000C, 5, UseFallback, UseNameOrCompressed, "unicode", "text", "unicode+C"},
    {0x010C, 5, UseFallback, UseNameOrCompressed, "xunicode", "text", "xunicode+C"},
    {0x000E, 6, UseFallback, UseNameOrCompressed, "utf16", "binary", "utf16+C"},
    {0x010E, 6, UseFallback, UseNameOrCompressed, "xutf16", "binary", "xutf16+C"},
    {0x000F, 7, UseFallback, UseNameOrCompressed, "utf8", "text", "utf8+C"},
    {0x010F, 7, UseFallback, UseNameOrCompressed, "xutf8", "text", "xutf8+C"},
};

// A type not in the table is named as text.
const TypeRow &RowFor(FileSysType type)
{
    for (const TypeRow &r : kTypeRows)
        if (r.type == type)
            return r;
    return kTypeRows[0];
}

}  // namespace

const char *Client::FileTypeName(FileSys *f, FileSysType type, int level, int compress,
                                 const StrPtr *type2, const StrPtr *forceType,
                                 const StrPtr *type3, Error *msg)
{
    const TypeRow &row = RowFor(type);
    const StrPtr &file = *f->Name();
    const char *forced = forceType ? forceType->Text() : nullptr;

    switch (level < row.level ? row.below : row.atOrAbove) {
    case UseName:
        return forced ? forced : row.name;
    case AssumeFallback: {
        const char *result = forced ? forced : row.fallback;
        if (type2)
            msg->Set(MsgClient::TypeAssumedModified) << file << row.name << result << *type2;
        else
            msg->Set(MsgClient::TypeAssumed) << file << row.name
                                             << (type3 ? type3->Text() : result);
        return result;
    }
    case UseFallback:
        msg->Set(MsgClient::TypeInstead) << file << row.fallback << row.name;
        return row.fallback;
    case UseNameOrCompressed:
        if (forced)
            return forced;
        return compress && row.compressed ? row.compressed : row.name;
    case CantAdd:
        break;
    }
    msg->Set(MsgClient::TypeCantAdd) << file << row.name;
    return nullptr;
}
