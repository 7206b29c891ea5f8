// The LFS locks command against the stand-in, through the factory as the
// front end runs it: the exact replies for list, create, verify and
// unlock, the 409 of a path locked already, who may do what (with the
// refusals' texts), bodies that are not requests, a server without the
// lock commands and the repository name the server is asked about.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "tests/standin/test_repo.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

using namespace v9test;

namespace {

struct Request {
    std::string method = "POST";
    std::string body;
    std::string user = "alice";
    std::string password;  // the user's own when empty
    std::string repo = "d/r.git";
    std::string deleteId;
    bool verify = false;
    std::string depotFile, refSpec;
    std::string queryFault;  // the front end's, of a listing's query
    bool host = true;
};

struct Reply {
    int status = -1;
    std::string out;
    std::string log;  // what the default levels write, the lock steps left out
};

// The lines of a log that are not the step line of a lock the depot lists.
std::string Failures(const std::string &log)
{
    std::istringstream in(log);
    std::string failures;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("LfsLocks::OutputStat ", 0) != 0)
            failures += line + "\n";
    return failures;
}

class LfsLocksCmd : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        config.reposDir = base + "/cache";
        mkdir(config.reposDir.c_str(), 0755);
        ServiceConfig(config);
        config.serverId = "none";
        CreateRepo("//d/r");
        standin_test::TestRepo repo(server.root, server.root + "/repos/d/r.git");
        // alice writes, bob reads, carol administers; dave holds nothing.
        Admin({"graph-perm", "add", "write-all", "user", "alice", "//d/..."});
        Admin({"graph-perm", "add", "read", "user", "bob", "//d/r"});
        Admin({"graph-perm", "add", "admin", "user", "carol", "//d/r"});
    }

    Reply Run(const Request &q)
    {
        QB::Env env(0);
        env.mCommand = "lfs-locks";
        env.mRepoName = q.repo;
        env.mUser = q.user;
        env.mPassword = q.password.empty() ? q.user + "-pw" : q.password;
        env.mLfsDeleteLockId = q.deleteId;
        env.mLfsLocksVerify = q.verify;
        env.mLfsDepotFile = q.depotFile;
        env.mLfsRefSpec = q.refSpec;
        env.mLfsQueryFault = q.queryFault;
        env.mEnvVars = {{"REQUEST_METHOD", q.method},
                        {"CONTENT_LENGTH", std::to_string(q.body.size())}};
        if (q.host)
            env.mEnvVars["HTTP_HOST"] = "h";
        const std::string file = base + "/body";
        clienttest::WriteFile(file, q.body);
        const int saved = dup(0);
        const int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        Reply r;
        DebugCapture quiet;  // the debug log is not the reply
        testing::internal::CaptureStdout();
        try {
            std::unique_ptr<QB::Cmd, void (*)(QB::Cmd *)> cmd(QB::CreateCmd(config, env),
                                                              QB::DeleteCmd);
            r.status = (*cmd)();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            dup2(saved, 0);
            close(saved);
            throw;
        }
        r.out = testing::internal::GetCapturedStdout();
        r.log = Failures(quiet.Take());
        dup2(saved, 0);
        close(saved);
        // Lock times vary: the tests see them as T, and the length as it
        // is for that body when it was right for the real one.
        const std::string::size_type at = r.out.find("\n\n");
        if (at == std::string::npos)
            return r;
        std::string head = r.out.substr(0, at + 2), body = r.out.substr(at + 2);
        const bool right = Has(head, "Content-Length: " + std::to_string(body.size()) + "\n");
        body = std::regex_replace(body, std::regex(R"("locked_at":"[^"]*")"), "\"locked_at\":\"T\"");
        head = std::regex_replace(head, std::regex("Content-Length: [0-9]+"),
                                  "Content-Length: " + (right ? std::to_string(body.size()) : "wrong"));
        r.out = head + body;
        return r;
    }

    static Request Create(const std::string &path, const std::string &user = "alice")
    {
        Request q;
        q.body = "{\"path\":\"" + path + "\",\"ref\":{\"name\":\"refs/heads/main\"}}";
        q.user = user;
        return q;
    }
    static Request Unlock(const std::string &id, const std::string &user, bool force)
    {
        Request q;
        q.deleteId = id;
        q.user = user;
        q.body = force ? R"({"force":true})" : "{}";
        return q;
    }
    static Request List(const std::string &user = "alice")
    {
        Request q;
        q.method = "GET";
        q.user = user;
        return q;
    }

    static std::string Http(int status, const std::string &text, const std::string &json)
    {
        return "Status: " + std::to_string(status) + " " + text +
               "\nWWW-Authenticate: Basic\nContent-Type: application/vnd.git-lfs+json\n"
               "Content-Length: " + std::to_string(json.size()) + "\n\n" + json;
    }
    // A text as the JSON writer writes it: "/" and '"' escaped.
    static std::string Json(const std::string &text)
    {
        std::string out;
        for (char c : text)
            out += c == '/' || c == '"' ? std::string("\\") + c : std::string(1, c);
        return out;
    }
    static std::string Lock(const std::string &id, const std::string &path, const std::string &owner)
    {
        return "{\"id\":\"" + id + "\",\"locked_at\":\"T\",\"owner\":{\"name\":\"" + owner +
               "\"},\"path\":\"" + path + "\"}";
    }

    QB::Config config;
};

TEST_F(LfsLocksCmd, CreateListVerifyAndUnlock)
{
    const std::string a = Lock("1", "dir\\/a.bin", "alice");
    Reply r = Run(Create("dir/a.bin"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Http(200, "OK", "{\"lock\":" + a + "}"));
    EXPECT_TRUE(Has(Trace(), "lfs-lock\t-u\talice\t-n\t//d/r\t-r\trefs/heads/main\t//d/r/dir/a.bin"));

    // The path is locked already, whoever asks.
    for (const char *who : {"alice", "carol"}) {
        r = Run(Create("dir/a.bin", who));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, Http(409, "Lock aleady exists",
                              "{\"lock\":" + a + ",\"message\":\"lock already exists\"}"));
    }
    const std::string b = Lock("2", "b.psd", "carol");
    EXPECT_EQ(Run(Create("b.psd", "carol")).out, Http(200, "OK", "{\"lock\":" + b + "}"));

    // A list of the repository, or of one path (the front end's depot path).
    EXPECT_EQ(Run(List("bob")).out, Http(200, "OK", "{\"locks\":[" + a + "," + b + "]}"));
    Request one = List();
    one.depotFile = "//d/r/b.psd";
    one.refSpec = "refs/heads/main";
    EXPECT_EQ(Run(one).out, Http(200, "OK", "{\"locks\":[" + b + "]}"));
    one.depotFile = "//d/r/none";
    EXPECT_EQ(Run(one).out, Http(200, "OK", "{\"locks\":[]}"));

    Request verify;
    verify.verify = true;
    verify.body = R"({"ref":{"name":"refs/heads/main"}})";
    EXPECT_EQ(Run(verify).out, Http(200, "OK", "{\"ours\":[" + a + "],\"theirs\":[" + b + "]}"));
    verify.user = "bob";
    EXPECT_EQ(Run(verify).out, Http(200, "OK", "{\"ours\":[],\"theirs\":[" + a + "," + b + "]}"));

    // The owner releases a lock; an administrator may force another's.
    EXPECT_EQ(Run(Unlock("1", "alice", false)).out, Http(200, "OK", "{\"lock\":" + a + "}"));
    EXPECT_EQ(Run(Unlock("2", "carol", false)).out, Http(200, "OK", "{\"lock\":" + b + "}"));
    Run(Create("c.bin"));
    EXPECT_EQ(Run(Unlock("3", "carol", true)).out,
              Http(200, "OK", "{\"lock\":" + Lock("3", "c.bin", "alice") + "}"));
    EXPECT_EQ(Run(List()).out, Http(200, "OK", "{\"locks\":[]}"));
    verify.user = "alice";
    EXPECT_EQ(Run(verify).out, Http(200, "OK", "{\"ours\":[]}"));
}

// Refusals answer as the Git routes do, with the reason in the body too:
// 401 only for a failed login, 404 for a user who may not read, 403 for a
// reader who may not change locks.
TEST_F(LfsLocksCmd, RefusalsAndBadBodies)
{
    const std::string push = "You must have push access to create or delete locks";
    const std::string admin = "You must have admin access to force an unlock";
    Run(Create("a.bin"));
    Request wrongPassword = Create("b.bin");
    wrongPassword.password = "nope";
    Request stranger = List("dave");
    Request badBody = Create("x");
    badBody.body = "nope";
    // A stranger's request is judged by nothing else: its body, its query.
    Request strangersBody = badBody;
    strangersBody.password = "nope";
    const std::string noQuery = "Query string not present in GET request.";
    Request badQuery = List();
    badQuery.queryFault = noQuery;
    Request strangersQuery = badQuery;
    strangersQuery.password = "nope";
    Request emptyBody = Create("x");
    emptyBody.body.clear();
    Request noPath = Create("x");
    noPath.body = R"({"ref":{"name":"refs/heads/main"}})";
    Request emptyPath = Create("");
    const std::string missing = "Unable to parse field for key: \"path\".";
    const std::string held = "Error running lfs-unlock: Lock 1 is held by alice, not by carol.";
    // Each refusal's one failure line gives its reason: the cause's
    // description when an exception caused it, else status and reason.
    struct Case {
        const char *name;
        Request request;
        int status;
        std::string text;
        std::string logged;
    } cases[] = {
        {"wrong password", wrongPassword, 401, "Unable to authenticate user.",
         "caught exception: QbV9Exception V9NotAuthenticated: "},
        {"no read permission", stranger, 404,
         "No read permission: repository //d/r not found or not readable by 'dave'.",
         "caught exception: QbV9Exception V9NotFound: "},
        {"reader creates", Create("b.bin", "bob"), 403, push, "refused with status 403: " + push},
        {"reader releases", Unlock("1", "bob", false), 403, push, "refused with status 403: " + push},
        {"writer forces", Unlock("1", "alice", true), 403, admin,
         "refused with status 403: " + admin},
        {"another's lock released unforced", Unlock("1", "carol", false), 403, held,
         "caught exception: QbV9Exception V9NotAuthorized: thrown at v9client/lfslocks("},
        {"a lock that is not there released", Unlock("9", "alice", false), 404,
         "Error running lfs-unlock: No lock 9.",
         "caught exception: QbV9Exception V9NotFound: thrown at v9client/lfslocks("},
        {"not json", badBody, 400, "Parse error.",
         "caught exception: QbLfsException LfsMessageParse: "},
        {"not json, wrong password", strangersBody, 401, "Unable to authenticate user.",
         "caught exception: QbV9Exception V9NotAuthenticated: "},
        {"a query that cannot be taken", badQuery, 400, noQuery,
         "refused with status 400: " + noQuery},
        {"the same, wrong password", strangersQuery, 401, "Unable to authenticate user.",
         "caught exception: QbV9Exception V9NotAuthenticated: "},
        {"empty body", emptyBody, 400, "Parse error.",
         "caught exception: QbLfsException LfsMessageParse: "},
        {"no path", noPath, 400, missing, "refused with status 400: " + missing},
        {"an empty path", emptyPath, 400, missing, "refused with status 400: " + missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Run(c.request);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Http(c.status, c.text, "{\"lock\":null,\"message\":\"" + Json(c.text) + "\"}"));
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
        EXPECT_TRUE(Has(r.log, c.logged)) << r.log;
    }
    // Nothing of those reached the locks, and what went well logs no failure.
    const Reply listed = Run(List());
    EXPECT_EQ(listed.out, Http(200, "OK", "{\"locks\":[" + Lock("1", "a.bin", "alice") + "]}"));
    EXPECT_EQ(listed.log, "");
    EXPECT_FALSE(Has(Trace(), "b.bin"));

    // A body of the wrong shape is not answered here.
    Request array = Create("x");
    array.body = "[1]";
    EXPECT_THROW(Run(array), std::runtime_error);
}

// A lock id is the server's decimal number and a path one inside the
// repository: anything else is refused before the server hears of it (it
// hears of the user's login only).
TEST_F(LfsLocksCmd, LockIdsAndPathsAreCheckedBeforeTheServer)
{
    const std::string invalidId = R"({"lock":null,"message":"Invalid lock id."})";
    const std::string invalidPath = R"({"lock":null,"message":"Invalid lock path."})";
    const std::string before = Trace();
    for (const std::string &id : std::vector<std::string>{"-ualice", "1/../2", "3\n4", " 1", "1x",
                                                          std::string("1\0", 2)}) {
        SCOPED_TRACE(id);
        const Reply r = Run(Unlock(id, "carol", true));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Http(400, "Invalid lock id.", invalidId));
    }
    for (const char *path :
         {"../x.bin", "a/../../x.bin", "a/..", "/etc/x.bin", "//d/secret/x.bin", "//d/r/../s/x.bin",
          "a\\u0000b.bin", "a\\nb.bin", "a\\u007fb.bin"}) {
        SCOPED_TRACE(path);
        const Reply r = Run(Create(path));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Http(400, "Invalid lock path.", invalidPath));
    }
    // The front end's depot path of a list request holds the query's path.
    for (const char *depotFile : {"//d/r/../secret/x.bin", "//d/r//x.bin", "//d/other/x.bin"}) {
        SCOPED_TRACE(depotFile);
        Request q = List();
        q.depotFile = depotFile;
        EXPECT_EQ(Run(q).out, Http(400, "Invalid lock path.", invalidPath));
    }
    // No file has a path beyond PATH_MAX: a longer one is no lock path.
    const std::string tooLong = R"({"lock":null,"message":"Lock path is longer than 4096 bytes."})";
    const std::string longPath = std::string(4000, 'd') + "/" + std::string(95, 'f');
    Request longList = List();
    longList.depotFile = "//d/r/" + longPath + "x";
    for (const Request &q : {Create(longPath + "x"), longList}) {
        SCOPED_TRACE(q.method);
        const Reply r = Run(q);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Http(400, "Lock path is longer than 4096 bytes.", tooLong));
    }
    EXPECT_FALSE(Has(Trace().substr(before.size()), "lfs-")) << Trace().substr(before.size());
    // Dots that are no ".." component are names like any other; a path of
    // 4096 bytes is one.
    ASSERT_EQ(longPath.size(), 4096u);
    for (const std::string &path : {std::string("a..b.bin"), std::string("..x/y.bin"),
                                    std::string("x/.../y.bin"), longPath}) {
        SCOPED_TRACE(path.substr(0, 20));
        EXPECT_EQ(Run(Create(path)).status, 0);
    }
}

// A repository the server does not have (a new one's first push asks) has
// no locks: for who may create it, the empty lists; for others the same
// 404 as a repository they may not read.
TEST_F(LfsLocksCmd, ARepositoryNotThereYetHasNoLocks)
{
    Admin({"graph-perm", "add", "create-repo", "user", "alice", "//d"});
    Request verify;
    verify.verify = true;
    verify.repo = "d/new.git";
    verify.body = R"({"ref":{"name":"refs/heads/main"}})";
    Request list = List();
    list.repo = "d/new.git";
    for (const char *who : {"alice", "korvo"}) {
        SCOPED_TRACE(who);
        verify.user = list.user = who;
        const Reply verified = Run(verify), listed = Run(list);
        EXPECT_EQ(verified.out, Http(200, "OK", R"({"ours":[]})"));
        EXPECT_EQ(listed.out, Http(200, "OK", R"({"locks":[]})"));
        // The answer, not a refusal: no failure line.
        EXPECT_EQ(verified.log + listed.log, "");
    }
    Request unlock = Unlock("1", "alice", false);
    unlock.repo = "d/new.git";
    Request create = Create("a.bin");
    create.repo = "d/new.git";
    const std::string alice = "No read permission: repository //d/new not found or not readable by 'alice'.";
    const std::string bob = "No read permission: repository //d/new not found or not readable by 'bob'.";
    verify.user = "bob";
    const struct {
        Request request;
        std::string text;
    } refused[] = {{verify, bob}, {unlock, alice}, {create, alice}};
    for (const auto &c : refused) {
        const Reply r = Run(c.request);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Http(404, c.text, "{\"lock\":null,\"message\":\"" + Json(c.text) + "\"}"));
    }
}

// A login that could not be tried is no wrong password (git-lfs would
// forget the stored one on a 401): the depot's absence goes to the front
// end, which answers it with 503.
TEST_F(LfsLocksCmd, ADepotOutOfReachIsNoFailedLogin)
{
    ClosedPort closed;
    config.v9Port = closed.port;
    for (const Request &q : {List(), Create("a.bin")}) {
        SCOPED_TRACE(q.method);
        const auto outcome = Outcome([&] { Run(q); });
        EXPECT_EQ(outcome.first, QB::V9ConnectionFailed);
        EXPECT_EQ(outcome.second.rfind("Unable to connect to v9d. ", 0), 0u) << outcome.second;
    }
}

TEST_F(LfsLocksCmd, ServerFailuresAreThrown)
{
    Admin({"fault", "set", "lfs-locks-unsupported", "1"});
    for (const Request &q : {List(), Create("a.bin"), Unlock("1", "alice", false)})
        EXPECT_EQ(Outcome([&] { Run(q); }).second,
                  "Lfs locks are not supported by this korvo-bridge's V9 server. You need to "
                  "upgrade.");

    Request noHost = List();
    noHost.host = false;
    try {
        Run(noHost);
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbLfsException &e) {
        EXPECT_EQ(e.Code(), QB::LfsMissingHost);
    }
}

TEST_F(LfsLocksCmd, OnlyATrailingGitLeavesTheRepositoryName)
{
    CreateRepo("//d/my.repo");
    standin_test::TestRepo repo(server.root, server.root + "/repos/d/my.repo.git");
    for (const char *name : {"d/my.repo.git", "d/my.repo"}) {
        SCOPED_TRACE(name);
        Request q = Create("a.bin");
        q.repo = name;
        const Reply r = Run(q);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(Has(r.out, "\"path\":\"a.bin\"")) << r.out;
    }
    EXPECT_TRUE(Has(Trace(), "-n\t//d/my.repo\t-r\trefs/heads/main\t//d/my.repo/a.bin"));
    EXPECT_FALSE(Has(Trace(), "-n\t//d/my\t"));
}

}  // namespace
