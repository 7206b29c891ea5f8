/*
 * Holds file paths in four syntaxes, UNIX, VMS, NT and Mac, and converts them to and from one
 * '/'-separated canonical form. The path's text is the object itself and is edited in place, so
 * the setters first copy their arguments, which may point into that same text. A relative local
 * path is resolved by going up one level for each leading up step, then appending what remains. NT
 * steps by character because of multi-byte character sets, and VMS relies on bracket indexes that
 * Parse refreshes.
 */
#include "files/pathsys.h"

#include "i18n/charset.h"
#include "i18n/charstep.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

PathSys::~PathSys() {}

PathSys *PathSys::Create() {
    return new PathUNIX;
}

std::unique_ptr<PathSys> PathSys::CreatePtr() {
    return std::unique_ptr<PathSys>(Create());
}

namespace {

struct OsSyntax {
    const char *name;
    PathSys *(*make)();
};

// CreateForOS selects a row by its position, so reordering the table would change which syntax a
// number stands for.
const OsSyntax osTable[] = {
    {"UNIX", [] { return static_cast<PathSys *>(new PathUNIX); }},
    {"vms", [] { return static_cast<PathSys *>(new PathVMS); }},
    {"NT", [] { return static_cast<PathSys *>(new PathNT); }},
    {"Mac", [] { return static_cast<PathSys *>(new PathMAC); }},
};

const int osCount = sizeof(osTable) / sizeof(osTable[0]);

// Root test shared by the UNIX and Mac syntaxes: path begins with root and
// root ends at a component boundary.  *rest is where the remainder starts.
bool RootMatch(const StrPtr &path, const StrPtr &root, char sep, bool alwaysFold, int *rest) {
    int n = root.Length();
    if (path.Length() < n) return false;
    for (int i = 0; i < n; i++) {
        bool same = alwaysFold ? StrPtr::Fold(path[i]) == StrPtr::Fold(root[i])
                               : StrPtr::EqualCharByCaseMode(path[i], root[i]);
        if (!same) return false;
    }
    // Three endings are accepted: root brings its own separator, path ends with root, or a
    // separator follows. With root "/a", path "/a/b" gives rest 3 and "/a" gives 2, while "/ab" is
    // refused.
    if (n > 0 && root[n - 1] == sep)
        *rest = n;
    else if (path.Length() == n)
        *rest = n;
    else if (path[n] == sep)
        *rest = n + 1;
    else
        return false;
    return true;
}

// Last component of text after the protected prefix of keep bytes: a single
// trailing separator belongs to it.  Answers the separator's index or -1.
int LastSeparator(const StrBuf &text, int keep, char sep) {
    int scan = text.Length();
    if (scan > keep && text[scan - 1] == sep) scan--;
    int i = scan - 1;
    while (i >= keep && text[i] != sep) i--;
    return i >= keep ? i : -1;
}

// Strips leading "." and ".." components of rest (each ".." applied to
// path as one level up) for the syntaxes with one-character separators.
void ApplyDots(PathSys &path, StrPtr &rest, bool (*isSep)(char)) {
    // Only leading components are resolved: "../../x" calls ToParent twice and leaves "x", but
    // "x/../y" stays as it is. Testing the third byte keeps a name such as "..a" whole. ToParent's
    // result is ignored, so surplus ".." components have no effect.
    for (;;) {
        const char *t = rest.Text();
        int n = rest.Length();
        if (n >= 2 && t[0] == '.' && t[1] == '.' && (n == 2 || isSep(t[2]))) {
            path.ToParent();
            rest.Set(t + (n == 2 ? 2 : 3), n - (n == 2 ? 2 : 3));
        } else if (n >= 1 && t[0] == '.' && (n == 1 || isSep(t[1]))) {
            rest.Set(t + (n == 1 ? 1 : 2), n - (n == 1 ? 1 : 2));
        } else {
            break;
        }
    }
}

bool IsSlash(char c) {
    return c == '/';
}

bool IsNtSep(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

PathSys *PathSys::CreateForOS(int index) {
    if (index < 0 || index >= osCount) return nullptr;
    return osTable[index].make();
}

PathSys *PathSys::CreateForOSName(const StrPtr &name, Error *e) {
    for (int i = 0; i < osCount; i++)
        if (name == osTable[i].name) return osTable[i].make();
    e->Set(MsgPlain::UnknownPathSyntax) << name;
    return nullptr;
}

std::unique_ptr<PathSys> PathSys::CreatePtrForOSName(const StrPtr &name, Error *e) {
    return std::unique_ptr<PathSys>(CreateForOSName(name, e));
}

const char *PathSys::GetOS() {
    return "UNIX";
}

void PathSys::DecodeSpecialChars() {
    if (!memchr(Text(), '%', Length())) return;
    StrBuf out;
    StrOps::UnescapeChars(*this, out, "@#%*");
    Set(out);
}

// UNIX

void PathUNIX::SetFromCanonical(const StrPtr &root, const StrPtr &canonical) {
    StrBuf r(root), c(canonical);
    Set(r);
    // An empty root also gets the separator, so "a/b" then becomes "/a/b".
    if (!Length() || (*this)[Length() - 1] != '/') Append("/", 1);
    Append(&c);
}

void PathUNIX::SetFromLocal(const StrPtr &dir, const StrPtr &local) {
    StrBuf d(dir), l(local);
    if (l.Length() && l[0] == '/') {
        Set(l);
        return;
    }
    Set(d);
    StrPtr rest(l.Text(), l.Length());
    // Resolving "../c" against "/a/b" cuts the path to "/a" and leaves "c", giving "/a/c". If the
    // dots use up local, no separator is added, so "." gives dir unchanged.
    ApplyDots(*this, rest, IsSlash);
    if (Length() && (*this)[Length() - 1] != '/' && rest.Length()) Append("/", 1);
    Append(&rest);
}

int PathUNIX::ToCanonical(const StrPtr &root, StrBuf &out) {
    int rest;
    if (!RootMatch(*this, root, '/', false, &rest)) return 0;
    if (rest < Length() && (*this)[rest] != '/') out.Append("/", 1);
    out.Append(Text() + rest, Length() - rest);
    return 1;
}

int PathUNIX::ToParent(StrBuf *last) {
    // A leading '/' is protected: "/a" becomes "/" and the next call returns 0, while a relative
    // "a" becomes empty.
    int keep = Length() && (*this)[0] == '/' ? 1 : 0;
    if (Length() <= keep) return 0;
    int sep = LastSeparator(*this, keep, '/');
    int from = sep + 1 > keep ? sep + 1 : keep;
    // Copied before the cut, with any trailing separator: "/a/b/" yields "b/".
    if (last) last->Set(Text() + from, Length() - from);
    int cut = sep >= keep ? sep : keep;
    SetLength(cut);
    Terminate();
    return 1;
}

int PathUNIX::IsUnderRoot(const StrPtr &root) {
    int rest;
    return RootMatch(*this, root, '/', false, &rest);
}

// Macintosh

void PathMAC::SetFromCanonical(const StrPtr &root, const StrPtr &canonical) {
    StrBuf r(root), c(canonical);
    Set(r);
    if (!Length() || (*this)[Length() - 1] != ':') Append(":", 1);
    // Only the part behind start is converted, so a '/' inside root survives.
    int start = Length();
    Append(&c);
    for (int i = start; i < Length(); i++)
        if (Text()[i] == '/') Text()[i] = ':';
}

void PathMAC::SetFromLocal(const StrPtr &dir, const StrPtr &local) {
    StrBuf d(dir), l(local);
    // A colon further on, with none in front, marks a full path: "HD:a" stands alone, while ":a"
    // and "a" are relative.
    if (l.Length() && l[0] != ':' && memchr(l.Text(), ':', l.Length())) {
        Set(l);
        return;
    }
    Set(d);
    StrPtr rest(l.Text(), l.Length());
    // The first leading colon only marks a relative path and each further one goes up a level:
    // "::x" against "HD:a" gives "HD:x".
    if (rest.Length() && rest[0] == ':') rest.Set(rest.Text() + 1, rest.Length() - 1);
    while (rest.Length() && rest[0] == ':') {
        ToParent();
        rest.Set(rest.Text() + 1, rest.Length() - 1);
    }
    if (!Length() || ((*this)[Length() - 1] != ':' && rest.Length())) Append(":", 1);
    Append(&rest);
}

int PathMAC::ToCanonical(const StrPtr &root, StrBuf &out) {
    int rest;
    if (!RootMatch(*this, root, ':', true, &rest)) return 0;
    if (rest == Length()) return 1;
    if ((*this)[rest] != '/') out.Append("/", 1);
    // Text already in out may hold colons of its own, so the conversion starts behind it.
    int start = out.Length();
    out.Append(Text() + rest, Length() - rest);
    for (int i = start; i < out.Length(); i++)
        if (out.Text()[i] == ':') out.Text()[i] = '/';
    return 1;
}

int PathMAC::ToParent(StrBuf *last) {
    if (!Length()) return 0;
    int sep = LastSeparator(*this, 0, ':');
    // A lone volume name, "HD" or "HD:", has no separator before it and is not removed.
    if (sep < 0) return 0;
    if (last) last->Set(Text() + sep + 1, Length() - sep - 1);
    SetLength(sep);
    Terminate();
    return 1;
}

int PathMAC::IsUnderRoot(const StrPtr &root) {
    int rest;
    return RootMatch(*this, root, ':', true, &rest);
}

// NT

PathNT::PathNT() : charset(GlobalCharSet::Get()) {}

// Asks a temporary CharStep where the next character starts. Callers pass p < end; the result is
// then at least 1, so their loops advance, and at most the bytes left, so a character cut off at
// the end does not carry them past it.
int PathNT::CharLen(const char *p, const char *end) const {
    CharStep *step = CharStep::Create(const_cast<char *>(p), charset);
    char *next = step->Next();
    delete step;
    int n = static_cast<int>(next - p);
    if (n < 1) n = 1;
    if (p + n > end) n = static_cast<int>(end - p);
    return n;
}

bool PathNT::EndsWithSeparator() const {
    return Length() && IsNtSep((*this)[Length() - 1]);
}

// Drive "X:" or network prefix "\\server\share", with one separator after it.
int PathNT::PrefixLength() const {
    // "C:\a" gives 3, "\\srv\share\x" gives 12 and "\a" gives 1. ToParent does not cut into this
    // part.
    const char *t = Text();
    int n = Length();
    int p = 0;
    if (n >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'))) {
        p = 2;
    } else if (n >= 2 && IsNtSep(t[0]) && IsNtSep(t[1])) {
        p = 2;
        for (int part = 0; part < 2; part++) {
            if (part) p++;  // the separator between server and share
            while (p < n && !IsNtSep(t[p])) p += CharLen(t + p, t + n);
            if (p >= n) return n;
        }
    }
    if (p < n && IsNtSep(t[p])) p++;
    return p;
}

// Walks both texts together, taking character lengths from root. Single bytes match if both are
// separators or fold alike; longer characters must be identical. A root without a final separator
// needs one next in the path, which is skipped: root "C:\A" and path "c:/a/b" give rest 5.
bool PathNT::RootMatch(const StrPtr &root, int *rest) const {
    const char *p = Text(), *pend = Text() + Length();
    const char *r = root.Text(), *rend = root.Text() + root.Length();
    bool lastSep = false;
    while (r < rend) {
        if (p >= pend) return false;
        int n = CharLen(r, rend);
        if (n == 1) {
            char a = *p, b = *r;
            bool same = (IsNtSep(a) && IsNtSep(b)) || StrPtr::Fold(a) == StrPtr::Fold(b);
            if (!same) return false;
            lastSep = IsNtSep(b);
        } else {
            if (pend - p < n || memcmp(p, r, n)) return false;
            lastSep = false;
        }
        p += n;
        r += n;
    }
    if (!lastSep && p < pend) {
        if (!IsNtSep(*p)) return false;
        p++;
    }
    *rest = static_cast<int>(p - Text());
    return true;
}

void PathNT::SetFromCanonical(const StrPtr &root, const StrPtr &canonical) {
    StrBuf r(root), c(canonical);
    Clear();
    // The root name "null" stands for no root, so canonical holds the whole path: "C:/a" becomes
    // "C:\a".
    if (r != "null") {
        Set(r);
        if (Length() && !EndsWithSeparator()) Append("\\", 1);
    }
    const char *p = c.Text(), *end = c.Text() + c.Length();
    while (p < end) {
        int n = CharLen(p, end);
        if (n == 1 && *p == '/')
            Append("\\", 1);
        else
            Append(p, n);
        p += n;
    }
}

void PathNT::SetFromLocal(const StrPtr &dir, const StrPtr &local) {
    StrBuf d(dir), l(local);
    const char *t = l.Text();
    int n = l.Length();
    bool hasDrive = n >= 2 && t[1] == ':';
    if ((n >= 2 && IsNtSep(t[0]) && IsNtSep(t[1])) || hasDrive) {
        // A network path, or a path with its own drive (drive-relative
        // forms are taken as they stand).
        Set(l);
        return;
    }
    // A single leading separator takes the drive of dir: "\x" against "C:\a" gives "C:\x".
    if (n && IsNtSep(t[0])) {
        if (d.Length() >= 2 && d[1] == ':') {
            Set(d.Text(), 2);
            Append(&l);
        } else {
            Set(l);
        }
        return;
    }
    Set(d);
    StrPtr rest(l.Text(), l.Length());
    ApplyDots(*this, rest, IsNtSep);
    if (Length() && !EndsWithSeparator() && rest.Length()) Append("\\", 1);
    Append(&rest);
}

int PathNT::ToCanonical(const StrPtr &root, StrBuf &out) {
    // With root "null" nothing is stripped: "C:\a" appends "/C:/a".
    int rest = 0;
    if (root != "null" && !RootMatch(root, &rest)) return 0;
    const char *p = Text() + rest, *end = Text() + Length();
    if (p < end && !IsNtSep(*p)) out.Append("/", 1);
    while (p < end) {
        // In an encoding such as Shift-JIS a trail byte can equal '\', and replacing it would
        // corrupt the character, so longer characters are copied whole.
        int n = CharLen(p, end);
        if (n == 1 && *p == '\\')
            out.Append("/", 1);
        else
            out.Append(p, n);
        p += n;
    }
    return 1;
}

int PathNT::ToParent(StrBuf *last) {
    int keep = PrefixLength();
    if (Length() <= keep) return 0;
    // Separators found by stepping characters, so trail bytes never count.
    const char *t = Text();
    int n = Length();
    int lastSep = -1, prevSep = -1;
    for (int i = keep; i < n;) {
        if (IsNtSep(t[i])) {
            prevSep = lastSep;
            lastSep = i;
            i++;
        } else {
            i += CharLen(t + i, t + n);
        }
    }
    // A separator that ends the text belongs to the last component, so "C:\a\b\" and "C:\a\b" both
    // become "C:\a". With none found the cut falls on the prefix, and "C:\a" becomes "C:\".
    int sep = lastSep == n - 1 ? prevSep : lastSep;
    int from = sep >= 0 ? sep + 1 : keep;
    if (last) last->Set(t + from, n - from);
    SetLength(sep >= 0 ? sep : keep);
    Terminate();
    return 1;
}

int PathNT::IsUnderRoot(const StrPtr &root) {
    int rest;
    return RootMatch(root, &rest);
}

// VMS: device:[dir.sub]name.ext

void PathVMS::Parse() {
    // Both indexes are -1 unless a ']' follows a '[': "dev:[a.b]c.d" gives open 4 and close 8.
    // Inherited StrBuf operations change the text without updating these fields, so the helpers
    // that use them call this first.
    const char *t = Text();
    const char *o = static_cast<const char *>(memchr(t, '[', Length()));
    open = close = -1;
    if (o) {
        const char *c = static_cast<const char *>(memchr(o, ']', Length() - (o - t)));
        if (c) {
            open = static_cast<int>(o - t);
            close = static_cast<int>(c - t);
        }
    }
    atTop = open < 0 || StrPtr(t + open, close - open + 1) == "[000000]";
}

void PathVMS::ToTop() {
    Parse();
    if (open < 0) return;
    StrBuf tail(StrPtr(Text() + close + 1, Length() - close - 1));
    SetLength(open);
    Append("[000000]");
    Append(&tail);
    Parse();
}

// Inserts name as the innermost directory and keeps what follows the bracket: "dev:[a]" and b give
// "dev:[a.b]". At the top the placeholder is replaced, so "dev:[000000]" becomes "dev:[b]".
void PathVMS::AddLevel(const StrPtr &name) {
    Parse();
    if (open < 0) {
        Append("[");
        Append(&name);
        Append("]");
    } else {
        StrBuf tail(StrPtr(Text() + close, Length() - close));
        if (atTop) {
            SetLength(open + 1);
        } else {
            SetLength(close);
            Append(".");
        }
        Append(&name);
        Append(&tail);
    }
    Parse();
}

// Removes a file name first, then one directory per call: "dev:[a.b]c.d" becomes "dev:[a.b]",
// "dev:[a]" and "dev:[000000]", after which the result is 0.
int PathVMS::UpLevel(StrBuf *removed) {
    Parse();
    if (open < 0) return 0;
    if (close + 1 < Length()) {
        if (removed) removed->Set(Text() + close + 1, Length() - close - 1);
        // The cut lies behind close, so the indexes stay right without another Parse.
        SetLength(close + 1);
        Terminate();
        return 1;
    }
    if (atTop) return 0;
    int dot = close - 1;
    while (dot > open && (*this)[dot] != '.') dot--;
    if (dot > open) {
        if (removed) removed->Set(Text() + dot + 1, close - dot - 1);
        SetLength(dot);
        Append("]");
        Parse();
        return 1;
    }
    if (removed) removed->Set(Text() + open + 1, close - open - 1);
    ToTop();
    return 1;
}

// A name without a dot gets one at its end, "readme" becoming "readme."; ToCanonical takes a final
// dot off again.
void PathVMS::AddFile(const StrPtr &name) {
    Append(&name);
    if (!memchr(name.Text(), '.', name.Length())) Append(".");
}

void PathVMS::SetFromCanonical(const StrPtr &root, const StrPtr &canonical) {
    StrBuf r(root), c(canonical);
    Set(r);
    const char *p = c.Text(), *end = c.Text() + c.Length();
    for (;;) {
        const char *slash = static_cast<const char *>(memchr(p, '/', end - p));
        if (!slash) break;
        // Components before the last slash become directories and empty ones are skipped:
        // "b/c/d.txt" under "dev:[a]" gives "dev:[a.b.c]d.txt".
        if (slash > p) AddLevel(StrPtr(p, static_cast<int>(slash - p)));
        p = slash + 1;
    }
    AddFile(StrPtr(p, static_cast<int>(end - p)));
    Parse();
}

void PathVMS::SetFromLocal(const StrPtr &dir, const StrPtr &local) {
    StrBuf d(dir), l(local);
    if (memchr(l.Text(), ':', l.Length())) {
        Set(l);
        Parse();
        return;
    }
    Set(d);
    const char *p = l.Text(), *end = l.Text() + l.Length();
    if (p < end && *p == '[') {
        p++;
        // The first character in the bracket picks the starting point: '-' goes up from dir, '.'
        // goes down from it, a name starts at the top. Against "dev:[a.b]", "[-.c]f.x" gives
        // "dev:[a.c]f.x" and "[c]f.x" gives "dev:[c]f.x".
        if (p < end && *p != '-' && *p != '.') ToTop();
        while (p < end && *p == '-') {
            UpLevel(nullptr);
            p++;
        }
        if (p < end && *p == '.') p++;
        while (p < end && *p != ']') {
            const char *q = p;
            while (q < end && *q != '.' && *q != ']') q++;
            if (q > p) AddLevel(StrPtr(p, static_cast<int>(q - p)));
            p = q < end && *q == '.' ? q + 1 : q;
        }
        if (p < end) p++;  // ']'
    }
    if (p < end) AddFile(StrPtr(p, static_cast<int>(end - p)));
    Parse();
}

int PathVMS::ToCanonical(const StrPtr &root, StrBuf &out) {
    const char *t = Text();
    int n = Length();
    int rn = root.Length();
    bool rootDir = rn && root[rn - 1] == ']';
    // The closing bracket of root is left out of the comparison so that subdirectories match: root
    // "dev:[a]" accepts "dev:[a.b]", and the check below refuses "dev:[ab]".
    int cmp = rootDir ? rn - 1 : rn;
    if (n < cmp || StrPtr::CompareNoCaseN(t, root.Text(), cmp)) return 0;
    int p = cmp;
    if (rootDir) {
        if (p >= n || (t[p] != ']' && t[p] != '.')) return 0;
        if (t[p] == '.') p++;
    } else if (p < n && t[p] == '[') {
        p++;
        // The placeholder directory adds no component: "dev:[000000]f.x" under "dev:" gives
        // "/f.x".
        if (StrPtr(t + p, n - p).StartsWith("000000]", 7)) p += 6;
    }
    out.Append("/");
    while (p < n && t[p] != ']') {
        int q = p;
        while (q < n && t[q] != '.' && t[q] != ']') q++;
        out.Append(t + p, q - p);
        out.Append("/");
        p = q < n && t[q] == '.' ? q + 1 : q;
    }
    if (p < n && t[p] == ']') p++;
    int fn = n - p;
    if (fn > 0 && t[n - 1] == '.') fn--;
    out.Append(t + p, fn);
    return 1;
}

int PathVMS::ToParent(StrBuf *last) {
    // UpLevel leaves its argument alone when it returns 0, so last is emptied here for that case.
    if (last) last->Clear();
    return UpLevel(last);
}
