// Merge writers: the client side of a merge the server computes.  The
// server streams the merged text in labelled chunks; the writer spreads
// them over temporary base, their and result files beside the workspace
// file, counts the changes, digests each side, decides (automatically or
// by asking the user) and moves the chosen version into place.
#pragma once

#include <memory>

#include "files/filesys.h"
#include "support/lastchance.h"
#include "support/strbuf.h"

class CharSetCvt;
class Error;
class MD5;

// Outcome of a resolve (plain ints on every interface).
enum ResolveResult {
    CMS_QUIT = 0,    // the user quit or input failed
    CMS_SKIP = 1,    // leave the file unresolved
    CMS_MERGED = 2,  // keep the merged result
    CMS_EDIT = 3,    // keep the result as the user edited it
    CMS_THEIRS = 4,  // keep their file
    CMS_YOURS = 5,   // keep the workspace file
};

enum AutoResolveMode {
    CMF_AUTO = 0,   // accept a clean merge
    CMF_SAFE = 1,   // accept only when one side alone changed
    CMF_FORCE = 2,  // always propose something
};

// Labels of a merge chunk (the server's "bits").
enum ChunkBits {
    SEL_BASE = 0x01,
    SEL_THEIRS = 0x02,
    SEL_YOURS = 0x04,
    SEL_RESULT = 0x08,
    SEL_CONFLICT = 0x10,
};

// Ends a dialogue that goes nowhere.  A caller that answers every
// question with the same text (an empty one, say, from a user who cannot
// be asked) would otherwise be asked for ever: the same answer, given Max
// times in a row without ending the dialogue, ends it as declined.
class RepeatedAnswers {
public:
    enum { Max = 10 };
    // Call before each question; true (with e set) once the last answer
    // came Max times in a row and the dialogue must end.
    bool GiveUp(Error *e);
    // The answer just given.
    void Note(const StrPtr &answer);

private:
    StrBuf last;
    int count = 0;
};

// What a merge object asks of the ClientUser of its command: file objects,
// messages, questions and the editor, diff and merge tools.
class MergeUser {
public:
    virtual ~MergeUser() {}
    virtual FileSys *File(FileSysType type) = 0;
    virtual void Message(Error *e) = 0;
    virtual void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) = 0;
    virtual void Edit(FileSys *f, Error *e) = 0;
    virtual void Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e) = 0;
    virtual void Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e) = 0;
    virtual void Help(const char *const *lines) = 0;
};

// Forwards to any class with the ClientUser callbacks of the same names.
template <class U>
class MergeUserOf : public MergeUser {
public:
    explicit MergeUserOf(U *u) : u(u) {}
    FileSys *File(FileSysType type) override { return u->File(type); }
    void Message(Error *e) override { u->Message(e); }
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override
    {
        u->Prompt(msg, rsp, noEcho, e);
    }
    void Edit(FileSys *f, Error *e) override { u->Edit(f, e); }
    void Diff(FileSys *f1, FileSys *f2, int doPage, char *diffFlags, Error *e) override
    {
        u->Diff(f1, f2, doPage, diffFlags, e);
    }
    void Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e) override
    {
        u->Merge(base, theirs, yours, result, e);
    }
    void Help(const char *const *lines) override { u->Help(lines); }

private:
    U *u;
};

// The interface of every merge writer; a handle object of the client.
class ClientMerge : public LastChance {
public:
    explicit ClientMerge(MergeUser *ui) : ui(ui) {}
    ~ClientMerge() override;

    virtual int AutoResolve(int mode) = 0;
    virtual int Resolve(Error *e) = 0;
    virtual int DetectResult() = 0;
    virtual int ResultIsClean() = 0;

    virtual FileSys *BaseFile() = 0;
    virtual FileSys *YourFile() = 0;
    virtual FileSys *TheirFile() = 0;
    virtual FileSys *ResultFile() = 0;

    virtual int YourRunCount() = 0;
    virtual int TheirRunCount() = 0;
    virtual int BothRunCount() = 0;
    virtual int ConflictRunCount() = 0;

    virtual const StrPtr *MergedDigest() { return nullptr; }
    virtual const StrPtr *YourDigest() { return nullptr; }
    virtual const StrPtr *TheirDigest() { return nullptr; }

    virtual void SetMarkerNames(const StrPtr *, const StrPtr *, const StrPtr *) {}
    virtual void SetBaseDigest(const StrPtr *) {}
    virtual void ShowAllRuns() {}
    virtual void SetDiffOptions(const StrPtr *) {}

    virtual void OpenFiles(const StrPtr *path, Error *e, CharSetCvt *cvt, int charset) = 0;
    virtual void Write(const StrPtr *data, const StrPtr *bits, Error *e) = 0;
    virtual void CloseFiles(Error *e) = 0;
    virtual void Select(int result, Error *e) = 0;
    virtual void SetPerms(const char *perms, Error *e) = 0;
    virtual void SetTheirTime(const StrPtr *seconds) = 0;
    virtual int ApplyPerms(const char *perms, Error *e)
    {
        SetPerms(perms, e);
        return 0;
    }

    MergeUser *GetUser() { return ui; }
    // The merge deletes this adapter with itself.
    void OwnUser(MergeUser *u)
    {
        ownUi.reset(u);
        ui = u;
    }

protected:
    // A file object of the type for this merge.  A type the file layer has
    // no class for is kept as plain bytes rather than left without a file.
    std::unique_ptr<FileSys> MakeFile(FileSysType type);
    // Moves from over to's path and lets it take to's place.
    static void Replace(std::unique_ptr<FileSys> &from, std::unique_ptr<FileSys> &to, Error *e);
    // A missing file object (no type could make one) fails the open.
    static bool Present(FileSys *f, const StrPtr *path, Error *e);
    // The modification time (decimal seconds, 32 bits) applied at close.
    static void StampAtClose(FileSys *f, const StrPtr *seconds);
    // The server's permission word ("rw" or else read-only).
    static void ChmodFile(FileSys *f, const char *perms, Error *e);

    MergeUser *ui;

private:
    std::unique_ptr<MergeUser> ownUi;
};

// Three-way merge of text: base, their and your versions with the merged
// result, markers around the runs the user must look at.
class ClientMerge3 : public ClientMerge {
public:
    ClientMerge3(MergeUser *ui, FileSysType yourType, FileSysType resultType, FileSysType theirType,
                 FileSysType baseType);
    ~ClientMerge3() override;

    int AutoResolve(int mode) override;
    int Resolve(Error *e) override;
    int DetectResult() override;
    int ResultIsClean() override;

    FileSys *BaseFile() override { return base.get(); }
    FileSys *YourFile() override { return yours.get(); }
    FileSys *TheirFile() override { return theirs.get(); }
    FileSys *ResultFile() override { return result.get(); }

    int YourRunCount() override { return yourRuns; }
    int TheirRunCount() override { return theirRuns; }
    int BothRunCount() override { return bothRuns; }
    int ConflictRunCount() override { return conflictRuns; }

    const StrPtr *MergedDigest() override;
    const StrPtr *YourDigest() override { return &yourDigest; }
    const StrPtr *TheirDigest() override { return &theirDigest; }

    void SetMarkerNames(const StrPtr *baseName, const StrPtr *theirName, const StrPtr *yourName) override;
    void ShowAllRuns() override { showAll = 1; }
    void SetDiffOptions(const StrPtr *opts) override;

    void OpenFiles(const StrPtr *path, Error *e, CharSetCvt *cvt, int charset) override;
    void Write(const StrPtr *data, const StrPtr *bits, Error *e) override;
    void CloseFiles(Error *e) override;
    void Select(int result, Error *e) override;
    void SetPerms(const char *perms, Error *e) override;
    void SetTheirTime(const StrPtr *seconds) override;

    // Whether the file still holds one of this merge's marker lines.
    bool HasMarkers(FileSys *f, Error *e);
    int MarkerCount() const { return markers; }

protected:
    // Asks the question set into e until the answer starts with y or n.
    // 1 yes, 0 no (also at the end of input), -1 when the same unclear
    // answer came too often (e set).
    int AskYesNo(Error *e);
    void WriteMarker(const StrBuf &marker, Error *e);
    static const char *DefaultAnswer(int suggestion, int markers);

    StrBuf markerOriginal, markerTheirs, markerYours, markerBoth, markerEnd;

    std::unique_ptr<FileSys> yours;
    std::unique_ptr<FileSys> base;
    std::unique_ptr<FileSys> theirs;
    std::unique_ptr<FileSys> result;

    std::unique_ptr<MD5> yourDigester, theirDigester, resultDigester;
    StrBuf yourDigest, theirDigest, mergedDigest;

    int yourRuns, theirRuns, conflictRuns, bothRuns;
    int lastBits;
    int markers;
    int showAll;
    int missingNewline;
    StrBuf diffOptions;

    std::unique_ptr<CharSetCvt> theirCvt, resultCvt;
};

// Three-way merge without a common base: only their changes are counted.
class ClientMerge32 : public ClientMerge3 {
public:
    using ClientMerge3::ClientMerge3;
    int AutoResolve(int mode) override;
};

// Two-way merge of whole files: their version arrives in full and one of
// the two files is kept.  With the base's digest it tells which side
// changed.
class ClientMerge2 : public ClientMerge {
public:
    ClientMerge2(MergeUser *ui, FileSysType yourType, FileSysType theirType);
    ~ClientMerge2() override;

    int AutoResolve(int mode) override;
    int Resolve(Error *e) override;
    int DetectResult() override { return CMS_SKIP; }
    int ResultIsClean() override { return 1; }

    FileSys *BaseFile() override { return nullptr; }
    FileSys *YourFile() override { return yours.get(); }
    FileSys *TheirFile() override { return theirs.get(); }
    FileSys *ResultFile() override { return nullptr; }

    int YourRunCount() override { return yoursChanged; }
    int TheirRunCount() override { return theirsChanged; }
    int BothRunCount() override { return bothChanged; }
    int ConflictRunCount() override { return conflict; }

    const StrPtr *YourDigest() override { return &yourDigest; }
    const StrPtr *TheirDigest() override { return &theirDigest; }

    void SetBaseDigest(const StrPtr *digest) override;

    void OpenFiles(const StrPtr *path, Error *e, CharSetCvt *cvt, int charset) override;
    void Write(const StrPtr *data, const StrPtr *bits, Error *e) override;
    void CloseFiles(Error *e) override;
    void Select(int result, Error *e) override;
    void SetPerms(const char *perms, Error *e) override;
    void SetTheirTime(const StrPtr *seconds) override;

private:
    std::unique_ptr<FileSys> yours;
    std::unique_ptr<FileSys> theirs;
    std::unique_ptr<MD5> digester;
    StrBuf baseDigest, yourDigest, theirDigest;
    int yoursChanged, theirsChanged, conflict, bothChanged;
    int digestMode;
};

// A merge object of the kind the server asks for: 0 two-way (t1 yours, t3
// theirs), 1 three-way, 2 three-way without a base (t1 yours, t2 result,
// t3 theirs, t4 base).  With ownsUi the merge deletes ui with itself.
ClientMerge *NewClientMerge(MergeUser *ui, bool ownsUi, int t1, int t2, int t3, int t4, int kind);
