#include "remote-v9qb/push.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "remote-v9qb/callgit.h"
#include "remote-v9qb/helper.h"
#include "remote-v9qb/refsmap.h"
#include "support/debug.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace {

const char kZeroId[] = "0000000000000000000000000000000000000000";

// Git's text where a server does not ask for the certificate of a push
// signed only if asked.
const char kNoCertificate[] =
    "warning: not sending a push certificate since the receiving end does not support --signed "
    "push";

// The service's pre-receive hook runs the helper: the depot checks the
// hook's old ids, and the cache's receive-pack has judged the push.
bool InServiceHook()
{
    return getenv("KORVO_RCVPACK_FILE") && getenv("KORVO_RCVPACK_DIR");
}

// A ref of the batch that goes to the depot.
bool IsSent(const PushRef &ref)
{
    return ref.fault.empty() && !ref.absent;
}

// The source as Git names it, resolved by Git itself; empty when it names
// no object.
std::string ResolveWithGit(const std::string &source)
{
    if (source[0] == '-')
        return std::string();
    int status = 0;
    QB::StrVec lines = QB::CallGit({"rev-parse", "--verify", "--quiet", source}, "", &status);
    return status == 0 && lines.size() == 1 && QB::IsSha1(lines[0]) ? lines[0] : std::string();
}

const char kPushPackName[] = "v9qb-push.pack";

// A pack that cannot be made or written ends the push before anything
// went to the depot, with the file and the reason.
[[noreturn]] void PackFileFailure(const char *step, const std::string &pack, int why)
{
    unlink(pack.c_str());
    const std::string text = "cannot " + std::string(step) + " the push's pack " + pack + ": " +
                             strerror(why);
    QB::LogFailure("push: %s\n", text.c_str());
    throw QB::HelperExit(1, "fatal: " + std::string(gProgramName) + ": push: " + text + "\n");
}

}  // namespace

void ShowDepotNotes(const QB::StrVec &notes)
{
    std::string text;
    for (const std::string &note : notes)
        for (const std::string &line : QB::Split(note, "\n"))
            text += kDepotNotePrefix + QB::LogSafeText(line) + "\n";
    std::cerr << text << std::flush;
}

QB::StrVec LocallyPresent(const QB::RefTable &refs)
{
    std::string ids;
    for (const auto &ref : refs) {
        const std::string id(ref.second);
        if (QB::IsSha1(id))
            ids += id + "\n";
    }
    QB::StrVec present;
    if (ids.empty())
        return present;
    // One Git command for all of them, which passes over a missing one
    // instead of fetching it from a partial clone's remote.  It prints a
    // commit alone (its tree is filtered out), a tag also with its commit,
    // a tree or blob with its name.
    std::set<std::string> found;
    for (const std::string &line :
         QB::CallGit({"rev-list", "--missing=allow-any", "--ignore-missing", "--no-walk",
                      "--objects", "--filter=tree:0", "--stdin"},
                     ids)) {
        if ((line.size() == 40 || (line.size() > 40 && line[40] == ' ')) &&
            QB::IsSha1(line.substr(0, 40)))
            found.insert(line.substr(0, 40));
    }
    for (const auto &ref : refs) {
        std::string id(ref.second);
        if (found.count(id))
            present.push_back(std::move(id));
    }
    return present;
}

std::string LookupSha(const std::string &source, const QB::RefTable &refs)
{
    auto it = refs.find(source);
    if (it != refs.end())
        return std::string(it->second);
    if (QB::IsSha1(source))
        return source;
    return std::string();
}

bool ParsePushLine(const std::string &line, PushRef *ref)
{
    const std::string::size_type colon = line.find(':');
    if (line.compare(0, 5, "push ") != 0 || colon == std::string::npos)
        return false;
    std::string::size_type start = 5;
    ref->force = line.compare(start, 1, "+") == 0;
    if (ref->force)
        ++start;
    ref->source = colon >= start ? line.substr(start, colon - start) : std::string();
    ref->destination = line.substr(colon + 1);
    return true;
}

PushHelper::PushHelper(QB::LoggedCout &out, std::istream &in, QB::Config &config,
                       QB::RefsMap &serverRefs, QB::RefsMap &localRefs,
                       const std::string &firstLine, QB::DepotCalls &calls,
                       const PushOptions &options)
    : out(out),
      in(in),
      config(config),
      serverRefs(serverRefs),
      localRefs(&localRefs.GetMap()),
      tmpDir(gGitDir),
      calls(calls),
      leases(options.leases),
      certificateIfAsked(options.certificateIfAsked)
{
    QB::FunctionTrace trace("PushHelper::PushHelper(...)");
    ReadPushRefs(firstLine);
}

void PushHelper::ReadPushRefs(const std::string &firstLine)
{
    QB::FunctionTrace trace("void PushHelper::ReadPushRefs(const string&)");
    std::string line = firstLine;
    for (;;) {
        if (QB::KorvoLevel() > 2)
            DebugLog::Printf("{read push} <<< %s\n", line.c_str());
        PushRef ref;
        if (!in.good() || !ParsePushLine(line, &ref)) {
            QB::LogFailure("unexpected push command: %s\n", line.c_str());
            // Thrown, so that the temporary directory goes first.
            throw QB::HelperExit(1, "fatal: " + std::string(gProgramName) +
                                        ": unexpected push command: " + line + "\n");
        }
        refs.push_back(std::move(ref));
        if (!QB::ReadRequestLine(in, line) || line.empty())
            return;
    }
}

void PushHelper::ResolveSources()
{
    for (PushRef &ref : refs) {
        // Git's null id deletes, as Git's own push takes it.
        if (ref.source == kZeroId)
            ref.source.clear();
        if (ref.source.empty())
            continue;
        // Never an empty id for a source: the server would delete the ref.
        ref.newSha = LookupSha(ref.source, *localRefs);
        if (ref.newSha.empty())
            ref.newSha = ResolveWithGit(ref.source);
        if (ref.newSha.empty())
            ref.fault = "src refspec " + ref.source + " does not name an object";
    }
}

void RefuseDeletingTheDefaultBranch(QB::RefsMap &serverRefs, PushRefList *refs)
{
    if (InServiceHook())
        return;
    for (PushRef &ref : *refs) {
        if (!ref.source.empty() || !ref.fault.empty())
            continue;
        serverRefs.GetMap();
        const std::string &head = serverRefs.HeadRef();
        if (head.empty() || ref.destination != head)
            continue;
        ref.fault = "deletion of the current branch prohibited";
        const std::string why = "refusing to delete the current branch: " + QB::LogSafeText(head);
        std::cerr << "error: " << why << std::endl;
        QB::LogFailure("push refused: %s", why.c_str());
    }
}

void PassOverAbsentDeletions(QB::RefsMap &serverRefs, PushRefList *refs)
{
    if (InServiceHook())
        return;
    std::string warnings;
    for (PushRef &ref : *refs) {
        if (!ref.source.empty() || !ref.fault.empty())
            continue;
        // The list names only refs with an id.
        const QB::RefTable &listed = serverRefs.GetMap();
        const auto it = listed.find(ref.destination);
        if (it != listed.end() && !it->second.empty())
            continue;
        ref.absent = true;
        warnings += "warning: deleting a non-existent ref: " + QB::LogSafeText(ref.destination) +
                    "\n";
    }
    std::cerr << warnings << std::flush;
}

void PushHelper::Run()
{
    QB::FunctionTrace trace("void PushHelper::Run()");
    if (certificateIfAsked)
        std::cerr << kNoCertificate << std::endl;
    ResolveSources();
    RefuseDeletingTheDefaultBranch(serverRefs, &refs);
    PassOverAbsentDeletions(serverRefs, &refs);
    bool anyToSend = false;
    for (const PushRef &ref : refs)
        anyToSend = anyToSend || IsSent(ref);
    // Nothing has gone to the depot: the push ends with why, not with a
    // refusal the depot never made.
    if (!tmpDir.IsValid())
        throw QB::HelperExit(1, "fatal: " + std::string(gProgramName) + ": push: " +
                                    tmpDir.Failure() + "\n");
    if (!anyToSend || (BuildPackFile() && SendPackFile())) {
        ReportStatus("ok");
        if (anyToSend)
            serverRefs.MarkStale();
    } else {
        ReportStatus("error");
    }
}

bool PushHelper::BuildPackFile()
{
    QB::FunctionTrace trace("bool PushHelper::BuildPackFile()");
    // Deletions add no line: an empty line would end Git's revision list.
    std::string revs;
    for (const PushRef &ref : refs)
        if (IsSent(ref) && !ref.newSha.empty())
            revs += ref.newSha + "\n";
    for (const std::string &id : LocallyPresent(serverRefs.GetMap()))
        revs += "^" + id + "\n";
    // The pack is made where it is sent from: Git's own pack-writing
    // renames a file from the repository's object folder, which may be on
    // another file system than TMPDIR.
    const std::string pack = tmpDir.PathOf(kPushPackName);
    const int fd = open(pack.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        PackFileFailure("make", pack, errno);
    int status = 0, failure = 0;
    QB::StrVec lines;
    try {
        lines = QB::CallGitToFile({"pack-objects", "-q", "--revs", "--stdout"}, revs, fd, &status,
                                  &failure);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        PackFileFailure("write", pack, failure);
    if (status != 0) {
        const std::string line = lines.empty() ? "no error message" : lines.front();
        QB::LogFailure("BuildPackFile: %s\n", line.c_str());
        // The pre-receive hook of the service reads this first line.
        throw QB::HelperExit(1, "fatal: perhaps remote was updated mid-push; try again\n ! " + line +
                                    "\n");
    }
    return true;
}

bool PushHelper::SendPackFile()
{
    QB::FunctionTrace trace("bool PushHelper::SendPackFile()");
    const std::string pack = QB::FindPackFile(tmpDir.GetPath());
    if (QB::KorvoLevel() > 2)
        DebugLog::Printf("packfile = '%s'\n", pack.c_str());
    if (pack.empty())
        return false;
    // Every update and deletion with the id the list showed Git, or its
    // lease: the depot refuses one whose ref another writer has moved
    // since, as Git's receive-pack does, forced or not.
    TakeUpdates(true, !InServiceHook());
    V9Config settings(&config, RequestUserOf(serverRefs.Url()), serverRefs.RepoPath());
    QB::StrVec notes;
    bool sent = true;
    try {
        calls.ReceivePack(settings, pack, updates, &notes);
    } catch (const QB::QbRuntimeException &e) {
        message = e.what();
        sent = false;
    }
    ShowDepotNotes(notes);
    return sent;
}

void PushHelper::TakeUpdates(bool forSend, bool checked)
{
    if (taken)
        return;
    taken = true;
    size_t count = 0;
    for (const PushRef &ref : refs)
        count += IsSent(ref) ? 1 : 0;
    updates.reserve(count);
    reported.reserve(refs.size());
    const bool logged = QB::KorvoLevel() > 2;
    while (!refs.empty()) {
        PushRef &ref = refs.front();
        if (logged)
            sources.push_back(ref.source);
        Reported r;
        r.okInHook = !ref.source.empty() && !QB::IsSha1(ref.source);
        r.faulted = !IsSent(ref);
        if (r.faulted) {
            r.index = static_cast<uint32_t>(faulted.size());
            faulted.push_back(std::move(ref));
        } else {
            r.index = static_cast<uint32_t>(updates.size());
            std::string oldId;
            if (forSend) {
                if (checked)
                    oldId = ExpectedOldId(ref);
                QB::gLog5 << "push " << ref.destination << " -> " << ref.newSha
                          << (ref.force ? " force" : "") << std::endl;
            }
            updates.emplace_back(std::move(ref.destination), std::move(ref.newSha), ref.force,
                                 std::move(oldId));
        }
        reported.push_back(r);
        // A deque gives its blocks back as it empties.
        refs.pop_front();
    }
}

std::string PushHelper::ExpectedOldId(const PushRef &ref)
{
    auto lease = leases.find(ref.destination);
    if (lease != leases.end())
        return lease->second;
    // Git's own receive-pack checks every ref against what it listed.
    const auto &listed = serverRefs.GetMap();
    auto seen = listed.find(ref.destination);
    return seen != listed.end() && !seen->second.empty() ? std::string(seen->second)
                                                          : std::string(40, '0');
}

void PushHelper::ReportStatus(const std::string &status)
{
    QB::FunctionTrace trace("void PushHelper::ReportStatus(const string&)");
    for (char &c : message)
        if (c == '\n')
            c = ' ';
    const bool inServiceHook = InServiceHook();
    TakeUpdates(false, false);
    for (size_t i = 0; i < reported.size(); ++i) {
        const Reported &r = reported[i];
        const std::string &destination =
            r.faulted ? faulted[r.index].destination : updates[r.index].ref;
        if (QB::KorvoLevel() > 2)
            DebugLog::Printf("{write receive-pack %s, %s} \n",
                             i < sources.size() ? sources[i].c_str() : "", destination.c_str());
        if (r.faulted && faulted[r.index].absent) {
            // Nothing to delete, whatever became of the others.
            out << "ok " << destination << std::endl;
        } else if (r.faulted) {
            out << "error " << destination << " " << faulted[r.index].fault << std::endl;
        } else if (status == "ok") {
            // Deletions and pushes by id too: without its line Git takes a
            // ref for untouched and keeps, say, the deleted branch's
            // tracking ref.  Not in the service's pre-receive hook: there
            // the cache's fetch refspec maps every ref onto itself, so Git
            // would change the cache's own refs under the receive-pack that
            // runs the hook (a deletion would then fail it).
            if (!inServiceHook || r.okInHook)
                out << "ok " << destination << std::endl;
        } else {
            out << "error " << destination << " " << message << std::endl;
        }
    }
    out << std::endl;
}

void DoPush(QB::LoggedCout &out, std::istream &in, QB::Config &config, QB::RefsMap &serverRefs,
            QB::RefsMap &localRefs, const std::string &firstLine, QB::DepotCalls &calls,
            const PushOptions &options)
{
    QB::FunctionTrace trace(
        "void DoPush(QB::LoggedCout&, QB::Config&, QB::RefsMap&, QB::RefsMap&, const string&)");
    PushHelper helper(out, in, config, serverRefs, localRefs, firstLine, calls, options);
    helper.Run();
}
