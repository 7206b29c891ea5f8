// CGI routes, credentials, query keys, mirror-hook bodies and reply headers.
#include "korvo/qbhttp.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <map>
#include <string>

#include "korvo/qbenv.h"
#include "support/jsondepth.h"
#include "tests/util/debugcapture.h"
#include "util/qbexception.h"

namespace {

using Vars = std::map<std::string, std::string>;

const char kAlice[] = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

// A CGI request as the parsers see it: only the given variables captured.
QB::Env CgiEnv(const Vars &vars) {
    QB::Env env(0);
    env.mEnvVars = vars;
    return env;
}

struct Failure {
    int status = 0;  // 0: no exception
    std::string message;
};

template <class F>
Failure Catch(F f) {
    Failure out;
    try {
        f();
    } catch (const QB::QbRuntimeException &e) {
        out.status = e.HttpStatus();
        out.message = e.what();
    }
    return out;
}

// Standard input fed from a text for the length of a test.
class StdinFeed {
public:
    // A memory file: any size, read to its end like a closed pipe.
    explicit StdinFeed(const std::string &text) {
        int fd = memfd_create("stdin-feed", 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
        saved = dup(0);
        dup2(fd, 0);
        close(fd);
    }
    ~StdinFeed() {
        dup2(saved, 0);
        close(saved);
    }
    // Whatever the parser left unread.
    std::string Rest() {
        std::string rest;
        char block[256];
        ssize_t n;
        while ((n = read(0, block, sizeof block)) > 0) rest.append(block, static_cast<size_t>(n));
        return rest;
    }

private:
    int saved;
};

struct RouteCase {
    const char *method;
    const char *pathInfo;  // null: not set
    const char *query;     // null: not set
    const char *auth;      // null: not set
    // Expected fields, or an HTTP status and message.
    const char *command;
    const char *repo;
    const char *oid;
    const char *lockId;
    const char *deleteLockId;
    const char *refSpec;
    const char *depotFile;
    bool verify;
    int status;
    const char *message;
    const char *queryFault = "";  // a lock listing's, refused after the login
};

Vars VarsOf(const RouteCase &c) {
    Vars vars{{"REQUEST_METHOD", c.method}};
    if (c.pathInfo) vars["PATH_INFO"] = c.pathInfo;
    if (c.query) vars["QUERY_STRING"] = c.query;
    if (c.auth) vars["HTTP_AUTHORIZATION"] = c.auth;
    return vars;
}

RouteCase Ok(const char *method, const char *path, const char *query, const char *command,
             const char *repo) {
    return {method, path, query, kAlice, command, repo, "", "", "", "", "", false, 0, ""};
}

RouteCase Err(const char *method, const char *path, const char *query, const char *auth, int status,
              const char *message) {
    return {method, path, query, auth, "", "", "", "", "", "", "", false, status, message};
}

const char kNotBasic[] = "HTTP_AUTHORIZATION header is not using basic authorization.";
const char kBadCreds[] = "Badly formatted credentials.";
const char kEmptyCreds[] = "Credentials must name a user and a password.";
const char kControlCreds[] = "Credentials must not contain NUL, CR or LF characters.";
const char kBadGet[] = "Unrecognized GET request.";
const char kBadPost[] = "Unrecognized POST request.";
const char kRefs[] = "/depot/repo.git/info/refs";
const char kUpload[] = "service=git-upload-pack";

TEST(HttpRoutes, MethodPathQueryAndCredentialsGiveFieldsOrStatus) {
    RouteCase withLocks =
        Ok("GET", "/depot/repo.git/info/lfs/locks",
           "path=dir%2Ffile&refspec=refs%2Fheads%2Fmain&id=7", "lfs-locks", "depot/repo.git");
    withLocks.lockId = "7";
    withLocks.refSpec = "refs/heads/main";
    withLocks.depotFile = "//depot/repo/dir/file";
    RouteCase download = Ok("GET", "/depot/repo.git/info/lfs/objects/abc123", nullptr,
                            "lfs-download", "depot/repo.git");
    download.oid = "abc123";
    RouteCase upload = Ok("PUT", "/depot/repo.git/info/lfs/objects/abc123", nullptr, "lfs-upload",
                          "depot/repo.git");
    upload.oid = "abc123";
    RouteCase unlock = Ok("POST", "/depot/repo.git/info/lfs/locks/42/unlock", nullptr, "lfs-locks",
                          "depot/repo.git");
    unlock.deleteLockId = "42";
    // "/unlock" inside the repository name does not confuse the lock id.
    RouteCase unlockOddRepo =
        Ok("POST", "/depot/unlock/info/lfs/locks/42/unlock", nullptr, "lfs-locks", "depot/unlock");
    unlockOddRepo.deleteLockId = "42";
    RouteCase verify =
        Ok("POST", "/depot/repo.git/info/lfs/locks/verify", nullptr, "lfs-locks", "depot/repo.git");
    verify.verify = true;
    RouteCase mirror = Ok("POST", "/mirrorhooks", nullptr, "mirrorhooks", "");
    mirror.auth = nullptr;  // the webhook needs no credentials
    // The scheme name is case-insensitive, and blanks may follow it.
    RouteCase lowerScheme = Ok("GET", kRefs, kUpload, "git-upload-pack", "depot/repo.git");
    lowerScheme.auth = "basic YWxpY2U6czNjcmV0";
    RouteCase upperScheme = lowerScheme;
    upperScheme.auth = "BASIC \t YWxpY2U6czNjcmV0";
    // A lock listing's query is judged after the login: its fault waits.
    auto lockQuery = [](const char *query, const char *fault) {
        RouteCase c = Ok("GET", "/depot/repo.git/info/lfs/locks", query, "lfs-locks",
                         "depot/repo.git");
        c.queryFault = fault;
        return c;
    };

    const RouteCase cases[] = {
        // Smart HTTP.
        Ok("GET", kRefs, kUpload, "git-upload-pack", "depot/repo.git"),
        Ok("GET", "/depot/repo.git/info/refs", "service=git-receive-pack", "git-receive-pack",
           "depot/repo.git"),
        Ok("GET", "/depot/repo.git/HEAD", kUpload, "git-upload-pack", "depot/repo.git"),
        Ok("GET", "/depot/repo.git/info/lfs", "service=lfs-batch", "lfs-batch", "depot/repo.git"),
        Ok("POST", "/depot/repo.git/git-receive-pack", nullptr, "git-receive-pack",
           "depot/repo.git"),
        Ok("POST", "/depot/repo.git/git-upload-pack", nullptr, "git-upload-pack", "depot/repo.git"),
        // ";" separates pairs too; a value holding "=" keeps its first part.
        Ok("GET", kRefs, "x=1;service=git-upload-pack", "git-upload-pack", "depot/repo.git"),
        Ok("GET", kRefs, "service=git-upload-pack=x", "git-upload-pack", "depot/repo.git"),
        // LFS.
        withLocks,
        download,
        upload,
        Ok("POST", "/depot/repo.git/info/lfs/objects/batch", nullptr, "lfs-batch",
           "depot/repo.git"),
        Ok("POST", "/depot/repo.git/info/lfs/locks", nullptr, "lfs-locks", "depot/repo.git"),
        unlock,
        unlockOddRepo,
        verify,
        mirror,
        // Credentials.
        lowerScheme,
        upperScheme,
        Err("GET", kRefs, kUpload, nullptr, 401, kNotBasic),
        Err("GET", kRefs, kUpload, "Basic", 401, kNotBasic),
        Err("GET", kRefs, kUpload, "Basically YWxpY2U6czNjcmV0", 401, kNotBasic),
        Err("GET", kRefs, kUpload, "Bearer YWxpY2U6czNjcmV0", 401, kNotBasic),
        Err("GET", kRefs, kUpload, "Basic ", 401, kBadCreds),
        Err("GET", kRefs, kUpload, "Basic bm9jb2xvbg==", 401, kBadCreds),  // nocolon
        Err("GET", kRefs, kUpload, "Basic !!notbase64!!", 401, kBadCreds),
        // A NUL would cut the password short, a line end split a line.
        Err("GET", kRefs, kUpload, "Basic YWwAaWNlOnB3", 401, kControlCreds),  // al\0ice:pw
        Err("GET", kRefs, kUpload, "Basic YWxpY2U6czNjcmV0AGFueQ==", 401,
            kControlCreds),                                                    // alice:s3cret\0any
        Err("GET", kRefs, kUpload, "Basic YWxpY2U6czNjcmV0DQ==", 401, kControlCreds),  // ...\r
        Err("GET", kRefs, kUpload, "Basic YWxpY2UKOnMzY3JldA==", 401, kControlCreds),  // alice\n:
        Err("GET", kRefs, kUpload, "Basic OnB3", 401, kEmptyCreds),        // :pw
        Err("GET", kRefs, kUpload, "Basic YWxpY2U6", 401, kEmptyCreds),    // alice:
        Err("POST", "/mirrorhooks-setremote", nullptr, "Basic Og==", 401, kEmptyCreds),  // ":"
        Err("POST", "/depot/repo.git/git-receive-pack", nullptr, nullptr, 401, kNotBasic),
        Err("PUT", "/depot/repo.git/info/lfs/objects/abc", nullptr, nullptr, 401, kNotBasic),
        // Method and PATH_INFO.
        Err("DELETE", kRefs, kUpload, kAlice, 400, "Unrecognized request."),
        Err("", kRefs, kUpload, kAlice, 400, "Unrecognized request."),
        Err("GET", nullptr, kUpload, kAlice, 400, "Missing PATH_INFO"),
        Err("GET", "", kUpload, kAlice, 400, "PATH_INFO must start with '/'."),
        Err("GET", "depot/repo.git/info/refs", kUpload, kAlice, 400,
            "PATH_INFO must start with '/'."),
        Err("GET", "/depot/repo.git/info/other/x", kUpload, kAlice, 400, kBadGet),
        Err("GET", "/info/refs", kUpload, kAlice, 400, kBadGet),
        Err("GET", "/x", nullptr, kAlice, 400, kBadGet),
        Err("GET", "//info/lfs/objects/abc", nullptr, kAlice, 400, "Unable to parse PATH_INFO."),
        Err("PUT", "/x", nullptr, kAlice, 400, "Unrecognized PUT request."),
        Err("PUT", "/depot/repo.git/info/refs", nullptr, kAlice, 400, "Unrecognized PUT request."),
        Err("POST", "/depot/repo.git/info/refs", nullptr, kAlice, 400, kBadPost),
        Err("POST", "//git-upload-pack", nullptr, kAlice, 400, "Unable to parse PATH_INFO."),
        // Repository names: traversal and the name pattern.
        Err("GET", "/depot/../etc/info/refs", kUpload, kAlice, 400,
            "Invalid remote repository name: depot/../etc\n"
            "Please specify a name in the format depot-name/path/to/repo\n"),
        Err("GET", "/9depot/repo/info/refs", kUpload, kAlice, 400,
            "Invalid remote repository name: 9depot/repo\n"
            "Please specify a name in the format depot-name/path/to/repo\n"),
        Err("POST", "/depot/./x/info/lfs/objects/batch", nullptr, kAlice, 400,
            "Invalid remote repository name: depot/./x\n"
            "Please specify a name in the format depot-name/path/to/repo\n"),
        // Query strings.
        Err("GET", kRefs, nullptr, kAlice, 400, "Query string not present in GET request."),
        Err("GET", kRefs, "", kAlice, 400, "Query string not present in GET request."),
        Err("GET", kRefs, "&", kAlice, 400, "Query string does not contain 'service'."),
        Err("GET", kRefs, "&;&", kAlice, 400, "Query string does not contain 'service'."),
        Err("GET", kRefs, "foo=bar", kAlice, 400, "Not a valid command in request."),
        Err("GET", kRefs, "service=sync-repo", kAlice, 400, "Not a valid command in request."),
        Err("GET", kRefs, "service", kAlice, 400, "Not a valid command in request."),
        Err("GET", kRefs, "service=git-upload-pack&service=git-receive-pack", kAlice, 400,
            "Query string key 'service' is given more than once."),
        Err("GET", kRefs, "service=git-upload-pack;service=git-receive-pack", kAlice, 400,
            "Query string key 'service' is given more than once."),
        Err("GET", kRefs, "service&service=git-upload-pack", kAlice, 400,
            "Query string key 'service' is given more than once."),
        Err("GET", kRefs, "servic%65=git-receive-pack&service=git-upload-pack", kAlice, 400,
            "Query string keys must not be %-encoded."),
        lockQuery("path=a%00b", "Invalid lock path."),
        lockQuery("path=a%1bb", "Invalid lock path."),
        lockQuery("refspec=%zz", "Invalid refspec."),
        lockQuery(nullptr, "Query string not present in GET request."),
        lockQuery("&", "Query string does not contain 'service'."),
        lockQuery("refspec&refspec=x", "Query string key 'refspec' is given more than once."),
        // Other routes' queries are judged at once.
        Err("GET", kRefs, "service=git-upload-pack&path=a%00b", kAlice, 500,
            "stream decode failure"),
        // Lock paths that name no repository or no lock id.
        Err("POST", "/info/lfs/locks/42/unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/xinfo/lfs/locks/42/unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/x/info/lfs/locks/unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/x/info/lfs/locks//unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/x/info/lfs/lockstep/unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/x/info/lfs/locks/42", nullptr, kAlice, 400, kBadPost),
        Err("POST", "//info/lfs/locks", nullptr, kAlice, 400, "Unable to parse PATH_INFO."),
        Err("POST", "/info/lfs/locks", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/unlock", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/i", nullptr, kAlice, 400, kBadPost),
        Err("POST", "/", nullptr, kAlice, 400, kBadPost),
    };

    for (const RouteCase &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.pathInfo ? c.pathInfo : "(unset)") + " ? " +
                     (c.query ? c.query : "(unset)") + " auth " + (c.auth ? c.auth : "(unset)"));
        QB::Env env = CgiEnv(VarsOf(c));
        QB::RequestFields fields;
        Failure failure = Catch([&] { fields = QB::HttpParseRequest(env); });
        EXPECT_EQ(failure.status, c.status);
        EXPECT_EQ(failure.message, c.message);
        if (c.status) continue;
        EXPECT_EQ(fields.command, c.command);
        EXPECT_EQ(fields.repo, c.repo);
        EXPECT_EQ(fields.lfsOid, c.oid);
        EXPECT_EQ(fields.lfsLockId, c.lockId);
        EXPECT_EQ(fields.lfsDeleteLockId, c.deleteLockId);
        EXPECT_EQ(fields.lfsRefSpec, c.refSpec);
        EXPECT_EQ(fields.lfsDepotFile, c.depotFile);
        EXPECT_EQ(fields.lfsLocksVerify, c.verify);
        EXPECT_EQ(fields.lfsQueryFault, c.queryFault);
        EXPECT_EQ(fields.user, c.auth ? "alice" : "");
        EXPECT_EQ(fields.password, c.auth ? "s3cret" : "");
        EXPECT_TRUE(fields.args.empty());
    }
}

TEST(HttpRoutes, PasswordKeepsItsColonsAndFailuresCarryTheirSource) {
    QB::Env env = CgiEnv({{"REQUEST_METHOD", "POST"},
                          {"PATH_INFO", "/depot/repo.git/git-upload-pack"},
                          {"HTTP_AUTHORIZATION", "Basic Ym9iOnBhOnNzOndvcmQ="}});
    QB::RequestFields fields = QB::HttpParseRequest(env);
    EXPECT_EQ(fields.user, "bob");
    EXPECT_EQ(fields.password, "pa:ss:word");

    env.mEnvVars.erase("HTTP_AUTHORIZATION");
    try {
        QB::HttpParseRequest(env);
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbHttpException &e) {
        EXPECT_EQ(e.Code(), QB::HttpUnauthorized);
        EXPECT_EQ(e.File(), "korvo/qbenv");
    }
}

TEST(HttpRoutes, CgiRequestBecomesTheEnv) {
    // Through the whole parse: the repository gains ".git", lock fields
    // stay with lfs-locks only.
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("PATH_INFO", "/depot/repo/info/refs", 1);
    setenv("QUERY_STRING", "service=git-upload-pack&id=7", 1);
    setenv("HTTP_AUTHORIZATION", kAlice, 1);
    char arg0[] = "korvo";
    char *argv[] = {arg0, nullptr};
    QB::Env env = QB::Env::Parse(1, argv);
    for (const char *name : {"REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "HTTP_AUTHORIZATION"})
        unsetenv(name);
    EXPECT_EQ(env.mIsCommandLine, 0);
    EXPECT_EQ(env.mCommand, "git-upload-pack");
    EXPECT_EQ(env.mRepoName, "depot/repo.git");
    EXPECT_EQ(env.mUser, "alice");
    EXPECT_EQ(env.mPassword, "s3cret");
    EXPECT_EQ(env.mLfsLockId, "");
}

struct MirrorCase {
    const char *path;
    std::string body;
    bool withLength;
    const char *repo;
    const char *url;  // the one argument of an add
    int status;
    std::string message;
};

// The route leaves the body unread (it is read after the login); then the
// body gives the repository and the URL, or a refusal.
TEST(HttpRoutes, MirrorHookBodiesAreReadAfterTheRoute) {
    const char kAddBody[] =
        R"({"repo_name": "//depot/repo", "git_url": "https://u:tok@github.com/o/r", "x": 1})";
    std::string flat = R"({"repo_name": "depot/repo", "git_url": "https://h/r", "x": [)";
    for (size_t i = 0; i < QB::kMaxJsonValues; ++i) flat += "0,";
    flat += "0]}";
    const std::string deep = R"({"repo_name": "depot/repo", "x": )" +
                             std::string(JsonMaxDepth, '[') + std::string(JsonMaxDepth, ']') + "}";
    const MirrorCase cases[] = {
        {"/mirrorhooks-add", kAddBody, true, "depot/repo", "https://u:tok@github.com/o/r", 0, ""},
        {"/mirrorhooks-remove", R"({"repo_name": "depot/repo"})", true, "depot/repo", nullptr, 0,
         ""},
        // Escaped forms of the same URL: the text hides them from any mask.
        {"/mirrorhooks-add",
         R"({"repo_name": "depot/repo", "git_url": "https:\/\/u:tok@github.com\/o\/r"})", true,
         "depot/repo", "https://u:tok@github.com/o/r", 0, ""},
        {"/mirrorhooks-add",
         R"({"repo_name": "depot/repo", "git_url": "https\u003a//u:tok@github.com/o/r"})", true,
         "depot/repo", "https://u:tok@github.com/o/r", 0, ""},
        {"/mirrorhooks-add", "", true, "", nullptr, 400, "Error: HTTP request body is empty"},
        {"/mirrorhooks-add", kAddBody, false, "", nullptr, 400,
         "Error: HTTP request body is empty"},
        {"/mirrorhooks-add", "not json u:tok@", true, "", nullptr, 400,
         "Error: HTTP malforned JSON request"},
        {"/mirrorhooks-remove", R"({"other": "x"})", true, "", nullptr, 400,
         "Error: HTTP JSON request missing 'repo_name'"},
        {"/mirrorhooks-add", R"({"repo_name": "//depot/repo"})", true, "", nullptr, 400,
         "Error: HTTP JSON request missing 'git_url'"},
        {"/mirrorhooks-remove", R"({"repo_name": "//../../etc/x"})", true, "", nullptr, 400,
         "Invalid remote repository name: ../../etc/x\n"
         "Please specify a name in the format depot-name/path/to/repo\n"},
        {"/mirrorhooks-remove", R"({"repo_name": "//"})", true, "", nullptr, 400,
         "Invalid remote repository name: \n"
         "Please specify a name in the format depot-name/path/to/repo\n"},
        // Measured before the tree is built.
        {"/mirrorhooks-add", flat, true, "", nullptr, 413,
         "Error: HTTP request body holds more than " + std::to_string(QB::kMaxJsonValues) +
             " JSON values (" +
             std::to_string(flat.size()) + " bytes)"},
        {"/mirrorhooks-remove", deep, true, "", nullptr, 413,
         "Error: HTTP request body nests deeper than 64 levels (" + std::to_string(deep.size()) +
             " bytes)"},
    };
    for (const MirrorCase &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
        Vars vars{
            {"REQUEST_METHOD", "POST"}, {"PATH_INFO", c.path}, {"HTTP_AUTHORIZATION", kAlice}};
        if (c.withLength) vars["CONTENT_LENGTH"] = std::to_string(c.body.size());
        QB::Env env = CgiEnv(vars);
        StdinFeed feed(c.body + "NEXT");
        DebugCapture debug(6);
        QB::RequestFields route = QB::HttpParseRequest(env);
        EXPECT_EQ(route.command, std::string(c.path).substr(1));
        EXPECT_EQ(route.repo, "");
        env.ApplyRequestFields(route);
        EXPECT_TRUE(QB::HttpBodyAwaitsLogin(env));

        QB::RequestFields fields;
        Failure failure = Catch([&] { fields = QB::HttpParseMirrorBody(env); });
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.status, c.status);
        // The body is read up to its length and no further.
        EXPECT_EQ(feed.Rest(), c.withLength ? "NEXT" : c.body + "NEXT");
        // The log has the body's size and decoded values, never its text:
        // no credentials, however escaped.
        const std::string log = debug.Take();
        EXPECT_EQ(log.find("tok"), std::string::npos) << log.substr(0, 2000);
        EXPECT_EQ(log.find("repo_name\""), std::string::npos) << log.substr(0, 2000);
        if (!c.body.empty() && c.withLength && c.status != 413) {
            EXPECT_NE(log.find("request body: " + std::to_string(c.body.size()) + " bytes"),
                      std::string::npos)
                << log;
        }
        if (c.status) continue;
        EXPECT_EQ(fields.command, std::string(c.path).substr(1));
        EXPECT_EQ(fields.repo, c.repo);
        EXPECT_EQ(fields.user, "alice");
        if (c.url) {
            EXPECT_EQ(fields.args, QB::StrVec{c.url});
            EXPECT_NE(log.find("git_url = https://github.com/o/r\n"), std::string::npos) << log;
        } else {
            EXPECT_TRUE(fields.args.empty());
        }
    }
    // Nothing else waits for a login.
    QB::Env list = CgiEnv({{"REQUEST_METHOD", "POST"}});
    list.mCommand = "mirrorhooks-list";
    EXPECT_FALSE(QB::HttpBodyAwaitsLogin(list));
    QB::Env commandLine(1);
    commandLine.mCommand = "mirrorhooks-add";
    EXPECT_FALSE(QB::HttpBodyAwaitsLogin(commandLine));
}

TEST(HttpRoutes, MirrorListDropsItsBodyAndSetRemoteLeavesIt) {
    Vars vars{{"REQUEST_METHOD", "POST"}, {"HTTP_AUTHORIZATION", kAlice}, {"CONTENT_LENGTH", "4"}};
    vars["PATH_INFO"] = "/mirrorhooks-list";
    {
        StdinFeed feed("bodyREST");
        EXPECT_EQ(QB::HttpParseRequest(CgiEnv(vars)).command, "mirrorhooks-list");
        EXPECT_EQ(feed.Rest(), "REST");
    }
    vars["PATH_INFO"] = "/mirrorhooks-setremote";
    {
        StdinFeed feed("bodyREST");
        QB::RequestFields fields = QB::HttpParseRequest(CgiEnv(vars));
        EXPECT_EQ(fields.command, "mirrorhooks-setremote");
        EXPECT_EQ(fields.repo, "");
        EXPECT_EQ(feed.Rest(), "bodyREST");
    }
}

TEST(RequestBody, ReadsExactlyContentLengthWithinTheCap) {
    struct Case {
        const char *length;  // null: CONTENT_LENGTH unset
        const char *input;
        const char *body;
        const char *rest;
        const char *message;
    } cases[] = {
        {nullptr, "abc", "", "abc", ""},
        {"", "abc", "", "abc", ""},
        {"0", "abc", "", "abc", ""},
        {"2", "abc", "ab", "c", ""},
        {"3", "abc", "abc", "", ""},
        {"4", "abc", "", "", "Error: HTTP request body is shorter than its Content-Length"},
        {"-1", "abc", "", "abc", "Error: HTTP request has an invalid Content-Length"},
        {"1x", "abc", "", "abc", "Error: HTTP request has an invalid Content-Length"},
        {" 1", "abc", "", "abc", "Error: HTTP request has an invalid Content-Length"},
        {"99999999999999999999", "abc", "", "abc",
         "Error: HTTP request has an invalid Content-Length"},
        {"26214401", "abc", "", "abc",
         "Error: HTTP request body is too large: 26214401 bytes, at most 26214400 are accepted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length ? c.length : "(unset)");
        StdinFeed feed(c.input);
        std::string body;
        Failure failure = Catch(
            [&] { body = QB::ReadRequestBody(0, c.length ? c.length : "", c.length != nullptr); });
        EXPECT_EQ(failure.message, c.message);
        const bool tooLarge = failure.message.find("too large") != std::string::npos;
        EXPECT_EQ(failure.status, !*c.message ? 0 : tooLarge ? 413 : 400);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(feed.Rest(), c.rest);
    }
}

TEST(RequestBody, LargeBodyArrivesWhole) {
    // Larger than a pipe's buffer and the reader's block: fed by a writer.
    const std::string big(200000, 'j');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        size_t done = 0;
        while (done < big.size()) {
            ssize_t n = write(fds[1], big.data() + done, big.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string body = QB::ReadRequestBody(fds[0], std::to_string(big.size()), true);
    close(fds[0]);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(body, big);
}

TEST(JsonRequest, ParsesObjectsAndTracesOnlyTheirSize) {
    DebugCapture debug(6);
    const std::string body = R"({"git_url": "https://me:pw@host/x", "n": [1, 2]})";
    boost::property_tree::ptree tree = QB::ParseJsonRequest(body);
    EXPECT_EQ(tree.get<std::string>("git_url"), "https://me:pw@host/x");
    EXPECT_EQ(debug.Take(), "read request: " + std::to_string(body.size()) + " bytes, 5 values\n");
    EXPECT_THROW(QB::ParseJsonRequest("{\"a\": "), std::exception);
    // A body larger than any that is read is refused before it is measured.
    Failure failure =
        Catch([] { QB::ParseJsonRequest(std::string(QB::kMaxRequestBody + 1, ' ')); });
    EXPECT_EQ(failure.status, 413);
}

// A body korvo has not read, as the web server would still send it: a
// writer process on the other end of a socket pair or a pipe.
class BodySender {
public:
    BodySender(bool socket, size_t size) {
        int fds[2];
        EXPECT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        reader = fds[0];
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            signal(SIGPIPE, SIG_IGN);
            const std::string block(4096, 'b');
            size_t done = 0;
            while (done < size) {
                ssize_t n = write(fds[1], block.data(), std::min(block.size(), size - done));
                if (n <= 0) _exit(errno == EPIPE ? 3 : 1);  // 3: told to stop
                done += static_cast<size_t>(n);
            }
            _exit(0);
        }
        close(fds[1]);
    }
    ~BodySender() {
        close(reader);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The writer's exit status.
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What is left to read, up to the end.
    size_t Rest() {
        size_t n = 0;
        char block[4096];
        ssize_t got;
        while ((got = read(reader, block, sizeof block)) > 0) n += static_cast<size_t>(got);
        return n;
    }

    int reader = -1;
    pid_t pid = -1;
};

TEST(RequestBody, TheUnreadRestIsDrainedOrRefusedBeforeTheReply) {
    const uint64_t limit = 1u << 20;
    // Within the limit: read to its length (or its end), and no further.
    {
        BodySender sender(true, 300000 + 10);
        EXPECT_EQ(QB::SettleRequestBody(sender.reader, true, 300000, limit), QB::BodyRest::Drained);
        EXPECT_EQ(sender.Rest(), 10u);
    }
    {
        BodySender sender(false, 5000);
        EXPECT_EQ(QB::SettleRequestBody(sender.reader, false, 0, limit), QB::BodyRest::Drained);
        EXPECT_EQ(sender.Wait(), 0);
    }
    {
        // A length that promised more than came.
        BodySender sender(false, 5000);
        EXPECT_EQ(QB::SettleRequestBody(sender.reader, true, 9000, limit), QB::BodyRest::Drained);
    }
    // Beyond it, announced or found: the socket is shut for reading, so the
    // sender is stopped, and what it had sent is dropped.
    for (bool known : {true, false}) {
        SCOPED_TRACE(known ? "length known" : "chunked");
        BodySender sender(true, 64u << 20);
        EXPECT_EQ(QB::SettleRequestBody(sender.reader, known, 64u << 20, limit),
                  QB::BodyRest::ShutDown);
        EXPECT_EQ(sender.Wait(), 3);
        EXPECT_EQ(sender.Rest(), 0u);
    }
    // A pipe cannot be shut: the rest is left to the web server.
    BodySender pipeSender(false, 4u << 20);
    EXPECT_EQ(QB::SettleRequestBody(pipeSender.reader, true, 4u << 20, limit), QB::BodyRest::Left);
}

std::string CaptureStdout(void (*write)()) {
    testing::internal::CaptureStdout();
    write();
    return testing::internal::GetCapturedStdout();
}

TEST(HttpReply, HeaderBytesAreExact) {
    EXPECT_EQ(CaptureStdout([] { QB::WriteHttpHeaders(401, "Unauthorized", 0, "text/plain"); }),
              "Status: 401 Unauthorized\n"
              "WWW-Authenticate: Basic\n"
              "Content-Type: text/plain\n"
              "Content-Length: 0\n"
              "\n");
    // Object downloads are larger than any int.
    EXPECT_EQ(CaptureStdout([] {
                  QB::WriteHttpHeaders(200, "OK", 5000000000LL, QB::OctetStreamContentType);
              }),
              "Status: 200 OK\n"
              "WWW-Authenticate: Basic\n"
              "Content-Type: application/octet-stream\n"
              "Content-Length: 5000000000\n"
              "\n");
    EXPECT_EQ(CaptureStdout(QB::WriteSimpleOK), "Status: 200 OK\nWWW-Authenticate: Basic\n\n");
    EXPECT_EQ(QB::LfsJsonContentType, "application/vnd.git-lfs+json");
    EXPECT_EQ(QB::ApplicationTextContentType, "application/text");
    EXPECT_EQ(QB::TextPlainContentType, "text/plain");
}

TEST(HttpReply, TracesNameTheRealSignature) {
    DebugCapture debug(6);
    CaptureStdout([] { QB::WriteHttpHeaders(404, "Not Found", 3, "text/plain"); });
    CaptureStdout(QB::WriteSimpleOK);
    EXPECT_EQ(debug.Take(),
              "void QB::WriteHttpHeaders(int, const string&, int64_t, const string&) enter\n"
              "Status code: 404, message: Not Found\n"
              "void QB::WriteHttpHeaders(int, const string&, int64_t, const string&) exit\n"
              "void QB::WriteSimpleOK() enter\n"
              "void QB::WriteSimpleOK() exit\n");

    DebugCapture quiet(3);
    CaptureStdout(QB::WriteSimpleOK);
    EXPECT_EQ(quiet.Take(), "");
}

}  // namespace
