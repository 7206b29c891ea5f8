// Family "info": what a client asks before anything else.
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>

#include "standin/command.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// Formats t in the server's local time zone. The expansion of fmt must fit buf with its closing
// zero, so at most 95 characters.
std::string Stamp(time_t t, const char *fmt)
{
    char buf[96];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// A null p gives an empty string; the length is passed explicitly, so the text need not end in a
// zero byte.
std::string Text(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

// The client library runs it at connect time; the release is the answer.
void Discover(Command &, Error *) {}

void Info(Command &cmd, Error *)
{
    Session &s = cmd.GetSession();
    const SessionSettings &set = s.Settings();
    time_t now = time(nullptr);
    // A start time of 0 counts as unset and gives zero uptime, not the seconds since 1970.
    int64_t up = set.startTime ? now - set.startTime : 0;
    char uptime[32];
    // Hours are not folded into days: 90061 seconds print as 25:01:01.
    snprintf(uptime, sizeof uptime, "%02lld:%02lld:%02lld", static_cast<long long>(up / 3600),
             static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
    struct utsname un;
    std::string os = uname(&un) == 0 ? un.sysname : "UNIX";
    StrBuf enc;
    // If enc stays empty, the transport is reported as "tcp" below.
    s.GetEncryptionType(enc);
    const Faults &f = s.GetFaults();
    // A negative fault value leaves the setting in force; 0 or more overrides it, so 0 forces
    // "sensitive" even when set.nocase is true.
    bool nocase = f.nocase >= 0 ? f.nocase != 0 : set.nocase;
    bool unicode = f.unicode >= 0 ? f.unicode != 0 : set.unicode;
    // "client" of the command is the workspace; the protocol's "client" is
    // the client's level.
    const std::string &client = cmd.Var("client");
    Fields fields = {
        {"userName", cmd.User().empty() ? "*unknown*" : cmd.User()},
        {"clientName", client.empty() ? "*unknown*" : client},
        {"clientHost", cmd.Var("host")},
        {"clientCwd", cmd.Var("cwd")},
        {"clientAddress", Text(s.GetPeerAddress(0))},
        {"serverAddress", set.serverAddress},
        {"serverRoot", set.root},
        {"serverDate", Stamp(now, "%Y/%m/%d %H:%M:%S %z %Z")},
        {"serverUptime", uptime},
        {"serverVersion", "V9D-STANDIN/" + os + "/1.0/" + std::to_string(s.ActingLevel())},
        {"serverServices", "standard"},
        {"serverLicense", "none"},
        {"caseHandling", nocase ? "insensitive" : "sensitive"},
        {"transportInfo", enc.Length() ? "ssl " + Text(&enc) : "tcp"},
    };
    // Sent only when on, so a missing field means off.
    if (unicode)
        fields.push_back({"unicode", "enabled"});
    cmd.TaggedOrLines(fields);
}

const CommandRow kRows[] = {
    {"user-discover", Discover, "", 0, "discover", CMD_NO_LOGIN},
    {"user-info", Info, "s", Options::OPT_NONE, "info [-s]", CMD_NO_LOGIN},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

// A namespace-scope const has internal linkage by default; this extern declaration lets other
// source files link to the family.
extern const CommandFamily kInfoFamily;
const CommandFamily kInfoFamily = {"info", kRows};

}  // namespace standin
