// CGI requests and HTTP replies: the routes that turn a web server's request
// into RequestFields, the reply headers, and the request-body helpers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

struct JsonShape;

namespace QB {

class Env;
struct RequestFields;

// The path component of LFS object URLs, after the repository.
extern const char gLfsObjectsPath[];

// Content types of the service's replies.
extern const std::string LfsJsonContentType;
extern const std::string OctetStreamContentType;
extern const std::string ApplicationTextContentType;
extern const std::string TextPlainContentType;

// Largest request body read into memory (mirror-hook JSON and webhooks): a
// webhook may be as large as its sender allows, and GitHub sends up to 25 MB.
constexpr uint64_t kMaxRequestBody = 25u << 20;
// Most values a JSON request body may hold.  The tree costs about 300
// bytes per value, far more than its text (a flat array of 2,000,000
// numbers, 4 MB, takes 600 MB): with the size limit this keeps korvo near
// 170 MiB at the largest body it accepts (scripts/bench.sh), below 256 MiB.
constexpr size_t kMaxJsonValues = 300000;
// Most bytes of a body that korvo has not read that it reads and drops
// before its own answer; a larger rest is refused by shutting the input.
constexpr uint64_t kMaxDrainedBody = 64u << 20;

// Routes by REQUEST_METHOD and PATH_INFO; throws QbHttpException.
RequestFields HttpParseRequest(const Env &env);
// PATH_INFO without its leading '/'.
std::string HttpParsePathInfo(const Env &env);
// User and password of the Basic credentials; both must be non-empty.
RequestFields HttpParseCredentials(const Env &env);
// The Authorization header of a client that has no password yet: none at
// all, or Basic credentials with an empty password (Git sends the user
// name of a URL such as http://alice@host/... so before it asks for the
// password).  Such a request is answered with the challenge.
bool HttpAwaitsPassword(const char *authorization);
RequestFields HttpParseGetRequest(const Env &env);
RequestFields HttpParsePutRequest(const Env &env);
RequestFields HttpParsePostRequest(const Env &env);

// CONTENT_LENGTH's text as a count: false unless it is 1 to 19 decimal
// digits.
bool ParseContentLength(const std::string &text, uint64_t *value);

// The request body from standard input: exactly CONTENT_LENGTH bytes (none
// when it is unset), at most kMaxRequestBody.  A bad length and a body
// shorter than its length throw QbHttpException with HttpBadRequest, a
// length above the limit HttpPayloadTooLarge.
std::string ReadRequestBody(const Env &env);
// The same from a descriptor, with the CONTENT_LENGTH text and whether it
// was given.  Never reads past the length.
std::string ReadRequestBody(int fd, const std::string &contentLength, bool lengthGiven);

// Up to n bytes of the request body from standard input, for a command
// that streams it; counted as read, so the reply does not wait for them.
// 0 at its end, -1 on a read error.
long ReadRequestBodyPart(char *buffer, size_t n);

// Measures a JSON body before any reader sees it: a body above
// kMaxRequestBody, with more than kMaxJsonValues values or nested deeper
// than JsonMaxDepth throws QbHttpException HttpPayloadTooLarge, whose text
// tells only the sizes.  *shape (when given) gets what was counted.
void MeasureJsonRequest(const std::string &body, JsonShape *shape = nullptr);
// The body as JSON, measured first (MeasureJsonRequest); a syntax error
// propagates as the reader's exception.
boost::property_tree::ptree ParseJsonRequest(const std::string &body);

// The mirror administration calls whose JSON body names the repository
// (mirrorhooks-add, mirrorhooks-remove over CGI): their body is read only
// once the server has accepted the user, so the parser leaves it unread.
bool HttpBodyAwaitsLogin(const Env &env);
// The request's fields with the repository (and for an add the URL) taken
// from that body; throws QbHttpException for a missing, malformed or too
// large body.
RequestFields HttpParseMirrorBody(const Env &env);

// What became of the part of a request body that korvo had not read when
// it answered.  A web server that hands the body to a CGI through a socket
// (Apache's mod_cgid) drops the CGI's reply when the CGI ends with body
// bytes still unread, so the client never sees its status.
enum class BodyRest {
    Drained,   // read and dropped to its end
    ShutDown,  // too much: input shut, so the server stops sending; what it had sent was dropped
    Left,      // too much, and the input is no socket: left to the server
};
// The rest of a body on fd: remaining bytes when lengthKnown, else up to
// the end of the input; at most limit bytes are read and dropped.
BodyRest SettleRequestBody(int fd, bool lengthKnown, uint64_t remaining, uint64_t limit);

// Whether this process has begun its CGI reply: headers written, or a
// program started that writes the reply on standard output itself.  After
// that a failure can only cut the reply short, never start a second one.
bool HttpReplyBegun();
// A program takes over standard input and output and writes the reply.
void MarkHttpReplyBegun();
// korvo writes the reply itself: every CGI head it writes starts here.  The
// request body it has not read (CONTENT_LENGTH, or a chunked one to its
// end) is first settled on standard input, once, so that the web server
// delivers the reply; then the reply counts as begun.
void BeginHttpReply();

// Status line and headers on standard output, ending with the empty line.
void WriteHttpHeaders(int status, const std::string &message, int64_t contentLength,
                      const std::string &contentType);
void WriteSimpleOK();

}  // namespace QB
