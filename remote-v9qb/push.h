// Push batches: one pack of the pushed commits, built with Git's
// pack-objects and leaving out everything the depot's refs reach, sent
// with the ref updates through the server's receive-pack; then "ok" or
// "error" per ref and the empty line.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "remote-v9qb/fetch.h"
#include "remote-v9qb/options.h"
#include "util/qbconfig.h"
#include "util/reftable.h"

namespace QB {
class LoggedCout;
class RefsMap;
}  // namespace QB

// One line of the batch: "push [+]SOURCE:DESTINATION".
struct PushRef {
    bool force = false;
    std::string source;       // empty: delete the destination
    std::string destination;
    // Filled by the helper: the id to send (empty for a deletion), or why
    // the source could not be resolved.
    std::string newSha;
    std::string fault;
    // A deletion of a ref the depot did not list: nothing to delete and
    // nothing sent, as Git's receive-pack takes it.
    bool absent = false;
};

// The batch in its order.  A deque: tens of thousands of refs grow it
// without ever being moved into a larger copy of it.
using PushRefList = std::deque<PushRef>;

// One "push [+]SOURCE:DESTINATION" line: the source is what comes before
// the line's first ":", the destination all after it.  False when the line
// is of another form.
bool ParsePushLine(const std::string &line, PushRef *ref);

// The ids of refs that the local repository has, in the order of the map
// (each once per ref): the ones a pack can leave out with "^".  A depot ref
// the local repository lacks cannot be named to Git at all.
QB::StrVec LocallyPresent(const QB::RefTable &refs);

// What the depot said of a push besides an error, on standard error, a
// kDepotNotePrefix line each: Git shows the helper's standard error to
// the pusher, and the service's pre-receive hook passes these lines on.
// Control characters are shown encoded, as the log shows them.
constexpr char kDepotNotePrefix[] = "remote: ";
void ShowDepotNotes(const QB::StrVec &notes);

// The id to send for source: the local ref's id, or the source itself
// when it is a 40-digit id; else empty.
std::string LookupSha(const std::string &source, const QB::RefTable &refs);

// Git's receive-pack refuses to delete the branch its HEAD names (unless
// receive.denyDeleteCurrent allows it): every clone after it would find
// nothing to check out.  The depot's HEAD, in serverRefs, is its default
// branch.  Marks each deletion of it in refs with receive-pack's reason and
// says so on standard error and in the log, as receive-pack does; the
// other refs go on.  Not in the service's pre-receive hook: there the
// cache's own receive rules, its HEAD following the depot's, have judged
// the push.
void RefuseDeletingTheDefaultBranch(QB::RefsMap &serverRefs, PushRefList *refs);

// Git's receive-pack deletes nothing when asked to delete a ref it does not
// have, warns, and reports the deletion done; the push's other refs go on.
// Marks each deletion in refs of a ref that serverRefs does not list (as
// Git saw the depot) as absent and warns, naming the ref.  Not in the
// service's pre-receive hook, where the depot checks the hook's old ids.
void PassOverAbsentDeletions(QB::RefsMap &serverRefs, PushRefList *refs);

class PushHelper {
public:
    PushHelper(QB::LoggedCout &out, std::istream &in, QB::Config &config, QB::RefsMap &serverRefs,
               QB::RefsMap &localRefs, const std::string &firstLine, QB::DepotCalls &calls,
               const PushOptions &options = PushOptions());
    PushHelper(const PushHelper &) = delete;
    PushHelper &operator=(const PushHelper &) = delete;

    // Builds, sends and reports.
    void Run();

private:
    // What the report needs of a ref once its strings went into updates.
    struct Reported {
        uint32_t index;  // into updates, or into faulted
        bool faulted;  // not sent: a fault, or absent
        bool okInHook;  // pushed by name: reported as ok in the service's hook too
    };


    void ReadPushRefs(const std::string &firstLine);
    // Resolves every source to the id that is sent.
    void ResolveSources();
    bool BuildPackFile();
    bool SendPackFile();
    // Moves the batch, ref by ref, into updates (each ref that is sent)
    // and reported, freeing it as it goes.  forSend: for the depot (logged,
    // and with old ids when checked).
    void TakeUpdates(bool forSend, bool checked);
    void ReportStatus(const std::string &status);
    // The id the depot's ref must still have (40 zeros: none).
    std::string ExpectedOldId(const PushRef &ref);

    QB::LoggedCout &out;
    std::istream &in;
    QB::Config &config;
    QB::RefsMap &serverRefs;
    const QB::RefTable *localRefs;
    TmpDir tmpDir;
    PushRefList refs;
    // The batch once taken apart (TakeUpdates), in its order.
    QB::RefUpdateList updates;
    PushRefList faulted;
    std::vector<Reported> reported;
    QB::StrVec sources;  // each ref's source, for the debug log only
    bool taken = false;
    std::string message;
    QB::DepotCalls &calls;
    std::map<std::string, std::string> leases;  // ref to the id it must have
    bool certificateIfAsked;
};

void DoPush(QB::LoggedCout &out, std::istream &in, QB::Config &config, QB::RefsMap &serverRefs,
            QB::RefsMap &localRefs, const std::string &firstLine,
            QB::DepotCalls &calls = QB::DefaultDepotCalls(),
            const PushOptions &options = PushOptions());
