// CGI request routes and HTTP reply headers.
#include "korvo/qbhttp.h"

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>

#include "korvo/qbenv.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/qbjson.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const std::string LfsJsonContentType = "application/vnd.git-lfs+json";
const std::string OctetStreamContentType = "application/octet-stream";
const std::string ApplicationTextContentType = "application/text";
const std::string TextPlainContentType = "text/plain";

namespace {

const char kSource[] = "korvo/qbenv";
const char kLfsLocks[] = "info/lfs/locks";
const char kLfsObjects[] = "/info/lfs/objects";

[[noreturn]] void Fail(int code, const std::string &message, int line) {
    throw QbHttpException(code, message, kSource, line);
}

[[noreturn]] void BadRequest(const std::string &message, int line) {
    Fail(HttpBadRequest, message, line);
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Strips suffix from path into *repo when path ends with it.
bool TakeSuffix(const std::string &path, const std::string &suffix, std::string *repo) {
    if (!EndsWith(path, suffix)) return false;
    *repo = path.substr(0, path.size() - suffix.size());
    return true;
}

bool IsOneOf(const std::string &word, const char *const *list) {
    for (; *list; ++list)
        if (word == *list) return true;
    return false;
}

const char *const kMirrorCommands[] = {
    "mirrorhooks",      "mirrorhooks-add",       "mirrorhooks-remove",
    "mirrorhooks-list", "mirrorhooks-setremote", nullptr,
};

const char *const kRepoCommands[] = {
    "git-upload-pack", "git-receive-pack", "lfs-batch", "lfs-download",
    "lfs-upload",      "lfs-locks",        nullptr,
};

void TraceParsed(const RequestFields &fields) {
    gLog5 << "Repo parsed: '" << fields.repo << "', command parsed: '" << fields.command << "'"
          << std::endl;
}

// Object download and upload: <repo>/info/lfs/objects/<oid>.
bool ParseObjectPath(const std::string &path, const char *command, RequestFields &fields) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string repo;
    if (!TakeSuffix(path.substr(0, slash), kLfsObjects, &repo)) return false;
    fields.repo = repo;
    fields.command = command;
    fields.lfsOid = path.substr(slash + 1);
    TraceParsed(fields);
    return true;
}

// One query key's effect on the fields; other keys are ignored.
void ApplyQueryKey(const std::string &key, const std::string &value, RequestFields &fields) {
    if (key == "service") {
        fields.command = value;
    } else if (key == "id") {
        fields.lfsLockId = value;
    } else if (key == "refspec") {
        fields.lfsRefSpec = UrlDecode(value);
    } else if (key == "path") {
        std::string repo = fields.repo;
        if (EndsWith(repo, ".git")) repo.erase(repo.rfind('.'));
        fields.lfsDepotFile = "//" + repo + "/" + UrlDecode(value);
    }
}

// Git's http-backend reads the same query string itself, splitting it at
// "&" only and decoding keys.  A key given twice or %-encoded could make the
// two read different services (say, korvo checking read access while the
// backend receives a push), so such a query is refused.
void ApplyQuery(const std::string &query, RequestFields &fields) {
    StrVec pairs;
    SplitAny(query, pairs, "&;");
    if (pairs.empty()) BadRequest("Query string does not contain 'service'.", __LINE__);
    std::set<std::string> seen;
    for (const std::string &pair : pairs) {
        std::string::size_type equals = pair.find('=');
        std::string key = pair.substr(0, equals);
        if (key.find('%') != std::string::npos)
            BadRequest("Query string keys must not be %-encoded.", __LINE__);
        if (!seen.insert(key).second)
            BadRequest("Query string key '" + key + "' is given more than once.", __LINE__);
        // A pair without a key or without a value says nothing.
        if (key.empty() || equals == std::string::npos) continue;
        std::string::size_type start = pair.find_first_not_of('=', equals);
        if (start == std::string::npos) continue;
        std::string::size_type end = pair.find('=', start);
        ApplyQueryKey(key, pair.substr(start, end == std::string::npos ? end : end - start),
                      fields);
    }
}

// <repo>/info/lfs/locks/<id>/unlock and <repo>/info/lfs/locks/verify.  Only
// the well-formed shapes are taken: a repository before the "/" that
// precedes "info/lfs/locks" and, for an unlock, a lock id after the "/" that
// follows it.
bool ParseLockPath(const std::string &path, RequestFields &fields) {
    const std::string locks = kLfsLocks;
    std::string::size_type p = path.find(locks);
    if (p == std::string::npos || p < 2 || path[p - 1] != '/') return false;
    const std::string::size_type after = p + locks.size();  // the '/' after "locks"
    std::string::size_type u = path.find("/unlock", after);
    if (u != std::string::npos) {
        if (path[after] != '/' || u <= after + 1) return false;
        fields.lfsDeleteLockId = path.substr(after + 1, u - after - 1);
    } else if (path.find("/verify", after) != std::string::npos) {
        fields.lfsLocksVerify = true;
    } else {
        return false;
    }
    fields.repo = path.substr(0, p - 1);
    fields.command = "lfs-locks";
    return true;
}

// Mirror administration calls whose JSON body names the repository.
void ParseMirrorBody(const std::string &body, RequestFields &fields) {
    if (body.empty()) {
        gLog3 << "missing request body" << std::endl;
        BadRequest("Error: HTTP request body is empty", __LINE__);
    }
    const std::string masked = MaskUrlCredentials(body);
    gLog3 << "request body"
          << "\n"
          << masked << std::endl;

    boost::property_tree::ptree tree;
    try {
        tree = ParseJsonRequest(body);
    } catch (const std::exception &) {
        gLog3 << "Malformed JSON in HTTP request mirrorhooks-add"
              << "\n"
              << masked << std::endl;
        BadRequest("Error: HTTP malforned JSON request", __LINE__);
    }

    std::string repo = tree.get<std::string>("repo_name", "");
    if (repo.empty()) {
        gLog3 << "missing "
              << "repo_name" << std::endl;
        BadRequest("Error: HTTP JSON request missing 'repo_name'", __LINE__);
    }
    if (StartsWith(repo, "//")) repo.erase(0, 2);
    gLog3 << "repo_name"
          << " = " << (repo.empty() ? std::string("<none>") : repo) << std::endl;
    // The name later picks the mirror's directory and configuration entry:
    // it is checked like every other repository name.
    ValidateRepoName(repo, true);
    fields.repo = repo;

    if (fields.command == "mirrorhooks-add") {
        const std::string url = tree.get<std::string>("git_url", "");
        if (url.empty()) {
            gLog3 << "missing "
                  << "git_url" << std::endl;
            BadRequest("Error: HTTP JSON request missing 'git_url'", __LINE__);
        }
        fields.args.push_back(url);
        gLog3 << "git_url"
              << " = " << MaskUrlCredentials(url) << std::endl;
    }
    gLog3 << "Parsed mirrorAdd request" << std::endl;
    gLog5 << "Parsed mirrorAdd request" << std::endl;
}

// The JSON writer escapes "/", so URLs are masked in the values, not the text.
void MaskTree(boost::property_tree::ptree &tree) {
    tree.put_value(MaskUrlCredentials(tree.data()));
    for (auto &child : tree) MaskTree(child.second);
}

bool ParseDigits(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = n;
    return true;
}

}  // namespace

std::string HttpParsePathInfo(const Env &env) {
    bool found = false;
    const std::string path = env.Lookup("PATH_INFO", &found);
    if (!found) BadRequest("Missing PATH_INFO", __LINE__);
    if (path.empty() || path[0] != '/') BadRequest("PATH_INFO must start with '/'.", __LINE__);
    return path.substr(1);
}

RequestFields HttpParseCredentials(const Env &env) {
    const std::string header = env.Lookup("HTTP_AUTHORIZATION");
    const std::string scheme = "Basic ";
    if (!StartsWith(header, scheme))
        Fail(HttpUnauthorized, "HTTP_AUTHORIZATION header is not using basic authorization.",
             __LINE__);
    // Malformed base64 decodes to nothing, so its bytes never reach the user.
    const std::string decoded = Base64DecodeText(header.substr(scheme.size()));
    std::string::size_type colon = decoded.find(':');
    if (colon == std::string::npos)
        Fail(HttpUnauthorized, "Badly formatted credentials.", __LINE__);
    RequestFields fields;
    fields.user = decoded.substr(0, colon);
    fields.password = decoded.substr(colon + 1);
    fields.lfsLocksVerify = false;
    // An empty user or password must never fall back to the service account.
    if (fields.user.empty() || fields.password.empty())
        Fail(HttpUnauthorized, "Credentials must name a user and a password.", __LINE__);
    return fields;
}

RequestFields HttpParseGetRequest(const Env &env) {
    static const struct {
        const char *suffix;
        const char *command;  // null: the query's service names it
    } kRoutes[] = {
        {"/info/lfs/locks", "lfs-locks"},
        {"/info/refs", nullptr},
        {"/info/lfs", nullptr},
        {"/HEAD", nullptr},
    };

    RequestFields fields = HttpParseCredentials(env);
    const std::string path = HttpParsePathInfo(env);
    bool matched = false;
    for (const auto &route : kRoutes) {
        if (!TakeSuffix(path, route.suffix, &fields.repo)) continue;
        if (route.command) fields.command = route.command;
        matched = true;
        break;
    }
    if (matched && !fields.repo.empty()) {
        const std::string query = env.Lookup("QUERY_STRING");
        if (query.empty()) BadRequest("Query string not present in GET request.", __LINE__);
        ApplyQuery(query, fields);
        return fields;
    }
    if (!ParseObjectPath(path, "lfs-download", fields))
        BadRequest("Unrecognized GET request.", __LINE__);
    return fields;
}

RequestFields HttpParsePutRequest(const Env &env) {
    RequestFields fields = HttpParseCredentials(env);
    const std::string path = HttpParsePathInfo(env);
    if (!ParseObjectPath(path, "lfs-upload", fields))
        BadRequest("Unrecognized PUT request.", __LINE__);
    return fields;
}

RequestFields HttpParsePostRequest(const Env &env) {
    static const struct {
        const char *suffix;
        const char *command;
    } kRoutes[] = {
        {"/git-upload-pack", "git-upload-pack"},
        {"/git-receive-pack", "git-receive-pack"},
        {"/info/lfs/objects/batch", "lfs-batch"},
        {"/info/lfs/locks", "lfs-locks"},
    };

    const std::string path = HttpParsePathInfo(env);
    gLog3 << "HttpParsePostRequest pathInfo " << path << std::endl;

    if (path == "mirrorhooks") {
        // The webhook carries no Basic credentials: its command verifies
        // the sender itself.
        RequestFields fields;
        fields.command = path;
        gLog5 << "Parsed mirror webhook request" << std::endl;
        return fields;
    }

    RequestFields fields = HttpParseCredentials(env);
    if (path == "mirrorhooks-list") {
        fields.command = path;
        ReadRequestBody(env);
        return fields;
    }
    if (path == "mirrorhooks-setremote") {
        fields.command = path;
        return fields;
    }
    if (path == "mirrorhooks-add" || path == "mirrorhooks-remove") {
        fields.command = path;
        ParseMirrorBody(ReadRequestBody(env), fields);
        return fields;
    }

    for (const auto &route : kRoutes) {
        if (!TakeSuffix(path, route.suffix, &fields.repo)) continue;
        fields.command = route.command;
        TraceParsed(fields);
        return fields;
    }
    if (!ParseLockPath(path, fields)) BadRequest("Unrecognized POST request.", __LINE__);
    return fields;
}

RequestFields HttpParseRequest(const Env &env) {
    static const struct {
        const char *method;
        RequestFields (*parse)(const Env &);
    } kMethods[] = {
        {"GET", HttpParseGetRequest},
        {"POST", HttpParsePostRequest},
        {"PUT", HttpParsePutRequest},
    };

    const std::string method = env.Lookup("REQUEST_METHOD");
    RequestFields (*parse)(const Env &) = nullptr;
    for (const auto &m : kMethods)
        if (method == m.method) parse = m.parse;
    if (!parse) BadRequest("Unrecognized request.", __LINE__);

    RequestFields fields = parse(env);
    if (IsOneOf(fields.command, kMirrorCommands)) return fields;
    if (fields.repo.empty()) BadRequest("Unable to parse PATH_INFO.", __LINE__);
    ValidateRepoName(fields.repo, true);
    if (!IsOneOf(fields.command, kRepoCommands))
        BadRequest("Not a valid command in request.", __LINE__);
    return fields;
}

std::string ReadRequestBody(int fd, const std::string &contentLength, bool lengthGiven) {
    if (!lengthGiven || contentLength.empty()) return std::string();
    uint64_t length = 0;
    if (!ParseDigits(contentLength, &length))
        BadRequest("Error: HTTP request has an invalid Content-Length", __LINE__);
    if (length > kMaxRequestBody) BadRequest("Error: HTTP request body is too large", __LINE__);

    // Grows as bytes arrive, so a false length costs no memory up front.
    std::string body;
    char block[65536];
    while (body.size() < length) {
        size_t want = std::min<uint64_t>(sizeof block, length - body.size());
        ssize_t got = read(fd, block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            Fail(HttpInternalServerError, "Error: cannot read the HTTP request body", __LINE__);
        if (got == 0)
            BadRequest("Error: HTTP request body is shorter than its Content-Length", __LINE__);
        body.append(block, static_cast<size_t>(got));
    }
    return body;
}

std::string ReadRequestBody(const Env &env) {
    bool found = false;
    const std::string length = env.Lookup("CONTENT_LENGTH", &found);
    return ReadRequestBody(STDIN_FILENO, length, found);
}

boost::property_tree::ptree ParseJsonRequest(const std::string &body) {
    boost::property_tree::ptree tree = ReadJson(body, "request body");
    if (KorvoLevel() > 4) {
        boost::property_tree::ptree masked = tree;
        MaskTree(masked);
        std::ostringstream text;
        boost::property_tree::write_json(text, masked, true);
        gLog5 << "read request: " << text.str() << std::endl;
    }
    return tree;
}

namespace {
bool gReplyBegun = false;
}  // namespace

bool HttpReplyBegun() {
    return gReplyBegun;
}

void MarkHttpReplyBegun() {
    gReplyBegun = true;
}

void WriteHttpHeaders(int status, const std::string &message, int64_t contentLength,
                      const std::string &contentType) {
    FunctionTrace trace("void QB::WriteHttpHeaders(int, const string&, int64_t, const string&)");
    gLog5 << "Status code: " << status << ", message: " << message << std::endl;
    std::ostringstream lines;
    lines << "Status: " << status << " " << message << "\n"
          << "WWW-Authenticate: Basic\n"
          << "Content-Type: " << contentType << "\n"
          << "Content-Length: " << contentLength << "\n"
          << "\n";
    const std::string text = lines.str();
    MarkHttpReplyBegun();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void WriteSimpleOK() {
    FunctionTrace trace("void QB::WriteSimpleOK()");
    MarkHttpReplyBegun();
    fputs("Status: 200 OK\nWWW-Authenticate: Basic\n\n", stdout);
    fflush(stdout);
}

}  // namespace QB
