// korvo's CGI under hostile HTTP clients, through our own Apache: every
// early answer to a request with a body reaches the client, a JSON body is
// read only for a user the server accepted and only within its limits, and
// credentials are read strictly.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "standin/admin.h"
#include "tests/client/clienttest.h"
#include "tests/e2e/loopback.h"

namespace e2e {
namespace {

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct Reply {
    std::string status;  // "000" when no reply arrived
    std::string body;
};

class HostileHttp : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/korvo-http-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        server.reset(new clienttest::Standin);
        ASSERT_TRUE(server->Start(base));
        for (const char *u : {"korvo", "alice"}) Admin({"user", "add", u}, std::string(u) + "-pw\n");
        Admin({"depot", "add", "d"});
        Admin({"graph-perm", "add", "admin", "user", "korvo", "//..."});
        Admin({"graph-perm", "add", "read", "user", "alice", "//d/..."});

        const std::string var = loopback.Fact("VAR");
        const std::string tickets = var + "/tickets";
        Vars env = {{"HOME", base}, {"PATH", "/usr/bin:/bin"}};
        AddSanitizerOptions(&env);
        RunResult login = RunProgram({KORVO_BINARY_DIR "/korvo-client-tool", "login", "-p",
                                      server->port, "-u", "korvo", "--tickets", tickets},
                                     env, "", "korvo-pw\n");
        ASSERT_EQ(0, login.status) << login.output;

        KorvoConfig korvo(loopback);
        korvo.v9Port = server->port;
        korvo.v9User = "korvo";
        const std::string config = korvo.Write();
        std::string why;
        for (const std::string &path : {tickets, config})
            ASSERT_TRUE(loopback.GiveToAccount(path, &why)) << why;

        LoopbackOptions options;
        options.cgi = "korvo";
        options.bins = {KORVO_BINARY_DIR "/korvo", KORVO_BINARY_DIR "/git-remote-v9qb"};
        options.cgiEnv = {{"KORVO_CONFIG", config}};
        ASSERT_TRUE(loopback.Start(options, &why)) << why;
        work = loopback.Path("client/tmp");
    }

    void TearDown() override {
        LoopbackTest::TearDown();
        server.reset();
        std::filesystem::remove_all(base);
    }

    void Admin(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> all = {server->root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        ASSERT_EQ(0, standin::RunAdmin(all, in, out, err)) << err.str();
    }

    std::string Url(const std::string &path) const {
        return loopback.Fact("HTTP_URL") + "/" + path;
    }

    // A file of size bytes of text, made once.
    std::string BodyFile(const std::string &name, const std::string &text) const {
        const std::string path = work + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // One request with curl: method, path, a body file (or none), headers.
    Reply Send(const std::string &method, const std::string &path, const std::string &bodyFile,
               const std::vector<std::string> &headers = {}) const {
        const std::string out = work + "/reply";
        std::vector<std::string> argv = {"curl", "-s", "-o", out, "-w", "%{http_code}",
                                         "-X", method, "-H", "Expect:", "-A", "curl/8"};
        for (const std::string &h : headers) {
            argv.push_back("-H");
            argv.push_back(h);
        }
        if (!bodyFile.empty()) {
            argv.push_back("--data-binary");
            argv.push_back("@" + bodyFile);
        }
        argv.push_back(Url(path));
        RunResult r = RunProgram(argv, {{"PATH", "/usr/bin:/bin"}});
        return {r.output, clienttest::ReadFile(out)};
    }

    std::string Authorization(const std::string &credentials, const char *scheme = "Basic") const {
        return std::string("Authorization: ") + scheme + " " + Base64(credentials);
    }

    std::unique_ptr<clienttest::Standin> server;
    std::string base, work;
};

struct Route {
    const char *method;
    const char *path;
};

class EarlyAnswers : public HostileHttp, public testing::WithParamInterface<Route> {};

// Refused before korvo reads a byte of the body, at every size: the web
// server drops the reply of a CGI that exits with its body unread, so korvo
// reads what was announced (or shuts its input) before it answers.
TEST_P(EarlyAnswers, EveryEarlyAnswerToABodyArrives) {
    const Route route = GetParam();
    // 50 sizes from 1 KiB to 4 MiB, evenly spread on a log scale.
    const int kSizes = 50;
    std::vector<std::string> bodies;
    for (int i = 0; i < kSizes; ++i) {
        const size_t size = static_cast<size_t>(1024.0 * std::pow(4096.0, i / (kSizes - 1.0)));
        bodies.push_back(BodyFile("body-" + std::to_string(i), std::string(size, 'x')));
    }
    // The webhook needs no credentials: its answer is whatever korvo gives
    // a bodiless request.
    std::string want = "401";
    if (std::string(route.path) == "mirrorhooks") want = Send("POST", route.path, "").status;
    ASSERT_NE(want, "000");

    // Four at a time, one curl each.
    std::ostringstream list;
    for (const std::string &body : bodies) list << body << "\n";
    const std::string listFile = BodyFile("bodies.list", list.str());
    RunResult r = RunProgram(
        {"bash", "-c",
         "xargs -P 4 -I{} curl -s -o /dev/null -H 'Expect:' -X \"$1\" --data-binary @{} "
         "-w '%{http_code}\\n' \"$2\" < \"$3\"",
         "send", route.method, Url(route.path), listFile},
        {{"PATH", "/usr/bin:/bin"}});
    std::map<std::string, int> statuses;
    std::istringstream lines(r.output);
    for (std::string status; lines >> status;) statuses[status]++;
    EXPECT_EQ(statuses, (std::map<std::string, int>{{want, kSizes}})) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    , EarlyAnswers,
    testing::Values(Route{"POST", "mirrorhooks"}, Route{"POST", "mirrorhooks-list"},
                    Route{"POST", "mirrorhooks-setremote"}, Route{"POST", "mirrorhooks-add"},
                    Route{"POST", "mirrorhooks-remove"}, Route{"POST", "d/r.git/git-upload-pack"},
                    Route{"POST", "d/r.git/git-receive-pack"},
                    Route{"POST", "d/r.git/info/lfs/objects/batch"},
                    Route{"POST", "d/r.git/info/lfs/locks"},
                    Route{"POST", "d/r.git/info/lfs/locks/7/unlock"},
                    Route{"POST", "d/r.git/info/lfs/locks/verify"},
                    Route{"PUT", "d/r.git/info/lfs/objects/"
                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}),
    [](const testing::TestParamInfo<Route> &info) {
        std::string name = std::string(info.param.method) + "_";
        for (const char *c = info.param.path; *c && name.size() < 40; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name + "_" + std::to_string(info.index);
    });

// The administration calls log in before korvo reads their body, and a
// body is measured before it is parsed: above the limits it is answered
// 413 with the reason, at sizes both below and above what korvo drains.
TEST_F(HostileHttp, AdminBodiesAreReadOnlyForAcceptedUsersAndWithinLimits) {
    std::string flat = R"({"repo_name": "d/r", "git_url": "https://h.test/r", "x": [)";
    for (int i = 0; i < 2000000; ++i) flat += "0,";
    flat += "0]}";
    const std::string flatFile = BodyFile("flat.json", flat);
    const std::string alice = Authorization("alice:alice-pw");

    // A stranger's body is never parsed: 401, however large.
    for (const char *path : {"mirrorhooks-add", "mirrorhooks-remove"}) {
        SCOPED_TRACE(path);
        Reply wrong = Send("POST", path, flatFile, {Authorization("alice:wrong")});
        EXPECT_EQ(wrong.status, "401") << wrong.body;
    }

    // Deep enough to overflow the reader's stack, were it let near it.
    const std::string deep = R"({"repo_name": "d/r", "x": )" + std::string(100000, '[');
    struct Case {
        const char *what;
        std::string file;
        std::string says;
    } cases[] = {
        {"too many values", flatFile, "Error: HTTP request body holds more than "},
        {"too deep", BodyFile("deep.json", deep),
         "Error: HTTP request body nests deeper than 64 levels"},
        {"too large, drained", BodyFile("large.json", std::string(26u << 20, ' ')),
         "Error: HTTP request body is too large: 27262976 bytes"},
        {"too large to drain", BodyFile("huge.json", std::string(80u << 20, ' ')),
         "Error: HTTP request body is too large: 83886080 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Send("POST", "mirrorhooks-add", c.file, {alice});
        EXPECT_EQ(reply.status, "413") << reply.body;
        EXPECT_TRUE(Contains(reply.body, c.says)) << reply.body;
    }
    // A body within the limits reaches the command.
    Reply fine = Send("POST", "mirrorhooks-remove",
                      BodyFile("fine.json", R"({"repo_name": "//d/r"})"), {alice});
    EXPECT_NE(fine.status, "401") << fine.body;
    EXPECT_NE(fine.status, "413") << fine.body;
    EXPECT_NE(fine.status, "400") << fine.body;
}

// A batch is refused with one short body: 300,000 objects with ids and
// sizes (25 MB) or 1,100,000 empty ones, with a wrong password, are 401
// unread (korvo's peak for them is a row of scripts/bench.sh); with the
// right one, measured before it is parsed, beyond the limits 413.  A body
// with more than its document, or an object of a negative size, is no
// batch.
TEST_F(HostileHttp, BatchesAreRefusedShortAStrangersUnread) {
    auto batch = [](int count, bool ids) {
        std::string body = R"({"operation":"download","objects":[)";
        char oid[65];
        for (int i = 0; i < count; ++i) {
            snprintf(oid, sizeof oid, "%064x", i);
            body += std::string(R"({"oid":")") + (ids ? oid : "") + R"(","size":)" +
                    (ids ? "1" : "0") + "},";
        }
        body.back() = ']';
        return body + "}";
    };
    const std::string full = BodyFile("full.json", batch(300000, true));
    const std::string empty = BodyFile("empty.json", batch(1100000, false));
    const std::string path = "d/r.git/info/lfs/objects/batch";
    const std::string type = "Content-Type: application/vnd.git-lfs+json";
    for (const std::string &file : {full, empty}) {
        SCOPED_TRACE(file);
        Reply wrong = Send("POST", path, file, {Authorization("alice:wrong"), type});
        EXPECT_EQ(wrong.status, "401");
        EXPECT_EQ(wrong.body, R"({"message":"Unable to authenticate user.","objects":[]})");
        Reply right = Send("POST", path, file, {Authorization("alice:alice-pw"), type});
        EXPECT_EQ(right.status, "413");
        EXPECT_TRUE(Contains(right.body, "JSON values")) << right.body.substr(0, 300);
        EXPECT_LT(right.body.size(), 200u);
    }
    for (const char *body : {R"({"operation":"download","objects":[]}{"operation":"upload"})",
                             R"({"operation":"download","objects":[]}])",
                             R"({"operation":"upload","objects":[{"oid":"a","size":-1}]})"}) {
        SCOPED_TRACE(body);
        Reply r = Send("POST", path, BodyFile("bad.json", body), {Authorization("alice:alice-pw"), type});
        EXPECT_EQ(r.status, "400");
        EXPECT_EQ(r.body, R"({"message":"Parse error.","objects":[]})");
    }
}

// A password is taken whole or not at all, and the scheme name in any case.
TEST_F(HostileHttp, CredentialsAreReadStrictly) {
    struct Case {
        const char *what;
        std::string header;
        const char *status;
    } cases[] = {
        {"as sent by Git", Authorization("alice:alice-pw"), "200"},
        {"scheme in lower case", Authorization("alice:alice-pw", "basic"), "200"},
        {"scheme in capitals", Authorization("alice:alice-pw", "BASIC"), "200"},
        {"NUL after the password", Authorization(std::string("alice:alice-pw\0junk", 19)), "401"},
        {"CR LF after the password", Authorization("alice:alice-pw\r\n"), "401"},
        {"LF in the user name", Authorization("alice\n:alice-pw"), "401"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Send("GET", "@list/info/refs?service=git-upload-pack", "", {c.header});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (std::string(c.status) == "200") {
            EXPECT_TRUE(Contains(reply.body, "No repositories found.")) << reply.body;
        }
    }
}

}  // namespace
}  // namespace e2e
