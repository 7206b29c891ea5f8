// What sshd does with a locked account, which `useradd -r` leaves ("!" in
// /etc/shadow), as the README's step 4 and its table of failures tell it:
// an sshd with UsePAM no refuses the account even for a key and logs why,
// Debian's default UsePAM yes lets the key in.  The account is the tests'
// own, locked only for an sshd of the test's, in a mount namespace of its
// own whose /etc/shadow says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/loopback.h"

namespace {

using e2e::RunProgram;
using e2e::RunResult;

// A file that can't be opened reads as an empty string, not as an error, so callers notice it by
// what they then miss: an unreadable /etc/shadow ends in SetUp's "no account" failure.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Connecting to a loopback port on which nothing listens fails at once, which lets Start poll this
// cheaply until sshd is up.
bool PortAnswers(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answers = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return answers;
}

// Binding with port 0 makes the kernel choose an unused port, which getsockname then reads back; 0
// means that either call failed. The socket is closed before sshd binds the number, so another
// process may take it in between; Login tries again with a new port for that case.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// An sshd of the test's in the foreground, stopped with the object.
class Sshd {
public:
    // Starts sshd with conf where /etc/shadow is shadow; its log in log.
    bool Start(const std::string &shadow, const std::string &conf, const std::string &log,
               int port)
    {
        // The child becomes unshare, then sh, then sshd, each by exec without another fork, so pid
        // is sshd's own and the destructor's signal reaches it. The bind mount exists only in the
        // child's mount namespace; the host's /etc/shadow stays as it is.
        pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            // A session of its own keeps signals from the test's terminal, such as Ctrl-C, away
            // from sshd; the destructor stops it.
            setsid();
            // The two paths travel as $1 and $2 behind the "sh" that fills $0, so the shell never
            // parses their text. -D keeps sshd in the foreground under the same pid, and -e sends
            // its log to stderr, which is the log file by now.
            execl("/usr/bin/unshare", "unshare", "-m", "/bin/sh", "-c",
                  "mount --bind \"$1\" /etc/shadow && exec /usr/sbin/sshd -D -e -f \"$2\"", "sh",
                  shadow.c_str(), conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid < 0)
            return false;
        // Waits at most 200 times 50 ms, about ten seconds. A child that has exited, for instance
        // because the mount failed or the port was taken, ends the wait early.
        for (int i = 0; i < 200; ++i) {
            if (PortAnswers(port))
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped, so its number may be given to another process; -1 keeps the
                // destructor from signalling that one. After a time-out pid stays set, and the
                // destructor stops the slow sshd.
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~Sshd()
    {
        // Covers an object never started, a failed fork and a child already reaped. Without this,
        // kill(-1) would signal every process that root may signal.
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }

private:
    pid_t pid = -1;
};

class SshdLockedAccount : public testing::Test {
protected:
    // A skip or a failed ASSERT returns from here and the test body doesn't run, but TearDown
    // still does, perhaps with dir empty.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (RunProgram({"unshare", "-m", "true"}, {{"PATH", "/usr/bin:/bin"}}).status != 0)
            GTEST_SKIP() << "no mount namespace for the test's own /etc/shadow";
        RunResult named = RunProgram(
            {"/bin/sh", "-c",
             ". " KORVO_SOURCE_DIR "/scripts/account.sh && printf %s \"$KORVO_ACCOUNT\""},
            {{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(0, named.status) << named.output;
        account = named.output;
        char tmpl[] = "/tmp/korvo-sshd-locked-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // mkdtemp makes the directory 0700. sshd reads the authorized keys with the account's
        // rights, so the account must be able to enter it.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        for (const char *key : {"host_key", "client_key"}) {
            RunResult made = RunProgram(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key},
                {{"PATH", "/usr/bin:/bin"}});
            ASSERT_EQ(0, made.status) << made.output;
        }
        // The forced command runs whatever the client asks for, so a successful login shows as
        // exactly "logged in". The public key file brings the line's newline with it.
        std::ofstream(dir + "/authorized_keys")
            << "command=\"echo logged in\",restrict " << ReadFile(dir + "/client_key.pub");
        // The account's line with the password field of a locked account.
        std::istringstream shadow(ReadFile("/etc/shadow"));
        std::ofstream locked(dir + "/shadow");
        std::string line;
        bool found = false;
        while (std::getline(shadow, line)) {
            // The colon belongs to the comparison: for an account "git" a line starting "gitea:"
            // must not match.
            if (line.compare(0, account.size() + 1, account + ":") == 0) {
                // Finds the colon that ends the password field. With account "git", the line
                // "git:*:19000:0" gives end 5, and the new line is "git:!" plus ":19000:0"; the
                // later fields are kept.
                const std::string::size_type end = line.find(':', account.size() + 1);
                ASSERT_NE(std::string::npos, end) << line;
                line = account + ":!" + line.substr(end);
                found = true;
            }
            locked << line << "\n";
        }
        ASSERT_TRUE(found) << "no account " << account << ": run scripts/setup.sh";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // A key login to an sshd with UsePAM usePam: what ssh said, and sshd's log.
    std::pair<RunResult, std::string> Login(const std::string &usePam)
    {
        // The files carry usePam in their names, so the two logins of one test don't overwrite
        // each other's configuration or log.
        const std::string conf = dir + "/sshd_config_" + usePam;
        const std::string log = dir + "/sshd_" + usePam + ".log";
        // A start fails when another process took the port after FreePort let it go. Each attempt
        // writes the configuration anew with another port, and Start truncates the log.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int port = FreePort();
            // The unnamed stream is closed at the end of the statement, so the file is complete
            // before sshd reads it. StrictModes is off because the keys lie below /tmp, whose
            // world-writable mode sshd would otherwise refuse.
            std::ofstream(conf) << "Port " << port << "\nListenAddress 127.0.0.1\n"
                                << "HostKey " << dir << "/host_key\n"
                                << "PidFile " << dir << "/sshd_" << usePam << ".pid\n"
                                << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
                                << "AllowUsers " << account << "\n"
                                << "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                                << "KbdInteractiveAuthentication no\nUsePAM " << usePam << "\n"
                                << "StrictModes no\nLogLevel VERBOSE\n";
            chmod(conf.c_str(), 0600);
            Sshd sshd;
            if (!sshd.Start(dir + "/shadow", conf, log, port))
                continue;
            // BatchMode makes ssh fail instead of prompting. LogLevel=ERROR suppresses the notice
            // about the newly added host key, which would otherwise stand beside "logged in" in
            // the output that the test compares whole.
            RunResult r = RunProgram(
                {"ssh", "-i", dir + "/client_key", "-o", "BatchMode=yes", "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                 "LogLevel=ERROR", "-p", std::to_string(port), account + "@127.0.0.1"},
                {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}});
            // The log is read while sshd still runs; its destructor stops it after the result is
            // built.
            return {r, ReadFile(log)};
        }
        ADD_FAILURE() << "sshd did not start: " << ReadFile(log);
        return {};
    }

    std::string account, dir;
};

// Both logins use the same key and the same locked shadow file, so UsePAM alone accounts for the
// difference.
TEST_F(SshdLockedAccount, RefusedWithoutPamLetInWithIt)
{
    auto refused = Login("no");
    // 255 is ssh's own status for a failed connection or login; otherwise ssh passes on the remote
    // command's status, here the 0 of echo.
    EXPECT_EQ(255, refused.first.status) << refused.first.output;
    EXPECT_TRUE(Has(refused.first.output, "Permission denied (publickey).")) << refused.first.output;
    const std::string why = "User " + account + " not allowed because account is locked";
    EXPECT_TRUE(Has(refused.second, why)) << refused.second;

    auto let = Login("yes");
    EXPECT_EQ(0, let.first.status) << let.first.output << let.second;
    EXPECT_EQ("logged in", let.first.output) << let.second;
    EXPECT_FALSE(Has(let.second, "account is locked")) << let.second;

    // The README's row for that log line says when it comes.
    std::istringstream readme(ReadFile(KORVO_SOURCE_DIR "/README.md"));
    // Keeps the last table row that quotes the message. The README spells it with the user git, so
    // the search uses that name and not account.
    std::string line, row;
    while (std::getline(readme, line))
        if (line.compare(0, 1, "|") == 0 &&
            Has(line, "\"User git not allowed because account is locked\""))
            row = line;
    ASSERT_NE("", row) << "the README's table quotes no such line";
    EXPECT_TRUE(Has(row, "`UsePAM no`")) << row;
    EXPECT_TRUE(Has(row, "`UsePAM yes`")) << row;
}

}  // namespace
