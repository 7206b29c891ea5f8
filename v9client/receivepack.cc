/*
 * Hands a pack and a set of ref updates to the server with one "graph receive-pack" command. Send
 * checks the updates first, then builds the arguments and writes the updates in one of three ways:
 * with old ids from the hook's file, with old ids from the updates, or without old ids. The lists
 * must be closed before the command and stay on disk until it ends. Message collects the server's
 * remarks and records its errors, which Send throws once the temporary directory is gone.
 */
#include "v9client/receivepack.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "support/debug.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbtempsweep.h"
#include "v9client/repoinfo.h"

namespace QB {

namespace {

const char kSource[] = "v9client/receivepack";
const char kZeroId[] = "0000000000000000000000000000000000000000";

// Removes the private directory of the update files on every way out;
// locked till then, so that no sweep of stale folders takes it during a
// long send.
class TempDirGuard {
public:
    // The lock takes this->path, because the parameter of the same name has just been moved from.
    explicit TempDirGuard(std::string path) : path(std::move(path)) { lock.Take(this->path); }
    ~TempDirGuard()
    {
        if (!path.empty())
            RemoveDir(path, true, true);
    }
    TempDirGuard(const TempDirGuard &) = delete;
    TempDirGuard &operator=(const TempDirGuard &) = delete;

private:
    std::string path;
    // Members are destroyed after the destructor's body, so the lock is still held while the
    // directory is removed.
    TempDirLock lock;
};

[[noreturn]] void Fail(const std::string &message, int line)
{
    gLog5 << message << std::endl;
    throw QbV9Exception(V9OtherError, message, kSource, line);
}

// The directory as the client library will see it: absolute, links
// resolved (the server may touch files only under such roots).
std::string ResolvedDir(const std::string &dir)
{
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real))
        return real;
    return dir;
}

// packPath with its directory resolved; sets *dir to that directory.
std::string ResolvedFile(const std::string &path, std::string *dir)
{
    std::string::size_type slash = path.rfind('/');
    // "/a/b/p.pack" gives the parent "/a/b", "p.pack" gives "." and "/p.pack" gives "/". Only the
    // directory is resolved; the last part stays as given.
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    *dir = ResolvedDir(parent);
    return JoinPath(*dir, name);
}

bool IsHexId(const std::string &id)
{
    if (id.size() != 40)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// A ref or id with a blank or a line end would not read back as one
// field of its line.
void CheckUpdate(const RefUpdate &u)
{
    bool plain = !u.ref.empty();
    // Read as unsigned char, so the bytes of UTF-8 names lie above the blank and pass. As signed
    // values they would be negative and fail the test.
    for (unsigned char c : u.ref)
        plain = plain && c > ' ' && c != 0x7f;
    if (!plain)
        Fail("Invalid ref name in the ref updates: '" + u.ref + "'", __LINE__);
    // An empty id is allowed: it stands for a deletion. An empty old id means that none was given.
    if (!u.newSha.empty() && !IsHexId(u.newSha))
        Fail("Invalid object id for " + u.ref + ": '" + u.newSha + "'", __LINE__);
    if (!u.oldSha.empty() && !IsHexId(u.oldSha))
        Fail("Invalid old object id for " + u.ref + ": '" + u.oldSha + "'", __LINE__);
}

bool AnyOldIds(const RefUpdateList &updates)
{
    for (const RefUpdate &u : updates)
        if (!u.oldSha.empty())
            return true;
    return false;
}

// "update REF NEW OLD": the hand-over's line, which the depot checks
// against the ref's old id.
std::string CheckedLine(const RefUpdate &u)
{
    return "update " + u.ref + " " + (u.newSha.empty() ? kZeroId : u.newSha) + " " + u.oldSha;
}

// A file of update lines, written as they are made: a push of a hundred
// thousand refs holds no list of them all.
class LineFile {
public:
    explicit LineFile(std::string path)
        : path(std::move(path)), out(this->path, std::ios::out | std::ios::trunc | std::ios::binary)
    {
    }
    void Write(const std::string &line) { out << line << '\n'; }
    void Close()
    {
        // Closing flushes the buffer, and the stream keeps its failure state, so this one test
        // covers a failed open, a failed write and a failed flush. Write itself therefore reports
        // nothing.
        out.close();
        if (!out)
            Fail("Unable to write the ref updates to " + path, __LINE__);
    }

private:
    // Must stay declared before out: members are initialised in this order, and out opens
    // this->path.
    std::string path;
    std::ofstream out;
};

}  // namespace

// Maps each ref to its old id. Lines that do not parse are passed over, and the table is trimmed
// once it is full because it is then only read.
RefTable ReadHookRefs(std::istream &in)
{
    RefTable oldIds;
    std::string line;
    RefUpdateLine update;
    while (std::getline(in, line))
        if (ParseHandOverLine(line, &update))
            oldIds.Add(update.ref, update.oldId);
    oldIds.ShrinkToFit();
    return oldIds;
}

ReceivePack::ReceivePack(V9Config *config) : V9Client(config) {}

ReceivePack::~ReceivePack() = default;

void ReceivePack::Send(const std::string &packPath, const RefUpdateList &updates,
                       int discardArchives)
{
    FunctionTrace trace(
        "void QB::ReceivePack::Send(const string&, const RefUpdateList&, int)");
    // Old ids are all or nothing. If one update has one and another has none, the push is refused
    // here, before a session is opened or a file is written.
    const bool checked = AnyOldIds(updates);
    for (const RefUpdate &u : updates) {
        CheckUpdate(u);
        if (checked && u.oldSha.empty())
            Fail("No old object id for " + u.ref + " in a push that checks old ids", __LINE__);
    }

    StrVec args = {"receive-pack", "-u", RequestUser()};
    // 0 leaves the option out; 2 gives "--discard-archives=2".
    if (discardArchives != 0) {
        std::string discard = "--discard-archives=" + std::to_string(discardArchives);
        LogStep("discard-arg %s\n", discard.c_str());
        args.push_back(discard);
    }
    std::string packDir;
    const std::string pack = ResolvedFile(packPath, &packDir);
    args.insert(args.end(), {"-n", RepoPath(), "-i", pack});

    std::string mirroredFrom;
    {
        RepoInfo info(mConfig);
        // When GetInfo returns false the name stays empty, and only the file in the current
        // directory can still add --mirror.
        if (info.GetInfo())
            mirroredFrom = info.GetMirroredFrom();
    }
    if (!mirroredFrom.empty() || IsFile(".mirror.config"))
        args.push_back("--mirror");

    StrVec clientPath = {packDir};
    // Declared outside the branches because the directory must outlive the command. If something
    // throws on the way, the pointer's destructor removes it.
    std::unique_ptr<TempDirGuard> tempDir;
    const char *hookFile = getenv("KORVO_RCVPACK_FILE");
    const char *hookDir = getenv("KORVO_RCVPACK_DIR");
    // This way wins even when the updates carry old ids of their own: the line takes the hook's id
    // instead.
    if (hookFile && hookDir) {
        RefTable oldIds;
        {
            std::ifstream in(hookFile, std::ios::in | std::ios::binary);
            oldIds = ReadHookRefs(in);
        }
        const std::string dir = ResolvedDir(hookDir);
        const std::string list = JoinPath(dir, "refUpdateList");
        LineFile file(list);
        for (const RefUpdate &u : updates) {
            auto it = oldIds.find(u.ref);
            // A ref the hook's file does not name counts as new and gets forty zeros as its old
            // id, just as a deletion gets them as its new id.
            const std::string oldId =
                it == oldIds.end() || it->second.empty() ? kZeroId : std::string(it->second);
            const std::string line = "update " + u.ref + " " +
                                     (u.newSha.empty() ? kZeroId : u.newSha) + " " + oldId;
            file.Write(line);
            gLog3 << line << std::endl;
        }
        file.Close();
        clientPath.push_back(dir);
        args.insert(args.end(), {"-p", list});
    } else if (checked) {
        std::string made = MakeTempDir(0700);
        if (made.empty())
            Fail("Unable to create a temporary directory for the ref updates.", __LINE__);
        tempDir.reset(new TempDirGuard(made));
        const std::string dir = ResolvedDir(made);
        const std::string list = JoinPath(dir, "refUpdateList");
        LineFile file(list);
        for (const RefUpdate &u : updates) {
            const std::string line = CheckedLine(u);
            file.Write(line);
            gLog3 << line << std::endl;
        }
        file.Close();
        // The list's directory has to be admitted beside the pack's, or the client library would
        // refuse to read the file.
        clientPath.push_back(dir);
        args.insert(args.end(), {"-p", list});
    } else {
        // Without old ids the updates are split by kind. A new value for A, a deletion of B and a
        // forced update of C give "-r B=", A in the file after -p and C in the file after -P.
        // Force is tested first, so a forced deletion goes to the -P file and not to -r.
        bool normal = false, forced = false;
        for (const RefUpdate &u : updates) {
            if (u.force) {
                forced = true;
            } else if (u.newSha.empty()) {
                args.push_back("-r");
                args.push_back(u.ref + "=");
            } else {
                normal = true;
            }
        }
        // "NEW REF" lines of the updates of one kind.
        const auto writeList = [&updates](const std::string &path, bool force) {
            LineFile file(path);
            // Plain deletions are left out here, as they are already among the arguments as -r.
            for (const RefUpdate &u : updates)
                if (u.force == force && (force || !u.newSha.empty()))
                    file.Write(u.newSha + " " + u.ref);
            file.Close();
        };
        // A push of plain deletions alone needs no file and so no temporary directory.
        if (normal || forced) {
            std::string made = MakeTempDir(0700);
            if (made.empty())
                Fail("Unable to create a temporary directory for the ref updates.", __LINE__);
            tempDir.reset(new TempDirGuard(made));
            const std::string dir = ResolvedDir(made);
            clientPath.push_back(dir);
            if (normal) {
                const std::string file = JoinPath(dir, "refUpdates");
                writeList(file, false);
                args.insert(args.end(), {"-p", file});
            }
            if (forced) {
                const std::string file = JoinPath(dir, "refForcedUpdates");
                writeList(file, true);
                args.insert(args.end(), {"-P", file});
            }
        }
    }

    // Must come before RunCommand, which builds the client's list of directories from it.
    SetClientPath(clientPath);
    RunCommand("graph", args, nullptr);
    // Removed before the error test, as the server has finished with the lists whether or not it
    // took the push.
    tempDir.reset();
    if (mHasError)
        Fail(mErrorText, __LINE__);
}

// Replaces the base's handling so that remarks are kept in mNotes, in the order they came, instead
// of only being logged. A failure sets the flag and text that Send tests after the run; a later
// one overwrites the text.
void ReceivePack::Message(Error *err)
{
    FunctionTrace trace("virtual void QB::ReceivePack::Message(Error*)");
    gLog3 << "Message" << std::endl;
    const std::string text = FormatError(*err);
    // The server tells of a push it took with information or a warning;
    // only an error means it did not take it.
    if (err->GetSeverity() < E_FAILED) {
        LogStep("receive-pack said: %s\n", LogSafeText(text).c_str());
        mNotes.push_back(text);
        return;
    }
    mErrorText = text;
    mHasError = true;
}

// Tagged rows are dropped: the outcome of a push is read from the messages alone.
void ReceivePack::OutputStat(StrDict *)
{
    FunctionTrace trace("virtual void QB::ReceivePack::OutputStat(StrDict*)");
}

}  // namespace QB
