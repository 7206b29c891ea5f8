// A CGI request as the web server hands it over (QB::HttpParseRequest):
// REQUEST_METHOD, PATH_INFO, QUERY_STRING, HTTP_AUTHORIZATION and
// CONTENT_LENGTH in the environment, the body on standard input.  Input:
// those five texts, each ended by a NUL byte (a text left out is an unset
// variable), then the body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "util/qbexception.h"

namespace {

const char *const kVariables[] = {"REQUEST_METHOD", "PATH_INFO", "QUERY_STRING",
                                  "HTTP_AUTHORIZATION", "CONTENT_LENGTH"};

// Standard input reads the body from a memory file.
void SetBody(const char *body, size_t length) {
    static int fd = memfd_create("cgi-body", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        (length && pwrite(fd, body, length, 0) != static_cast<ssize_t>(length)) ||
        lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, STDIN_FILENO) < 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string::size_type at = 0;
    for (const char *name : kVariables) {
        std::string::size_type nul = input.find('\0', at);
        if (nul == std::string::npos) {
            unsetenv(name);
            continue;
        }
        setenv(name, input.substr(at, nul - at).c_str(), 1);
        at = nul + 1;
    }
    SetBody(input.data() + at, input.size() - at);
    try {
        QB::Env env(0);
        QB::HttpParseRequest(env);
    } catch (const QB::QbRuntimeException &) {
    }
    return 0;
}
