// The korvo program end to end: the built binary for what needs no command,
// and the same start-up run in a child process with a test command factory
// for what does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/info.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "korvo/qbmain.h"
#include "support/errorlog.h"
#include "tests/closedport.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbutils.h"

extern char **environ;

namespace {

using Vars = std::map<std::string, std::string>;

const char kAlice[] = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret
const char kBinary[] = KORVO_BINARY_DIR "/korvo";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The name of a group of this host, "" when it has none of that id.
std::string GroupName(gid_t gid) {
    const struct group *found = getgrgid(gid);
    return found ? found->gr_name : "";
}

// The sanitizer settings of the test run reach the children too.
void AddSanitizerOptions(Vars &env) {
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name)) env[name] = value;
}

class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        config = dir + "/korvo.json";
        ASSERT_NE(server.Number(), 0);
        WriteFile(dir + "/tickets", "");
        WriteConfig("\"0\"");
    }
    void TearDown() override {
        std::string line = "rm -rf " + QB::ShellQuote(dir);
        ASSERT_EQ(system(line.c_str()), 0);
    }

    void WriteConfig(const std::string &levels) {
        WriteFile(config, R"({
  "korvo": {
    "log": {"path": ")" + dir +
                              R"(/korvo.log", "levels": [)" + levels + R"(]},
    "reposDir": ")" + dir + R"(",
    "v9Port": ")" + server.Address() + R"(",
    "v9TicketsFile": ")" + dir +
                              R"(/tickets",
    "v9TrustFile": ")" + dir + R"(/trust",
    "authKeysFile": ")" + dir +
                              R"(/authorized_keys",
    "gitExecPath": "/usr/lib/git-core",
    "envPath": ")" KORVO_BINARY_DIR R"(:/usr/bin:/bin",
    "authGroup": ")" + GroupName(getegid()) + R"(",
    "serverId": "korvo-test",
    "minDiskSpace": 1
  },
  "v9qb": {"log": {"levels": ["0"]}}
})");
    }

    Vars WithConfig(Vars env = {}) {
        env["KORVO_CONFIG"] = config;
        return env;
    }

    // Runs body in a child whose standard streams are files, with exactly
    // the given environment; returns its exit status and output.
    Result InChild(const Vars &env, const std::string &input, const std::function<int()> &body) {
        const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
        WriteFile(in, input);
        Vars full = env;
        AddSanitizerOptions(full);
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd0 = open(in.c_str(), O_RDONLY);
            int fd1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fd2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(120);
            dup2(fd0, 0);
            dup2(fd1, 1);
            dup2(fd2, 2);
            clearenv();
            for (const auto &var : full) setenv(var.first.c_str(), var.second.c_str(), 1);
            int status = body();
            fflush(stdout);
            fflush(stderr);
            _exit(status);
        }
        Result result;
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }

    Result RunBinary(const std::vector<std::string> &args, const Vars &env,
                     const std::string &input = "") {
        EXPECT_EQ(access(kBinary, X_OK), 0) << kBinary << " is not built";
        return InChild(env, input, [&] {
            std::vector<char *> argv{const_cast<char *>(kBinary)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execve(kBinary, argv.data(), environ);
            return 121;
        });
    }

    // The depot's address: nothing answers there.
    testport::ClosedPort server;
    std::string dir;
    std::string config;
};

std::string Reply(int status, const std::string &text, const std::string &type,
                  const std::string &body) {
    return "Status: " + std::to_string(status) + " " + text +
           "\nWWW-Authenticate: Basic\nContent-Type: " + type +
           "\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ServiceTest, VersionAndUsageNeedNoConfiguration) {
    Result version = RunBinary({"-V"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, QB::VersionString());
    EXPECT_EQ(version.err, "");

    Result usage = RunBinary({"-h"}, {});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, ReadFile(KORVO_SOURCE_DIR "/tests/util/data/usage.txt"));

    // With a configuration they are answered after it has loaded.
    Result loaded = RunBinary({"--version"}, WithConfig());
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.out, QB::VersionString());
}

TEST_F(ServiceTest, ConfigurationFailuresStopEveryRequest) {
    struct Case {
        std::vector<std::string> args;
        const char *configText;  // null: KORVO_CONFIG unset; "": the file is missing
        std::string errStart;
    };
    const std::string missing = dir + "/absent.json";
    const Case cases[] = {
        {{"sync-ssh-keys"}, nullptr, "KORVO_CONFIG not set\n"},
        {{}, nullptr, "usage: korvo"},  // no command at all is a usage request
        {{"-V"}, "", "Could not open config file: " + missing + "\n"},
        {{"test"}, "", "Could not open config file: " + missing + "\n"},
        {{"-V"}, "{ not json", "Parse error: "},
        {{"test"},
         R"({"korvo": {"log": {"levels": []}}})",
         "Config file " + config + " missing key: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.errStart);
        Vars env;
        if (c.configText && *c.configText) {
            WriteFile(config, c.configText);
            env["KORVO_CONFIG"] = config;
        } else if (c.configText) {
            env["KORVO_CONFIG"] = missing;
        }
        Result r = RunBinary(c.args, env);
        EXPECT_EQ(r.status, c.args.empty() ? 0 : 2);
        // Standard output carries nothing: no debug line leaks there.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(StartsWith(r.err, c.errStart)) << r.err;
        // The description with source lines is for the log only: over SSH
        // standard error is the Git user's.
        EXPECT_EQ(r.err.find("caught exception"), std::string::npos) << r.err;
    }
}

TEST_F(ServiceTest, ConfigurationTestAndUnknownCommands) {
    for (const char *test : {"test", "-t"}) {
        Result r = RunBinary({test}, WithConfig());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Configuration ok.\n");
        EXPECT_EQ(r.err, "");
    }
    // "test" naming a repository is an ordinary command.
    Result named = RunBinary({"test", "//depot/repo"}, WithConfig());
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.out, "korvo: unknown command 'test'\n");

    Result cli = RunBinary({"no-such-command", "//depot/repo"}, WithConfig());
    EXPECT_EQ(cli.status, 2);
    EXPECT_EQ(cli.out, "korvo: unknown command 'no-such-command'\n");
    EXPECT_EQ(cli.err, "");

    // Under CGI even this reply starts with a status.  Every CGI route names
    // a command of korvo's table, so a factory that knows none stands in.
    Result cgi = InChild(WithConfig({{"REQUEST_METHOD", "GET"},
                                     {"PATH_INFO", "/depot/repo.git/info/refs"},
                                     {"QUERY_STRING", "service=git-upload-pack"},
                                     {"HTTP_AUTHORIZATION", kAlice}}),
                         "", [] {
                             char program[] = "/usr/local/bin/korvo";
                             char *argv[] = {program, nullptr};
                             return QB::RunService(
                                 1, argv, environ,
                                 [](const QB::Config &, const QB::Env &) -> QB::Cmd * {
                                     return nullptr;
                                 });
                         });
    EXPECT_EQ(cgi.status, 2);
    EXPECT_EQ(cgi.out, Reply(501, "Not Implemented", "text/plain",
                             "korvo: unknown command 'git-upload-pack'\n"));
    EXPECT_EQ(cgi.err, "");
}

// The loader takes what the service always took; the test names what it
// would not use, and refuses values that are not of their key's kind.
TEST_F(ServiceTest, ConfigurationTestWarnsOfUnknownKeysAndRefusesWrongKinds) {
    const std::string good = ReadFile(config);
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = good;
        const std::string::size_type at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::string prefix = "config file " + config + ": ";
    struct Case {
        const char *what;
        std::string text;
        int status;
        std::string err;
    } cases[] = {
        {"a misspelt key", replaced("\"v9Port\"", "\"v9Prot\": \"1666\", \"v9Port\""), 0,
         "warning: " + prefix + "unknown key korvo.v9Prot (ignored)\n"},
        {"an unknown section and log key",
         replaced("\"v9qb\": {\"log\": {", "\"extra\": 1, \"v9qb\": {\"log\": {\"file\": \"x\", "), 0,
         "warning: " + prefix + "unknown key extra (ignored)\nwarning: " + prefix +
             "unknown key v9qb.log.file (ignored)\n"},
        {"a number of gigabytes in words", replaced("\"minDiskSpace\": 1", "\"minDiskSpace\": \"lots\""),
         2, prefix + "korvo.minDiskSpace: must be a whole number of gigabytes, not \"lots\"\n"},
        {"an object for a path",
         replaced("\"envPath\": \"" KORVO_BINARY_DIR ":/usr/bin:/bin\"", "\"envPath\": {\"a\": \"b\"}"),
         2, prefix + "korvo.envPath: must be a text\n"},
        // An empty object or list reads as "" but is no text.
        {"an empty object for the cache", replaced("\"reposDir\": \"" + dir + "\"", "\"reposDir\": {}"),
         2, prefix + "korvo.reposDir: must be a text\n"},
        {"an empty object for the service account",
         replaced("\"serverId\"", "\"v9User\": {}, \"serverId\""), 2,
         prefix + "korvo.v9User: must be a text\n"},
        {"an empty list for the server id", replaced("\"serverId\": \"korvo-test\"", "\"serverId\": []"),
         2, prefix + "korvo.serverId: must be a text\n"},
        {"an empty object for the trust file",
         replaced("\"v9TrustFile\": \"" + dir + "/trust\"", "\"v9TrustFile\": {}"), 2,
         prefix + "korvo.v9TrustFile: must be a text\n"},
        {"no service account", replaced("\"serverId\"", "\"v9User\": \"\", \"serverId\""), 2,
         prefix + "korvo.v9User: is empty (it names the service account on the server)\n"},
        {"a number for a text", replaced("\"serverId\": \"korvo-test\"", "\"serverId\": 7"), 0, ""},
        {"levels that are not a list", replaced("\"levels\": [\"0\"]}", "\"levels\": \"0\"}"), 2,
         prefix + "korvo.log.levels: must be a list of texts\n"},
        {"a level in words", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"korvo=high\"]}"), 2,
         prefix + "korvo.log.levels: \"korvo\" needs a number, not \"high\"\n"},
        {"a setting nobody knows", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"net.maxwaits=9\"]}"),
         2, prefix + "korvo.log.levels: unknown setting \"net.maxwaits\"\n"},
        {"a negative number of gigabytes", replaced("\"minDiskSpace\": 1", "\"minDiskSpace\": -5"),
         2, prefix + "korvo.minDiskSpace: must be 0 or more gigabytes, not \"-5\"\n"},
        {"a wait below the range", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"net.maxwait=-1\"]}"),
         2, prefix + "korvo.log.levels: \"net.maxwait\" must be 0 to 2147483647, not \"-1\"\n"},
        {"a level above the range", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"rpc=1,korvo=11\"]}"),
         2, prefix + "korvo.log.levels: \"korvo\" must be 0 to 10, not \"11\"\n"},
        // A bare level sets every category as it is.
        {"a bare level above the range", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"11\"]}"), 2,
         prefix + "korvo.log.levels: a level must be 0 to 10, not \"11\"\n"},
        {"a bare level below the range", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"-1\"]}"), 2,
         prefix + "korvo.log.levels: a level must be 0 to 10, not \"-1\"\n"},
        {"tunables and levels", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"korvo=5\", \"net.maxwait=90,rpc=1\"]}"),
         0, ""},
        {"no wait limit", replaced("\"levels\": [\"0\"]}", "\"levels\": [\"net.maxwait=0\"]}"), 0, ""},
        {"no space kept free", replaced("\"minDiskSpace\": 1", "\"minDiskSpace\": 0"), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(config, c.text);
        Result r = RunBinary({"test"}, WithConfig());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.status == 0 ? "Configuration ok.\n" : "");
        EXPECT_EQ(r.err, c.err);
    }
}

// What would fail every request is found before the first one, without
// asking the server: one line per problem, naming its key.
TEST_F(ServiceTest, ConfigurationTestChecksWhatEveryRequestNeeds) {
    const std::string good = ReadFile(config);
    auto replaced = [&](const std::vector<std::pair<std::string, std::string>> &changes) {
        std::string text = good;
        for (const auto &change : changes) {
            const std::string::size_type at = text.find(change.first);
            EXPECT_NE(at, std::string::npos) << change.first;
            if (at != std::string::npos) text.replace(at, change.first.size(), change.second);
        }
        return text;
    };
    const std::string reposDir = "\"reposDir\": \"" + dir + "\"";
    const std::string tickets = "\"v9TicketsFile\": \"" + dir + "/tickets\"";
    const std::string keys = "\"authKeysFile\": \"" + dir + "/authorized_keys\"";
    const std::string group = "\"authGroup\": \"" + GroupName(getegid()) + "\"";
    const std::string port = "\"v9Port\": \"" + server.Address() + "\"";
    const std::string envPath = "\"envPath\": \"" KORVO_BINARY_DIR ":/usr/bin:/bin\"";
    const std::string prefix = "config file " + config + ": korvo.";
    WriteFile(dir + "/plain-file", "");
    ASSERT_EQ(mkdir((dir + "/read-only").c_str(), 0555), 0);
    // The account's own folder, with the tickets file as the login leaves
    // it: a new file renamed over the old one, readable by its owner alone.
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    WriteFile(home + "/tickets", "");
    ASSERT_EQ(chmod((home + "/tickets").c_str(), 0400), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((home + "/tickets").c_str(), 65534, 65534), 0);
    const std::string nobodysGroup = GroupName(65534);
    ASSERT_NE(nobodysGroup, "");
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string err;  // empty: the test passes
        bool asNobody;    // run as an account that owns nothing here but home
    } cases[] = {
        {"a whole number in a text", {{"\"minDiskSpace\": 1", "\"minDiskSpace\": \"10\""}}, "",
         false},
        {"no cache folder", {{reposDir, "\"reposDir\": \"" + dir + "/absent\""}},
         "reposDir: " + dir + "/absent: No such file or directory\n", false},
        {"a file for the cache", {{reposDir, "\"reposDir\": \"" + dir + "/plain-file\""}},
         "reposDir: " + dir + "/plain-file is not a folder\n", false},
        {"a cache the account cannot write",
         {{reposDir, "\"reposDir\": \"" + dir + "/read-only\""}},
         "reposDir: " + dir + "/read-only: the account nobody cannot write it\n", true},
        {"the tickets file as the login leaves it", {{reposDir, "\"reposDir\": \"" + home + "\""}},
         "", true},
        {"a tickets file in a folder the account cannot write",
         {{reposDir, "\"reposDir\": \"" + home + "\""}, {tickets, "\"v9TicketsFile\": \"" + dir + "/tickets\""}},
         "v9TicketsFile: the folder " + dir + ": the account nobody cannot write it\n", true},
        {"not a port", {{port, "\"v9Port\": \"not a port\""}},
         "v9Port: \"not a port\": \"not a port\" is not a port\n", false},
        {"a port number out of range", {{port, "\"v9Port\": \"v9d.example.com:70000\""}},
         "v9Port: \"v9d.example.com:70000\": 70000 is not a port number (1 to 65535)\n", false},
        {"no tickets file", {{tickets, "\"v9TicketsFile\": \"" + dir + "/no-tickets\""}},
         "v9TicketsFile: " + dir + "/no-tickets: No such file or directory\n", false},
        {"a TLS server without a trust file", {{port, "\"v9Port\": \"ssl:" + server.Address() + "\""}},
         "v9TrustFile: " + dir + "/trust: No such file or directory\n", false},
        {"a keys file in a folder that is not there",
         {{keys, "\"authKeysFile\": \"" + dir + "/absent/authorized_keys\""}},
         "authKeysFile: the folder " + dir + "/absent: No such file or directory\n", false},
        {"a keys file in a folder the account cannot write",
         {{reposDir, "\"reposDir\": \"" + home + "\""},
          {keys, "\"authKeysFile\": \"" + dir + "/read-only/authorized_keys\""}},
         "authKeysFile: the folder " + dir + "/read-only: the account nobody cannot write it\n",
         true},
        {"not Git's exec folder", {{"\"/usr/lib/git-core\"", "\"/usr/bin\""}},
         "gitExecPath: \"/usr/bin\" has no git-http-backend (Git's exec folder is what git "
         "--exec-path prints)\n",
         false},
        {"a PATH without the helper", {{envPath, "\"envPath\": \"/usr/bin:/bin\""}},
         "envPath: \"/usr/bin:/bin\" finds no korvo, git-remote-v9qb\n", false},
        {"no group for the mirror files", {{group, "\"authGroup\": \"\""}},
         "authGroup: is empty (it names the group of the mirror files)\n", false},
        {"a group that is not there", {{group, "\"authGroup\": \"no-such-group\""}},
         "authGroup: \"no-such-group\" names no group\n", false},
        {"a group the account is not in",
         {{reposDir, "\"reposDir\": \"" + home + "\""}, {group, "\"authGroup\": \"root\""}},
         "authGroup: the account nobody is not in the group \"root\"\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> changes = c.changes;
        if (c.asNobody) {
            // What the account owns, unless the case says otherwise.
            const std::pair<std::string, std::string> own[] = {
                {tickets, "\"v9TicketsFile\": \"" + home + "/tickets\""},
                {keys, "\"authKeysFile\": \"" + home + "/authorized_keys\""},
                {group, "\"authGroup\": \"" + nobodysGroup + "\""},
                {envPath, "\"envPath\": \"" + dir + "/bin:/usr/bin:/bin\""},
            };
            for (const auto &change : own) {
                bool given = false;
                for (const auto &mine : c.changes) given = given || mine.first == change.first;
                if (!given) changes.push_back(change);
            }
        }
        WriteFile(config, replaced(changes));
        Result r;
        if (c.asNobody) {
            // The account must reach the configuration and the programs,
            // wherever the build tree lies (a clone in a private folder).
            chmod(dir.c_str(), 0755);
            chmod(config.c_str(), 0644);
            chmod((dir + "/tickets").c_str(), 0666);
            const std::string bin = dir + "/bin";
            mkdir(bin.c_str(), 0755);
            for (const char *name : {"korvo", "git-remote-v9qb"}) {
                const std::filesystem::path from = std::string(KORVO_BINARY_DIR "/") + name;
                const std::filesystem::path to = bin + "/" + name;
                std::error_code ec;
                std::filesystem::remove(to, ec);
                std::filesystem::create_hard_link(from, to, ec);
                if (ec) std::filesystem::copy_file(from, to, ec);
                ASSERT_FALSE(ec) << to << ": " << ec.message();
            }
            const std::string program = bin + "/korvo";
            r = InChild(WithConfig(), "", [&] {
                if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                    return 122;
                char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("test"),
                                nullptr};
                execve(program.c_str(), argv, environ);
                return 121;
            });
        } else {
            r = RunBinary({"test"}, WithConfig());
        }
        const std::string err = c.err.empty() ? "" : prefix + c.err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 2);
        EXPECT_EQ(r.out, c.err.empty() ? "Configuration ok.\n" : "");
    }

    // Everything at once: every problem, each on its line.
    WriteFile(config, replaced({{reposDir, "\"reposDir\": \"\""},
                                {port, "\"v9Port\": \"\""},
                                {envPath, "\"envPath\": \"\""}}));
    Result r = RunBinary({"test"}, WithConfig());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prefix + "reposDir: is empty\n" + prefix + "v9Port: is empty\n" + prefix +
                         "envPath: \"\" finds no korvo, git, git-remote-v9qb\n");
}

TEST_F(ServiceTest, CgiErrorIsAnExactReplyAndNothingElse) {
    const Vars request{{"REQUEST_METHOD", "GET"},
                       {"PATH_INFO", "/depot/repo.git/info/refs"},
                       {"QUERY_STRING", "service=git-upload-pack"},
                       {"HTTP_COOKIE", "session=secret"}};
    const std::string unauthorized =
        Reply(401, "Unauthorized", "text/plain",
              "HTTP_AUTHORIZATION header is not using basic authorization.");
    for (const char *levels : {"\"0\"", "\"korvo=6\""}) {
        SCOPED_TRACE(levels);
        WriteConfig(levels);
        Result r = RunBinary({}, WithConfig(request));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, unauthorized);
        EXPECT_EQ(r.err, "");
    }

    // Without a configuration the description still stays off the reply.
    Result r = RunBinary({}, request);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Reply(401, "Unauthorized", "text/plain",
                           "HTTP_AUTHORIZATION header is not using basic authorization."));
    Vars authorized = request;
    authorized["HTTP_AUTHORIZATION"] = kAlice;
    r = RunBinary({}, authorized);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Reply(500, "Internal Server Error", "text/plain", "KORVO_CONFIG not set"));
    // Before the configuration the log is the web server's error log.
    EXPECT_NE(r.err.find(": korvo caught exception: QbConfigException"), std::string::npos) << r.err;
}

// A mirror administration body is read only after the server accepted the
// user: with no server to ask, even a body that once overflowed the
// reader's stack is never looked at.  (Past the login it is refused with
// 413 before any reader recurses into it: tests/e2e.)
TEST_F(ServiceTest, MirrorBodiesWaitForTheLogin) {
    const std::string bodies[] = {std::string(100000, '['), [] {
                                      std::string s;
                                      for (int i = 0; i < 60000; ++i) s += "{\"a\":";
                                      return s;
                                  }()};
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body.substr(0, 10));
        Vars request{{"REQUEST_METHOD", "POST"},
                     {"PATH_INFO", "/mirrorhooks-add"},
                     {"HTTP_AUTHORIZATION", kAlice},
                     {"CONTENT_LENGTH", std::to_string(body.size())}};
        Result r = RunBinary({}, WithConfig(request), body);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(StartsWith(r.out, "Status: 503 Service Unavailable\n")) << r.out;
        EXPECT_NE(r.out.find("Unable to connect to v9d."), std::string::npos) << r.out;
    }
}

// Test commands, chosen by command name (and by user for CGI failures).
class TestCmd : public QB::Cmd {
public:
    TestCmd(const QB::Config &config, const QB::Env &env, std::function<int()> body)
        : Cmd(config, env), body(std::move(body)) {}
    // Shows that the command is released through its base, also on failure.
    ~TestCmd() override { fputs("released\n", stderr); }
    int operator()() override { return body(); }

private:
    std::function<int()> body;
};

const char kNasty[] = "bad \"oid\" \\ in\tmessage\x01 \xff end";

QB::Cmd *TestFactory(const QB::Config &config, const QB::Env &env) {
    const std::string name = env.mCommand;
    std::function<int()> body;
    if (env.mUser == "oops")
        body = []() -> int { throw QB::QbLogicException("invariant broken"); };
    else if (env.mUser == "stranger")
        body = []() -> int {
            throw QB::QbV9Exception(QB::V9NotFound, "No read permission: not for you.",
                                    "v9client/test", 8);
        };
    else if (env.mUser == "boom")
        body = []() -> int { throw 42; };
    else if (env.mUser == "stdlib")
        body = []() -> int { throw std::out_of_range("map::at: /srv/cache/index"); };
    else if (env.mUser == "boost")
        body = []() -> int {
            struct Failure : virtual boost::exception {};
            throw Failure() << boost::errinfo_api_function("sem_open");
        };
    else if (env.mUser == "half" || env.mUser == "halfboom")
        body = [user = env.mUser]() -> int {
            QB::WriteHttpHeaders(200, "OK", 100, "text/plain");
            fputs("partial", stdout);
            if (user == "half")
                throw QB::QbGeneralException(QB::GeneralTerminating, "cut short", "cmd/test", 5);
            throw 42;
        };
    else if (name == "git-upload-pack" || name == "git-receive-pack" || name == "lfs-upload")
        body = [name] {
            printf("ran %s\n", name.c_str());
            return 0;
        };
    else if (name == "sync-repo")
        body = [] { return 1; };
    else if (name == "lfs-batch")
        body = []() -> int { throw QB::QbLfsException(QB::LfsBadOID, kNasty, "lfs/test", 7); };
    else if (name == "lfs-locks")
        throw QB::QbLfsException(QB::LfsMessageParse, "cannot build", "lfs/test", 9);
    else if (name == "repack-repo")
        body = []() -> int { throw QB::QbLogicException("invariant broken"); };
    else if (name == "poll-repos")
        body = []() -> int { throw 42; };
    else if (name == "git-pre-receive-hook")
        body = []() -> int {
            throw QB::QbGeneralException(QB::GeneralTerminating, "hook failed", "cmd/test", 4);
        };
    else if (name == "show-config")
        body = []() -> int {
            throw QB::QbGitException(QB::GitRepoNotFound, "no such repo", "cmd/test", 3);
        };
    else
        return nullptr;
    return new TestCmd(config, env, body);
}

bool gSpaceLow = false;

bool FakeFreeSpace(const std::string &, QB::FreeSpace *space, std::string *) {
    space->freeBytes = gSpaceLow ? 0 : (uint64_t(100) << 30);
    space->totalBytes = uint64_t(200) << 30;
    return true;
}

FILE *gSyslog = nullptr;

void WriteSyslog(const char *, int, int, int, const char *text) {
    fputs(text, gSyslog);
    fflush(gSyslog);
}

class ServiceMainTest : public ServiceTest {
protected:
    Result Serve(const std::vector<std::string> &args, const Vars &env, bool spaceLow = false,
                 const std::string &input = "") {
        const std::string log = dir + "/syslog";
        return InChild(WithConfig(env), input, [&] {
            gSpaceLow = spaceLow;
            QB::SetFreeSpaceQuery(FakeFreeSpace);
            gSyslog = fopen(log.c_str(), "w");
            ErrorLog::SetSyslogWriter(WriteSyslog);
            std::vector<std::string> words{"/usr/local/bin/korvo"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(&w[0]);
            argv.push_back(nullptr);
            return QB::RunService(static_cast<int>(words.size()), argv.data(), environ,
                                  TestFactory);
        });
    }
    std::string Syslog() { return ReadFile(dir + "/syslog"); }
};

Vars Cgi(const char *method, const char *path, const char *auth = kAlice) {
    return {{"REQUEST_METHOD", method}, {"PATH_INFO", path}, {"HTTP_AUTHORIZATION", auth}};
}

TEST_F(ServiceMainTest, ExitStatusesOfCommandsAndTheirFailures) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Vars env;
        bool spaceLow;
        int status;
        std::string out;
        std::string err;
    };
    const std::string released = "released\n";
    const std::string kNoSpace = "Not enough disk space in repo cache. Contact Korvo administrator.\n";
    const Case cases[] = {
        {"own result", {"sync-repo", "//depot/repo"}, {}, false, 1, "", released},
        {"runs",
         {"git-upload-pack", "depot/repo"},
         {},
         false,
         0,
         "ran git-upload-pack\n",
         released},
        {"disk low", {"git-upload-pack", "depot/repo"}, {}, true, 2, "", kNoSpace + released},
        {"disk low, receive", {"git-receive-pack", "depot/repo"}, {}, true, 2, "",
         kNoSpace + released},
        // Over SSH standard error reaches the Git user; standard output is Git's stream.
        {"disk low, SSH",
         {"--user=alice"},
         {{"SSH_ORIGINAL_COMMAND", "git-upload-pack 'depot/repo'"}},
         true,
         2,
         "",
         kNoSpace + released},
        {"disk low, CGI",
         {},
         Cgi("POST", "/depot/repo.git/git-receive-pack"),
         true,
         2,
         Reply(503, "Service Unavailable", "text/plain",
               "Not enough disk space in repo cache. Contact Korvo administrator.\n"),
         released},
        // An upload is stored as a push is: refused in the LFS client's form.
        {"disk low, lfs-upload",
         {},
         Cgi("PUT", "/depot/repo.git/info/lfs/objects/abc"),
         true,
         2,
         Reply(503, "Service Unavailable", "application/vnd.git-lfs+json",
               "{\n \"message\": \"Not enough disk space in repo cache. Contact Korvo "
               "administrator.\"\n}\n"),
         released},
        {"lfs-upload runs",
         {},
         Cgi("PUT", "/depot/repo.git/info/lfs/objects/abc"),
         false,
         0,
         "ran lfs-upload\n",
         released},
        {"logic",
         {"repack-repo", "//depot/repo"},
         {},
         false,
         2,
         "korvo caught logic exception: invariant broken\n",
         released},
        {"unknown", {"poll-repos"}, {}, false, 2, "korvo caught unknown exception\n", released},
        {"runtime", {"show-config"}, {}, false, 2, "", released + "no such repo\n"},
        {"runtime, lfs command line",
         {"lfs-batch", "depot/repo"},
         {},
         false,
         2,
         "",
         released + kNasty + "\n"},
        {"logic, CGI",
         {},
         Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic b29wczp4"),  // oops:x
         false,
         2,
         Reply(500, "Internal Server Error", "text/plain",
               "korvo caught logic exception: invariant broken\n"),
         released},
        {"unknown, CGI",
         {},
         Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic Ym9vbTp4"),  // boom:x
         false,
         2,
         Reply(500, "Internal Server Error", "text/plain", "korvo caught unknown exception\n"),
         released},
        // A reply under way is cut short, never followed by a second one.
        {"runtime after the reply began, CGI",
         {},
         Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic aGFsZjp4"),  // half:x
         false,
         2,
         "Status: 200 OK\nWWW-Authenticate: Basic\nContent-Type: text/plain\n"
         "Content-Length: 100\n\npartial",
         released + "korvo: cut short\n"},
        {"unknown after the reply began, CGI",
         {},
         Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic aGFsZmJvb206eA=="),
         false,
         2,
         "Status: 200 OK\nWWW-Authenticate: Basic\nContent-Type: text/plain\n"
         "Content-Length: 100\n\npartial",
         released + "korvo: korvo caught unknown exception\n"},
        // A hook that Git runs under a push over HTTP answers as on the
        // command line: Git relays its output to the client as text.
        {"hook under a CGI push",
         {"--pre-receive"},
         [] {
             Vars env = Cgi("POST", "/depot/repo.git/git-receive-pack");
             env["REPO_NAME"] = "depot/repo";
             env["QUERY_STRING"] = "";
             return env;
         }(),
         false,
         2,
         "",
         released + "hook failed\n"},
        {"hook that cannot start under a CGI push",
         {"--post-receive"},
         Cgi("POST", "/depot/repo.git/git-receive-pack"),
         false,
         2,
         "",
         "REPO_NAME is not set for the Git hook.\n"},
        // Parsing fails before any command is named: a plain-text reply.
        {"parse failure on an LFS route",
         {},
         Cgi("POST", "/9depot/repo/info/lfs/objects/batch"),
         false,
         2,
         Reply(400, "Bad Request", "text/plain",
               "Invalid remote repository name: 9depot/repo\n"
               "Please specify a name in the format depot-name/path/to/repo\n"),
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Serve(c.args, c.env, c.spaceLow);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ServiceMainTest, LfsCommandFailureIsAJsonReply) {
    struct Case {
        Vars env;
        std::string message;
        int status;
        std::string text;
    } cases[] = {
        // Raised by the command, and by the factory while building it.
        {Cgi("POST", "/depot/repo.git/info/lfs/objects/batch"), kNasty, 400, "Bad Request"},
        {Cgi("POST", "/depot/repo.git/info/lfs/locks/verify"), "cannot build", 400, "Bad Request"},
    };
    for (const Case &c : cases) {
        Result r = Serve({}, c.env);
        EXPECT_EQ(r.status, 2);
        const std::string head = "Status: " + std::to_string(c.status) + " " + c.text +
                                 "\nWWW-Authenticate: Basic\n"
                                 "Content-Type: application/vnd.git-lfs+json\n"
                                 "Content-Length: ";
        ASSERT_TRUE(StartsWith(r.out, head)) << r.out;
        const std::string::size_type end = r.out.find("\n\n");
        ASSERT_NE(end, std::string::npos);
        const std::string body = r.out.substr(end + 2);
        EXPECT_EQ(r.out.substr(head.size(), end - head.size()), std::to_string(body.size()));
        EXPECT_TRUE(StartsWith(body, "{\n \"message\": \"")) << body;
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(body)) << body;
        ASSERT_EQ(parsed.size(), 1u);
        std::string expected = c.message;
        // The byte that is not UTF-8 arrives as U+FFFD.
        std::string::size_type bad = expected.find('\xff');
        if (bad != std::string::npos) expected.replace(bad, 1, "\xef\xbf\xbd");
        EXPECT_EQ(parsed["message"], expected);
    }
}

TEST_F(ServiceMainTest, StartupTraceGoesToTheSystemLogMasked) {
    WriteConfig("\"korvo=4\"");
    Vars env = Cgi("POST", "/depot/repo.git/git-upload-pack");
    env["HTTP_COOKIE"] = "session=cookie-secret";
    env["HTTP_X_GITLAB_TOKEN"] = "gitlab-secret";
    env["V9PASSWD"] = "v9-secret";
    env["HTTP_X_HUB_SIGNATURE"] = "sha1=sig-secret";
    env["HTTP_X_HUB_SIGNATURE_256"] = "sha256=sig256-secret";
    env["HTTP_REFERER"] = "https://bob:referer-secret@host/x";
    env["QUERY_STRING"] = "";
    Result r = Serve({"https://carol:arg-secret@host/y"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran git-upload-pack\n");

    const std::string log = Syslog();
    for (const char *secret : {"YWxpY2U6czNjcmV0", "cookie-secret", "gitlab-secret", "v9-secret",
                               "sig-secret", "sig256-secret", "referer-secret", "arg-secret",
                               "s3cret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    const std::string pieces[] = {
        "Real/Eff/Saved Uid/Gid: ",
        "Commandline: /usr/local/bin/korvo https://******@host/y\n",
        "Dumping Entire Environment:\n",
        "\tHTTP_AUTHORIZATION=******\n",
        "Repo parsed: 'depot/repo.git', command parsed: 'git-upload-pack'\n",
        "git=\"",
        "Environment:\n",
        "    username='alice'\n    password='******'\n    command='git-upload-pack'\n",
    };
    std::string::size_type at = 0;
    for (const std::string &piece : pieces) {
        std::string::size_type found = log.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << log;
        if (found != std::string::npos) at = found + piece.size();
    }
    for (const char *masked : {"\tHTTP_COOKIE=******\n", "\tHTTP_X_GITLAB_TOKEN=******\n",
                               "\tV9PASSWD=******\n", "\tHTTP_REFERER=https://******@host/x\n"})
        EXPECT_NE(log.find(masked), std::string::npos) << masked << "\n" << log;
}

// A refusal is logged with who asked and from where; the client gets the
// message alone.
TEST_F(ServiceMainTest, RefusalsNameTheUserAndTheAddress) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Vars env;
        std::string out, err, logged;
    };
    Vars cgi = Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic c3RyYW5nZXI6eA==");  // stranger:x
    cgi["REMOTE_ADDR"] = "192.0.2.7";
    const Case cases[] = {
        {"HTTP", {}, cgi,
         Reply(404, "Not Found", "text/plain", "No read permission: not for you."), "released\n",
         "request of user 'stranger' for 'depot/repo.git' from 192.0.2.7: korvo caught exception: "
         "QbV9Exception V9NotFound: thrown at v9client/test(8): No read permission: not for you.\n"},
        {"SSH",
         {"--user=stranger"},
         {{"SSH_ORIGINAL_COMMAND", "git-upload-pack 'depot/repo'"},
          {"SSH_CLIENT", "198.51.100.4 50123 22"}},
         "", "released\nNo read permission: not for you.\n",
         "request of user 'stranger' for 'depot/repo.git' from 198.51.100.4: korvo caught exception: "
         "QbV9Exception V9NotFound: thrown at v9client/test(8): No read permission: not for you.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Serve(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // One line for the failure, naming the request.
        EXPECT_EQ(Syslog(), c.logged);
    }
}

// A log file korvo cannot write loses no failure: each also goes to
// standard error, after a line that says why, where standard error is the
// web server's error log or the administrator's terminal.  Over SSH and in
// a hook standard error is the Git user's: it gets the message alone.
TEST_F(ServiceMainTest, FailuresOfAnUnwritableLogFileGoToTheWebServersLog) {
    WriteFile(dir + "/not-a-folder", "");
    const std::string file = dir + "/not-a-folder/korvo.log";
    const std::string notice = "Tarsel-korvo: the log file " + file + " cannot be written (";
    const std::string failure =
        "Tarsel-korvo: request of user 'stranger' for 'depot/repo.git' from 192.0.2.7: korvo "
        "caught exception: QbV9Exception V9NotFound: thrown at v9client/test(8): No read "
        "permission: not for you.\n";
    Vars cgi = Cgi("POST", "/depot/repo.git/git-upload-pack", "Basic c3RyYW5nZXI6eA==");  // stranger:x
    cgi["REMOTE_ADDR"] = "192.0.2.7";
    cgi["KORVO_LOG_FILE"] = file;
    Vars ssh = {{"SSH_ORIGINAL_COMMAND", "git-upload-pack 'depot/repo'"},
                {"SSH_CLIENT", "192.0.2.7 50123 22"},
                {"KORVO_LOG_FILE", file}};
    Vars hook = cgi;
    hook["REPO_NAME"] = "depot/repo";
    hook["REMOTE_USER"] = "stranger";
    hook["QUERY_STRING"] = "";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Vars env;
        bool echoed;
        std::string says;  // on standard error besides the failure lines
    } cases[] = {
        {"HTTP", {}, cgi, true, "released\n"},
        {"the command line", {"repack-repo", "//depot/repo"}, {{"KORVO_LOG_FILE", file}}, true,
         "released\n"},
        {"SSH", {"--user=stranger"}, ssh, false, "released\nNo read permission: not for you.\n"},
        {"a hook under HTTP", {"--pre-receive"}, hook, false, "released\nhook failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Serve(c.args, c.env);
        if (!c.echoed) {
            EXPECT_EQ(r.err, c.says);
            EXPECT_NE(Syslog(), "");  // the system log still has them
            continue;
        }
        EXPECT_TRUE(StartsWith(r.err, c.says + notice)) << r.err;
        EXPECT_NE(r.err.find("): failure lines go to standard error\n"), std::string::npos) << r.err;
        // The notice once, then each failure line as the log has it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
        if (c.args.empty()) {
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), failure.size())), failure);
        }
    }
    // A log file that opens takes the lines alone.
    cgi["KORVO_LOG_FILE"] = dir + "/korvo.log";
    Result r = Serve({}, cgi);
    EXPECT_EQ(r.err, "released\n");
    EXPECT_NE(ReadFile(dir + "/korvo.log").find("No read permission: not for you."),
              std::string::npos);
}

// An SSH command refused while it is read is logged as the request of the
// user its key names.
TEST_F(ServiceMainTest, RefusedSshCommandsNameTheKeysUser) {
    const struct {
        const char *command;
        const char *says;
    } cases[] = {
        {"ls -la", "Unsupported SSH command."},
        {"git-upload-pack 'depot/../x'", "Invalid remote repository name: depot/../x"},
        {"git-upload-pack", "Usage: git-upload-pack REPO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Result r = Serve({"--user=stranger"},
                         {{"SSH_ORIGINAL_COMMAND", c.command}, {"SSH_CLIENT", "198.51.100.4 50123 22"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        const std::string log = Syslog();
        EXPECT_EQ(log.rfind("request of user 'stranger' from 198.51.100.4: korvo caught exception: "
                            "QbSshException SshBadRequest: ",
                            0),
                  0u)
            << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
    }
}

// git-lfs asks for git-lfs-transfer over SSH before it falls back to
// git-lfs-authenticate: refused as before, with no failure line.
TEST_F(ServiceMainTest, TheGitLfsTransferProbeIsNoFailure) {
    for (const char *command : {"git-lfs-transfer /depot/repo.git upload",
                                "git-lfs-transfer 'depot/repo.git' download"}) {
        SCOPED_TRACE(command);
        Result r = Serve({"--user=alice"},
                         {{"SSH_ORIGINAL_COMMAND", command}, {"SSH_CLIENT", "198.51.100.4 50123 22"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("Unsupported SSH command.", 0), 0u) << r.err;
        EXPECT_EQ(Syslog(), "");
    }
}

// An exception that is not korvo's own is logged with what it says; the
// client gets the generic text only.
TEST_F(ServiceMainTest, ForeignExceptionsAreLoggedWithTheirText) {
    const std::string generic =
        Reply(500, "Internal Server Error", "text/plain", "korvo caught unknown exception\n");
    struct Case {
        const char *what;
        const char *authorization;
        std::string logged;
    } cases[] = {
        {"standard library", "Basic c3RkbGliOng=",  // stdlib:x
         "korvo caught unknown exception: map::at: /srv/cache/index\n"},
        {"Boost", "Basic Ym9vc3Q6eA==",  // boost:x
         "sem_open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Serve({}, Cgi("POST", "/depot/repo.git/git-upload-pack", c.authorization));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, generic);
        const std::string log = Syslog();
        EXPECT_NE(log.find("request of user '"), std::string::npos) << log;
        EXPECT_NE(log.find("korvo caught unknown exception: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // One line, whatever the exception's text held.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

}  // namespace

// Git's first request carries no credentials and is answered with the
// challenge: nobody failed, so nothing is logged at the default levels.
// So is its next one when the URL names the user (http://alice@host/...):
// the user name with an empty password, before Git has asked for one.
// Credentials that are there but malformed are a refusal like any other.
TEST_F(ServiceMainTest, TheCredentialChallengeIsNoFailure) {
    Vars request = Cgi("GET", "/depot/repo.git/info/refs");
    request["QUERY_STRING"] = "service=git-upload-pack";
    request["REMOTE_ADDR"] = "192.0.2.9";
    const std::string challenge =
        Reply(401, "Unauthorized", "text/plain",
              "HTTP_AUTHORIZATION header is not using basic authorization.");
    const std::string noPassword = Reply(401, "Unauthorized", "text/plain",
                                         "Credentials must name a user and a password.");
    const std::string refused =
        "request from 192.0.2.9: korvo caught exception: QbHttpException HttpUnauthorized: "
        "thrown at korvo/qbenv(";
    struct Case {
        const char *what;
        const char *authorization;  // null: no header
        std::string reply;
        std::string logged;
    } cases[] = {
        {"no header", nullptr, challenge, ""},
        {"an empty header", "", challenge, ""},
        {"another scheme", "Bearer abc", challenge, refused},
        {"a user without a password", "Basic YWxpY2U6", noPassword, ""},  // alice:
        {"neither user nor password", "Basic Og==", noPassword, ""},      // :
        {"a password without a user", "Basic OnB3", noPassword, refused},  // :pw
        {"no colon at all", "Basic YWxpY2U=", Reply(401, "Unauthorized", "text/plain",
                                                     "Badly formatted credentials."),
         refused},  // alice
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Vars env = request;
        if (c.authorization)
            env["HTTP_AUTHORIZATION"] = c.authorization;
        else
            env.erase("HTTP_AUTHORIZATION");
        Result r = Serve({}, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.reply);
        const std::string log = Syslog();
        if (c.logged.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_TRUE(StartsWith(log, c.logged)) << log;
    }
}
