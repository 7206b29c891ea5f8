// Pairing files that left the workspace with new files that may hold their
// content: "client-ExactMatch" by digest, the content match of
// "client-OpenMatch" .. "client-CloseMatch" by shared lines, and
// "client-AckMatch", which reports a content match and reserves its
// candidate for the rest of the reconcile run.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/clientfile.h"
#include "client/clientreconcile.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "diff/diffflags.h"
#include "diff/sequence.h"
#include "files/filesys.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"

namespace {

// The progress of both matching phases: type 3, units 2.
const int kMatchProgress = 3;
const int kMatchUnits = 2;
// Upper bound on the thread count a server may ask for through "threads".
const int kMaxMatchThreads = 32;

const StrPtr kToFile("toFile");
const StrPtr kIndex("index");

// An absent variable counts as 0, so callers need no null check of their own.
int64_t Number(const StrPtr *v)
{
    return v ? StrPtr::TextToInt64(v->Text()) : 0;
}

// A percentage or count held in an int, whatever the server sent.
int SmallNumber(const StrPtr *v)
{
    int64_t n = Number(v);
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int>(n);
}

// A candidate sent without an index cannot be looked up and so is never taken as reserved.
bool IsReserved(ReconcileHandle *h, const StrPtr *index)
{
    return index && h->reserved.Has(Number(index));
}

// A file object of source's kind for path, or null.
FileSys *SourceLike(ClientUser *ui, FileSys *source, const StrPtr &path)
{
    FileSys *f = ui ? ui->File(source->type) : FileSys::Create(source->type);
    if (!f)
        return nullptr;
    f->contentCharSet = source->contentCharSet;
    Error e;
    f->Set(path, &e);
    if (e.Test()) {
        delete f;
        return nullptr;
    }
    return f;
}

// The comparisons running on threads of their own, oldest first.  Results
// are taken in the order the workers started, so ties go to the earlier
// candidate exactly as on one thread.
class MatchWorkers {
public:
    // One result slot per worker that may run at once. A limit of 0 or less gives no slots, and
    // Start must not be called then.
    explicit MatchWorkers(int limit) : limit(limit), results(limit > 0 ? limit : 0) {}
    // Destroying a std::thread that is still joinable ends the process, so whatever still runs is
    // joined first.
    ~MatchWorkers() { Drain(); }
    MatchWorkers(const MatchWorkers &) = delete;
    MatchWorkers &operator=(const MatchWorkers &) = delete;

    bool Full() const { return static_cast<int>(running.size()) >= limit; }
    bool Empty() const { return running.empty(); }

    // False when no thread could be had; nothing was handed over then.
    bool Start(int index, FileSys *sourceFile, const Sequence *source, FileSys *candidateFile,
               Sequence *candidate, const DiffFlags &flags)
    {
        // Slots go round in start order and workers are retired oldest first, so the next slot is
        // free as long as the caller calls TakeOldest when Full. With a limit of 4, the fifth
        // start has started at 4 and reuses slot 0, which the first worker has left.
        int slot = started % limit;
        try {
            // The worker keeps a pointer into results and a reference to flags. The vector is
            // never resized, and flags must outlive the worker.
            std::thread t(CloseMatchWorker, sourceFile, source, candidateFile, candidate, std::cref(flags),
                          &results[slot]);
            running.push_back(Worker{std::move(t), index, slot});
        } catch (const std::system_error &) {
            return false;
        }
        // Counted only on success, so a failed start leaves the same slot for the next attempt.
        started++;
        return true;
    }

    void TakeOldest(int &best, int &bestIndex)
    {
        Worker &w = running.front();
        // The slot may be read only after the join, since the worker writes it from its own
        // thread.
        w.thread.join();
        if (results[w.slot] > best) {
            best = results[w.slot];
            bestIndex = w.index;
        }
        running.pop_front();
    }

    void TakeAll(int &best, int &bestIndex)
    {
        while (!running.empty())
            TakeOldest(best, bestIndex);
    }

private:
    void Drain()
    {
        for (Worker &w : running)
            w.thread.join();
        running.clear();
    }

    struct Worker {
        std::thread thread;
        int index;
        int slot;
    };
    int limit;
    int started = 0;
    std::vector<int> results;
    std::deque<Worker> running;
};

}  // namespace

// Copies the match request out of the client's variables into the file's own dictionary, where
// clientCloseMatch and clientAckMatch find it in later steps. A dictionary from an earlier setup
// is dropped.
void Client::SetupMatch(ClientFile *f, Error *e)
{
    StrPtr *fromFile = GetVar("fromFile", e);
    StrPtr *key = GetVar("key", e);
    StrPtr *diffFlags = GetVar("diffFlags");
    if (e->Test())
        return;
    delete f->matchVars;
    StrBufDict *vars = new StrBufDict;
    f->matchVars = vars;
    vars->SetVar("fromFile", *fromFile);
    vars->SetVar("key", *key);
    if (diffFlags)
        vars->SetVar("diffFlags", *diffFlags);
    // Candidates are numbered from 0 in pairs. The first number lacking either its index or its
    // toFile ends the list.
    for (int i = 0;; i++) {
        StrPtr *index = GetVar(kIndex, i);
        StrPtr *toFile = GetVar(kToFile, i);
        if (!index || !toFile)
            break;
        vars->SetVar(kIndex, i, *index);
        vars->SetVar(kToFile, i, *toFile);
    }
    for (const char *name : {"matchlines", "threads", "count"})
        if (StrPtr *v = GetVar(name))
            vars->SetVar(name, *v);
}

// Looks for the first unreserved candidate whose MD5 digest equals the one the server sent, and
// answers with its toFile and index. Without a match the reply goes out with neither set here.
void clientExactMatch(Client *client, Error *e)
{
    client->ClearTransVars();
    StrPtr *digestVar = client->GetVar("digest");
    StrPtr *confirmVar = client->GetVar("confirm", e);
    StrPtr *count = client->GetVar("count");
    if (e->Test())
        return;
    // Copied because client variables are set below, before the name is used.
    StrBuf confirm(*confirmVar);
    ReconcileHandle *h = ReconcileHandle::Obtain(client, e);
    if (!h)
        return;
    h->StartPhase(client, "Matching digest", kMatchProgress, kMatchUnits, count);
    const bool haveDigest = digestVar != nullptr;
    StrBuf digest(haveDigest ? *digestVar : StrPtr::Empty);

    for (int i = 0;; i++) {
        // Keeps the numbered variable name itself, because File looks the path up by that name.
        StrVarName pathVar(kToFile, i);
        StrPtr *toFile = client->GetVar(pathVar);
        if (!toFile)
            break;
        StrPtr *index = client->GetVar(kIndex, i);
        if (IsReserved(h, index))
            continue;

        // Errors of one candidate stay in fe, so a file that cannot be opened or read is skipped
        // instead of failing the command.
        Error fe;
        std::unique_ptr<FileSys> f(client->File(pathVar.Text(), "type", &fe));
        if (!f || fe.Test())
            continue;

        int st = f->Stat();
        // A symlink whose target is gone still counts as present.
        if (!(st & (FSF_EXISTS | FSF_SYMLINK)))
            continue;
        // The object on disk must be of the kind the type asks for: a link for a symlink type,
        // something else for the other types.
        bool linkType = FileSysKind(f->type) == FTYPE_SYMLINK;
        if (((st & FSF_SYMLINK) != 0) != linkType)
            continue;
        if (!haveDigest)
            continue;

        f->Translator(client->GetTranslator(1));
        StrBuf got;
        // Digests are remembered by file name in the reconcile handle, so a candidate offered for
        // several missing files is read only once.
        if (const StrBuf *known = h->digests.Find(*f->Name())) {
            got.Set(*known);
        } else {
            Timer t;
            t.Start();
            f->ComputeDigest(FS_DIGEST_MD5, &got, &fe);
            // A digest that could not be made is not remembered.
            if (!fe.Test())
                h->digests.Put(*f->Name(), got, &fe);
            h->digestCount++;
            h->digestMs += t.Time();
        }

        if (!fe.Test() && got == digest) {
            client->SetVar("toFile", *toFile);
            if (index) {
                client->SetVar("index", *index);
                // Reserving the index keeps later matches of this run from offering the same file
                // again.
                h->reserved.Add(Number(index), &fe);
            }
            h->FinishStep(1);
            f.reset();
            client->Confirm(&confirm);
            return;
        }
        if (!fe.Test())
            h->FinishStep(0);
    }
    client->Confirm(&confirm);
}

// Compares the source file with each candidate by shared lines and writes the best one back into
// matchVars, from which clientAckMatch reports it. Candidates that cannot be used are passed over
// without an error to the caller.
void clientCloseMatch(Client *client, ClientFile *cf, Error *e)
{
    StrBufDict *vars = cf->matchVars;
    if (!vars) {
        e->Set(MsgSupp::NoParm) << "clientCloseMatch";
        return;
    }
    DiffFlags flags;
    StrPtr *flagText = vars->GetVar("diffFlags");
    flags.Init(flagText ? flagText : &StrPtr::Empty);
    const int matchlines = SmallNumber(vars->GetVar("matchlines"));

    ReconcileHandle *h = ReconcileHandle::Obtain(client, e);
    if (!h)
        return;
    h->StartPhase(client, "Matching content", kMatchProgress, kMatchUnits, vars->GetVar("count"));

    FileSys *sourceFile = cf->file;
    ClientUser *ui = client->GetUi();
    Error se;
    Timer timer;
    timer.Start();
    std::unique_ptr<Sequence> source(new Sequence(sourceFile, flags, &se));
    h->sequenceCount++;
    h->sequenceMs += timer.Time();
    if (se.Test()) {
        // Nothing to compare: the match ends without a candidate.
        source.reset();
        Error ignore;
        sourceFile->Close(&ignore);
        h->FinishStep(1);
        client->ReportError(&se);
        return;
    }
    // The source's line count sets the window of admissible candidates and is later reported as
    // "upper".
    const int lines = source->TokenCount();
    const MatchWindow window(matchlines, lines);

    int threads = 1;
    if (StrPtr *t = vars->GetVar("threads")) {
        int64_t n = Number(t);
        // A request for 100 threads gives 32. A count below 2 compares on the calling thread.
        threads = n > kMaxMatchThreads ? kMaxMatchThreads : static_cast<int>(n);
    }
    // Declared after flags and source, so on any exit the workers are joined before the objects
    // they read are destroyed.
    MatchWorkers workers(threads);

    // Starting from 0 with a strict comparison means a candidate sharing no line is never chosen.
    // The index is valid only when best is above 0.
    int best = 0;
    int bestIndex = -1;
    std::set<std::string> seen;
    for (int i = 0;; i++) {
        StrPtr *toFile = vars->GetVar(kToFile, i);
        if (!toFile)
            break;
        if (IsReserved(h, vars->GetVar(kIndex, i)))
            continue;
        // Sequences are cached by path, so a path listed twice would put one Sequence into two
        // comparisons at the same time.
        if (!seen.insert(std::string(toFile->Text(), toFile->Length())).second)
            continue;

        FileSys *f = SourceLike(ui, sourceFile, *toFile);
        if (!f)
            continue;
        // Only what the server may name is read.
        Error fe;
        if (!client->CheckFilePath(f, &fe, 0)) {
            delete f;
            continue;
        }

        // A Sequence built for an earlier match is reused, with the new file object f as its
        // input, which saves splitting the file into lines again.
        Sequence *candidate = h->sequences.Find(*toFile);
        if (!candidate) {
            timer.Start();
            std::unique_ptr<Sequence> built(new Sequence(f, flags, &fe));
            h->sequenceCount++;
            h->sequenceMs += timer.Time();
            if (fe.Test()) {
                built.reset();
                delete f;
                continue;
            }
            candidate = built.release();
            if (!h->sequences.Put(*toFile, candidate, &fe)) {
                delete f;
                continue;
            }
        } else {
            candidate->ReopenInput(f, &fe);
            if (fe.Test()) {
                delete f;
                continue;
            }
        }

        // Rejects by line count alone, before the costly comparison. The input is released first
        // because the Sequence stays in the cache after f is deleted.
        if (!window.Admits(candidate->TokenCount())) {
            candidate->ReleaseInput();
            delete f;
            h->FinishStep(0);
            continue;
        }

        timer.Start();
        if (threads < 2) {
            int n = CountMatchingLines(source.get(), f, candidate);
            if (n > best) {
                best = n;
                bestIndex = i;
            }
        } else {
            // Waiting for the oldest worker frees exactly the slot that Start uses next.
            if (workers.Full())
                workers.TakeOldest(best, bestIndex);
            // Each worker gets a source file object of its own, since threads reading through one
            // object would disturb each other's position. The source Sequence is shared and passed
            // as const.
            FileSys *own = SourceLike(ui, sourceFile, *sourceFile->Name());
            if (!own || !workers.Start(i, own, source.get(), f, candidate, flags)) {
                // No thread: compare here, after the earlier ones, so that
                // ties still go to the earlier candidate.
                delete own;
                workers.TakeAll(best, bestIndex);
                int n = CountMatchingLines(source.get(), f, candidate);
                if (n > best) {
                    best = n;
                    bestIndex = i;
                }
            }
        }
        h->diffCount++;
        // On the threaded path this covers starting a worker and waiting for an older one. The
        // wait for those still running is added after the loop.
        h->diffMs += timer.Time();
        h->FinishStep(0);
    }

    if (!workers.Empty()) {
        timer.Start();
        workers.TakeAll(best, bestIndex);
        h->diffCount++;
        h->diffMs += timer.Time();
    }

    source.reset();
    Error ignore;
    sourceFile->Close(&ignore);
    h->FinishStep(1);

    // If the best candidate shares 80 lines with a source of 100, lower is 80 and upper 100. With
    // no shared line nothing is set, and clientAckMatch then reports only fromFile and key.
    if (best > 0) {
        if (StrPtr *index = vars->GetVar(kIndex, bestIndex))
            vars->SetVar("index", StrBuf(*index));
        // The value lives in the dictionary that SetVar is about to change, so it is copied first.
        vars->SetVar("toFile", StrBuf(*vars->GetVar(kToFile, bestIndex)));
        vars->SetVar("lower", StrNum(best));
        vars->SetVar("upper", StrNum(lines));
    }
}

void clientAckMatch(Client *client, Error *e)
{
    StrPtr *handleVar = client->GetVar("handle", e);
    StrPtr *confirmVar = client->GetVar("confirm", e);
    if (e->Test())
        return;
    StrBuf handle(*handleVar);
    StrBuf confirm(*confirmVar);
    LastChance *object = client->GetHandles()->Get(handle, e);
    if (!object)
        return;
    // A handle of another kind carries no match.
    ClientFile *cf = dynamic_cast<ClientFile *>(object);
    StrBufDict *vars = cf ? cf->matchVars : nullptr;
    StrPtr *fromFile = vars ? vars->GetVar("fromFile") : nullptr;
    StrPtr *key = vars ? vars->GetVar("key") : nullptr;
    if (!fromFile || !key) {
        e->Set(MsgSupp::NoParm) << "fromFile/key";
        return;
    }
    client->SetVar("fromFile", *fromFile);
    client->SetVar("key", *key);

    StrPtr *toFile = vars->GetVar("toFile");
    StrPtr *index = vars->GetVar("index");
    StrPtr *lower = vars->GetVar("lower");
    StrPtr *upper = vars->GetVar("upper");
    // A match is reported whole or not at all: if one of the four is missing, none is sent.
    if (toFile && index && lower && upper) {
        client->SetVar("toFile", *toFile);
        client->SetVar("index", *index);
        client->SetVar("lower", *lower);
        client->SetVar("upper", *upper);
        ReconcileHandle *h = ReconcileHandle::Lookup(client);
        StrPtr *matchlines = vars->GetVar("matchlines");
        if (h && matchlines && MatchReserves(SmallNumber(matchlines), Number(lower), Number(upper))) {
            // A failure to reserve stays in this local error and does not spoil the reply.
            Error re;
            h->reserved.Add(Number(index), &re);
        }
    }
    client->Confirm(&confirm);
    // Deleted last, because the variables read above point into its dictionary. The early returns
    // leave the object in place.
    delete cf;
}
