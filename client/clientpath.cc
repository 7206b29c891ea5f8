/*
 * Decides whether a path named by the server falls under one of the configured directories. Set
 * resolves those directories once into roots; Admits first checks the path's spelling as plain
 * text, then lets Below match it against a root's resolved and given names. Below consults the
 * file system on a textual match, so an answer describes the disk at that moment only.
 */
#include "client/clientpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/strarray.h"

namespace {

// realpath(3) of text; false when it cannot be resolved.
bool RealPath(const char *text, StrBuf &out)
{
    // With a null buffer realpath allocates the result by malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void *)> r(realpath(text, nullptr), free);
    if (!r)
        return false;
    out.Set(r.get());
    return true;
}

}  // namespace

bool ClientPathList::IsNormalAbsolute(const StrPtr &path)
{
    const char *p = path.Text();
    int n = path.Length();
    // An embedded NUL is refused because C calls such as lstat would stop there and see a shorter
    // path than the one checked.
    if (n < 1 || p[0] != '/' || memchr(p, '\0', n))
        return false;
    if (n == 1)
        return true;
    for (int i = 1; i <= n;) {
        int j = i;
        while (j < n && p[j] != '/')
            j++;
        int len = j - i;
        if (len == 0)
            return false;  // "//" or a trailing "/"
        if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.')))
            return false;
        i = j + 1;
    }
    return true;
}

void ClientPathList::Set(const StrArray &dirs)
{
    Clear();
    set = true;
    for (int i = 0; i < dirs.Count(); i++) {
        const StrBuf *d = dirs.Get(i);
        Root r;
        // Skipping leaves the list set, so if no directory resolves, Admits refuses every path.
        if (!d || !d->Length() || !RealPath(d->Text(), r.real))
            continue;
        StrBuf given(*d);
        // "/tmp/" becomes "/tmp", which IsNormalAbsolute can accept; "/" itself is kept.
        while (given.Length() > 1 && given[given.Length() - 1] == '/') {
            given.SetLength(given.Length() - 1);
            given.Terminate();
        }
        if (IsNormalAbsolute(given) && given != r.real)
            r.given.Set(given);
        if (text.Length())
            text.Append(";");
        text.Append(r.real);
        roots.push_back(r);
    }
}

void ClientPathList::Clear()
{
    roots.clear();
    text.Clear();
    set = false;
}

bool ClientPathList::Below(const StrPtr &path, const StrBuf &prefix, const Root &root)
{
    int n = prefix.Length();
    if (!n || path.Length() <= n || memcmp(path.Text(), prefix.Text(), n))
        return false;
    // At a component boundary ("/" is its own boundary).
    int rest = n;
    // With prefix "/work", "/workshop/a" stops here since path[5] is 's', while "/work/a" goes on
    // with rest 6.
    if (!(n == 1 && prefix[0] == '/')) {
        if (path[n] != '/')
            return false;
        rest = n + 1;
    }
    if (rest >= path.Length())
        return false;

    // The root may have been swapped for a link since the list was set.
    StrBuf now;
    if (!RealPath(prefix.Text(), now) || now != root.real)
        return false;

    // Every existing directory between the root and the file is a real
    // directory: a link there could lead anywhere.
    StrBuf dir(prefix);
    const char *p = path.Text();
    for (int i = rest;;) {
        const char *slash = static_cast<const char *>(memchr(p + i, '/', path.Length() - i));
        if (!slash)
            return true;
        dir.Set(p, static_cast<int>(slash - p));
        struct stat st;
        // Only a missing directory ends the walk with success; other failures, such as denied
        // access, refuse the path.
        if (lstat(dir.Text(), &st) < 0)
            return errno == ENOENT;  // nothing deeper exists yet
        if (S_ISLNK(st.st_mode))
            return false;
        i = static_cast<int>(slash - p) + 1;
    }
}

bool ClientPathList::Admits(const StrPtr &path) const
{
    if (!IsNormalAbsolute(path))
        return false;
    for (const Root &r : roots) {
        if (Below(path, r.real, r))
            return true;
        if (r.given.Length() && Below(path, r.given, r))
            return true;
    }
    return false;
}
