// Ref and branch names as Git takes them.
#include "util/gitref.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// git check-ref-format --branch NAME, run outside any repository: its exit
// status and what it printed.
int GitCheckBranch(const std::string &name, std::string *printed)
{
    // Read end first, write end second; the child's standard output goes into the write end.
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        // Standard output keeps its own descriptor for the pipe, so the original pair is no longer
        // needed in the child.
        close(out[1]);
        if (chdir("/") != 0)
            _exit(126);
        const char *argv[] = {"git", "check-ref-format", "--branch", name.c_str(), nullptr};
        // A fixed environment keeps the user's and the system's Git settings out of the answer.
        const char *envp[] = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
                              "GIT_CEILING_DIRECTORIES=/", "LC_ALL=C", nullptr};
        execve("/usr/bin/git", const_cast<char **>(argv), const_cast<char **>(envp));
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(out[1]);
    printed->clear();
    char buffer[256];
    ssize_t n;
    // The output is drained before waiting, so the child cannot block on a full pipe.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        printed->append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!printed->empty() && printed->back() == '\n')
        printed->pop_back();
    // A child ended by a signal gives -1, which never counts as acceptance.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Taken exactly when Git takes the name as a branch name as it is.
TEST(GitRef, BranchNamesAsGitTakesThem)
{
    const struct {
        std::string name;
        bool taken;
    } cases[] = {
        {"main", true},        {"feature/x", true},    {"release-1.0", true},
        {"a@b", true},         {"@", true},            {"heads/HEAD", true},
        {"x/HEAD", true},      {"refs/heads/x", true}, {"\xc3\xa9t\xc3\xa9", true},
        {"x-", true},          {"../../../etc", false}, {"a..b", false},
        {"HEAD", false},       {"-x", false},          {"-", false},
        {"x y", false},        {"x\ty", false},        {"x\x7f", false},
        {"@{-1}", false},      {"@{u}", false},        {"x@{1}", false},
        {"x.lock", false},     {"a/b.lock/c", false},  {".x", false},
        {"a/.b", false},       {"x.", false},          {"x/", false},
        {"/x", false},         {"x//y", false},        {".", false},
        {"..", false},         {"x~1", false},         {"x^", false},
        {"x:y", false},        {"x?", false},          {"x*", false},
        {"x[", false},         {"x\\y", false},        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        // An empty fault means the name is accepted.
        const std::string fault = QB::GitBranchNameFault(c.name);
        EXPECT_EQ(c.taken, fault.empty()) << fault;
        // The empty name is checked against GitBranchNameFault alone.
        if (c.name.empty())
            continue;
        std::string printed;
        const int status = GitCheckBranch(c.name, &printed);
        // Success is not enough: Git can expand a shorthand to another branch name, so the printed
        // name must also equal the input.
        EXPECT_EQ(c.taken, status == 0 && printed == c.name) << status << " " << printed;
    }
}

}  // namespace
