// CGI request parsing.  Until the HTTP routes exist every CGI request is
// refused as a bad request.
#include "korvo/qbenv.h"
#include "util/qbexception.h"

namespace QB {

RequestFields HttpParseRequest(const Env &) {
    throw QbHttpException(HttpBadRequest, "Unrecognized request.", "korvo/qbenv", __LINE__);
}

}  // namespace QB
