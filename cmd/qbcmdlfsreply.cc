#include "cmd/qbcmdlfsreply.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "korvo/qbhttp.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const size_t kMaxLoggedRefusal = 1024;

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
    std::string text;
    if (cause) {
        std::ostringstream described;
        described << ProgramName() << " caught exception: ";
        cause->Print(described);
        text = described.str();
    } else {
        text = "refused with status " + std::to_string(status) + ": " + reason;
    }
    // A parse error quotes the body, which may come from anybody and be
    // as long as a body may be.
    if (text.size() > kMaxLoggedRefusal) {
        text.resize(kMaxLoggedRefusal);
        text += "...";
    }
    LogFailure("%s", text.c_str());
}

void WriteLfsReply(int status, const std::string &text, const std::string &body)
{
    WriteHttpHeaders(status, StatusLine(text), static_cast<int64_t>(body.size()),
                     LfsJsonContentType);
    fwrite(body.data(), 1, body.size(), stdout);
    fflush(stdout);
}

}  // namespace QB
