// The pre-receive hook's private folder of the ref updates it hands to the
// remote helper ("korvo.XXXXXX" with refUpdateInput and the helper's
// refUpdateList; pushRefspecs in folders of earlier versions): nothing of
// it outlives the hook, however the hook ends.
// The hook removes it on every return, its signal handler
// (remote-v9qb/interrupt.h) on SIGTERM, SIGHUP, SIGINT and SIGPIPE, and
// what a hook killed outright left is swept by a later hook.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote-v9qb/interrupt.h"

namespace QB {

extern const char kHandOverFileName[];  // "refUpdateInput"
extern const char kRefspecsFileName[];  // "pushRefspecs"

class HandOverDir {
public:
    HandOverDir() = default;
    ~HandOverDir();
    HandOverDir(const HandOverDir &) = delete;
    HandOverDir &operator=(const HandOverDir &) = delete;

    // A new private folder (QB::MakeTempDir), made, registered with the
    // signal handler and locked in one step as far as the signals can
    // tell; the lock shows a sweep that its hook still runs.  Empty when
    // it cannot be made.
    std::string Create();
    // Removes the folder with everything in it.
    void Remove();

private:
    std::string mPath;
    int mLock = -1;
    std::unique_ptr<RemoveOnInterrupt> mGuard;
};

// The hand-over folders of an hour or more ago.
const int64_t kHandOverMaxAge = 3600;

// Removes the hand-over folders in dir (where QB::MakeTempDir makes them)
// that hold nothing but the two hand-over files, in which nothing changed
// for maxAgeSeconds and whose hook no longer holds them: what a hook killed
// by SIGKILL left.  Returns how many went.
int RemoveStaleHandOvers(const std::string &dir, int64_t maxAgeSeconds);

}  // namespace QB
