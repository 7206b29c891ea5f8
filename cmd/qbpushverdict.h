// How a push's pre-receive hook tells the service whose receive-pack ran
// it whether it let the push through.  receive-pack ends with status 0
// whether its hook took the push or refused it, and tells only the client
// (in its report); the service must not log a refused push as a success.
//
// The service opens a pipe for the Git program it runs and hands the
// write end down (its number in kPushVerdictFdVariable); the hook writes
// "started" when it begins and "accepted" or "refused" when it ends.  The
// hook logs its own refusal with its reason; the service reads the pipe
// once its Git program has ended.
//
// When the hook's own push on to the depot fails after the helper had the
// whole batch, the depot may have taken the push all the same (the helper
// killed while the depot answered, the depot's connection dropped after it
// took it): the hook asks the depot what it holds, and JudgeHandOver says
// what the client may then be told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/reftable.h"

namespace QB {

struct HookRefUpdate;

extern const char kPushVerdictFdVariable[];

// The service's side, for the life of one Git program's run.
class PushVerdictChannel {
public:
    PushVerdictChannel() = default;
    ~PushVerdictChannel();
    PushVerdictChannel(const PushVerdictChannel &) = delete;
    PushVerdictChannel &operator=(const PushVerdictChannel &) = delete;

    // False with errno set when no pipe could be made.
    bool Open();

    enum Verdict {
        NoHook,     // no pre-receive hook ran: nothing was to be updated
        Accepted,
        Refused,    // the hook said why in the log
        Undecided,  // the hook ended without a word (killed)
    };
    // What the hook said, once the Git program has ended.
    Verdict Read();

private:
    int readFd = -1;
    int writeFd = -1;
};

// The hook's side: "started" when made, "accepted" after Accept, else
// "refused" when it goes (an exception on the way out included).  Does
// nothing when no pipe was handed down.
class PushVerdict {
public:
    PushVerdict();
    ~PushVerdict();
    PushVerdict(const PushVerdict &) = delete;
    PushVerdict &operator=(const PushVerdict &) = delete;

    void Accept() { accepted = true; }

private:
    void Say(const char *word);

    int fd = -1;
    bool accepted = false;
};

// What the depot holds of a push whose hand-over failed.
enum class HandOver {
    Taken,    // every update as pushed: Git may make them in the cache
    Partial,  // some the push made, some not
    Refused,  // none that the push was to make
    Unknown,  // the depot could not be asked
};

struct HandOverJudgement {
    HandOver outcome = HandOver::Unknown;
    std::vector<size_t> taken;    // updates the depot holds as pushed that it did not before
    std::vector<size_t> missing;  // updates the depot does not hold as pushed
};

// updates: the push; heldBefore: for each, whether the depot held it as
// pushed before (the ref at its new id; for a deletion, no such ref), as
// its listing for the push said; depot: what it lists now, null when it
// could not be asked.  Ids compare without regard to case.
HandOverJudgement JudgeHandOver(const std::vector<HookRefUpdate> &updates,
                                const std::vector<bool> &heldBefore, const RefTable *depot);

}  // namespace QB
