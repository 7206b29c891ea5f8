/*
 * Forks three writers that print 800 trace lines each into one log while the parent renames that
 * log under them, then counts the lines in all resulting files. Every writer opens the path
 * through its own ErrorLog, so the processes share nothing but the file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/errorlog.h"
#include "support/strbuf.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// Debug lines reach the log file through the shared append-only file: lines
// of several processes stay whole and none is lost when the log is rotated.
TEST(ErrorLogFileTarget, DebugLinesFromSeveralProcessesSurviveRotation) {
    TempDir d;
    const std::string path = d / "sub/debug.log";
    const int procs = 3, lines = 800;
    std::vector<pid_t> kids;
    {
        ErrorLog probe;
        probe.SetLog(path.c_str());  // creates the directory
        ASSERT_EQ(probe.GetTarget(), ErrorLog::TargetFile);
    }
    for (int p = 0; p < procs; p++) {
        // Output still buffered at the fork would be copied into the child as well.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            ErrorLog log;
            log.SetLog(path.c_str());
            V9DebugConfig config;
            config.log = &log;
            V9DebugConfig::SetCurrent(&config);
            for (int i = 0; i < lines; i++) DebugLog::Printf("p%d line %d of the trace\n", p, i);
            V9DebugConfig::SetCurrent(nullptr);
            // Leaves without running destructors or exit handlers, which belong to the parent's
            // test run.
            _exit(0);
        }
        kids.push_back(pid);
    }
    ErrorLog rot;
    rot.SetLog(path.c_str());
    int rotated = 0;
    for (int r = 0; r < 3; r++) {
        usleep(15000);
        // The number advances only after a successful rename, so the old files are numbered
        // without gaps for the loop below.
        if (rot.Rename((d / ("old" + std::to_string(rotated))).c_str())) rotated++;
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);

    std::map<std::string, int> seen;
    // Counts whole lines by content. A torn line would appear as an extra key, a lost one as a
    // missing key: 3 * 800 = 2400 are expected.
    auto count = [&](const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            seen[text.substr(at, nl - at)]++;
            at = nl + 1;
        }
    };
    for (int r = 0; r < rotated; r++) {
        count(Slurp(d / ("old" + std::to_string(r))));
        // Rotated files must have lost their write permission for everyone.
        EXPECT_EQ(ModeOf(d / ("old" + std::to_string(r))) & 0222, 0);
    }
    count(Slurp(path));
    EXPECT_GT(rotated, 0);
    EXPECT_EQ(static_cast<int>(seen.size()), procs * lines);
    for (auto &s : seen) EXPECT_EQ(s.second, 1) << s.first;
    EXPECT_GE(rot.GetLogSize(), 0);
}

}  // namespace
