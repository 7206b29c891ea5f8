#include "remote-v9qb/fetch.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include <boost/interprocess/sync/file_lock.hpp>

#include "remote-v9qb/callgit.h"
#include "remote-v9qb/helper.h"
#include "remote-v9qb/interrupt.h"
#include "remote-v9qb/refsmap.h"
#include "support/debug.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "v9client/packobjects.h"

namespace QB {

DepotCalls::~DepotCalls() = default;

std::string DepotCalls::PackObjects(::V9Config &settings, const std::string &dir,
                                    const StrVec &revs)
{
    QB::PackObjects pack(&settings);
    try {
        return pack.Pack(dir, revs);
    } catch (const QbV9Exception &) {
        // The server only knows that the client did not write the file;
        // the client's own write knows why.
        if (pack.DiskFull())
            throw NoSpaceForPack(DirName(dir), true);
        throw;
    }
}

HelperExit NoSpaceForPack(const std::string &dir, bool temporary)
{
    std::string text = "fatal: No space left on device: the pack from the server does not fit in " +
                       dir + ".\nFree some space on that disk";
    if (temporary)
        text += " (or set TMPDIR to a folder on a disk with room)";
    return HelperExit(1, text + " and fetch again.\n");
}

void DepotCalls::ReceivePack(::V9Config &settings, const std::string &packPath,
                             const RefUpdateList &updates, StrVec *notes)
{
    QB::ReceivePack receive(&settings);
    try {
        receive.Send(packPath, updates, 0);
    } catch (const QbRuntimeException &) {
        *notes = receive.Notes();
        throw;
    }
    *notes = receive.Notes();
}

DepotCalls &DefaultDepotCalls()
{
    static DepotCalls calls;
    return calls;
}

}  // namespace QB

namespace {

const char kSource[] = "remote-v9qb/fetch";
const char kLockFileName[] = "fetch.packnewbranch";

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string RealDir(const std::string &dir)
{
    char real[PATH_MAX];
    return realpath(dir.c_str(), real) ? std::string(real) : dir;
}

// Git's object ids: 40 hexadecimal digits, or 64 in a SHA-256 repository.
bool IsObjectId(const std::string &text)
{
    return (text.size() == 40 || text.size() == 64) && QB::IsHexString(text);
}

// Git prints ids in lower case and reads them in either.
std::string LowerId(std::string_view id)
{
    std::string lower(id);
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// pack-X.pack -> pack-X.<suffix>
std::string Sibling(const std::string &packPath, const char *suffix)
{
    return packPath.substr(0, packPath.size() - 4) + suffix;
}

// Git uses a pack only through its index, written last.
bool HasIndex(const std::string &packPath)
{
    return Exists(Sibling(packPath, "idx"));
}

// The exclusive lock of the batch, taken at the first new ref.  Closing
// the descriptor at the end, also by an exception, releases it.
class FetchLock {
public:
    explicit FetchLock(const std::string &path) : path(path), lock(path.c_str()) {}
    ~FetchLock() { Unlock(); }
    FetchLock(const FetchLock &) = delete;
    FetchLock &operator=(const FetchLock &) = delete;

    bool Locked() const { return locked; }
    void Lock(const std::string &forId)
    {
        if (QB::KorvoLevel() > 2)
            DebugLog::Printf("DoFetch(): TRY f_lock.lock(): for ref %s\n", forId.c_str());
        try {
            lock.lock();
            locked = true;
        } catch (const std::exception &e) {
            QB::LogFailure("Error: file_lock lock Exception: %s %s\n", path.c_str(), e.what());
            return;
        }
        if (QB::KorvoLevel() > 2)
            DebugLog::Printf("DoFetch(): GOT f_lock.lock(): for ref %s\n", forId.c_str());
    }
    void Unlock()
    {
        if (!locked)
            return;
        locked = false;
        QB::LogAt(2, "DoFetch(): TRY f_lock.unlock():\n");
        try {
            lock.unlock();
        } catch (const std::exception &e) {
            QB::LogFailure("Error: file_lock unlock Exception: %s %s\n", path.c_str(), e.what());
        }
    }

private:
    std::string path;
    boost::interprocess::file_lock lock;
    bool locked = false;
};

// Indexes the pack moved into the pack directory, with a .keep file, and
// makes it visible.  The index is written under a temporary name and
// renamed into place last, so Git never sees the pack with a partial index
// (a stopped index-pack writes its final names directly).  Until then
// everything is the interrupt handler's to remove; the .keep stays so
// until Git has been told of it (keepGuard).  Returns the .keep's path,
// empty when index-pack made none.  A pack Git cannot index is taken out
// again.
std::string IndexPack(const std::string &packPath, std::unique_ptr<QB::RemoveOnInterrupt> *keepGuard)
{
    const std::string dir = QB::DirName(packPath);
    const std::string base = QB::Split(packPath, "/").back();
    const std::string stem = base.substr(0, base.size() - 5);
    const std::string tmpIdx = QB::JoinPath(dir, "tmp_" + stem + ".idx");
    const std::string tmpRev = QB::JoinPath(dir, "tmp_" + stem + ".rev");
    const std::string keep = Sibling(packPath, "keep");
    *keepGuard = std::make_unique<QB::RemoveOnInterrupt>(keep, false);
    QB::RemoveOnInterrupt idxGuard(tmpIdx, false), revGuard(tmpRev, false),
        finalRevGuard(Sibling(packPath, "rev"), false);
    int status = 0;
    QB::StrVec output = QB::CallGit(
        {"index-pack", "--keep=fetched by git-remote-v9qb", "-o", tmpIdx, packPath}, "", &status);
    // The reverse index, when Git's configuration asks for one, before the
    // index that makes the pack visible.
    const bool placed =
        status == 0 &&
        (!Exists(tmpRev) || rename(tmpRev.c_str(), Sibling(packPath, "rev").c_str()) == 0) &&
        rename(tmpIdx.c_str(), Sibling(packPath, "idx").c_str()) == 0;
    if (!placed) {
        for (const std::string &path : {packPath, keep, tmpIdx, tmpRev, Sibling(packPath, "rev")})
            unlink(path.c_str());
        keepGuard->reset();
        throw QB::QbGeneralException(
            QB::GeneralTerminating,
            "git index-pack failed on the pack from the server: " +
                (status != 0 && !output.empty() ? output[0] : std::string("no error message")),
            kSource, __LINE__);
    }
    if (QB::IsFile(keep.c_str()))
        return keep;
    keepGuard->reset();
    return std::string();
}

// Where a clone keeps the depot's ref: refs/heads/X of the depot is
// refs/remotes/<remote>/X in a repository that fetches as remote <remote>;
// empty for other refs, or when Git gave no remote name.
std::string TrackingName(std::string_view ref)
{
    static const std::string_view heads = "refs/heads/";
    if (gRemoteName.empty() || ref.compare(0, heads.size(), heads) != 0)
        return std::string();
    return "refs/remotes/" + gRemoteName + "/" + std::string(ref.substr(heads.size()));
}

// The depot's default branch as the local repository has it, tracking ref
// first (a user's own branch of that name may hold commits the depot never
// saw); empty when it has neither, or the depot names no default branch.
// Only a ref whose commit is here counts (present).
std::string BaseRefName(QB::RefsMap &serverRefs, const QB::RefsMap::Map &local,
                        const std::set<std::string> &present)
{
    const std::string head = serverRefs.IsLoaded() ? serverRefs.HeadRef() : std::string();
    if (head.empty())
        return std::string();
    const auto here = [&](const std::string &ref) {
        auto it = local.find(ref);
        return it != local.end() && present.count(LowerId(it->second)) > 0;
    };
    const std::string tracking = TrackingName(head);
    if (!tracking.empty() && here(tracking))
        return tracking;
    return here(head) ? head : std::string();
}

// The ids the default branch's refs name, for the one check of the batch.
void AddBaseCandidates(QB::RefsMap &serverRefs, const QB::RefsMap::Map &local, QB::StrVec *ids)
{
    const std::string head = serverRefs.IsLoaded() ? serverRefs.HeadRef() : std::string();
    if (head.empty())
        return;
    for (const std::string &ref : {TrackingName(head), head}) {
        auto it = ref.empty() ? local.end() : local.find(ref);
        if (it != local.end())
            ids->push_back(std::string(it->second));
    }
}

// Git asks a partial clone's remote (remote.<name>.partialclonefilter)
// for packs without what the filter leaves out; the depot always sends
// whole ones.  Said once, in Git's words for a server without filters.
void WarnOfIgnoredFilter()
{
    static bool warned = false;
    if (warned || gRemoteName.empty())
        return;
    int status = 0;
    const QB::StrVec lines =
        QB::CallGit({"config", "--get", "remote." + gRemoteName + ".partialclonefilter"}, "",
                    &status);
    if (status != 0 || lines.empty())
        return;
    std::cerr << "warning: filtering not recognized by server, ignoring" << std::endl;
    warned = true;
}

}  // namespace

std::string LocalNameOf(std::string_view ref, const QB::RefTable &local)
{
    if (local.count(ref))
        return std::string(ref);
    const std::string tracking = TrackingName(ref);
    return !tracking.empty() && local.count(tracking) ? tracking : std::string();
}

bool IsHelperTempFile(const char *name)
{
    const std::string file = name;
    static const std::string push = "v9qb-push-";
    if (file.compare(0, push.size(), push) == 0 && file.size() > push.size() + 40 &&
        QB::IsSha1(file.substr(push.size(), 40))) {
        const std::string suffix = file.substr(push.size() + 40);
        if (suffix == ".pack" || suffix == ".idx" || suffix == ".rev")
            return true;
    }
    for (const char *list : {"refUpdates", "refForcedUpdates", "refUpdateList"})
        if (file == list)
            return true;
    if (QB::EndsWith(file, ".pack") && file.size() > 5 && file[0] != '.' && file[0] != '-')
        return true;
    // FileSys::TempName's: "tmp." and three numbers between dots.
    if (file.compare(0, 4, "tmp.") != 0)
        return false;
    int numbers = 0;
    size_t digits = 0;
    for (size_t i = 4; i <= file.size(); ++i) {
        if (i < file.size() && isdigit(static_cast<unsigned char>(file[i]))) {
            ++digits;
            continue;
        }
        if (digits == 0 || (i < file.size() && file[i] != '.'))
            return false;
        ++numbers;
        digits = 0;
    }
    return numbers == 3;
}

int RemoveStaleHelperTemporaries(const std::string &dir, int64_t maxAgeSeconds)
{
    static const QB::StaleTempRule rule = {"temporary folder of the helper", IsHelperTempFile};
    return QB::RemoveStaleTempDirs(dir, maxAgeSeconds, rule);
}

TmpDir::TmpDir(const std::string &gitDir)
{
    RemoveStaleHelperTemporaries(QB::TempDirBase(), kHelperTempMaxAge);
    bool ok = true;
    std::string dir = QB::MkDir({gitDir, "objects", "pack"}, &ok, 0777);
    if (!ok) {
        // The last level again, for its own reason.
        const int why = QB::MakeDirectory(dir, 0777, false) ? EEXIST : errno;
        failure = "cannot create '" + dir + "': " + strerror(why);
        QB::LogFailure("failed to create '%s', error=%d\n", dir.c_str(), why);
        return;
    }
    packDir = dir;
    // Made and noted for the interrupt handler in one step: no signal
    // in between can leave it behind.
    QB::BlockInterrupts blocked;
    tmpPath = QB::MakeTempDir(0700);
    if (tmpPath.empty()) {
        failure = "cannot make a temporary folder in " + QB::TempDirBase() + ": " + strerror(errno);
        QB::LogFailure("%s\n", failure.c_str());
        packDir.clear();
        return;
    }
    guard = std::make_unique<QB::RemoveOnInterrupt>(tmpPath, true);
    if (!lock.Take(tmpPath))
        QB::LogFailure("failed to lock the temporary folder %s, error=%d\n", tmpPath.c_str(),
                       errno);
}

TmpDir::~TmpDir()
{
    QB::LogStep("deleting tmpdir\n");
    if (!tmpPath.empty())
        QB::RemoveDir(tmpPath, true, true);
}

std::string TmpDir::PathOf(const std::string &name) const
{
    return QB::JoinPath(tmpPath, name);
}

std::string TmpDir::MoveToPackDir(const std::string &name)
{
    const std::string from = PathOf(name);
    const std::string to = QB::JoinPath(packDir, name);
    QB::LogStep("mv '%s' '%s'\n", from.c_str(), to.c_str());
    if (Exists(to)) {
        // Never replace a pack Git already has.
        if (HasIndex(to)) {
            QB::LogFailure("failed to move '%s' to '%s', error=%d\n", from.c_str(), to.c_str(),
                           EEXIST);
            return std::string();
        }
        // Without its index it is no pack of Git's: a fetch stopped before
        // indexing it (or while copying it) left it, whole or not.
        QB::LogAt(0, "replacing '%s', left without its index\n", to.c_str());
        unlink(to.c_str());
    }
    if (rename(from.c_str(), to.c_str()) != 0 && (errno != EXDEV || !CopyIntoPackDir(from, to))) {
        const int failure = errno;
        QB::LogFailure("failed to move '%s' to '%s', error=%d\n", from.c_str(), to.c_str(),
                       failure);
        // Another disk than the temporary folder's, and it is full.
        if (failure == ENOSPC)
            throw QB::NoSpaceForPack(RealDir(packDir), false);
        throw QB::HelperExit(1, "fatal: " + std::string(gProgramName) +
                                    ": fetch: cannot move the pack from the server to " + to +
                                    ": " + strerror(failure) + "\n");
    }
    return to;
}

bool TmpDir::CopyIntoPackDir(const std::string &from, const std::string &to)
{
    // TMPDIR on another file system: the copy is made under a temporary
    // name beside the pack's, which Git's own clean-up takes for one of
    // its temporaries, and renamed into place whole.
    std::string temp = QB::JoinPath(packDir, "tmp_pack_v9qb_XXXXXX");
    std::unique_ptr<QB::RemoveOnInterrupt> guard;
    {
        QB::BlockInterrupts blocked;
        const int fd = mkstemp(&temp[0]);
        if (fd < 0)
            return false;
        close(fd);
        guard = std::make_unique<QB::RemoveOnInterrupt>(temp, false);
    }
    struct stat st;
    const bool copied =
        QB::CopyFile(from, temp) &&
        (stat(from.c_str(), &st) != 0 || chmod(temp.c_str(), st.st_mode & 0777) == 0) &&
        rename(temp.c_str(), to.c_str()) == 0;
    if (copied)
        return true;
    const int failure = errno;
    unlink(temp.c_str());
    errno = failure;
    return false;
}

QB::RefTable ReadFetchBatch(std::istream &in, const std::string &firstLine)
{
    QB::RefTable wanted;
    std::string line = firstLine;
    for (;;) {
        if (QB::KorvoLevel() > 2)
            DebugLog::Printf("{read fetch} <<< %s\n", line.c_str());
        QB::StrVec words = QB::Split(line, " ");
        if (!in.good() || words.size() != 3 || words[0] != "fetch") {
            QB::LogFailure("unexpected fetch command: %s\n", line.c_str());
            return {};
        }
        wanted.Add(words[2], words[1]);
        if (!QB::ReadRequestLine(in, line) || line.empty()) {
            wanted.ShrinkToFit();
            return wanted;
        }
    }
}

std::set<std::string> PresentCommits(const QB::StrVec &ids)
{
    std::set<std::string> asked;
    std::string input;
    for (const std::string &id : ids) {
        // Only ids go in: a line of rev-list's input may be an option.
        if (!IsObjectId(id) || !asked.insert(LowerId(id)).second)
            continue;
        input += id + "\n";
    }
    std::set<std::string> present;
    if (input.empty())
        return present;
    // One Git run for all of them.  In a partial clone Git would fetch a
    // missing object from the remote, through a second helper that waits
    // for this one's lock: "--missing" makes rev-list pass over it instead,
    // as "--ignore-missing" does for one it cannot read.  It prints the
    // commits, a tag's commit in place of the tag, and no tree or blob; so
    // an id counts only when it is itself among them.
    int status = 0;
    const QB::StrVec lines = QB::CallGit(
        {"rev-list", "--missing=allow-any", "--ignore-missing", "--no-walk", "--stdin"}, input,
        &status);
    if (status != 0)
        return present;
    for (const std::string &line : lines) {
        const std::string id = LowerId(line);
        if (asked.count(id))
            present.insert(id);
    }
    return present;
}

bool ensureFetchLockFileExists(const QB::Config &config, std::string &path)
{
    try {
        // The lock lives in the repository Git named (never in a work tree,
        // where git add -A would take it in, nor in the folder of a bare
        // clone), the service's cached repositories too: the first sync of
        // one repository holds up no other's.
        (void)config;
        const std::string dir = gGitDir;
        path = QB::JoinPath(dir, kLockFileName);
        if (!QB::IsFile(path.c_str())) {
            std::ofstream file(path, std::ios::out | std::ios::app);
            file << "fetchLock\n";
        }
        if (QB::IsFile(path.c_str()))
            return true;
        QB::LogFailure("ensureFetchLockFileExists Failed to create: %s\n", path.c_str());
    } catch (...) {
    }
    return false;
}

std::string PackNameFault(const std::string &dir, const std::string &name)
{
    if (name.empty())
        return "the server named no pack";
    if (!QB::EndsWith(name, ".pack") || name.size() == 5)
        return "it does not end in .pack";
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return "it is not a plain file name";
    if (name[0] == '.' || name[0] == '-')
        return "it starts with . or -";
    struct stat st;
    if (lstat(QB::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the server wrote no such file";
    return std::string();
}

void DoFetch(QB::LoggedCout &out, std::istream &in, QB::Config &config, QB::RefsMap &serverRefs,
             QB::RefsMap &localRefs, const std::string &firstLine, QB::DepotCalls &calls)
{
    QB::FunctionTrace trace(
        "void DoFetch(QB::LoggedCout&, QB::Config&, QB::RefsMap&, QB::RefsMap&, const string&)");
    QB::RefTable wanted = ReadFetchBatch(in, firstLine);

    TmpDir tmp(gGitDir);
    if (!tmp.IsValid())
        throw QB::HelperExit(1, std::string(gProgramName) + ": fetch: " + tmp.Failure() + "\n");
    // Read in place, not copied; given back before the transfer.
    static const QB::RefsMap::Map none;
    const QB::RefsMap::Map *localMap = &none;
    try {
        localMap = &localRefs.GetMap();
    } catch (const std::exception &e) {
        QB::LogFailure("Error: localRefsMap.GetMap() Exception: : %s\n", e.what());
    }
    const QB::RefsMap::Map &local = *localMap;
    std::string lockPath;
    if (!ensureFetchLockFileExists(config, lockPath))
        throw QB::HelperExit(1, std::string(gProgramName) + ": fetch: cannot create the lock file " +
                                    lockPath + "\n");
    FetchLock lock(lockPath);

    // Every ref of the batch is checked in one Git run, under the lock when
    // the batch brings a new ref: a helper that waited there then finds
    // what the one before it brought.
    for (const auto &ref : wanted)
        if (!lock.Locked() && LocalNameOf(ref.first, local).empty())
            lock.Lock(std::string(ref.second));
    QB::StrVec wants;
    wants.reserve(wanted.size());
    {
        std::set<std::string> present;
        {
            QB::StrVec ids;
            for (const auto &ref : wanted) {
                ids.push_back(std::string(ref.second));
                const std::string localName = LocalNameOf(ref.first, local);
                if (!localName.empty())
                    ids.push_back(std::string(local.at(localName)));
            }
            AddBaseCandidates(serverRefs, local, &ids);
            present = PresentCommits(ids);
        }
        const auto here = [&](std::string_view id) { return present.count(LowerId(id)) > 0; };

        // A new ref is asked for as the difference from a local tip: the
        // server sends what the wanted commit reaches and the base does not.
        const std::string baseName = BaseRefName(serverRefs, local, present);
        for (const auto &ref : wanted) {
            const std::string localName = LocalNameOf(ref.first, local);
            const std::string id(ref.second);
            if (localName.empty()) {
                if (!here(id))
                    wants.push_back(baseName.empty() ? id
                                                     : std::string(local.at(baseName)) + ".." + id);
            } else if (!here(id) || !here(local.at(localName))) {
                wants.push_back(std::string(local.at(localName)) + ".." + id);
            }
        }
    }
    // Nothing per ref but the request itself stays through the transfer.
    wanted.clear();
    if (!wants.empty()) {
        // Reloaded after the pack anyway.
        localRefs.Release();
    }

    if (!wants.empty()) {
        WarnOfIgnoredFilter();
        V9Config settings(&config, "", "//" + serverRefs.RepoPath());
        const std::string packName = calls.PackObjects(settings, RealDir(tmp.GetPath()), wants);
        const std::string fault = PackNameFault(tmp.GetPath(), packName);
        if (!fault.empty())
            throw QB::QbV9Exception(QB::V9OtherError,
                                    "pack-objects: unusable pack name '" + packName + "': " + fault,
                                    kSource, __LINE__);
        // The pack is of no use to Git until indexed: the interrupt
        // handler removes it till then.
        const std::string dest = QB::JoinPath(tmp.GetPackDir(), packName);
        std::unique_ptr<QB::RemoveOnInterrupt> packGuard;
        if (!HasIndex(dest))
            packGuard = std::make_unique<QB::RemoveOnInterrupt>(dest, false);
        const std::string moved = tmp.MoveToPackDir(packName);
        if (!moved.empty()) {
            std::unique_ptr<QB::RemoveOnInterrupt> keepGuard;
            const std::string keep = IndexPack(moved, &keepGuard);
            packGuard.reset();
            localRefs.MarkStale();
            // Git removes the .keep file once its refs are updated.
            if (!keep.empty()) {
                out << "lock " << QB::JoinPath(RealDir(tmp.GetPackDir()), QB::Split(keep, "/").back())
                    << std::endl;
                if (!out.Good()) {
                    // Git is gone: nobody would ever remove it.
                    unlink(keep.c_str());
                    throw QB::HelperExit(1, "");
                }
            }
        }
    }
    lock.Unlock();
    out << std::endl;
}
