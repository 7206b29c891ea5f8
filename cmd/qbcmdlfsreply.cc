#include "cmd/qbcmdlfsreply.h"

#include <cstdint>
#include <cstdio>

#include "korvo/qbhttp.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

// A status text comes from the server at times: it must stay one header line.
std::string StatusLine(const std::string &text)
{
    std::string line;
    for (char c : text)
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

}  // namespace

int StatusAfterLogin(const QbRuntimeException &e)
{
    const int status = e.HttpStatus();
    return status == 401 ? 500 : status;
}

void LogLfsRefusal(int status, const std::string &reason, const QbRuntimeException *cause)
{
    if (cause)
        DescribeException(*cause, ProgramName());
    else
        LogFailure("refused with status %d: %s", status, reason.c_str());
}

void WriteLfsReply(int status, const std::string &text, const std::string &body)
{
    WriteHttpHeaders(status, StatusLine(text), static_cast<int64_t>(body.size()),
                     LfsJsonContentType);
    fwrite(body.data(), 1, body.size(), stdout);
    fflush(stdout);
}

}  // namespace QB
