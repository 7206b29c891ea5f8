// The harness itself: what it leaves behind when it stops, or when its owner
// dies without stopping it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/e2e/loopback.h"

namespace e2e {
namespace {

const char kScript[] = KORVO_SOURCE_DIR "/scripts/loopback.sh";
const Vars kEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// Any failure of stat counts as absent, not just a missing path.
bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A process that has ended; a zombie waits only for init to reap it.
bool Ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No entry under /proc means that the process is gone and has been reaped.
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the last ')' is the one that closes it. In "12 (a) b) Z 1" the state stands two
    // characters after that one.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren + 2, 1, "Z") == 0;
}

// Gives 0 when the file is missing or holds no number. Callers check for that, because Ended(0) is
// true and a missing pid file would pass for a stopped server.
int ReadPid(const std::string &path) {
    int pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// Enough for servers that only have to start and stop: the test using it sends no request.
LoopbackOptions Minimal() {
    LoopbackOptions options;
    options.cgi = "/bin/true";
    options.forcedCommand = "true";
    return options;
}

TEST_F(LoopbackTest, StopEndsTheServersAndRemovesTheState) {
    std::string why;
    ASSERT_TRUE(loopback.Start(Minimal(), &why)) << why;
    // A copy, since State returns a reference to the string that Stop clears. The pids are read
    // now for a like reason: their files go with the folder.
    const std::string state = loopback.State();
    const int sshd = ReadPid(state + "/sshd/started.pid");
    const int apache = ReadPid(state + "/apache/started.pid");
    ASSERT_GT(sshd, 0);
    ASSERT_GT(apache, 0);
    // Shows that both were running, without which the checks after Stop would prove nothing.
    EXPECT_FALSE(Ended(sshd));
    EXPECT_FALSE(Ended(apache));

    loopback.Stop();
    // Checked without waiting, so Stop must not return before both servers have ended.
    EXPECT_TRUE(Ended(sshd));
    EXPECT_TRUE(Ended(apache));
    EXPECT_FALSE(Exists(state));
}

// What korvo relies on: the request and the settings reach the CGI and the
// forced command, which run as the service account.
TEST_F(LoopbackTest, TheServersHandOnTheRequest) {
    const std::string dump = loopback.Path("client/tmp/dump-env");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Start has it copied.
    std::ofstream(dump) << "#!/bin/sh\n"
                           "printf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
                           "printf 'user=%s\\n' \"$(id -un)\"\n"
                           "env\n";
    LoopbackOptions options;
    options.cgi = "dump-env";
    options.bins = {dump};
    options.cgiEnv = {{"KORVO_CONFIG", loopback.Fact("ETC") + "/korvo.json"}};
    // Prints the same as the CGI above, so both ways in can be checked alike.
    options.forcedCommand = "printf 'user=%s\\n' \"$(id -un)\"; env";
    std::string why;
    ASSERT_TRUE(loopback.Start(options, &why)) << why;

    // A raw request, so that every header is the test's own.
    RunResult http = RunProgram(
        {"bash", "-c",
         "exec 3<>/dev/tcp/127.0.0.1/\"$1\" && printf '%s\\r\\n' "
         "'GET /depot/r.git/info/refs?service=git-upload-pack HTTP/1.0' "
         "'Authorization: Basic YWxpY2U6cHc=' 'Git-Protocol: version=2' '' >&3 && cat <&3",
         "http", loopback.Fact("HTTP_PORT")},
        kEnv);
    // The request is HTTP/1.0 with no keep-alive, so the server closes the connection after its
    // reply and cat comes to an end. A failed connection also gives a status other than 0 here.
    ASSERT_EQ(http.status, 0) << http.output;

    Vars client = loopback.ClientEnv();
    // GIT_SSH_COMMAND is shell text rather than a program name, so a shell has to run it, as Git
    // itself does.
    RunResult ssh = RunProgram({"sh", "-c", client["GIT_SSH_COMMAND"] +
                                                " -o SetEnv=GIT_PROTOCOL=version=2 \"$1\" "
                                                "\"git-upload-pack 'depot/r.git'\"",
                                "ssh", loopback.Fact("SSH_HOST")},
                               client);
    ASSERT_EQ(ssh.status, 0) << ssh.output;

    const std::string account = loopback.Account();
    const std::string tmp = "TMPDIR=" + loopback.Fact("VAR") + "/tmp\n";
    // Newlines on both sides make a match cover a whole line: "\nPATH=" is not found in a variable
    // whose name merely ends in PATH. The status line comes first in the reply and has no newline
    // before it.
    const std::vector<std::string> httpLines = {
        "HTTP/1.1 200 OK", "\nuser=" + account + "\n", "\nPATH_INFO=/depot/r.git/info/refs\n",
        "\nQUERY_STRING=service=git-upload-pack\n", "\nHTTP_AUTHORIZATION=Basic YWxpY2U6cHc=\n",
        "\nHTTP_GIT_PROTOCOL=version=2\n", "\nREQUEST_METHOD=GET\n",
        "\nKORVO_CONFIG=" + loopback.Fact("ETC") + "/korvo.json\n", "\nPATH=" + loopback.Fact("SERVICE_PATH") + "\n", "\n" + tmp};
    for (const std::string &line : httpLines)
        EXPECT_NE(http.output.find(line), std::string::npos) << line << " in\n" << http.output;
    const std::vector<std::string> sshLines = {
        "user=" + account + "\n", "\nSSH_ORIGINAL_COMMAND=git-upload-pack 'depot/r.git'\n",
        "\nGIT_PROTOCOL=version=2\n", "\n" + tmp};
    for (const std::string &line : sshLines)
        EXPECT_NE(ssh.output.find(line), std::string::npos) << line << " in\n" << ssh.output;
}

TEST(Loopback, ADeadOwnerLeavesNothingRunning) {
    // A sleeping child plays the owner, since the test cannot kill its own process. For the same
    // reason the script is called directly: Loopback::Create would name this process as the owner.
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit leaves the buffers and exit handlers copied from the
        // parent alone.
        _exit(127);
    }
    RunResult made = RunProgram({"bash", kScript, "create", "--owner", std::to_string(owner)}, kEnv);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string state = made.output.substr(0, made.output.find('\n'));
    RunResult started =
        RunProgram({"bash", kScript, "start", state, "--cgi", "/bin/true", "--forced-command", "true"},
                   kEnv);
    ASSERT_EQ(started.status, 0) << started.output;
    const int sshd = ReadPid(state + "/sshd/started.pid");
    const int apache = ReadPid(state + "/apache/started.pid");
    EXPECT_GT(sshd, 0);
    EXPECT_GT(apache, 0);

    // SIGKILL cannot be caught, so the owner gets no chance to tidy up.
    kill(owner, SIGKILL);
    // Until it is reaped, the killed child stays a zombie and its pid still exists.
    waitpid(owner, nullptr, 0);
    // Waits up to 600 times 100 ms, one minute, and ends as soon as the folder is gone.
    for (int i = 0; i < 600 && Exists(state); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Exists(state));
    EXPECT_TRUE(Ended(sshd));
    EXPECT_TRUE(Ended(apache));
    // Tidies up after a failed test, so that its servers do not run on.
    if (Exists(state)) RunProgram({"bash", kScript, "stop", state}, kEnv);
}

TEST(Loopback, RefusesToRemoveWhatIsNotItsOwn) {
    char tmpl[] = "/tmp/loopback-not-ours-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Tries an ordinary folder that lacks a loopback's contents, and the root folder.
    for (const std::string &target : {dir, std::string("/")}) {
        RunResult r = RunProgram({"bash", kScript, "stop", target}, kEnv);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("not a loopback state folder"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(Exists(dir));
    // rmdir removes only an empty folder, which this one still is.
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace e2e
