// CGI request routes and HTTP reply headers.
#include "korvo/qbhttp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "korvo/qbenv.h"
#include "mirror/urlmask.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/qbjson.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const char gLfsObjectsPath[] = "info/lfs/objects";
const std::string LfsJsonContentType = "application/vnd.git-lfs+json";
const std::string OctetStreamContentType = "application/octet-stream";
const std::string ApplicationTextContentType = "application/text";
const std::string TextPlainContentType = "text/plain";

namespace {

const char kSource[] = "korvo/qbenv";
const char kLfsLocks[] = "info/lfs/locks";
const std::string kLfsObjects = std::string("/") + gLfsObjectsPath;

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

// A value of a lock listing's query: one that does not decode (a
// malformed escape, a control byte) is the client's fault.
std::string DecodeLockValue(const std::string &value, const RequestFields &fields,
                            const char *fault) {
    if (fields.command != "lfs-locks") return UrlDecode(value);
    try {
        return UrlDecode(value);
    } catch (const QbHttpException &) {
        BadRequest(fault, __LINE__);
    }
}

// One query key's effect on the fields; other keys are ignored.
void ApplyQueryKey(const std::string &key, const std::string &value, RequestFields &fields) {
    if (key == "service") {
        fields.command = value;
    } else if (key == "id") {
        fields.lfsLockId = value;
    } else if (key == "refspec") {
        fields.lfsRefSpec = DecodeLockValue(value, fields, "Invalid refspec.");
    } else if (key == "path") {
        std::string repo = fields.repo;
        if (EndsWith(repo, ".git")) repo.erase(repo.rfind('.'));
        fields.lfsDepotFile = "//" + repo + "/" + DecodeLockValue(value, fields, "Invalid lock path.");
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

// The body's text may hold a mirror URL with its credentials, escaped in
// ways no mask of the text can catch ("https:\/\/user:token@"): only its
// size and its decoded values reach the log.
void ParseMirrorBody(const std::string &body, RequestFields &fields) {
    if (body.empty()) {
        gLog3 << "missing request body" << std::endl;
        BadRequest("Error: HTTP request body is empty", __LINE__);
    }
    gLog3 << "request body: " << body.size() << " bytes" << std::endl;

    // Swapped, not assigned: a tree is copied whole on assignment, which
    // would double the peak.
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ptree parsed = ParseJsonRequest(body);
        tree.swap(parsed);
    } catch (const QbRuntimeException &) {
        throw;  // too large: already reported
    } catch (const std::exception &) {
        gLog3 << "Malformed JSON in HTTP request mirrorhooks-add: " << body.size() << " bytes"
              << std::endl;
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
          << " = " << (repo.empty() ? std::string("<none>") : UrlForDisplay(repo)) << std::endl;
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
              << " = " << UrlForDisplay(url) << std::endl;
    }
    gLog3 << "Parsed mirrorAdd request" << std::endl;
    gLog5 << "Parsed mirrorAdd request" << std::endl;
}

[[noreturn]] void TooLarge(const std::string &message, int line) {
    gLog3 << message << std::endl;
    Fail(HttpPayloadTooLarge, message, line);
}

// What korvo has done with the request body on standard input.
struct StdinBody {
    uint64_t read = 0;  // bytes read by ReadRequestBody
    bool done = false;  // the rest dealt with, or handed to a program
} gStdinBody;

bool gReplyBegun = false;

// The unread rest of the body on standard input, given the request's
// CONTENT_LENGTH and Transfer-Encoding (a chunked body has no length) and
// the bytes of it read before.
void SettleStdinBody(const std::string &length, const std::string &coding, uint64_t read) {
    uint64_t announced = 0;
    const bool known = !length.empty();
    // A length that cannot be read has been refused: nothing is taken.
    if (known && !ParseContentLength(length, &announced)) return;
    if (!known && coding.empty()) return;  // no body
    const uint64_t remaining = announced > read ? announced - read : 0;
    if (known && remaining == 0) return;
    gStdinBody.done = true;
    const BodyRest rest = SettleRequestBody(STDIN_FILENO, known, remaining, kMaxDrainedBody);
    gLog3 << "request body: the unread rest "
          << (rest == BodyRest::Drained    ? "was read and dropped"
              : rest == BodyRest::ShutDown ? "was refused, the input shut down"
                                           : "was left unread")
          << std::endl;
}

std::string EnvText(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

}  // namespace

bool ParseContentLength(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = n;
    return true;
}

std::string HttpParsePathInfo(const Env &env) {
    bool found = false;
    const std::string path = env.Lookup("PATH_INFO", &found);
    if (!found) BadRequest("Missing PATH_INFO", __LINE__);
    if (path.empty() || path[0] != '/') BadRequest("PATH_INFO must start with '/'.", __LINE__);
    return path.substr(1);
}

namespace {

// The decoded text of Basic credentials; false for another scheme.
bool DecodeBasic(const std::string &header, std::string *decoded) {
    // The scheme name is case-insensitive; blanks separate it from the
    // credentials.
    const std::string scheme = "basic";
    std::string::size_type start = scheme.size();
    bool basic = header.size() > start && (header[start] == ' ' || header[start] == '\t');
    for (std::string::size_type i = 0; basic && i < scheme.size(); ++i)
        basic = (header[i] | 0x20) == scheme[i];
    if (!basic) return false;
    start = header.find_first_not_of(" \t", start);
    // Malformed base64 decodes to nothing, so its bytes never reach the user.
    *decoded = Base64DecodeBytes(start == std::string::npos ? std::string() : header.substr(start));
    return true;
}

}  // namespace

bool HttpAwaitsPassword(const char *authorization) {
    if (!authorization || !*authorization) return true;
    std::string decoded;
    if (!DecodeBasic(authorization, &decoded)) return false;
    const std::string::size_type colon = decoded.find(':');
    return colon != std::string::npos && colon + 1 == decoded.size();
}

RequestFields HttpParseCredentials(const Env &env) {
    const std::string header = env.Lookup("HTTP_AUTHORIZATION");
    std::string decoded;
    if (!DecodeBasic(header, &decoded))
        Fail(HttpUnauthorized, "HTTP_AUTHORIZATION header is not using basic authorization.",
             __LINE__);
    // A NUL would cut the password short further down ("pw\0anything" would
    // log in with "pw"), a line end would split a line of the conversation.
    if (decoded.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
        Fail(HttpUnauthorized, "Credentials must not contain NUL, CR or LF characters.",
             __LINE__);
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
    // Whatever fails from here on is this user's request.
    SetLoggedRequest(fields.user, "");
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
        try {
            if (query.empty()) BadRequest("Query string not present in GET request.", __LINE__);
            ApplyQuery(query, fields);
        } catch (const QbHttpException &e) {
            // A lock listing is judged once its user has logged in, as
            // every other LFS request is: a stranger gets the 401 first.
            if (fields.command != "lfs-locks") throw;
            fields.lfsQueryFault = e.what();
        }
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
        // Its body says nothing: dropped unread, never held in memory.
        fields.command = path;
        SettleStdinBody(env.Lookup("CONTENT_LENGTH"), env.Lookup("HTTP_TRANSFER_ENCODING"), 0);
        return fields;
    }
    if (path == "mirrorhooks-setremote") {
        fields.command = path;
        return fields;
    }
    if (path == "mirrorhooks-add" || path == "mirrorhooks-remove") {
        // The body names the repository; it is read after the login
        // (HttpParseMirrorBody).
        fields.command = path;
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
    if (!ParseContentLength(contentLength, &length))
        BadRequest("Error: HTTP request has an invalid Content-Length", __LINE__);
    if (length > kMaxRequestBody)
        TooLarge("Error: HTTP request body is too large: " + std::to_string(length) +
                     " bytes, at most " + std::to_string(kMaxRequestBody) + " are accepted",
                 __LINE__);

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
        if (fd == STDIN_FILENO) gStdinBody.read += static_cast<uint64_t>(got);
        body.append(block, static_cast<size_t>(got));
    }
    return body;
}

long ReadRequestBodyPart(char *buffer, size_t n) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, n);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) gStdinBody.read += static_cast<uint64_t>(got);
        return static_cast<long>(got);
    }
}

std::string ReadRequestBody(const Env &env) {
    bool found = false;
    const std::string length = env.Lookup("CONTENT_LENGTH", &found);
    return ReadRequestBody(STDIN_FILENO, length, found);
}

void MeasureJsonRequest(const std::string &body, JsonShape *measured) {
    if (body.size() > kMaxRequestBody)
        TooLarge("Error: HTTP request body is too large: " + std::to_string(body.size()) +
                     " bytes, at most " + std::to_string(kMaxRequestBody) + " are accepted",
                 __LINE__);
    JsonShape shape;
    const bool within =
        JsonShapeWithin(body.data(), body.size(), JsonMaxDepth, kMaxJsonValues, &shape);
    if (measured) *measured = shape;
    if (within) return;
    const std::string limit =
        shape.depth > JsonMaxDepth
            ? "nests deeper than " + std::to_string(JsonMaxDepth) + " levels"
            : "holds more than " + std::to_string(kMaxJsonValues) + " JSON values";
    TooLarge("Error: HTTP request body " + limit + " (" + std::to_string(body.size()) + " bytes)",
             __LINE__);
}

boost::property_tree::ptree ParseJsonRequest(const std::string &body) {
    JsonShape shape;
    MeasureJsonRequest(body, &shape);
    boost::property_tree::ptree tree = ReadJson(body, "request body");
    gLog5 << "read request: " << body.size() << " bytes, " << shape.values << " values"
          << std::endl;
    return tree;
}

RequestFields HttpParseMirrorBody(const Env &env) {
    RequestFields fields;
    fields.user = env.mUser;
    fields.password = env.mPassword;
    fields.command = env.mCommand;
    ParseMirrorBody(ReadRequestBody(env), fields);
    return fields;
}

bool HttpBodyAwaitsLogin(const Env &env) {
    return !env.mIsCommandLine &&
           (env.mCommand == "mirrorhooks-add" || env.mCommand == "mirrorhooks-remove");
}

BodyRest SettleRequestBody(int fd, bool lengthKnown, uint64_t remaining, uint64_t limit) {
    char block[65536];
    // Reads and drops up to want bytes; *ended when the input ended first.
    auto drop = [&](uint64_t want, bool *ended) {
        uint64_t done = 0;
        *ended = false;
        while (done < want) {
            ssize_t got = read(fd, block, std::min<uint64_t>(sizeof block, want - done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                *ended = true;
                return done;
            }
            done += static_cast<uint64_t>(got);
        }
        return done;
    };
    bool ended = false;
    if (lengthKnown && remaining <= limit) {
        drop(remaining, &ended);
        return BodyRest::Drained;
    }
    if (!lengthKnown) {
        drop(limit, &ended);
        if (ended) return BodyRest::Drained;
    }
    // Shut for reading, a socket makes the server's next write fail, so it
    // stops sending and reads the reply; what it had already sent is
    // dropped here, because a socket closed with unread bytes resets the
    // connection and takes the reply with it.
    if (shutdown(fd, SHUT_RD) != 0) return BodyRest::Left;
    drop(UINT64_MAX, &ended);
    return BodyRest::ShutDown;
}

bool HttpReplyBegun() {
    return gReplyBegun;
}

void MarkHttpReplyBegun() {
    gReplyBegun = true;
    gStdinBody.done = true;  // the program reads the body
}

void BeginHttpReply() {
    if (!gReplyBegun && !gStdinBody.done)
        SettleStdinBody(EnvText("CONTENT_LENGTH"), EnvText("HTTP_TRANSFER_ENCODING"),
                        gStdinBody.read);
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
    BeginHttpReply();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void WriteSimpleOK() {
    FunctionTrace trace("void QB::WriteSimpleOK()");
    BeginHttpReply();
    fputs("Status: 200 OK\nWWW-Authenticate: Basic\n\n", stdout);
    fflush(stdout);
}

}  // namespace QB
