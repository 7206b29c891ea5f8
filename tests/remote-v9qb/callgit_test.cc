/*
 * Exercises CallGit with the real git program and, in the death tests, with missing or substitute
 * ones. Arguments and optional input go in, the non-blank output lines come back, and the exit
 * status arrives through an optional pointer. A git command that fails still returns lines, its
 * error text, while a program that cannot be run at all raises an exception. The tests of the
 * program path run in child processes because that path is set once per process.
 */
#include "remote-v9qb/callgit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/closedport.h"
#include "tests/korvo/korvolevel.h"
#include "util/qbexception.h"
#include "util/qbutils.h"

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/callgit.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(CallGit, ReturnsTheOutputLinesOfAGoodCommand) {
    // Starts at a value git won't return here, so the zero below proves that the status was
    // written.
    int status = -1;
    QB::StrVec lines = QB::CallGit({"version"}, "", &status);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("git version ", 0), 0u) << lines[0];
    EXPECT_EQ(status, 0);
}

TEST(CallGit, FeedsInputAndDropsBlankLines) {
    // stripspace keeps one blank line between paragraphs: a, "", b.
    EXPECT_EQ(QB::CallGit({"stripspace"}, "a\n\n\nb\n"), (QB::StrVec{"a", "b"}));
}

TEST(CallGit, FailingCommandReturnsItsErrorTextAndStatus) {
    int status = 0;
    QB::StrVec lines = QB::CallGit({"-C", "/nonexistent-dir", "status"}, "", &status);
    EXPECT_EQ(status, 128);
    ASSERT_EQ(lines.size(), 1u);  // written to standard error only
    EXPECT_NE(lines[0].find("fatal: cannot change to '/nonexistent-dir'"), std::string::npos);
    // The status is optional; the lines are the same without it.
    EXPECT_EQ(QB::CallGit({"-C", "/nonexistent-dir", "status"}, ""), lines);
}

TEST(CallGit, ShellCharactersAreLiteralArguments) {
    TempDir dir;
    const std::string marker = dir.path + "/pwned";
    QB::StrVec lines = QB::CallGit(
        {"rev-parse", "--sq-quote", "a b", "$(touch " + marker + ")", ";", "|", "*", "`id`"}, "");
    // --sq-quote prints the arguments as git received them, each in single quotes. One line with
    // all of them intact shows that no shell split or expanded anything, and the absent marker
    // file shows that the touch never ran.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " 'a b' '$(touch " + marker + ")' ';' '|' '*' '`id`'");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(CallGit, LargeInputAndOutputDoNotDeadlock) {
    // stripspace echoes its input, so both pipes are full at once.
    std::string input;
    const int count = 10 * 1024 * 1024 / 16;
    input.reserve(count * 16);
    for (int i = 0; i < count; ++i) {
        std::string line = "line " + std::to_string(i);
        line.resize(15, 'x');
        input += line + "\n";
    }
    int status = -1;
    QB::StrVec lines = QB::CallGit({"stripspace"}, input, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    EXPECT_EQ(lines.front(), "line 0xxxxxxxxx");
    EXPECT_EQ(lines.back() + "\n", input.substr(input.size() - 16));
}

// "git version" exits without reading its input, so writing 10 MB meets a closed pipe. That must
// neither kill the caller nor change the status.
TEST(CallGit, InputThatGitNeverReadsIsNotAFailure) {
    int status = -1;
    QB::StrVec lines = QB::CallGit({"version"}, std::string(10 * 1024 * 1024, 'x'), &status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("git version ", 0), 0u) << lines.back();
}

TEST(CallGit, TraceMasksUrlCredentials) {
    // Nothing listens on this port, so ls-remote fails quickly without a network; the test looks
    // at the trace alone.
    const testport::ClosedPort closed;
    ASSERT_NE(0, closed.Number());
    SetKorvoLevel(3);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QB::CallGit({"ls-remote", "https://bob:s3cret@" + closed.Address() + "/x.git"}, "");
    std::string trace = testing::internal::GetCapturedStdout();
    trace += testing::internal::GetCapturedStderr();
    // Restored before the checks, so later tests run without tracing even if one of these fails.
    SetKorvoLevel(0);
    // The user name and password are replaced together by asterisks, while host and path stay
    // readable. The second trace form names just the subcommand.
    EXPECT_NE(trace.find("cmd=\"git ls-remote https://******@" + closed.Address() + "/x.git\""),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("{git ls-remote} <<< "), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
}

// The Git program path is process-wide and set once, so these run in a
// child process each.
void ExpectCallFails(const std::string &execPath) {
    // Must be set before InitGitPath, which picks up the program path from it.
    setenv("GIT_EXEC_PATH", execPath.c_str(), 1);
    QB::InitGitPath();
    try {
        QB::CallGit({"version"}, "");
    } catch (const QB::QbRuntimeException &e) {
        // Exit code 0 stands for the exact exception expected, 2 for the same type with other
        // details, and 1 for a call that threw nothing.
        if (std::string(e.what()) == "Error calling git." && e.Name() == "QbGeneralException" &&
            e.CodeName() == "GeneralTerminating")
            _exit(0);
        _exit(2);
    }
    _exit(1);
}

TEST(CallGitDeathTest, MissingProgramThrows) {
    // Covers a folder that exists but holds no git, then a folder that doesn't exist.
    TempDir dir;
    EXPECT_EXIT(ExpectCallFails(dir.path), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ExpectCallFails(dir.path + "/missing"), testing::ExitedWithCode(0), "");
}

TEST(CallGitDeathTest, ProgramPathIsSplitAtBlanks) {
    TempDir dir;
    const std::string prog = dir.path + "/prog";
    {
        // The inner scope closes the file before it is run: the text must be flushed, and Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream script(prog);
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"<$a>\"; done\n";
    }
    chmod(prog.c_str(), 0755);
    auto run = [&] {
        setenv("GIT_EXEC_PATH", (prog + " first").c_str(), 1);
        QB::InitGitPath();
        QB::StrVec lines = QB::CallGit({"version", "a b"}, "");
        // "/git" is added to "prog first", and the blank then splits it into the program prog and
        // the argument "first/git". The caller's "a b" stays one argument, so the splitting
        // applies to the program path alone.
        _exit(lines == QB::StrVec{"<first/git>", "<version>", "<a b>"} ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
