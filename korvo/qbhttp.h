// CGI requests and HTTP replies: the routes that turn a web server's request
// into RequestFields, the reply headers, and the request-body helpers.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>

namespace QB {

class Env;
struct RequestFields;

// Content types of the service's replies.
extern const std::string LfsJsonContentType;
extern const std::string OctetStreamContentType;
extern const std::string ApplicationTextContentType;
extern const std::string TextPlainContentType;

// Largest request body read into memory (mirror-hook JSON and webhooks).
constexpr uint64_t kMaxRequestBody = 32u << 20;

// Routes by REQUEST_METHOD and PATH_INFO; throws QbHttpException.
RequestFields HttpParseRequest(const Env &env);
// PATH_INFO without its leading '/'.
std::string HttpParsePathInfo(const Env &env);
// User and password of the Basic credentials; both must be non-empty.
RequestFields HttpParseCredentials(const Env &env);
RequestFields HttpParseGetRequest(const Env &env);
RequestFields HttpParsePutRequest(const Env &env);
RequestFields HttpParsePostRequest(const Env &env);

// The request body from standard input: exactly CONTENT_LENGTH bytes (none
// when it is unset), at most kMaxRequestBody.  A bad or too large length and
// a body shorter than its length throw QbHttpException with HttpBadRequest.
std::string ReadRequestBody(const Env &env);
// The same from a descriptor, with the CONTENT_LENGTH text and whether it
// was given.  Never reads past the length.
std::string ReadRequestBody(int fd, const std::string &contentLength, bool lengthGiven);

// The body as JSON; a syntax error propagates as the reader's exception.
boost::property_tree::ptree ParseJsonRequest(const std::string &body);

// Whether this process has begun its CGI reply: headers written, or a
// program started that writes the reply on standard output itself.  After
// that a failure can only cut the reply short, never start a second one.
bool HttpReplyBegun();
void MarkHttpReplyBegun();

// Status line and headers on standard output, ending with the empty line.
void WriteHttpHeaders(int status, const std::string &message, int64_t contentLength,
                      const std::string &contentType);
void WriteSimpleOK();

}  // namespace QB
