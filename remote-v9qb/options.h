// Git's "option NAME VALUE" requests.  Git sends them once the helper
// announces the "option" capability: its own settings (progress,
// verbosity) after "capabilities", a push's settings just before the push
// batch.  Each gets one answer line: "ok" for what the helper honours,
// "unsupported" for the rest (Git then refuses what needs it, such as
// --atomic or --signed), "error <why>" for a value it cannot read.
#pragma once

#include <map>
#include <string>

namespace QB {
class LoggedCout;
}  // namespace QB

// What the options of the next push batch asked for.
struct PushOptions {
    // --force-with-lease ("option cas REF:ID"): the id each ref must still
    // have in the depot for the push to replace it (40 zeros: the ref must
    // not exist).
    std::map<std::string, std::string> leases;
    // --signed=if-asked ("option pushcert if-asked"): the push goes
    // unsigned, and the pusher is told so.
    bool certificateIfAsked = false;
};

// Git's C-style quoting of an option value: a value that starts with '"'
// is unquoted (\a \b \f \n \r \t \v \\ \" and three octal digits); any
// other value stands as it is.  False for a quoted value that is not
// well formed, or holds a NUL.
bool UnquoteOptionValue(const std::string &value, std::string *out);

// "REF:ID" of "option cas": the ref and its 40-digit id in lower case.
// False for any other form.
bool ParseLease(const std::string &value, std::string *ref, std::string *id);

// The answer to one "option ..." line, without its line end; options
// that are taken are recorded in push.
std::string AnswerOption(const std::string &line, PushOptions *push);

// Answers one "option ..." line through out.
void DoOption(QB::LoggedCout &out, const std::string &line, PushOptions *push);
