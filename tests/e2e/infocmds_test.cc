// The "@" information commands as Git users meet them: git clone of an "@"
// name over SSH and over smart HTTP, answered by korvo (the forced command
// and the CGI of our own sshd and Apache) from the stand-in.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>

#include "standin/admin.h"
#include "standin/store.h"
#include "tests/client/clienttest.h"
#include "tests/e2e/loopback.h"

namespace e2e {
namespace {

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string Trim(const std::string &text)
{
    size_t end = text.find_last_not_of("\n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Git shows the text of an HTTP error reply as "remote: " lines.
std::string WithoutRemotePrefix(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += (line.compare(0, 8, "remote: ") == 0 ? line.substr(8) : line) + "\n";
    return out;
}

enum Transport { SSH, HTTP };

class InfoCommands : public LoopbackTest {
protected:
    void SetUp() override
    {
        LoopbackTest::SetUp();
        if (HasFatalFailure())
            return;
        char tmpl[] = "/tmp/korvo-info-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        server.reset(new clienttest::Standin);
        ASSERT_TRUE(server->Start(base));
        for (const char *u : {"korvo", "alice", "carol"})
            Admin({"user", "add", u}, std::string(u) + "-pw\n");
        Admin({"depot", "add", "d"});
        Admin({"graph-perm", "add", "admin", "user", "korvo", "//..."});
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/..."});
        Admin({"graph-perm", "add", "admin", "user", "carol", "//d/..."});
        // The stand-in closes a description with a line end, as its forms do.
        SaveSpec("//d/a", {{"DefaultBranch", "main"}, {"Description", "first"}});
        SaveSpec("//d/b", {{"Description", "second\n"}});
        // A repository made by a push has no description.
        SaveSpec("//d/c", {});
        SaveSpec("//d/d", {{"Description", "fourth"}});

        const std::string var = loopback.Fact("VAR"), etc = loopback.Fact("ETC");
        const std::string tickets = var + "/tickets";
        RunResult login = RunProgram({KORVO_BINARY_DIR "/korvo-client-tool", "login", "-p",
                                      server->port, "-u", "korvo", "--tickets", tickets},
                                     Sanitized({{"HOME", base}}), "", "korvo-pw\n");
        ASSERT_EQ(0, login.status) << login.output;
        RunResult exec = RunProgram({"git", "--exec-path"}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(0, exec.status) << exec.output;

        KorvoConfig korvo(loopback);
        korvo.logPath = var + "/korvo.log";
        korvo.v9qbLogPath = var + "/v9qb.log";
        korvo.v9Port = server->port;
        korvo.v9User = "korvo";
        korvo.gitExecPath = Trim(exec.output);
        config = korvo.Write();
        // The SSH user of the next request: the forced command reads it.
        sshUser = etc + "/ssh-user";
        SetSshUser("alice");
        // What korvo logs, where the tests can read it.
        std::ofstream(korvo.logPath).flush();
        std::string why;
        for (const std::string &path : {tickets, config, sshUser, korvo.logPath})
            ASSERT_TRUE(loopback.GiveToAccount(path, &why)) << why;

        LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.cgiEnv = {{"KORVO_CONFIG", config}};
        options.serviceEnv = {{"KORVO_LOG_FILE", korvo.logPath}};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = getenv(name))
                options.cgiEnv[name] = value;
        options.forcedCommand = "export KORVO_CONFIG=" + config + "; export PATH=" +
                                loopback.Fact("SERVICE_PATH") + "; exec korvo --user=\"$(cat " +
                                sshUser + ")\"";
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "korvo log:\n" << clienttest::ReadFile(loopback.Fact("VAR") + "/korvo.log");
        LoopbackTest::TearDown();
        server.reset();
        std::filesystem::remove_all(base);
    }

    static Vars Sanitized(Vars env)
    {
        env["PATH"] = "/usr/bin:/bin";
        AddSanitizerOptions(&env);
        return env;
    }

    void Admin(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::vector<std::string> all = {server->root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin(all, in, out, err)) << err.str();
    }

    void SaveSpec(const std::string &repo, std::map<std::string, std::string> fields)
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(server->root, &why)) << why;
        fields["Repo"] = repo;
        fields["Owner"] = "korvo";
        ASSERT_TRUE(store.SetRepoSpec(repo, fields, &why)) << why;
    }

    std::string DefaultBranch(const std::string &repo)
    {
        standin::Store store;
        std::string why;
        std::map<std::string, std::string> fields;
        EXPECT_TRUE(store.Open(server->root, &why)) << why;
        EXPECT_TRUE(store.GetRepoSpec(repo, &fields, &why)) << why;
        return fields["DefaultBranch"];
    }

    void SetSshUser(const std::string &user) { std::ofstream(sshUser) << user; }

    // One plain HTTP/1.0 GET to our Apache with these header lines: the
    // whole reply, status line first.
    RunResult HttpGet(const std::string &path, const std::vector<std::string> &headers)
    {
        std::vector<std::string> argv = {
            "bash", "-c",
            "port=$1; shift; exec 3<>/dev/tcp/127.0.0.1/\"$port\" && printf '%s\\r\\n' \"$@\" '' "
            ">&3 && cat <&3",
            "http", loopback.Fact("HTTP_PORT"), "GET " + path + " HTTP/1.0"};
        argv.insert(argv.end(), headers.begin(), headers.end());
        return RunProgram(argv, {{"PATH", "/usr/bin:/bin"}});
    }

    // git clone of the "@" name as the user; what git showed, which must
    // be a failed clone that leaves no folder.
    // The URL of a repository (or "@" name) for the user; over SSH the
    // user is the forced command's, set by the caller.
    std::string Url(const std::string &name, const std::string &user)
    {
        if (transport == SSH)
            return loopback.Fact("SSH_HOST") + ":" + name;
        std::string url = loopback.Fact("HTTP_URL");
        url.insert(url.find("//") + 2, user + ":" + user + "-pw@");
        return url + "/" + name;
    }

    std::string Clone(const std::string &name, const std::string &user)
    {
        if (transport == SSH)
            SetSshUser(user);
        const std::string url = Url(name, user);
        const std::string dir = loopback.Path("client/tmp/clone");
        RunResult r = loopback.Git({"clone", url, dir});
        EXPECT_EQ(128, r.status) << r.output;
        struct stat st;
        EXPECT_NE(0, stat(dir.c_str(), &st)) << "a clone folder was left";
        return WithoutRemotePrefix(r.output);
    }

    std::unique_ptr<clienttest::Standin> server;
    std::string base, config, sshUser;
    Transport transport = SSH;
};

class InfoCommandsOver : public InfoCommands, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override
    {
        transport = GetParam();
        InfoCommands::SetUp();
    }
};

TEST_P(InfoCommandsOver, HelpInfoAndList)
{
    std::string text = Clone("@help", "alice");
    EXPECT_TRUE(Contains(text, "    Korvo Bridge provides special commands that you can use with "
                               "git clone, git\n"))
        << text;
    EXPECT_TRUE(Contains(text, "        @list            Show repositories available to you, based "
                               "on\n"))
        << text;
    // The help's note quotes the sentence that Git ended the clone with
    // (over HTTP with the URL as "...").
    const std::string::size_type fatal = text.rfind("\nfatal: ");
    ASSERT_NE(std::string::npos, fatal) << text;
    std::string said = text.substr(fatal + 1, text.find('\n', fatal + 1) - fatal - 1);
    const std::string::size_type open = said.find('\''), close = said.rfind('\'');
    if (transport == HTTP && open != std::string::npos && close > open)
        said.replace(open + 1, close - open - 1, "...");
    EXPECT_TRUE(Contains(text, "\n        " + said + "\n")) << said << "\n" << text;

    text = Clone("@info", "alice");
    EXPECT_TRUE(Contains(text, "\nV9 Info:\n")) << text;
    EXPECT_TRUE(Contains(text, "    serverVersion: V9D-STANDIN/")) << text;
    EXPECT_TRUE(Contains(text, "\ngit info:\n    path: ")) << text;

    text = Clone("@list", "alice");
    EXPECT_TRUE(Contains(text, "d/a | DefaultBranch=main | first\nd/b | second\nd/c | \nd/d | fourth\n"))
        << text;
}

// A push to an "@" name gets the same answer as a clone.
TEST_P(InfoCommandsOver, APushIsAnsweredToo)
{
    const std::string work = loopback.Path("client/tmp/work");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"init", "-q", "-b", "main", work}}) {
        RunResult r = loopback.Git(args);
        ASSERT_EQ(0, r.status) << r.output;
    }
    std::ofstream(work + "/README") << "pushed\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"add", "README"}, {"commit", "-q", "-m", "one"}}) {
        RunResult r = loopback.Git(args, work);
        ASSERT_EQ(0, r.status) << r.output;
    }
    SetSshUser("alice");
    for (const char *name : {"@info", "@list"}) {
        SCOPED_TRACE(name);
        RunResult r = loopback.Git({"push", Url(name, "alice"), "main"}, work);
        EXPECT_NE(0, r.status) << r.output;
        const std::string text = WithoutRemotePrefix(r.output);
        if (std::string(name) == "@info")
            EXPECT_TRUE(Contains(text, "    serverVersion: V9D-STANDIN/")) << text;
        else
            EXPECT_TRUE(Contains(text, "d/a | DefaultBranch=main | first\nd/b | second\n")) << text;
    }
}

TEST_P(InfoCommandsOver, DefaultBranchForAdminsOnly)
{
    const std::string refused =
        "Admin or create-repo permission is required to view or modify default branch.";
    std::string text = Clone("@defaultbranch:d/a", "alice");
    EXPECT_TRUE(Contains(text, refused)) << text;
    EXPECT_FALSE(Contains(text, "DefaultBranch='")) << text;
    text = Clone("@defaultbranch:d/a=dev", "alice");
    EXPECT_TRUE(Contains(text, refused)) << text;
    EXPECT_EQ("main", DefaultBranch("//d/a"));

    text = Clone("@defaultbranch:d/a", "carol");
    EXPECT_TRUE(Contains(text, "repo='d/a', DefaultBranch='main'\n")) << text;
    text = Clone("@defaultbranch:d/a=dev", "carol");
    EXPECT_TRUE(Contains(text, "repo='d/a', old DefaultBranch='main', new DefaultBranch='dev'\n"))
        << text;
    EXPECT_EQ("dev", DefaultBranch("//d/a"));
}

// Only a name Git takes for a branch is stored as the default branch; any
// other is refused by its name, before the depot is asked anything, and
// the default branch stays as it was.
TEST_P(InfoCommandsOver, DefaultBranchesAreBranchNames)
{
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"../../../etc", false}, {"a..b", false},       {"HEAD", false},
        {"-x", false},           {"x y", false},        {"@{-1}", false},
        {"feature/x", true},     {"release-1.0", true}, {"main", true},
    };
    std::string stored = DefaultBranch("//d/a");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = std::string("@defaultbranch:d/a=") + c.name;
        // A URL carries a blank escaped.
        for (size_t at; transport == HTTP && (at = request.find(' ')) != std::string::npos;)
            request.replace(at, 1, "%20");
        const std::string text = Clone(request, "carol");
        if (transport == HTTP && c.name[0] == '.') {
            // The client and Apache resolve a path's dot steps before korvo
            // sees it: korvo refuses what is left as no repository name.
            EXPECT_TRUE(Contains(text, "Invalid remote repository name: etc")) << text;
        } else if (c.taken) {
            EXPECT_TRUE(Contains(text, "repo='d/a', old DefaultBranch='" + stored +
                                           "', new DefaultBranch='" + c.name + "'\n"))
                << text;
            stored = c.name;
        } else {
            EXPECT_TRUE(Contains(text, "Refused to set the default branch for repo 'd/a': '" +
                                           std::string(c.name) + "' is not a valid branch name\n"))
                << text;
        }
        EXPECT_EQ(stored, DefaultBranch("//d/a"));
    }
    const std::string log = clienttest::ReadFile(loopback.Fact("VAR") + "/korvo.log");
    EXPECT_TRUE(Contains(log, "request of user 'carol' for '@defaultbranch:d/a=a..b' from "
                              "127.0.0.1: default branch refused: 'a..b' is not a valid branch "
                              "name: .., @{ and // are not allowed\n"))
        << log;
}

// A repository deleted from the depot while the cache still has it: an
// administrator is told so, anyone else learns no more than about a
// repository that never was.
TEST_P(InfoCommandsOver, ARepositoryGoneFromTheDepot)
{
    const std::string bare = server->root + "/repos/d/gone.git";
    const std::string seed = loopback.Path("client/tmp/seed");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"init", "-q", "--bare", "-b", "main", bare},
          {"init", "-q", "-b", "main", seed}}) {
        RunResult r = loopback.Git(args);
        ASSERT_EQ(0, r.status) << r.output;
    }
    std::ofstream(seed + "/README") << "soon gone\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"add", "README"}, {"commit", "-q", "-m", "soon gone"},
          {"push", "-q", bare, "main"}}) {
        RunResult r = loopback.Git(args, seed);
        ASSERT_EQ(0, r.status) << r.output;
    }
    SaveSpec("//d/gone", {});
    const std::string url = Url("d/gone", "carol");
    SetSshUser("carol");
    RunResult first = loopback.Git({"clone", "-q", url, loopback.Path("client/tmp/first")});
    ASSERT_EQ(0, first.status) << first.output;
    {
        standin::Store store;
        std::string why;
        ASSERT_TRUE(store.Open(server->root, &why)) << why;
        ASSERT_TRUE(store.DeleteRepoSpec("//d/gone", &why)) << why;
    }

    std::string text = Clone("d/gone", "carol");
    EXPECT_TRUE(Contains(text, "Repo not found.")) << text;
    text = Clone("d/gone", "alice");
    EXPECT_TRUE(Contains(text, "No read permission: repository //d/gone not found or not "
                               "readable by 'alice'."))
        << text;
    text = Clone("@defaultbranch:d/gone", "alice");
    EXPECT_TRUE(Contains(text, "Admin or create-repo permission is required to view or modify "
                               "default branch."))
        << text;
}

INSTANTIATE_TEST_SUITE_P(, InfoCommandsOver, testing::Values(SSH, HTTP),
                         [](const testing::TestParamInfo<Transport> &info) {
                             return info.param == SSH ? "Ssh" : "Http";
                         });

// The raw reply of Apache to GET path, as the user with the password.
std::string RawGet(const Loopback &loopback, const std::string &path,
                   const std::string &credentials, const std::string &agent)
{
    RunResult r = RunProgram(
        {"bash", "-c",
         "exec 3<>/dev/tcp/127.0.0.1/\"$1\" && printf '%s\\r\\n' \"GET $2 HTTP/1.0\" "
         "\"Authorization: Basic $3\" \"User-Agent: $4\" '' >&3 && cat <&3",
         "http", loopback.Fact("HTTP_PORT"), path, Base64(credentials), agent},
        {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
}

// What the user agent decides: a Git client gets 404 (and stops), anything
// else 200; both get plain text.
TEST_F(InfoCommands, StatusByUserAgent)
{
    for (const char *agent : {"git/2.43.0", "curl/8.5.0"}) {
        SCOPED_TRACE(agent);
        const std::string reply = RawGet(loopback, "/@help/info/refs?service=git-upload-pack",
                                         "alice:alice-pw", agent);
        const std::string status = std::string(agent).compare(0, 3, "git") == 0
                                       ? "HTTP/1.1 404 Not Found\r\n"
                                       : "HTTP/1.1 200 OK\r\n";
        EXPECT_EQ(0u, reply.find(status)) << reply;
        EXPECT_TRUE(Contains(reply, "Content-Type: text/plain")) << reply;
        EXPECT_TRUE(Contains(reply, "\r\n\r\n    Korvo Bridge")) << reply;
    }
}

// "@defaultbranch" over HTTP answers with one head: a refused login or
// permission with the refusal's own status and its text as the body, an
// answer with the head of the "@" commands.
TEST_F(InfoCommands, DefaultBranchAnswersWithOneHead)
{
    const std::string path = "/@defaultbranch:d/a/info/refs?service=git-upload-pack";
    struct Case {
        const char *what;
        const char *credentials;
        std::vector<std::string> statuses;  // any of them
        const char *body;                   // its start
    } cases[] = {
        {"no permission", "alice:alice-pw", {"401", "403"},
         "Admin or create-repo permission is required to view or modify default branch."},
        {"wrong password", "carol:wrong", {"401"}, ""},
        {"shown", "carol:carol-pw", {"404"}, "DefaultBranch='main'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = RawGet(loopback, path, c.credentials, "git/2.43.0");
        const size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply;
        const std::string body = reply.substr(end + 4);
        const std::string status = reply.substr(9, 3);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
            << reply;
        EXPECT_TRUE(Contains(body, c.body)) << reply;
        EXPECT_FALSE(Contains(body, "Status:")) << reply;
        EXPECT_FALSE(Contains(body, "Content-Type:")) << reply;
    }
}

// Over HTTP "@info" (which names the server and its service account) is
// answered only for a password the server takes.
TEST_F(InfoCommands, InfoOverHttpNeedsTheUsersPassword)
{
    struct {
        const char *credentials;  // user:password, base64 below
        const char *status;
    } cases[] = {
        {"alice:alice-pw", "HTTP/1.1 200 OK\r\n"},
        {"alice:wrong", "HTTP/1.1 401 "},
        {"alice:", "HTTP/1.1 401 "},
        {"nobody:nobody-pw", "HTTP/1.1 401 "},
        {nullptr, "HTTP/1.1 401 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.credentials ? c.credentials : "no Authorization header");
        std::string header;
        if (c.credentials) {
            RunResult b = RunProgram({"base64", "-w0"}, {{"PATH", "/usr/bin:/bin"}}, "",
                                     c.credentials);
            ASSERT_EQ(0, b.status) << b.output;
            header = "Authorization: Basic " + b.output;
        }
        std::vector<std::string> headers = {"User-Agent: curl/8.5.0"};
        if (!header.empty())
            headers.push_back(header);
        RunResult r = HttpGet("/@info/info/refs?service=git-upload-pack", headers);
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_EQ(0u, r.output.find(c.status)) << r.output;
        const bool answered = std::string(c.status).find("200") != std::string::npos;
        for (const std::string &detail : {std::string("V9 Info:"), std::string("serverVersion"),
                                          std::string("uname: "), server->root})
            EXPECT_EQ(answered, Contains(r.output, detail)) << detail << "\n" << r.output;
    }
}

}  // namespace
}  // namespace e2e
