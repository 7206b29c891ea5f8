// Ignore files, their cache and the rule list built from them.
#include "files/ignore.h"

#include <memory>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "map/maptable.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

bool StartsWith(const StrPtr &s, const char *p)
{
    return s.StartsWith(p, static_cast<int>(strlen(p)));
}

bool Contains(const StrPtr &s, const char *p)
{
    int n = static_cast<int>(strlen(p));
    for (int i = 0; i + n <= s.Length(); ++i)
        if (!memcmp(s.Text() + i, p, n)) return true;
    return false;
}

// dir is ancestor or dir itself, at a component boundary (under the
// process-wide case rule); every path is under the empty directory.
bool IsUnder(const StrPtr &dir, const StrPtr &ancestor)
{
    // The length test comes before any indexing, so dir[n] is read only when dir is longer than n.
    // With ancestor "/a/b", "/a/b/c" passes and "/a/bc" fails, while an ancestor ending in a
    // slash, such as "/", brings its own boundary.
    int n = ancestor.Length();
    if (!n) return true;
    if (dir.Length() < n || StrPtr::CompareByCaseModeN(ancestor, dir)) return false;
    return dir.Length() == n || ancestor[n - 1] == '/' || dir[n] == '/';
}

bool SameDir(const StrPtr &a, const StrPtr &b)
{
    return a.Length() == b.Length() && !StrPtr::CompareByCaseModeN(a, b);
}

// The caller owns the record. Callers here keep it in a unique_ptr, because IgnoreArray::Put
// stores a copy.
MapHalf *Record(const StrPtr &text, int mark)
{
    MapHalf *h = new MapHalf;
    h->SetCaseMode(-1);
    h->Set(text);
    h->mark = static_cast<unsigned char>(mark);
    return h;
}

// Rules from stored entries, last first, each "!" entry negated.
void AddRecords(IgnoreArray *rules, const StrArray &stored, const StrPtr *leaveOut)
{
    for (int i = stored.Count() - 1; i >= 0; --i) {
        const StrBuf &s = *stored.Get(i);
        if (leaveOut && s == *leaveOut) continue;
        std::unique_ptr<MapHalf> r;
        if (StartsWith(s, "#LINE ") || StartsWith(s, "#FILE "))
            r.reset(Record(s, IgnoreMarker));
        else if (s.Length() && s[0] == '!')
            r.reset(Record(StrPtr(s.Text() + 1, s.Length() - 1), IgnoreNegated));
        else
            r.reset(Record(s, 0));
        rules->Put(r.get());
    }
}

}  // namespace

// The arrays

int IgnorePtrArray::Compare(const void *a, const void *b) const
{
    return static_cast<const MapHalf *>(a)->CompareFixed(*static_cast<const MapHalf *>(b), 0);
}

void IgnorePtrArray::Put(const MapHalf *rule)
{
    VarArray::Put(const_cast<MapHalf *>(rule));
}

IgnoreArray::~IgnoreArray()
{
    // The rules must go here: in the base destructor a virtual call would reach the base's
    // Destroy, which does nothing.
    for (int i = 0; i < Count(); ++i) Destroy(elems[i]);
}

void IgnoreArray::Destroy(void *rule) const
{
    delete static_cast<MapHalf *>(rule);
}

void IgnoreArray::Put(const MapHalf *rule)
{
    VarArray::Put(new MapHalf(*rule));
}

// The cache

int IgnoreTable::Compare(const void *a, const void *b) const
{
    return StrPtr::CompareByCaseMode(static_cast<const Item *>(a)->path.Text(),
                                     static_cast<const Item *>(b)->path.Text());
}

// The copy gets a rules array even when the source has none, as with the key that Add passes in.
// Build and Load read item->rules without a null test and rely on this.
void *IgnoreTable::Copy(const void *item) const
{
    const Item *from = static_cast<const Item *>(item);
    std::unique_ptr<Item> to(new Item{StrBuf(from->path), new IgnoreArray});
    if (from->rules)
        for (int i = 0; i < from->rules->Count(); ++i) to->rules->Put(from->rules->Get(i));
    return to.release();
}

void IgnoreTable::Delete(void *item) const
{
    Item *i = static_cast<Item *>(item);
    delete i->rules;
    delete i;
}

void IgnoreTable::Dump(const void *item, StrBuf &out) const
{
    out.Append(&static_cast<const Item *>(item)->path);
}

IgnoreTable::Item *IgnoreTable::Find(const StrPtr &path) const
{
    // A key without rules is enough, since Compare looks at the path alone.
    Item key{StrBuf(path), nullptr};
    return static_cast<Item *>(Get(&key));
}

IgnoreTable::Item *IgnoreTable::Add(const StrPtr &path)
{
    Item key{StrBuf(path), nullptr};
    Error e;  // a failed insertion only costs the cache entry
    Item *added = static_cast<Item *>(Put(&key, &e, 0));
    return added ? added : Find(path);
}

// Ignore

Ignore::Ignore()
    : table(new IgnoreTable), current(nullptr), defaults(nullptr), fileNames(new StrArray), bareCount(0)
{
}

Ignore::~Ignore()
{
    // The current list borrows its rules from defaults and the table, so deleting it frees none of
    // them; their owners follow.
    delete current;
    delete defaults;
    delete table;
    delete fileNames;
}

// The two directories describe the current list and are dropped with it. An empty lastDir also
// keeps Build from taking its same-directory and higher-directory shortcuts.
void Ignore::DropList()
{
    delete current;
    current = nullptr;
    lastDir.Clear();
    deepestDir.Clear();
}

void Ignore::SetFileList(const StrPtr &list)
{
    // The split is kept while the text stays the same. An empty list is always taken anew, as
    // fileListText is empty before the first call too.
    if (list == fileListText && fileListText.Length()) return;
    fileNames->Clear();
    bareCount = 0;
    StrBuf text(list);
    // Only a text with a separator is split and has its backslashes turned; a single name stays as
    // written. For example, "one;sub\two" gives "one" and "sub/two".
    if (memchr(text.Text(), ';', text.Length()) || memchr(text.Text(), ':', text.Length())) {
        for (int i = 0; i < text.Length(); ++i) {
            if (text[i] == '\\') text.Text()[i] = '/';
            if (text[i] == ':') text.Text()[i] = ';';
        }
        int start = 0;
        // Running one step past the text closes the last name without a trailing separator, and
        // empty pieces between separators are skipped.
        for (int i = 0; i <= text.Length(); ++i) {
            if (i < text.Length() && text[i] != ';') continue;
            if (i > start) fileNames->Put()->Set(text.Text() + start, i - start);
            start = i + 1;
        }
    } else if (text.Length()) {
        fileNames->Put()->Set(text);
    }
    // A name without a slash is looked for in each directory on the way up. Build skips its search
    // for newly reachable files when there are none of these.
    for (int i = 0; i < fileNames->Count(); ++i)
        if (!memchr(fileNames->Get(i)->Text(), '/', fileNames->Get(i)->Length())) ++bareCount;
    fileListText.Set(list);
}

// Names are appended to out in list order; what out already holds stays.
int Ignore::GetFileNames(const StrPtr &list, int wantFixed, int wantBare, StrArray &out)
{
    SetFileList(list);
    int n = 0;
    for (int i = 0; i < fileNames->Count(); ++i) {
        const StrBuf *name = fileNames->Get(i);
        bool fixed = memchr(name->Text(), '/', name->Length()) != nullptr;
        if (fixed ? wantFixed : wantBare) {
            out.Put()->Set(*name);
            ++n;
        }
    }
    return n;
}

// Builds two patterns, a anchored at the prefix and b at any depth below it. With prefix "/w",
// "foo" gives "/w/foo", "/w/.../foo", "/w/foo/..." and "/w/.../foo/..."; "/build/" gives only
// "/w/build/..."; "*.o" gives "/w/....o" and "/w/....o/...". The caller skips blank and comment
// lines beforehand.
void Ignore::ExpandLine(StrArray &out, const StrPtr &line, const StrPtr &prefix, int lineNumber)
{
    // bang serves as 0 or 1 below, stepping over the "!" in both the text and its length. The sign
    // is put back in front of each pattern, where AddRecords finds it and turns it into a mark.
    const bool bang = line.Length() && line[0] == '!';
    StrPtr rest(line.Text() + bang, line.Length() - bang);
    const char c = rest.Length() ? rest[0] : 0;
    if (c == '/') rest.Set(rest.Text() + 1, rest.Length() - 1);
    const bool dirOnly = line.Length() && line[line.Length() - 1] == '/';

    StrBuf a, b;
    // Such lines never match a path; they only show in the debug list.
    if (Contains(line, "*****") || Contains(line, "...")) a.Append("### SENSELESS JUXTAPOSITION ");
    if (bang) a.Append("!");
    a.Append(&prefix);
    if (prefix.Length() && prefix[prefix.Length() - 1] != '/') a.Append("/");
    b.Set(a);
    b.Append("...");
    a.Append(&rest);

    // At any depth: "*.o" leaves ".o" after "...", "**/x" leaves "/x".
    StrPtr tail = rest;
    if (c == '/' || !rest.Length() || rest[0] != '*') {
        b.Append("/");
        b.Append(&rest);
    } else {
        int skip = 0;
        while (skip < rest.Length() && rest[skip] == '*') ++skip;
        tail.Set(rest.Text() + skip, rest.Length() - skip);
        b.Append(&tail);
    }
    if (dirOnly) {
        a.Append("...");
        b.Append("...");
    }

    // When the only stars are the leading ones, as in "*.o", b already covers what a would match,
    // so a is left out. "foo*" has a star further on and needs both. A leading slash ties the line
    // to the prefix directory, so then only a is stored.
    const bool plain = !memchr(line.Text(), '*', line.Length()) || c == '/';
    const bool tailWild = memchr(tail.Text(), '*', tail.Length()) != nullptr;
    auto store = [&](const StrBuf &pattern) {
        StrBuf *s = out.Put();
        StrOps::ReplaceAll(*s, pattern, StrPtr("**"), StrPtr("..."));
    };
    auto storeBoth = [&]() {
        if (plain || tailWild) {
            store(a);
            if (c != '/') store(b);
        } else {
            store(b);
        }
    };
    storeBoth();
    // A name also stands for a directory with everything below it.
    if (!dirOnly && !a.EndsWith("**", 2)) {
        a.Append("/...");
        b.Append("/...");
        storeBoth();
    }
    StrBuf *marker = out.Put();
    marker->Append("#LINE ");
    *marker << lineNumber;
    marker->Append(":");
    marker->Append(&line);
}

bool Ignore::ParseFile(FileSys *file, const StrPtr &prefix, IgnoreArray *rules)
{
    Error e;
    OnDiskAccess(file->path);
    file->Open(FOM_READ, &e);
    // A file that cannot be opened adds nothing, not even its "#FILE " record. So a rule count of
    // zero means a missing or unreadable file, while an empty file that was read still counts one.
    if (e.Test()) return false;
    StrArray stored;
    StrBuf line;
    int number = 0;
    int r;
    while ((r = file->ReadLine(&line, &e)) != 0 && !e.Test()) {
        // Counted before blank and comment lines are skipped, so the numbers in the markers agree
        // with the file's own lines.
        ++number;
        line.TrimBlanks();
        if (!line.Length() || line[0] == '#') continue;
        // "\#" stands for a pattern that begins with "#".
        if (line.Length() > 1 && line[0] == '\\' && line[1] == '#')
            line.Set(StrBuf(StrPtr(line.Text() + 1, line.Length() - 1)));
        ExpandLine(stored, line, prefix, number);
        // A negative result still delivers a line, so the loop ends only after that line has been
        // expanded.
        if (r < 0) break;
    }
    Error closeError;
    file->Close(&closeError);

    StrBuf head("#FILE ");
    head.Append(&file->path);
    std::unique_ptr<MapHalf> h(Record(head, IgnoreMarker));
    // The file record goes in ahead of the rules, because Match credits a hit to the last "#FILE "
    // record it has passed.
    rules->Put(h.get());
    AddRecords(rules, stored, nullptr);
    return true;
}

void Ignore::AddDefaults(IgnorePtrArray *list)
{
    // Built once for each configuration name; Build throws the defaults away when the name
    // changes. They come first in the list, and since Match stops at the first hit, no ignore file
    // can override them.
    if (!defaults) {
        defaults = new IgnoreArray;
        StrArray stored;
        StrBuf leaveOut;
        int line = 1;
        if (configName.Length()) {
            StrBuf l("**/");
            l.Append(&configName);
            ExpandLine(stored, l, StrPtr(), line++);
            // The configuration file is ignored as a file only.
            leaveOut.Set(".../");
            leaveOut.Append(&configName);
            leaveOut.Append("/...");
        }
        ExpandLine(stored, StrPtr("**/.v9root"), StrPtr(), line);
        std::unique_ptr<MapHalf> h(Record(StrPtr("#FILE - defaults"), IgnoreMarker));
        defaults->Put(h.get());
        AddRecords(defaults, stored, leaveOut.Length() ? &leaveOut : nullptr);
    }
    for (int i = 0; i < defaults->Count(); ++i) list->Put(defaults->Get(i));
}

bool Ignore::Exists(const StrPtr &path)
{
    OnDiskAccess(path);
    return FileSys::FileExists(path.Text());
}

IgnoreTable::Item *Ignore::Load(const StrPtr &path, const StrPtr &prefix)
{
    if (IgnoreTable::Item *i = table->Find(path)) return i;
    // The entry is added before the file is read, so a missing or unreadable file stays cached as
    // empty and is not tried again. The prefix therefore counts only on the first load of a path.
    IgnoreTable::Item *item = table->Add(path);
    if (!item) return nullptr;
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(FTYPE_TEXT | FTYPE_LE_CRLF)));
    f->Set(path);
    ParseFile(f.get(), prefix, item->rules);
    return item;
}

int Ignore::Build(const StrPtr &path, const StrPtr &list, const char *config)
{
    const bool trace = Tunables::Debug(DT_MAP, 5);
    StrPtr name(config ? config : "");
    if (name != configName) {
        // The current list points into defaults, so it has to go before they are deleted.
        DropList();
        delete defaults;
        defaults = nullptr;
        configName.Set(name);
    }
    // Rules built from another list of ignore files are no rules for this
    // one, whatever the directory.
    if (current && list != builtFrom) DropList();
    builtFrom.Set(list);

    // This list stands for no ignore files at all: only the defaults apply, whatever the
    // directory, so a list already filled is kept.
    if (list == "unset") {
        if (!current) current = new IgnorePtrArray;
        if (!current->Count()) AddDefaults(current);
        return 1;
    }

    std::unique_ptr<PathSys> dir(PathSys::Create());
    dir->Set(path);
    // The search starts at the parent, for a directory path too: ignore files inside the directory
    // asked about play no part in the answer.
    dir->ToParent();

    if (current && lastDir.Length()) {
        if (SameDir(*dir, lastDir)) {
            if (trace) DebugLog::Printf("Ignore optimization - same directory: %s\n", dir->Text());
            return 1;
        }
        // With files last found in /w and the last question in /w/a/b, a question in /w/a needs no
        // work: /w/a was searched on the way up and held nothing. An empty deepestDir means no
        // bare name was found, and every directory counts as under it.
        if (IsUnder(lastDir, *dir) && IsUnder(*dir, deepestDir)) {
            if (trace)
                DebugLog::Printf("Ignore optimization - higher directory, higher than last found ignorefile: %s vs %s\n",
                                 dir->Text(), deepestDir.Text());
            lastDir.Set(*dir);
            return 1;
        }
    }

    SetFileList(list);
    // Saved before lastDir moves on, because the search below needs to know which directories the
    // last build covered.
    StrBuf previous(lastDir);
    lastDir.Set(*dir);

    std::unique_ptr<PathSys> walk(PathSys::Create());
    std::unique_ptr<PathSys> file(PathSys::Create());
    if (bareCount && current) {
        // Only directories the last build did not cover can bring other
        // files: those between here and the first directory above that is
        // also above the last one (a file cached as read is new to the
        // list when it lies off the last directory's way up).
        bool found = false;
        walk->Set(*dir);
        for (bool more = true; more && !found; more = walk->ToParent()) {
            // The present list holds rules from deepestDir. Once the walk is outside it, those
            // rules no longer apply and the list must be rebuilt: with deepestDir /w/a, a question
            // in /w/c ends here at once.
            if (deepestDir.Length() && !IsUnder(*walk, deepestDir)) {
                found = true;
                break;
            }
            if (previous.Length() && IsUnder(previous, *walk)) break;
            for (int i = 0; i < fileNames->Count() && !found; ++i) {
                const StrBuf *n = fileNames->Get(i);
                if (memchr(n->Text(), '/', n->Length())) continue;
                file->SetFromLocal(*walk, *n);
                // A cached entry without rules stands for a missing file and saves the look at the
                // disk. A file seen to be missing gets such an entry, but one that exists must
                // not: Load would take the empty entry as already read and never parse the file.
                if (IgnoreTable::Item *item = table->Find(*file))
                    found = item->rules->Count() > 0;
                else if (Exists(*file))
                    found = true;
                else
                    table->Add(*file);
            }
        }
        if (!found) {
            if (trace) DebugLog::Printf("Ignore optimization - lower directory, no additional ignorefiles: %s\n", dir->Text());
            return 1;
        }
    }

    // The full build: defaults, then each name in list order, a bare name
    // from the nearest directory upwards.
    std::unique_ptr<IgnorePtrArray> fresh(new IgnorePtrArray);
    AddDefaults(fresh.get());
    int files = 0;
    StrBuf deepest;
    for (int i = 0; i < fileNames->Count(); ++i) {
        const StrBuf *n = fileNames->Get(i);
        if (memchr(n->Text(), '/', n->Length())) {
            // A name with a slash is opened as given and its patterns get no prefix, so they are
            // not tied to the directory asked about.
            IgnoreTable::Item *item = Load(*n, StrPtr());
            if (item && item->rules->Count()) {
                ++files;
                for (int r = 0; r < item->rules->Count(); ++r) fresh->Put(item->rules->Get(r));
            }
            continue;
        }
        walk->Set(*dir);
        // Nearer directories come first, so their rules decide before those further up. The
        // continue below still moves on to the parent.
        for (bool more = true; more; more = walk->ToParent()) {
            file->SetFromLocal(*walk, *n);
            IgnoreTable::Item *item = Load(*file, *walk);
            if (!item || !item->rules->Count()) continue;
            ++files;
            for (int r = 0; r < item->rules->Count(); ++r) fresh->Put(item->rules->Get(r));
            // Each directory walked is an ancestor of the same start, so the longest path is the
            // deepest one that has an ignore file.
            if (walk->Length() > deepest.Length() || !deepest.Length()) deepest.Set(*walk);
        }
    }
    // Set before the comparison, since it must fit the new directory even when the old list is
    // kept.
    deepestDir.Set(deepest);

    // The same rules as before: keep the list.
    bool same = current && current->Count() == fresh->Count();
    // Comparing pointers is enough: both lists borrow from the same cache and defaults, whose
    // rules stay in place between builds.
    for (int i = 0; same && i < fresh->Count(); ++i) same = current->Get(i) == fresh->Get(i);
    if (same) {
        if (trace) DebugLog::Printf("Ignore not rebuilt - no new files found: %s\n", dir->Text());
        return 1;
    }
    if (trace)
        DebugLog::Printf("Ignore %sbuilt - %d new files, %d lines: %s\n", current ? "re" : "", files, fresh->Count(),
                         dir->Text());
    delete current;
    current = fresh.release();
    if (Tunables::Debug(DT_MAP, 4)) {
        DebugLog::Printf("\n\tIgnore list:\n\n");
        for (int i = 0; i < current->Count(); ++i) {
            const MapHalf *r = current->Get(i);
            DebugLog::Printf("\t%s%s\n", r->mark & IgnoreNegated ? "!" : "", r->Text().Text());
        }
        DebugLog::Printf("\n");
    }
    return 1;
}

int Ignore::Match(const StrPtr &path, int isDirectory, StrBuf *origin)
{
    StrBuf p(path);
    for (int i = 0; i < p.Length(); ++i)
        if (p[i] == '\\') p.Text()[i] = '/';
    // For the directory "/w/a" the path becomes "/w/a/" and this map holds "/w/a/...". A negated
    // rule "/w/a/keep.c" then meets the map, and the directory is kept if that rule comes before
    // the one that would reject it.
    MapTable dirMap;
    if (isDirectory) {
        if (!p.EndsWith("/", 1)) p.Append("/");
        StrBuf all(p);
        all.Append("...");
        dirMap.Insert(all, StrPtr(), MapInclude);
    }
    const bool trace = Tunables::Debug(DT_MAP, 3);
    const char *kind = isDirectory ? "dir" : "file";

    StrPtr file, line;
    const int n = current ? current->Count() : 0;
    // The first rule that hits decides, which relies on the reversed order AddRecords made.
    // Markers on the way only update the file and line for the report; the 6 is the length of
    // "#FILE " and "#LINE ".
    for (int i = 0; i < n; ++i) {
        const MapHalf *rule = current->Get(i);
        const StrBuf &text = rule->Text();
        if (rule->mark & IgnoreMarker) {
            if (StartsWith(text, "#FILE "))
                file.Set(text.Text() + 6, text.Length() - 6);
            else
                line.Set(text.Text() + 6, text.Length() - 6);
            continue;
        }
        const bool negated = rule->mark & IgnoreNegated;
        int position = 0;
        MapParams params;
        bool hit = !rule->MatchHead(p, &position) && rule->Match(p, params);
        // Something inside the directory is kept: the directory is too.
        if (!hit && isDirectory && negated) hit = dirMap.Intersects(0, text);
        if (!hit) continue;

        // Written for keeping and rejecting rules alike, in the form file, line number, line. When
        // no rule hits, origin is left as it was.
        if (origin && file.Length() && line.Length()) {
            origin->Set(file);
            origin->Append(":");
            origin->Append(&line);
        }
        if (trace)
            DebugLog::Printf("\n\t%s[%s]\n\tmatch[%s%s]%s\n\tignore[%.*s]\n\n", kind, p.Text(), negated ? "+" : "-",
                             text.Text(), negated ? "KEEP" : "REJECT", file.Length(), file.Text());
        return negated ? 0 : 1;
    }
    if (trace) DebugLog::Printf("\n\t%s[%s]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n", kind, p.Text());
    return 0;
}

int Ignore::Reject(const StrPtr &path, const StrPtr &list, const char *config, StrBuf *origin)
{
    Build(path, list, config);
    return Match(path, 0, origin);
}

int Ignore::RejectDir(const StrPtr &path, const StrPtr &list, const char *config, StrBuf *origin)
{
    Build(path, list, config);
    return Match(path, 1, origin);
}

int Ignore::GetRules(const StrPtr &path, const StrPtr &list, const char *config, StrArray &out)
{
    Build(path, list, config);
    // Markers are counted too, so this is the number of entries appended and not the number of
    // patterns.
    int n = 0;
    for (int i = 0; current && i < current->Count(); ++i) {
        const MapHalf *r = current->Get(i);
        StrBuf *s = out.Put();
        if (r->mark & IgnoreNegated) s->Append("!");
        s->Append(&r->Text());
        ++n;
    }
    return n;
}
