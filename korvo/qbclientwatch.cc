#include "korvo/qbclientwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "remote-v9qb/interrupt.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "util/qblog.h"

namespace QB {

namespace {

bool gOwnGroup = false;
// How the request ends is told once, by whoever claims it first: a short
// body, the server closing its end, or a signal can all meet in one end.
std::atomic<bool> gEndTold(false);

// True for the first caller only, which then tells how the request ends.
bool ClaimRequestEnd() {
    return !gEndTold.exchange(true);
}
// Under a web server a closed output ends the request midway: its Timeout,
// or a client that left.  Over SSH a client may stop on its own at the
// end of what it wanted (a refused signed push), which is no failure.
bool gUnderWebServer = false;

const int kEndSignals[] = {SIGHUP, SIGTERM, SIGPIPE};

// The handler tells the watcher the signal (gSignalled) and waits for its
// word that the line is written (gLogged): logging is no work for a signal
// handler, and the watcher thread is free to do it.
int gSignalled[2] = {-1, -1};
int gLogged[2] = {-1, -1};
// Enough to write a line, well within the time the web server gives a
// signalled request before it kills it outright.
const int kLogWaitMs = 2000;

// The watcher's own way to the log, as the request's thread has its own.
struct WatcherLog {
    ErrorLog log;
    V9DebugConfig config;
};
WatcherLog *gWatcherLog = nullptr;

const char *SignalName(int sig, char (&other)[24]) {
    switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGPIPE: return "SIGPIPE";
    }
    snprintf(other, sizeof other, "signal %d", sig);
    return other;
}

// Async-signal-safe: the signal is logged (by the watcher), what the
// request had under way is undone (temporary files, see
// remote-v9qb/interrupt.h), then the signal goes to the whole group, korvo
// included, which then ends as the signal's default says.
void EndRequest(int sig) {
    const unsigned char word = static_cast<unsigned char>(sig);
    if (gSignalled[1] >= 0 && write(gSignalled[1], &word, 1) == 1) {
        pollfd logged = {gLogged[0], POLLIN, 0};
        poll(&logged, 1, kLogWaitMs);
    }
    UndoOnInterrupt();
    signal(sig, SIG_DFL);
    if (gOwnGroup)
        kill(0, sig);
    else
        raise(sig);
}

// Asking for no event still reports a hang-up or an error: the server
// closed its end (a pipe's reader, or the socket).  The Git stream on the
// same descriptor is never read here.  The signal is handled on the
// request's own thread (this one blocks it), so that what that thread is
// making is registered or not, never half; this thread logs it.
void *Watch(void *) {
    if (gWatcherLog) V9DebugConfig::SetCurrent(&gWatcherLog->config);
    bool watching = true;
    for (;;) {
        pollfd fds[2] = {{watching ? STDOUT_FILENO : -1, 0, 0}, {gSignalled[0], POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        if (fds[1].revents & POLLIN) {
            unsigned char sig = 0;
            if (read(gSignalled[0], &sig, 1) != 1) continue;
            if (ClaimRequestEnd()) {
                char other[24];
                LogFailure("ended by signal %s", SignalName(sig, other));
            }
            const char done = 1;
            if (write(gLogged[1], &done, 1) != 1) return nullptr;
            // The request ends by this signal: the server closing its end
            // on the way is part of that end, not a second one.
            watching = false;
            continue;
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return nullptr;
        if (fds[0].revents & POLLNVAL) {
            watching = false;
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            watching = false;
            // A short body or a signal that came first ends the request
            // once its line is written: a signal now would cut that line.
            if (!ClaimRequestEnd()) continue;
            if (gUnderWebServer)
                LogFailure("the web server closed the request's connection (its Timeout, or the "
                           "client went away): the request ends");
            else
                LogAt(2, "%s: the client went away: the request ends\n", LoggedRequest().c_str());
            kill(gOwnGroup ? 0 : getpid(), SIGTERM);
        }
    }
}

}  // namespace

void EndRequestNow(const std::string &why) {
    {
        // The line is written whole before a signal can end the request.
        sigset_t ends, saved;
        sigemptyset(&ends);
        for (int sig : kEndSignals) sigaddset(&ends, sig);
        pthread_sigmask(SIG_BLOCK, &ends, &saved);
        if (ClaimRequestEnd()) LogFailure("%s", why.c_str());
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (!gOwnGroup) return;
    // The handler runs on this thread before kill returns, and ends korvo.
    kill(0, SIGTERM);
    // Only a thread that holds SIGTERM back gets here.
    UndoOnInterrupt();
    _exit(128 + SIGTERM);
}

void WatchClient(const ErrorLog &log) {
    // A terminal's foreground group is left alone.
    if (isatty(STDIN_FILENO)) return;
    gOwnGroup = getpgrp() == getpid() || setpgid(0, 0) == 0;
    gUnderWebServer = getenv("REQUEST_METHOD") != nullptr;
    gWatcherLog = new WatcherLog;
    gWatcherLog->log.Copy(log);
    gWatcherLog->config.log = &gWatcherLog->log;
    // Without the pipes a signal still ends the request, unlogged.
    if (pipe2(gSignalled, O_CLOEXEC) != 0 || pipe2(gLogged, O_CLOEXEC) != 0) {
        for (int *fds : {gSignalled, gLogged})
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0) close(fds[i]);
                fds[i] = -1;
            }
    }

    struct sigaction sa = {};
    sa.sa_handler = EndRequest;
    sigemptyset(&sa.sa_mask);
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : kEndSignals) {
        sigaddset(&sa.sa_mask, sig);
        sigaddset(&ends, sig);
    }
    for (int sig : kEndSignals) {
        struct sigaction old;
        // A broken pipe that the server has korvo ignore stays a write error.
        if (sig == SIGPIPE && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }

    // The watcher starts with them blocked.
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &ends, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Without the watcher the signals and the time limit still hold.
    if (pthread_create(&thread, &attr, Watch, nullptr) != 0) gSignalled[1] = -1;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace QB
