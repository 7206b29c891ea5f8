// Fetch batches: which wanted commits the local repository lacks, one pack
// of them from the server, moved into objects/pack and indexed with a
// .keep file that Git removes once its refs are updated.  Batches that
// bring refs the repository does not have yet take an exclusive lock on
// "fetch.packnewbranch" (ensureFetchLockFileExists), so that concurrent
// helpers do not fetch the same new branch twice.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "remote-v9qb/interrupt.h"
#include "util/qbconfig.h"
#include "util/qbtempsweep.h"
#include "util/qbutils.h"
#include "util/reftable.h"
#include "v9client/receivepack.h"

class V9Config;

namespace QB {

class HelperExit;
class LoggedCout;
class RefsMap;

// The server side of fetch and push; tests put their own in place.
class DepotCalls {
public:
    virtual ~DepotCalls();
    // One pack of revs written into dir; the pack's name as the server
    // gave it.  Throws QbRuntimeException when the server fails.
    virtual std::string PackObjects(::V9Config &settings, const std::string &dir,
                                    const StrVec &revs);
    // Returns when the server took the pack and the updates; throws
    // QbRuntimeException with a readable text otherwise.  notes gets the
    // server's messages below error severity either way.
    virtual void ReceivePack(::V9Config &settings, const std::string &packPath,
                             const RefUpdateList &updates, StrVec *notes);
};

// The real server conversations.
DepotCalls &DefaultDepotCalls();

// The end of a fetch whose pack did not fit into dir (the temporary
// folder's parent when temporary): the disk is full, and what to do.
HelperExit NoSpaceForPack(const std::string &dir, bool temporary);

}  // namespace QB

// The private directory of one fetch or push batch, removed with what is
// in it when the object goes; and the repository's pack directory.  Made
// after a sweep of what helpers killed outright left, and locked against
// such sweeps while it lives.
class TmpDir {
public:
    explicit TmpDir(const std::string &gitDir);
    ~TmpDir();
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;

    bool IsValid() const { return !packDir.empty() && !tmpPath.empty(); }
    // Why it is not valid: the folder it could not make and the reason.
    const std::string &Failure() const { return failure; }
    std::string GetPath() const { return tmpPath; }
    std::string GetPackDir() const { return packDir; }
    std::string PathOf(const std::string &name) const;
    // Moves name from the temporary directory into the pack directory and
    // returns its new path; empty when the pack directory already has a
    // pack of that name (it is kept).  A pack that cannot be moved ends the
    // fetch (HelperExit) with the file and the reason.
    std::string MoveToPackDir(const std::string &name);

private:
    // A copy of from that appears at to whole, or not at all; false with
    // errno set.
    bool CopyIntoPackDir(const std::string &from, const std::string &to);

    std::string packDir;
    std::string tmpPath;
    std::string failure;
    std::unique_ptr<QB::RemoveOnInterrupt> guard;  // tmpPath, for a signal
    QB::TempDirLock lock;                          // tmpPath, for a sweep
};

// The helper's leftovers of an hour or more ago.
const int64_t kHelperTempMaxAge = 3600;

// A file a batch of the helper writes into its folders: a push's pack
// (v9qb-push.pack; in folders of earlier versions v9qb-push-<id>.pack with
// its .idx and .rev), the update lists of its send
// (refUpdates, refForcedUpdates, refUpdateList), a fetch's pack as the
// server names it, and the client library's file while that arrives
// (tmp.<pid>.<thread>.<n>).
bool IsHelperTempFile(const char *name);

// Removes the folders in dir (where QB::MakeTempDir makes them) that
// helpers killed outright left: holding nothing but files of the helper,
// unchanged for maxAgeSeconds and no longer locked (QB::RemoveStaleTempDirs).
// Returns how many went.
int RemoveStaleHelperTemporaries(const std::string &dir, int64_t maxAgeSeconds);

// The batch as ref name to wanted id; empty after a bad line (the rest of
// the batch is then left for the request loop).
QB::RefTable ReadFetchBatch(std::istream &in, const std::string &firstLine);

// The name under which the local repository holds the depot's ref: the
// ref's own name, else its tracking ref refs/remotes/<remote>/X for a
// branch refs/heads/X (the remote's name is the helper's first argument);
// empty when it has neither.
std::string LocalNameOf(std::string_view ref, const QB::RefTable &local);

// Those of ids (object ids, in either case) that name commits the local
// repository has, in lower case; one Git run for all.  Never fetches a
// missing object from a partial clone's remote.
std::set<std::string> PresentCommits(const QB::StrVec &ids);

// The helper runs in the service's repository cache folder (the
// configuration's reposDir) for a bare repository: a sync of korvo's.
bool FetchesIntoServiceCache(const QB::Config &config);

// Creates "fetch.packnewbranch" when missing: in the Git directory, or in
// the working directory for a sync of the service's cache; true when it is
// a regular file.
bool ensureFetchLockFileExists(const QB::Config &config, std::string &path);

// Empty when name, as the server named the pack it wrote into dir, is a
// plain pack file there: ending in ".pack", no "/", not starting with "."
// or "-", a regular file (not a link).  Else what is wrong with it.
std::string PackNameFault(const std::string &dir, const std::string &name);

void DoFetch(QB::LoggedCout &out, std::istream &in, QB::Config &config, QB::RefsMap &serverRefs,
             QB::RefsMap &localRefs, const std::string &firstLine,
             QB::DepotCalls &calls = QB::DefaultDepotCalls());
