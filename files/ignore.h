// Ignore rules: which local files and directories are left out of the
// server's view.  The lines of the ignore files are turned into view-map
// patterns; each file is read once per object, and the rule list is rebuilt
// only when the directory asked about brings other ignore files in reach.
#pragma once

#include "map/maphalf.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/vararray.h"
#include "support/vvartree.h"

class FileSys;

// Rules are MapHalf records; the mark byte says what a record is.
enum IgnoreMark {
    IgnoreNegated = 1,  // a "!" line: matching paths are kept
    IgnoreMarker = 2,   // "#FILE " or "#LINE " record, never a pattern
};

// A list of rules it does not own (the current list borrows them).
class IgnorePtrArray : public VVarArray {
public:
    ~IgnorePtrArray() override {}
    int Compare(const void *a, const void *b) const override;
    void Destroy(void *) const override {}
    virtual void Put(const MapHalf *rule);

    const MapHalf *Get(int i) const { return static_cast<const MapHalf *>(VarArray::Get(i)); }
};

// A list that owns copies of its rules.
class IgnoreArray : public IgnorePtrArray {
public:
    ~IgnoreArray() override;
    void Destroy(void *rule) const override;
    void Put(const MapHalf *rule) override;
};

// The cache of ignore files by path: the rules of each, empty for a file
// that is missing or unreadable.
class IgnoreTable : public VVarTree {
public:
    struct Item {
        StrBuf path;
        IgnoreArray *rules;
    };

    ~IgnoreTable() override { Clear(); }
    int Compare(const void *a, const void *b) const override;
    void *Copy(const void *item) const override;
    void Delete(void *item) const override;
    void Dump(const void *item, StrBuf &out) const override;

    Item *Find(const StrPtr &path) const;
    // A new empty entry (or the one already there).
    Item *Add(const StrPtr &path);
};

class Ignore {
public:
    Ignore();
    virtual ~Ignore();
    Ignore(const Ignore &) = delete;
    Ignore &operator=(const Ignore &) = delete;

    // 1 when the file (or the directory with everything in it) is ignored;
    // origin, when given, names the ignore file and line that decided.
    int Reject(const StrPtr &path, const StrPtr &ignoreList, const char *configName, StrBuf *origin = nullptr);
    int RejectDir(const StrPtr &path, const StrPtr &ignoreList, const char *configName, StrBuf *origin = nullptr);

    // The rules for the path, "!" before negated ones, markers included.
    int GetRules(const StrPtr &path, const StrPtr &ignoreList, const char *configName, StrArray &out);
    int GetFileNames(const StrPtr &ignoreList, int wantFixed, int wantBare, StrArray &out);

    int Build(const StrPtr &path, const StrPtr &ignoreList, const char *configName);
    void SetFileList(const StrPtr &ignoreList);
    void AddDefaults(IgnorePtrArray *list);
    bool ParseFile(FileSys *file, const StrPtr &prefix, IgnoreArray *rules);
    // The patterns of one ignore-file line, then its "#LINE " marker.
    static void ExpandLine(StrArray &out, const StrPtr &line, const StrPtr &prefix, int lineNumber);
    int Match(const StrPtr &path, int isDirectory, StrBuf *origin);

protected:
    // Called before every look at the disk (an existence test or a read).
    virtual void OnDiskAccess(const StrPtr &) {}

private:
    bool Exists(const StrPtr &path);
    // Reads the file into the cache unless it is there already.
    IgnoreTable::Item *Load(const StrPtr &path, const StrPtr &prefix);
    void DropList();

    IgnoreTable *table;
    IgnorePtrArray *current;
    IgnoreArray *defaults;
    StrBuf lastDir;
    StrBuf deepestDir;
    StrBuf configName;
    StrArray *fileNames;
    StrBuf fileListText;
    int bareCount;
    // The list text the current list was built from.
    StrBuf builtFrom;
};
