#include "remote-v9qb/options.h"

#include <cctype>

#include "remote-v9qb/helper.h"
#include "util/gitref.h"
#include "util/qblog.h"

namespace {

const char kOk[] = "ok";
const char kUnsupported[] = "unsupported";

int OctalDigit(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// --force-with-lease: the depot is to check the ref's old id.
std::string TakeLease(const std::string &value, PushOptions *push)
{
    std::string text, ref, id;
    if (!UnquoteOptionValue(value, &text) || !ParseLease(text, &ref, &id))
        return "error cas needs a ref name, \":\" and a 40-digit id";
    push->leases[ref] = id;
    return kOk;
}

// push.gpgSign=if-asked, --signed=if-asked: the depot never asks for a
// certificate, so the push goes unsigned, as Git's own does with a server
// that does not ask.  A push that must be signed (--signed) is not taken.
std::string TakePushCert(const std::string &value, PushOptions *push)
{
    if (value != "if-asked")
        return kUnsupported;
    push->certificateIfAsked = true;
    return kOk;
}

// --force-if-includes (push.useForceIfIncludes): Git checks, before the
// batch, that the tips the leases came from are part of what is pushed;
// the leases themselves reach the depot.
std::string TakeForceIfIncludes(const std::string &value, PushOptions *)
{
    return value == "true" ? kOk : kUnsupported;
}

const struct {
    const char *name;
    std::string (*take)(const std::string &value, PushOptions *push);
} kOptions[] = {
    {"cas", TakeLease},
    {"pushcert", TakePushCert},
    {"force-if-includes", TakeForceIfIncludes},
};

}  // namespace

bool UnquoteOptionValue(const std::string &value, std::string *out)
{
    if (value.empty() || value[0] != '"') {
        *out = value;
        return true;
    }
    std::string text;
    for (std::string::size_type i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') {
            if (i + 1 != value.size())
                return false;
            *out = text;
            return true;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++i == value.size())
            return false;
        static const char kEscapes[] = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
        c = value[i];
        bool named = false;
        for (const char *p = kEscapes; *p && !named; p += 2)
            if (*p == c) {
                text += p[1];
                named = true;
            }
        if (named)
            continue;
        // Three octal digits, at most 0377.
        if (i + 2 >= value.size() || OctalDigit(value[i]) < 0 || OctalDigit(value[i]) > 3 ||
            OctalDigit(value[i + 1]) < 0 || OctalDigit(value[i + 2]) < 0)
            return false;
        const int byte = OctalDigit(value[i]) * 64 + OctalDigit(value[i + 1]) * 8 +
                         OctalDigit(value[i + 2]);
        if (byte == 0)
            return false;
        text += static_cast<char>(byte);
        i += 2;
    }
    return false;  // no closing quote
}

bool ParseLease(const std::string &value, std::string *ref, std::string *id)
{
    const std::string::size_type colon = value.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string name = value.substr(0, colon), hex = value.substr(colon + 1);
    if (!QB::IsSha1(hex) || !QB::GitRefNameFault(name).empty())
        return false;
    for (char &c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    *ref = name;
    *id = hex;
    return true;
}

std::string AnswerOption(const std::string &line, PushOptions *push)
{
    const std::string::size_type start = 7;  // after "option "
    if (line.compare(0, start, "option ") != 0)
        return kUnsupported;
    const std::string::size_type blank = line.find(' ', start);
    const std::string name = line.substr(start, blank == std::string::npos ? blank : blank - start);
    const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    for (const auto &option : kOptions)
        if (name == option.name)
            return option.take(value, push);
    return kUnsupported;
}

void DoOption(QB::LoggedCout &out, const std::string &line, PushOptions *push)
{
    QB::FunctionTrace trace("void DoOption(QB::LoggedCout&, const string&, PushOptions*)");
    out << AnswerOption(line, push) << std::endl;
}
