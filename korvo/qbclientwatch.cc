#include "korvo/qbclientwatch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace QB {

namespace {

bool gOwnGroup = false;

// Async-signal-safe: the signal goes to the whole group, korvo included,
// which then ends as the signal's default says.
void EndRequest(int sig) {
    signal(sig, SIG_DFL);
    if (gOwnGroup)
        kill(0, sig);
    else
        raise(sig);
}

// Asking for no event still reports a hang-up or an error: the server
// closed its end (a pipe's reader, or the socket).  The Git stream on the
// same descriptor is never read here.
void *Watch(void *) {
    for (;;) {
        pollfd out = {STDOUT_FILENO, 0, 0};
        const int n = poll(&out, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (out.revents & POLLNVAL)) return nullptr;
        if (out.revents & (POLLHUP | POLLERR)) {
            syslog(LOG_WARNING, "the client went away: the request ends");
            EndRequest(SIGTERM);
            return nullptr;
        }
    }
}

}  // namespace

void WatchClient() {
    // A terminal's foreground group is left alone.
    if (isatty(STDIN_FILENO)) return;
    gOwnGroup = getpgrp() == getpid() || setpgid(0, 0) == 0;

    struct sigaction sa = {};
    sa.sa_handler = EndRequest;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Without the watcher the signals and the time limit still hold.
    pthread_create(&thread, &attr, Watch, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace QB
