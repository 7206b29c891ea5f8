// A request whose client goes away: what the system log gets, under the
// service's own tag.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "korvo/qbclientwatch.h"
#include "support/errorlog.h"
#include "support/tunable.h"
#include "tests/client/clienttest.h"
#include "util/qblog.h"

namespace {

FILE *gRecords = nullptr;

// Each record as "ident|text".
void WriteRecord(const char *ident, int, int, int, const char *text) {
    fprintf(gRecords, "%s|%s", ident, text);
    fflush(gRecords);
}

// What the system log gets from a request that watches its client (at the
// korvo level given) when the client closes korvo's output; the child ends
// by the SIGTERM that its watcher sends.
std::string RecordsOfAClientThatLeaves(const std::string &file, bool underWebServer,
                                       const char *level) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        signal(SIGPIPE, SIG_DFL);
        unsetenv("KORVO_LOG_FILE");
        unsetenv("REMOTE_ADDR");
        if (underWebServer) {
            setenv("REQUEST_METHOD", "POST", 1);
            setenv("REMOTE_ADDR", "192.0.2.7", 1);
        } else {
            unsetenv("REQUEST_METHOD");
            setenv("SSH_CLIENT", "192.0.2.7 50000 22", 1);
        }
        gRecords = fopen(file.c_str(), "w");
        if (!gRecords) _exit(3);
        ErrorLog::SetSyslogWriter(WriteRecord);
        Tunables::ApplyDebugSetting(level);
        QB::SetLoggedRequest("alice", "depot/repo.git");
        ErrorLog log;
        QB::DirectLog(log, "Tarsel-korvo");
        QB::WatchClient(log);
        for (;;) pause();
    }
    close(out[1]);
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "not waited for";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        return "ended with status " + std::to_string(status);
    return clienttest::ReadFile(file);
}

}  // namespace

// Over SSH a client that leaves is no failure: a trace from level 3 on.
// Under the web server it is the failure line of the request.  Either way
// every record is the service's, under its tag.
TEST(ClientWatch, AClientThatLeavesIsLoggedUnderTheServicesTag) {
    char tmpl[] = "/tmp/korvo-clientwatch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string records = std::string(tmpl) + "/records";
    const std::string request = "request of user 'alice' for 'depot/repo.git' from 192.0.2.7: ";
    const struct {
        const char *what;
        bool underWebServer;
        const char *level;
        std::string logged;
    } cases[] = {
        {"over SSH", false, "korvo=0", ""},
        {"over SSH, level 3", false, "korvo=3",
         "Tarsel-korvo|" + request + "the client went away: the request ends\n"},
        {"under the web server", true, "korvo=0",
         "Tarsel-korvo|" + request +
             "the web server closed the request's connection (its Timeout, or the client went "
             "away): the request ends\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RecordsOfAClientThatLeaves(records, c.underWebServer, c.level), c.logged);
    }
    unlink(records.c_str());
    rmdir(tmpl);
}
