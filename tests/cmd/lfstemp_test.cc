// Where an LFS object waits until it is known to be whole and right: an
// unnamed file that gets its name only then, or a named one that goes with
// its owner, with korvo's signal handler (a signal, or a client that went
// away) and with the sweep after an hour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/qblfstemp.h"
#include "korvo/qbclientwatch.h"
#include "support/errorlog.h"
#include "tests/client/clienttest.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace {

// The names in a folder, "." and ".." left out, in listing order.
std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const QB::DirEntry &e : QB::ListDir(dir, "", 0))
        if (e.name != "." && e.name != "..")
            names.push_back(e.name);
    return names;
}

class LfsTemp : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvo-lfstemp.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { QB::RemoveDir(dir, true, true); }

    std::string dir;
};

TEST_F(LfsTemp, AnUnnamedFileIsNamedOnlyWhenPlaced)
{
    const std::string target = dir + "/object";
    {
        QB::LfsTempFile file;
        ASSERT_TRUE(file.Create(dir, false));
        // This file system makes unnamed files.
        EXPECT_EQ(file.Path(), "");
        ASSERT_TRUE(file.Write("whole", 5));
        EXPECT_TRUE(Names(dir).empty());
        ASSERT_TRUE(file.Place(target));
    }
    EXPECT_EQ(clienttest::ReadFile(target), "whole");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Another request stored it first: this one's copy is the same object.
    QB::LfsTempFile again;
    ASSERT_TRUE(again.Create(dir, false));
    ASSERT_TRUE(again.Write("whole", 5));
    EXPECT_TRUE(again.Place(target));
    // One never placed leaves nothing.
    {
        QB::LfsTempFile dropped;
        ASSERT_TRUE(dropped.Create(dir, false));
        ASSERT_TRUE(dropped.Write("half", 4));
    }
    EXPECT_EQ(Names(dir), std::vector<std::string>{"object"});
}

TEST_F(LfsTemp, ANamedFileGoesWithItsOwnerUnlessPlaced)
{
    std::string path;
    {
        QB::LfsTempFile file;
        ASSERT_TRUE(file.Create(dir, true));
        path = file.Path();
        EXPECT_EQ(path.rfind(dir + "/object-", 0), 0u) << path;
        ASSERT_TRUE(file.Write("half", 4));
        EXPECT_EQ(clienttest::ReadFile(path), "half");
    }
    EXPECT_TRUE(Names(dir).empty());
    {
        QB::LfsTempFile file;
        ASSERT_TRUE(file.Create(dir, true));
        ASSERT_TRUE(file.Write("whole", 5));
        ASSERT_TRUE(file.Place(dir + "/object"));
        EXPECT_EQ(file.Path(), "");
    }
    EXPECT_EQ(Names(dir), std::vector<std::string>{"object"});
    {
        QB::LfsTempDir fetch;
        ASSERT_TRUE(fetch.Create(dir));
        clienttest::WriteFile(fetch.Path() + "/fetched", "from the depot");
        EXPECT_EQ(Names(dir).size(), 2u);
    }
    EXPECT_EQ(Names(dir), std::vector<std::string>{"object"});
}

// korvo serving a client, ended while it holds a named temporary and a
// private folder: by a signal, or by the client closing korvo's standard
// output.  The handler removes both before korvo ends by the signal, and a
// signal from outside leaves a line of the request and the signal.
TEST_F(LfsTemp, KorvoEndedBySignalOrClientLeavesNoTemporary)
{
    const struct {
        const char *what;
        int signal;  // 0: the client goes away
    } cases[] = {
        {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}, {"closed client", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int report[2], out[2];
        const std::string logFile = dir + ".log";
        unlink(logFile.c_str());
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(report[0]);
            // As a CGI starts (another test may have had it ignored).
            signal(SIGPIPE, SIG_DFL);
            setenv("REMOTE_ADDR", "192.0.2.7", 1);
            QB::SetLoggedRequest("alice", "depot/repo.git");
            ErrorLog log;
            log.SetLog(logFile.c_str());
            QB::WatchClient(log);
            QB::LfsTempFile file;
            QB::LfsTempDir folder;
            if (!file.Create(dir, true) || !file.Write("half", 4) || !folder.Create(dir))
                _exit(3);
            clienttest::WriteFile(folder.Path() + "/fetched", "half");
            const std::string line = file.Path() + "\n" + folder.Path() + "\n";
            if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(4);
            close(report[1]);
            for (;;)
                pause();
        }
        close(report[1]);
        close(out[1]);
        std::string made;
        char buffer[4096];
        ssize_t n;
        while ((n = read(report[0], buffer, sizeof buffer)) > 0)
            made.append(buffer, static_cast<size_t>(n));
        close(report[0]);
        EXPECT_EQ(Names(dir).size(), 2u) << made;
        // A signal from outside is told before the output closes: closed
        // first, the end would be the client's.
        if (c.signal)
            kill(child, c.signal);
        else
            close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.signal)
            close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal ? c.signal : SIGTERM);
        }
        EXPECT_TRUE(Names(dir).empty()) << made;
        const std::string logged = clienttest::ReadFile(logFile);
        unlink(logFile.c_str());
        if (c.signal)
            EXPECT_EQ(logged, "request of user 'alice' for 'depot/repo.git' from 192.0.2.7: "
                              "ended by signal " +
                                  std::string(c.what) + "\n");
        else
            EXPECT_EQ(logged, "");
    }
}

TEST_F(LfsTemp, TheSweepTakesWhatNothingChangedInForAnHour)
{
    ASSERT_TRUE(QB::MakeDirectory(dir + "/fetch-old", 0700, false));
    ASSERT_TRUE(QB::MakeDirectory(dir + "/fetch-busy", 0700, false));
    for (const char *file : {"/object-old", "/fetch-old/x", "/object-new", "/fetch-busy/x"})
        clienttest::WriteFile(dir + file, "x");
    const struct timeval old[2] = {{time(nullptr) - 3700, 0}, {time(nullptr) - 3700, 0}};
    // The busy folder is old, the file the depot is writing into it is not.
    for (const char *path : {"/object-old", "/fetch-old/x", "/fetch-old", "/fetch-busy"})
        ASSERT_EQ(utimes((dir + path).c_str(), old), 0);
    EXPECT_EQ(QB::RemoveStaleLfsTemporaries(dir, QB::kLfsTempMaxAge), 2);
    std::vector<std::string> left = Names(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fetch-busy", "object-new"}));
    EXPECT_EQ(QB::RemoveStaleLfsTemporaries(dir + "/none", QB::kLfsTempMaxAge), 0);
}

}  // namespace
