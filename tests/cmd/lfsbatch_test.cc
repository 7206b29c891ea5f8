// The LFS batch command against the stand-in, through the factory as the
// front end runs it: exact answers per operation, object URLs, the
// per-object errors, the whole-request errors and what the log shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cmd/qbcmd.h"
#include "korvo/qbenv.h"
#include "tests/standin/lfs_object.h"
#include "tests/standin/test_repo.h"
#include "tests/util/debugcapture.h"
#include "tests/v9client/v9fixture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

using namespace v9test;

namespace {

const std::string kX(64, 'a'), kY(64, 'b'), kZ(64, 'c');
const char kAuth[] = "Basic YWxpY2U6YWxpY2UtcHc=";  // alice:alice-pw

struct Reply {
    int status = -1;
    std::string out;
    std::string log;  // the debug log's lines, at the level the test set
};

size_t Lines(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class LfsBatch : public ServerTest {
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
        for (const char *u : {"alice"}) {
            Admin({"graph-perm", "add", "write-all", "user", u, "//d/..."});
            Admin({"graph-perm", "add", "create-repo", "user", u, "//d"});
        }
        Admin({"graph-perm", "add", "read", "user", "carol", "//d/..."});
        Hold(kX, "0123456789");
    }

    void Hold(const std::string &oid, const std::string &content)
    {
        standin_test::HoldLfsObject(server.root, "//d/r", oid, content);
    }

    Reply Run(const std::string &body, const std::string &repo = "d/r",
              const std::string &user = "alice", const std::string &password = "alice-pw",
              const std::map<std::string, std::string> &vars = {})
    {
        QB::Env env(0);
        env.mCommand = "lfs-batch";
        env.mRepoName = repo;
        env.mUser = user;
        env.mPassword = password;
        env.mEnvVars = {{"HTTP_HOST", "h"}, {"HTTP_AUTHORIZATION", kAuth},
                        {"CONTENT_LENGTH", std::to_string(body.size())}};
        for (const auto &v : vars)
            env.mEnvVars[v.first] = v.second;
        const std::string file = base + "/body";
        clienttest::WriteFile(file, body);
        const int saved = dup(0);
        const int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        Reply r;
        DebugCapture log(Tunables::Value(DT_KORVO));
        testing::internal::CaptureStdout();
        try {
            std::unique_ptr<QB::Cmd, void (*)(QB::Cmd *)> cmd(QB::CreateCmd(config, env),
                                                              QB::DeleteCmd);
            r.status = (*cmd)();
        } catch (...) {
            r.out = testing::internal::GetCapturedStdout();
            dup2(saved, 0);
            close(saved);
            throw;
        }
        r.out = testing::internal::GetCapturedStdout();
        r.log = log.Take();
        dup2(saved, 0);
        close(saved);
        return r;
    }

    static std::string Http(int status, const std::string &text, const std::string &json)
    {
        return "Status: " + std::to_string(status) + " " + text +
               "\nWWW-Authenticate: Basic\nContent-Type: application/vnd.git-lfs+json\n"
               "Content-Length: " + std::to_string(json.size()) + "\n\n" + json;
    }

    static std::string Batch(const std::string &op, const std::vector<std::pair<std::string, long long>> &objects)
    {
        std::string s = "{\"operation\":\"" + op + "\",\"objects\":[";
        for (size_t i = 0; i < objects.size(); i++)
            s += (i ? "," : "") + std::string("{\"oid\":\"") + objects[i].first +
                 "\",\"size\":" + std::to_string(objects[i].second) + "}";
        return s + "]}";
    }

    static std::string Action(const std::string &name, const std::string &oid,
                              const std::string &base = "http:\\/\\/h\\/d\\/r")
    {
        return "\"" + name +
               "\":{\"expires_at\":\"0001-01-01T00:00:00Z\",\"header\":{\"Accept\":\"application\\/"
               "vnd.git-lfs\",\"Authorization\":\"Basic YWxpY2U6YWxpY2UtcHc=\"},\"href\":\"" +
               base + "\\/info\\/lfs\\/objects\\/" + oid + "\"}";
    }

    // A text as the JSON writer writes it: "/" escaped.
    static std::string Json(const std::string &text)
    {
        std::string out;
        for (char c : text)
            out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    }

    static std::string Error(int code, const std::string &message)
    {
        return "\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + Json(message) +
               "\"}";
    }

    QB::Config config;
};

TEST_F(LfsBatch, DownloadOffersHeldObjectsAndNotFoundForTheOthers)
{
    const std::string expected =
        Http(200, "OK",
             "{\"objects\":[{\"actions\":{" + Action("download", kX) + "},\"oid\":\"" + kX +
                 "\",\"size\":10},{\"actions\":{}," + Error(404, "oid not found") + ",\"oid\":\"" +
                 kY + "\",\"size\":3}]}");
    {
        DebugCapture log(6);
        const Reply r = Run(Batch("download", {{kX, 10}, {kY, 3}}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_NE(r.log.find("Authorization=******"), std::string::npos);
        EXPECT_EQ(r.log.find("YWxpY2U6YWxpY2UtcHc"), std::string::npos);
    }
    // At the default levels the object the depot lacks is the one line.
    DebugCapture log(0);
    const Reply r = Run(Batch("download", {{kX, 10}, {kY, 3}}));
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.log, "refused with status 404: object " + kY + ": oid not found\n");
}

TEST_F(LfsBatch, UploadOffersUploadOrDownloadAndRefusesSizesAndIds)
{
    const std::string bad = "../../" + std::string(58, 'a');
    const Reply r = Run(Batch("upload", {{kX, 10}, {kY, 2147483647}, {bad, 1}, {kZ, 2147483649LL},
                                         {kZ, 2147483648LL}}));
    EXPECT_EQ(r.status, 0);
    // kZ is listed twice: both answers carry the size given last.
    EXPECT_EQ(r.out,
              Http(200, "OK",
                   "{\"objects\":[{\"actions\":{" + Action("download", kX) + "},\"oid\":\"" + kX +
                       "\",\"size\":10},{\"actions\":{" + Action("upload", kY) + "},\"oid\":\"" + kY +
                       "\",\"size\":2147483647},{\"actions\":{}," + Error(422, "Invalid oid.") +
                       ",\"oid\":\"..\\/..\\/" + std::string(58, 'a') +
                       "\",\"size\":1},{\"actions\":{}," +
                       Error(509, "Invalid object size: exceeds 2GB limit") + ",\"oid\":\"" + kZ +
                       "\",\"size\":2147483648},{\"actions\":{}," +
                       Error(509, "Invalid object size: exceeds 2GB limit") + ",\"oid\":\"" + kZ +
                       "\",\"size\":2147483648}]}"));
    EXPECT_EQ(Trace().find(bad), std::string::npos);
    // One failure line for each object refused.
    const std::string size = "refused with status 509: object " + kZ +
                             ": Invalid object size: exceeds 2GB limit\n";
    EXPECT_EQ(r.log, "refused with status 422: object '" + bad + "': Invalid oid.\n" + size + size);
}

TEST_F(LfsBatch, UploadToANewRepositoryAsksNothingAndHttpsShowsInTheUrl)
{
    const Reply r = Run(Batch("upload", {{kX, 10}}), "d/new", "alice", "alice-pw",
                        {{"HTTPS", "on"}, {"HTTP_HOST", "h:8443"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Http(200, "OK",
                          "{\"objects\":[{\"actions\":{" +
                              Action("upload", kX, "https:\\/\\/h:8443\\/d\\/new") +
                              "},\"oid\":\"" + kX + "\",\"size\":10}]}"));
    EXPECT_EQ(Trace().find("lfs-stat"), std::string::npos);
}

TEST_F(LfsBatch, VerifyIsNotImplementedPerObject)
{
    const Reply r = Run(Batch("verify", {{kX, 10}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Http(200, "OK",
                          "{\"objects\":[{\"actions\":{}," + Error(501, "Verify not implemented.") +
                              ",\"oid\":\"" + kX + "\",\"size\":10}]}"));
}

// A request refused before its sender showed good credentials gets its
// status and one short body; 401 only for credentials that failed.  With
// good credentials every object is answered with the refusal's code: 403
// for a reader's upload, 404 (in the same words) for a repository the
// user may not read and for one the server does not have.
TEST_F(LfsBatch, WholeRequestErrors)
{
    const std::string one = Batch("download", {{kX, 10}});
    std::string many = R"({"operation":"download","objects":[)";
    for (int i = 0; i < 100001; i++)
        many += R"({"oid":"","size":0},)";
    many.back() = ']';
    many += "}";
    const std::string tooMany = "Error: HTTP request body holds more than 300000 JSON values (" +
                                std::to_string(many.size()) + " bytes)";
    const std::string notFound = "No read permission: repository //d/";
    const std::string parse = "caught exception: QbLfsException LfsMessageParse: ";
    const std::string login = "caught exception: QbV9Exception V9NotAuthenticated: ";
    const std::string large = "caught exception: QbHttpException HttpPayloadTooLarge: ";
    struct Case {
        const char *name;
        std::string body, repo, user, password;
        int status;
        std::string text;
        bool objects;
        std::string logged;  // in the one failure line
    } cases[] = {
        {"empty body", "", "d/r", "alice", "alice-pw", 400, "Parse error.", false,
         parse + "thrown at lfs/lfsbatchrequest(129): syntax error at line 1"},
        {"unknown operation", R"({"operation":"delete","objects":[]})", "d/r", "alice", "alice-pw",
         400, "Parse error.", false, parse + "thrown at lfs/lfsbatchrequest(151): Unknown operation."},
        {"an object read before the fault", Batch("download", {{kX, 10}, {kY, -1}}), "d/r",
         "alice", "alice-pw", 400, "Parse error.", false, "Unable to parse field for key: \"size\"."},
        {"wrong password", one, "d/r", "alice", "nope", 401, "Unable to authenticate user.", false,
         login},
        {"too many values, wrong password", many, "d/r", "alice", "nope", 401,
         "Unable to authenticate user.", false, login},
        {"too deep, wrong password", std::string(100000, '['), "d/r", "alice", "nope", 401,
         "Unable to authenticate user.", false, login},
        {"too many values", many, "d/r", "alice", "alice-pw", 413, tooMany, false, tooMany},
        {"too deep", std::string(100000, '['), "d/r", "alice", "alice-pw", 400,
         "Error: HTTP request body nests deeper than 64 levels (100000 bytes)", false,
         "Error: HTTP request body nests deeper than 64 levels (100000 bytes)"},
        {"no JSON, wrong password", std::string(100000, 'x'), "d/r", "alice", "nope", 401,
         "Unable to authenticate user.", false, login},
        {"a reader's upload", Batch("upload", {{kX, 10}}), "d/r", "carol", "carol-pw", 403,
         "User is not authorized for this repo.", true,
         "caught exception: QbV9Exception V9NotAuthorized: thrown at v9client/checkperm("},
        {"no permission", one, "d/r", "bob", "bob-pw", 404,
         notFound + "r not found or not readable by 'bob'.", true,
         "QbV9Exception V9NotFound: thrown at v9client/checkperm("},
        {"no such repository", one, "d/none", "alice", "alice-pw", 404,
         notFound + "none not found or not readable by 'alice'.", true,
         "QbV9Exception V9NotFound: thrown at v9client/checkperm("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Run(c.body, c.repo, c.user, c.password);
        EXPECT_EQ(r.status, 1);
        const std::string json =
            c.objects ? "{\"objects\":[{\"actions\":{}," + Error(c.status, c.text) + ",\"oid\":\"" +
                            kX + "\",\"size\":10}]}"
                      : "{\"message\":\"" + Json(c.text) + "\",\"objects\":[]}";
        EXPECT_EQ(r.out, Http(c.status, c.text, json));
        // One failure line, with the cause that the reply leaves out.
        EXPECT_EQ(Lines(r.log), 1u) << r.log;
        EXPECT_TRUE(Has(r.log, c.logged)) << r.log;
        if (c.status == 413) {
            EXPECT_TRUE(Has(r.log, large)) << r.log;
        }
        if (c.name == std::string("too deep")) {
            EXPECT_TRUE(Has(r.log, "caught exception: QbHttpException HttpBadRequest: ")) << r.log;
        }
    }
    // The parser's error quotes the body, which who logged in may send:
    // the log has the start of it.
    const Reply junk = Run(std::string(100000, 'x'), "d/r", "alice", "alice-pw");
    EXPECT_EQ(junk.out, Http(400, "Parse error.", R"({"message":"Parse error.","objects":[]})"));
    EXPECT_EQ(Lines(junk.log), 1u);
    EXPECT_TRUE(Has(junk.log, parse + "thrown at lfs/lfsbatchrequest(129): syntax error")) << junk.log;
    EXPECT_LT(junk.log.size(), 1100u);
    EXPECT_EQ(junk.log.substr(junk.log.size() - 4), "...\n");

    // The service account may read a repository that is gone: its answer is
    // the same.
    const Reply r = Run(one, "d/none", "korvo", "korvo-pw");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Status: 404 " + notFound + "none not found or not readable by 'korvo'.");
}

// A login that could not be tried is no wrong password: a 401 would make
// git-lfs forget the stored one.  The depot's absence goes to the front
// end, which answers it as the object routes' (503).
TEST_F(LfsBatch, ADepotOutOfReachIsNoFailedLogin)
{
    ClosedPort closed;
    config.v9Port = closed.port;
    const auto outcome = Outcome([&] { Run(Batch("download", {{kX, 10}})); });
    EXPECT_EQ(outcome.first, QB::V9ConnectionFailed);
    EXPECT_EQ(outcome.second.rfind("Unable to connect to v9d. ", 0), 0u) << outcome.second;
}

TEST_F(LfsBatch, AFailedServerQueryAnswersEveryObjectWithItsText)
{
    // The depot knows the repository but holds no Git data for it.
    CreateRepo("//d/bare");
    const Reply r = Run(Batch("download", {{kX, 10}}), "d/bare");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    const std::string head = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(head.compare(0, 12, "Status: 400 "), 0) << head;
    EXPECT_NE(head.find("//d/bare"), std::string::npos) << head;
    EXPECT_NE(r.out.find("\"code\":400"), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.log), 1u) << r.log;
    EXPECT_TRUE(Has(r.log, "refused with status 400: ")) << r.log;
    EXPECT_TRUE(Has(r.log, "//d/bare")) << r.log;
}

TEST_F(LfsBatch, ARequestWithoutHostIsRefusedWhenMade)
{
    QB::Env env(0);
    env.mCommand = "lfs-batch";
    env.mRepoName = "d/r";
    EXPECT_THROW(QB::DeleteCmd(QB::CreateCmd(config, env)), QB::QbLfsException);
}

}  // namespace
