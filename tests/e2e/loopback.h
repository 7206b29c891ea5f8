// Our own sshd and Apache on 127.0.0.1 for end-to-end tests, started by
// scripts/loopback.sh and owned by a Loopback object: its destructor stops
// them and removes the state folder, and the script's watcher does the same
// if the test process dies first.
//
// With korvo as the CGI and the forced command, a test writes its
// configuration with KorvoConfig(loopback).Write() (Fact("ETC") +
// "/korvo.json"; cache, tickets and keys file the loopback's) and starts with
//   options.cgi = "korvo";
//   options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
//   options.cgiEnv = {{"KORVO_CONFIG", config}};
//   options.forcedCommand = "export KORVO_CONFIG=" + config + "; export PATH=" +
//                           loopback.Fact("SERVICE_PATH") + "; exec korvo --user='alice'";
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Vars = std::map<std::string, std::string>;

struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs argv with exactly env, in cwd when not empty, input on standard input.
RunResult RunProgram(const std::vector<std::string> &argv, const Vars &env,
                     const std::string &cwd = "", const std::string &input = "");

// The sanitizer settings of this process, for children that are built with them.
void AddSanitizerOptions(Vars *env);

// The base64 of "user:password" (any bytes) for a Basic Authorization header.
std::string Base64(const std::string &bytes);

struct LoopbackOptions {
    std::string cgi;                 // the CGI program for every URL; a bare name is one of bins
    std::vector<std::string> bins;   // copied into the state folder, first on the CGI's PATH
    Vars cgiEnv;                     // SetEnv lines for the CGI
    Vars serviceEnv;                 // for the CGI and sshd's sessions alike (plain values)
    std::string basicUser;           // Apache checks Basic credentials itself when set
    std::string basicPassword;
    // The authorized-keys file binds the client's key to this command ...
    std::optional<std::string> forcedCommand;
    // ... or sshd asks a script with this /bin/sh body ($1 key type, $2 key).
    // With neither, sshd reads Path("var/authorized_keys") as the test wrote it.
    std::optional<std::string> keysCommand;
    // Apache's Timeout in seconds; 0: the script's own.
    int apacheTimeout = 0;
};

// Plain Git, the reference the service is measured against: git
// http-backend for every URL, serving the repositories in root behind
// Basic credentials of user, and git-shell in root as the forced command.
LoopbackOptions PlainGitOptions(const std::string &root, const std::string &user,
                                const std::string &password);

class Loopback {
public:
    Loopback() = default;
    ~Loopback() { Stop(); }
    Loopback(const Loopback &) = delete;
    Loopback &operator=(const Loopback &) = delete;

    // Makes the state folder: keys, the service account's folders.
    bool Create(std::string *why);
    // Starts both servers; Fact and ClientEnv tell how to reach them.
    bool Start(const LoopbackOptions &options, std::string *why);
    void Stop();

    const std::string &State() const { return state; }
    std::string Path(const std::string &relative) const { return state + "/" + relative; }
    // A LOOPBACK_* value of the state folder's env file, "" when absent:
    // ACCOUNT, REPOS, ETC, VAR, BIN, AUTHORIZED_KEYS, CLIENT_KEY and
    // SERVICE_PATH (the CGI's PATH) after Create; HTTP_URL, HTTP_PORT,
    // SSH_URL, SSH_HOST (the client's ssh alias), SSH_PORT after Start.
    std::string Fact(const std::string &name) const;
    std::string Account() const { return Fact("ACCOUNT"); }

    // The clean environment of git as a client of these servers.
    Vars ClientEnv() const;
    RunResult Git(const std::vector<std::string> &args, const std::string &cwd = "",
                  const Vars &extra = {}) const;

    // Hands a file or tree to the service account, as its servers need.
    bool GiveToAccount(const std::string &path, std::string *why) const;

    // The servers' logs, for the report of a failed test.
    std::string Logs() const;

private:
    bool ReadFacts(std::string *why);

    std::string state;
    Vars facts;
    Vars clientEnv;
};

// korvo's configuration file as the tests write it.  From a Loopback it
// names the loopback's cache, keys file and service PATH, and the ticket and
// trust files in Fact("VAR"); a test sets the rest.
struct KorvoConfig {
    KorvoConfig() = default;
    explicit KorvoConfig(const Loopback &loopback);

    std::string file;  // where Write puts it
    // Each log is left to its default (~/korvo.log, ~/v9qb.log) when its path is empty.
    std::string logPath, v9qbLogPath;
    std::vector<std::string> levels = {"0"};  // of both logs
    std::string reposDir, v9Port;
    std::string v9User;  // left out when empty: korvo-user then
    std::string v9TicketsFile, v9TrustFile, authKeysFile;
    std::string gitExecPath = "/usr/lib/git-core";
    std::string envPath, authGroup;
    std::string serverId = "none";
    std::string minDiskSpace = "0";  // gigabytes; left out when empty: 10 then

    std::string Text() const;
    // Writes Text() to file, readable by the service account whoever owns
    // it, and returns file.
    std::string Write() const;
};

// A test with a fresh state folder; the servers are started by the test.
class LoopbackTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(loopback.Create(&why)) << why;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << loopback.Logs();
        loopback.Stop();
    }

    Loopback loopback;
};

}  // namespace e2e
