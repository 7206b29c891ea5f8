// The README's installation: the install rule into a prefix of its own,
// the sample configuration it installs through "korvo test" on a host laid
// out as the README's steps lay it out, and the same configuration refused
// while a step is missing, naming the key.  The README's own commands run
// too, below a folder of the test's, so that a step that is wrong fails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace {

struct Ran {
    int status = -1;
    std::string output;  // standard output and standard error together
};

Ran RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    RunArgv args;
    for (const std::string &word : argv) args.AddArg(word.c_str());
    std::vector<std::string> entries = env;
    for (const char *name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string set = std::string(name) + "=";
        bool given = false;
        for (const std::string &entry : env)
            given = given || entry.compare(0, set.size(), set) == 0;
        if (const char *value = getenv(name); value && !given) entries.push_back(set + value);
    }
    RunCommandIo child;
    child.SetEnvironment(entries);
    StrBuf in, out;
    Error e;
    Ran ran;
    ran.status = child.Run(args, in, &out, &e);
    ran.output.assign(out.Text(), out.Length());
    if (e.Test()) ran.status = -1;
    return ran;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Replace(std::string &text, const std::string &from, const std::string &to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool IsExecutable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The commands of each numbered step of the README's "From a fresh machine
// to a first clone": the lines of its indented code, a line ending in a
// backslash joined with the next.
std::map<int, std::vector<std::string>> ReadmeSteps() {
    std::istringstream readme(ReadFile(KORVO_SOURCE_DIR "/README.md"));
    std::map<int, std::vector<std::string>> steps;
    const std::regex numbered("^([0-9]+)\\. ");
    const std::regex code("^       +(\\S.*)$");
    bool inSection = false, continued = false;
    int step = 0;
    std::string line;
    while (std::getline(readme, line)) {
        if (line.compare(0, 4, "### ") == 0) {
            inSection = line == "### From a fresh machine to a first clone";
            continue;
        }
        if (!inSection) continue;
        std::smatch m;
        if (std::regex_search(line, m, numbered)) {
            step = std::stoi(m[1]);
        } else if (step > 0 && std::regex_match(line, m, code)) {
            std::string command = m[1];
            if (continued)
                steps[step].back() += " " + command;
            else
                steps[step].push_back(command);
            continued = !steps[step].back().empty() && steps[step].back().back() == '\\';
            if (continued) steps[step].back().pop_back();
        }
    }
    return steps;
}

class Deploy : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-deploy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        if (server > 0) {
            // Not a child of ours (the step's shell started it): gone once
            // a signal finds no process.
            kill(server, SIGTERM);
            for (int i = 0; i < 100 && kill(server, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (kill(server, 0) == 0) kill(server, SIGKILL);
        }
        QB::RemoveDir(root, true, true);
    }

    std::string root;
    pid_t server = 0;  // the stand-in that a README step started
};

TEST_F(Deploy, TheInstalledSampleConfigurationPassesTheTest) {
    // Step 3: the install rule, into a prefix of the test's own.
    const std::string prefix = root + "/usr/local";
    Ran installed = RunProgram({"cmake", "--install", KORVO_BINARY_DIR, "--prefix", prefix}, {});
    ASSERT_EQ(installed.status, 0) << installed.output;
    for (const char *program : {"korvo", "git-remote-v9qb", "v9d-standin", "korvo-client-tool"})
        EXPECT_TRUE(IsExecutable(prefix + "/bin/" + program)) << program;
    const std::string share = prefix + "/share/korvo/";
    for (const char *file : {"korvo.sample.json", "apache-korvo.conf", "sshd-korvo.conf"})
        EXPECT_TRUE(QB::IsFile((share + file).c_str())) << file;
    EXPECT_TRUE(IsExecutable(share + "korvo-keys"));
    Ran version = RunProgram({prefix + "/bin/korvo", "-V"}, {});
    EXPECT_EQ(version.status, 0) << version.output;

    // Steps 4 to 8 as they lay the host out, below the test's folder: the
    // account's home with its cache, the keys folder, the trust file of a
    // TLS server and the service account's ticket.
    const std::string home = root + "/srv/git";
    bool ok = true;
    QB::MkDir({root, "srv", "git", "repos"}, &ok, 0750);
    QB::MkDir({home, ".ssh"}, &ok, 0700);
    ASSERT_TRUE(ok);
    std::ofstream(home + "/.v9trust") << "";
    std::ofstream(home + "/.v9tickets") << "";
    std::string text = ReadFile(share + "korvo.sample.json");
    ASSERT_NE(text, "");
    Replace(text, "/srv/git", home);
    Replace(text, "/usr/local/bin", prefix + "/bin");
    // The README's account has its own group; the test's account is root.
    Replace(text, "\"authGroup\": \"git\"", "\"authGroup\": \"root\"");
    const std::string config = root + "/korvo.json";
    std::ofstream(config) << text;

    // Step 9.
    const std::vector<std::string> env = {"KORVO_CONFIG=" + config, "HOME=" + home};
    Ran tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(tested.output, "Configuration ok.");

    // Before the login of step 8 there is no ticket: refused, naming the key.
    unlink((home + "/.v9tickets").c_str());
    tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 2);
    EXPECT_EQ(tested.output, "config file " + config + ": korvo.v9TicketsFile: " + home +
                                 "/.v9tickets: No such file or directory");

    // Without the install of step 3 the forced command's PATH finds no korvo.
    std::ofstream(home + "/.v9tickets") << "";
    Replace(text, prefix + "/bin", root + "/nowhere");
    std::ofstream(config) << text;
    tested = RunProgram({prefix + "/bin/korvo", "test"}, env);
    EXPECT_EQ(tested.status, 2);
    EXPECT_EQ(tested.output, "config file " + config + ": korvo.envPath: \"" + root +
                                 "/nowhere:/usr/bin:/bin\" finds no korvo, git-remote-v9qb");
}

// The commands of the first code block after a heading of the README's.
std::vector<std::string> ReadmeBlock(const std::string &heading) {
    std::istringstream readme(ReadFile(KORVO_SOURCE_DIR "/README.md"));
    const std::regex code("^    (\\S.*)$");
    std::vector<std::string> block;
    bool found = false;
    std::string line;
    while (std::getline(readme, line)) {
        std::smatch m;
        if (!found) {
            found = line == heading;
        } else if (std::regex_match(line, m, code)) {
            block.push_back(m[1]);
        } else if (!block.empty()) {
            break;
        }
    }
    return block;
}

// The service's account of the tests (scripts/setup.sh makes it).
std::string TestAccount() {
    Ran ran = RunProgram(
        {"/bin/sh", "-c", ". " KORVO_SOURCE_DIR "/scripts/account.sh && printf %s \"$KORVO_ACCOUNT\""},
        {});
    return ran.status == 0 ? ran.output : "";
}

// The README's steps as it words them, but for the packages, Apache and
// sshd, with the host's folders below the test's and the tests' service
// account in place of git.  The installed programs, the stand-in's depot
// and the service account's ticket make a configuration that passes the
// test as the account; the server answers for alice's key as sshd would
// ask for it, and the first push and the two clones go through the forced
// command that the key is given, run as the account.  A key lookup that
// fails is in korvo's log file, which is made and rotated as the README
// says; the users' side leaves root's own Git settings alone.
TEST_F(Deploy, TheReadmeStepsMakeADepotTheServiceAccepts) {
    const auto steps = ReadmeSteps();
    for (int n : {3, 4, 5, 6, 8, 9, 10, 11, 12}) ASSERT_TRUE(steps.count(n)) << "step " << n;
    const std::vector<std::string> logBlock = ReadmeBlock("#### korvo's log in a file");
    ASSERT_FALSE(logBlock.empty()) << "no commands for korvo's log in a file";
    const std::string account = TestAccount();
    const struct passwd *pw = getpwnam(account.c_str());
    ASSERT_NE(pw, nullptr) << "no account '" << account << "': run scripts/setup.sh";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The account reaches the host's folders below the test's.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Not named .../usr/local: each place is replaced once, in order.
    const std::string prefix = root + "/local";
    const std::string home = root + "/srv/git";
    std::vector<std::pair<std::string, std::string>> places = {
        {"cmake --install build", "cmake --install " KORVO_BINARY_DIR " --prefix " + prefix},
        // runuser gives the account its home: the README's, here below
        // the test's folder, not the tests' account's own.
        {"runuser -u git -- ", "runuser -u " + account + " -- env HOME=/srv/git/ "},
        {"-o git -g git ", "-o " + account + " -g " + account + " "},
        {"/var/lib/v9d-standin", root + "/standin"},
        {"/var/log/v9d-standin.log", root + "/standin.log"},
        {"/var/log/korvo", root + "/log/korvo"},
        {"~/.ssh", root + "/dot-ssh"},
        {"/srv/git", home},
        {"/etc/korvo", root + "/etc/korvo"},
        {"/etc/ssh/sshd_config", root + "/sshd_config"},
        {"/etc/apache2/", root + "/etc/apache2/"},
        {"/usr/local", prefix},
    };
    const std::string sanitizers = [] {
        std::string set;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = getenv(name)) set += std::string(" ") + name + "=" + value;
        return set;
    }();
    const std::vector<std::string> env = {"HOME=" + root,
                                          "PATH=" + prefix + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    auto run = [&](std::string command, int status = 0) {
        for (const auto &place : places) Replace(command, place.first, place.second);
        Ran ran = RunProgram({"/bin/sh", "-c", command}, env);
        EXPECT_EQ(ran.status, status) << command << "\n" << ran.output;
        return ran;
    };
    auto runAll = [&](const std::vector<std::string> &commands,
                      const std::vector<std::string> &skipped) {
        for (const std::string &command : commands) {
            bool skip = false;
            for (const std::string &word : skipped)
                skip = skip || command.compare(0, word.size(), word) == 0;
            if (!skip) run(command);
        }
    };
    auto runStep = [&](int n, const std::vector<std::string> &skipped) {
        SCOPED_TRACE("step " + std::to_string(n));
        runAll(steps.at(n), skipped);
    };
    // A file the README's commands install, with the host's paths made
    // those below the test's folder.
    auto relocate = [&](const std::string &path) {
        std::string text = ReadFile(path);
        Replace(text, "/srv/git", home);
        Replace(text, "/etc/korvo", root + "/etc/korvo");
        Replace(text, "/usr/local", prefix);
        std::ofstream(path) << text;
        return text;
    };

    // The build is this test's own.
    runStep(3, {"cmake -S", "cmake --build"});
    // useradd makes the account's home; the account is the tests' one.
    ASSERT_EQ(mkdir((root + "/srv").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    runStep(4, {"useradd", "usermod"});
    // The stand-in first, on a port of the system's choosing, which the
    // later steps then name for the README's 1666.
    places.insert(places.begin(), {"127.0.0.1:1666", "127.0.0.1:0"});
    for (const std::string &command : steps.at(6)) {
        if (command.compare(0, 6, "nohup ") != 0) {
            run(command);
            continue;
        }
        Ran started = run(command + "\necho $!");
        server = static_cast<pid_t>(std::atoi(started.output.c_str()));
        ASSERT_GT(server, 0) << started.output;
    }
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::istringstream log(ReadFile(root + "/standin.log"));
        std::string line;
        while (port.empty() && std::getline(log, line))
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                port = line;
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(port, "") << ReadFile(root + "/standin.log");
    places.front().second = "127.0.0.1:" + port;
    runStep(5, {});
    // The installed sample names the README's host: here, the test's folder.
    const std::string config = root + "/etc/korvo/korvo.json";
    std::string text = relocate(config);
    ASSERT_NE(text.find("127.0.0.1:" + port), std::string::npos) << text;
    Replace(text, "\"authGroup\": \"git\"", "\"authGroup\": \"" + account + "\"");
    // Whatever the test's disk has free.
    Replace(text, "\"minDiskSpace\": 10", "\"minDiskSpace\": 0");
    std::ofstream(config) << text;
    runStep(8, {});
    // The login leaves its tickets file readable by the account alone,
    // which is all the test asks of it.
    struct stat st;
    ASSERT_EQ(stat((home + "/.v9tickets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    const struct timespec loggedIn = st.st_mtim;
    ASSERT_EQ(steps.at(9).size(), 1u);
    Ran tested = run(steps.at(9).front());
    EXPECT_EQ(tested.output, "Configuration ok.");

    // Of step 10 only the copy of korvo's Apache configuration, which step
    // 11 gives the log file; of step 11 all but the restarts; then korvo's
    // log in a file.
    bool made = true;
    QB::MkDir({root, "etc", "apache2", "conf-available"}, &made, 0755);
    ASSERT_TRUE(made);
    runStep(10, {"a2", "sed ", "service "});
    ASSERT_EQ(mkdir((prefix + "/sbin").c_str(), 0755), 0);
    runStep(11, {"service "});
    {
        SCOPED_TRACE("korvo's log in a file");
        runAll(logBlock, {});
    }
    const std::string keys = prefix + "/sbin/korvo-keys";
    relocate(keys);
    const std::string logFile = root + "/log/korvo/korvo.log";
    EXPECT_NE(ReadFile(keys).find("\nexport KORVO_LOG_FILE=" + logFile + "\n"), std::string::npos)
        << ReadFile(keys);
    // The CGI and sshd's sessions log to the same file.
    const std::string cgi = ReadFile(root + "/etc/apache2/conf-available/korvo.conf");
    EXPECT_NE(cgi.find("\nSetEnv KORVO_CONFIG /etc/korvo/korvo.json\n"), std::string::npos) << cgi;
    const std::string cgiLog = "\nSetEnv KORVO_LOG_FILE " + logFile + "\n";
    EXPECT_TRUE(cgi.size() >= cgiLog.size() &&
                cgi.compare(cgi.size() - cgiLog.size(), cgiLog.size(), cgiLog) == 0)
        << cgi;
    const std::string sshd = ReadFile(root + "/sshd_config");
    EXPECT_NE(sshd.find("\nMatch User git\n    SetEnv KORVO_LOG_FILE=" + logFile + "\n"),
              std::string::npos)
        << sshd;

    // The "when something fails" check of a user's key, as sshd asks it:
    // the account, an environment of sshd's.
    std::istringstream key(ReadFile(root + "/dot-ssh/id_ed25519.pub"));
    std::string type, blob;
    key >> type >> blob;
    const std::string lookup =
        "env -i" + sanitizers + " /usr/sbin/runuser -u git -- /usr/local/sbin/korvo-keys " + type +
        " " + blob;
    Ran line = run(lookup);
    EXPECT_NE(line.output.find("exec korvo --user='alice'"), std::string::npos) << line.output;
    EXPECT_NE(line.output.find(blob), std::string::npos) << line.output;

    // Step 12 with that line as sshd would run it for alice's key, as the
    // account in its home, standing in for sshd and Apache both (the
    // loopback tests have those): the push makes the repository, which
    // both clones bring back.
    const std::string::size_type from = line.output.find("command=\"");
    const std::string::size_type to = line.output.find("\",restrict");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << line.output;
    const std::string forced = root + "/forced-command";
    std::ofstream(forced)
        << "HOME=" << home << "\nexport HOME\n"
        << "SSH_ORIGINAL_COMMAND=\"$1 'depot/first'\"\nexport SSH_ORIGINAL_COMMAND\n"
        << line.output.substr(from + 9, to - from - 9) << "\n";
    const std::string asSshd = "\"ext::runuser -u " + account + " -- sh " + forced + " %S\"";
    places.push_back({"http://alice@localhost/depot/first.git", asSshd});
    places.push_back({"git@localhost:depot/first", asSshd});
    places.push_back({"git ", "git -c protocol.ext.allow=always "});
    places.push_back({"first", root + "/first"});
    runStep(12, {});
    for (const char *clone : {"/first-over-http", "/first-over-ssh"})
        EXPECT_EQ(RunProgram({"git", "-C", root + clone, "log", "--format=%s"}, env).output,
                  "First commit")
            << clone;
    // The users' side gave its commit an author, and root kept its own.
    EXPECT_EQ(RunProgram({"git", "-C", root + "/first", "log", "--format=%an <%ae>"}, env).output,
              "Alice <alice@example.com>");
    EXPECT_FALSE(QB::IsFile((root + "/.gitconfig").c_str())) << ReadFile(root + "/.gitconfig");
    // Only the login writes the tickets file: its time tells when the
    // ticket was issued.
    ASSERT_EQ(stat((home + "/.v9tickets").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mtim.tv_sec == loggedIn.tv_sec && st.st_mtim.tv_nsec == loggedIn.tv_nsec);

    // A service ticket gone: the key lookup fails, as sshd sees it (status
    // 2), and korvo's log file says why.
    ASSERT_EQ(rename((home + "/.v9tickets").c_str(), (home + "/.v9tickets.old").c_str()), 0);
    std::ofstream(home + "/.v9tickets") << "";
    ASSERT_EQ(chown((home + "/.v9tickets").c_str(), uid, gid), 0);
    run(lookup, 2);
    std::string logged = ReadFile(logFile);
    EXPECT_NE(logged.find("V9GitServerTicket"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Contact administrator: Git server admin account requires V9 login."),
              std::string::npos)
        << logged;
    // Made by the account, with the mode that the umask of its run (the
    // test's, as sshd's would be) leaves; renamed, the next line makes it
    // anew.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(logFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    ASSERT_EQ(stat((root + "/log/korvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(rename(logFile.c_str(), (logFile + ".1").c_str()), 0);
    run(lookup, 2);
    logged = ReadFile(logFile);
    EXPECT_NE(logged.find("V9GitServerTicket"), std::string::npos) << logged;
}

}  // namespace
