/*
 * Turns the ref names, object ids and update records of a request into checked values, without
 * touching a repository. ParseRefUpdates cuts its buffer into lines, decides the format of each
 * line from its words, and passes the ref through CheckRefName before it stores the record.
 * ParseDeletion and ParseRevision do the same for single arguments. A parser returns false at the
 * first fault and leaves in its outputs what it had written by then.
 */
#include "standin/refupdates.h"

#include <cstring>

#include "util/gitref.h"

namespace standin {

const char kZeroId[] = "0000000000000000000000000000000000000000";

namespace {

const size_t kMaxRef = 1024;
const size_t kMaxLine = 4096;

bool Hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The words of a line split at single blanks; a leading blank gives an
// empty first word.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> w;
    size_t start = 0;
    for (;;) {
        size_t sp = line.find(' ', start);
        // With npos as the length, substr takes the rest of the line. A trailing blank gives an
        // empty last word and a double blank an empty middle one, so both change the word count.
        w.push_back(line.substr(start, sp == std::string::npos ? sp : sp - start));
        if (sp == std::string::npos)
            return w;
        start = sp + 1;
    }
}

bool Fail(std::string *why, size_t line, const std::string &text)
{
    *why = "line " + std::to_string(line) + ": " + text;
    return false;
}

}  // namespace

// The zero id passes too, so callers that need a real object compare with kZeroId themselves.
bool IsObjectId(const std::string &id)
{
    if (id.size() != 40)
        return false;
    for (char c : id)
        if (!Hex(c))
            return false;
    return true;
}

bool CheckRefName(const std::string &ref, std::string *why)
{
    auto bad = [&](const char *what) {
        *why = "invalid ref name '" + ref + "': " + what;
        return false;
    };
    if (ref.size() > kMaxRef)
        return bad("too long");
    if (ref.compare(0, 5, "refs/") != 0 || ref.size() == 5)
        return bad("it must start with refs/ and name a ref below it");
    const std::string fault = QB::GitRefNameFault(ref);
    if (!fault.empty())
        return bad(fault.c_str());
    return true;
}

bool ParseRefUpdates(const char *data, size_t n, bool forced, UpdateFormat *format,
                     std::vector<RefUpdate> *out, std::string *why)
{
    *format = UPDATES_EMPTY;
    out->clear();
    size_t at = 0, lineNo = 0;
    while (at < n) {
        lineNo++;
        const char *nl = static_cast<const char *>(memchr(data + at, '\n', n - at));
        size_t end = nl ? static_cast<size_t>(nl - data) : n;
        if (end - at > kMaxLine)
            return Fail(why, lineNo, "the line is too long");
        std::string line(data + at, end - at);
        at = end + 1;
        if (line.find('\0') != std::string::npos)
            return Fail(why, lineNo, "a NUL byte");
        if (line.empty())
            return Fail(why, lineNo, "an empty line");
        std::vector<std::string> w = Words(line);
        // The word count decides: "update refs/heads/a NEW OLD" has four words and is hook mode,
        // while " refs/heads/a" splits into an empty word and the ref and is direct mode. Three
        // words match neither.
        UpdateFormat f = w.size() == 4 && w[0] == "update" ? UPDATES_HOOK
                         : w.size() == 2                   ? UPDATES_DIRECT
                                                           : UPDATES_EMPTY;
        if (f == UPDATES_EMPTY)
            return Fail(why, lineNo,
                        "neither \"update REF NEW OLD\" nor \"NEW REF\", separated by single blanks");
        // UPDATES_EMPTY means that no line has set the format yet, so the first record fixes it
        // for the rest.
        if (*format != UPDATES_EMPTY && f != *format)
            return Fail(why, lineNo, "hook-mode and direct-mode lines in one file");
        *format = f;
        RefUpdate u;
        std::string refWhy;
        if (f == UPDATES_HOOK) {
            u.ref = w[1];
            u.newId = w[2] == kZeroId ? std::string() : w[2];
            u.oldId = w[3];
            u.hook = true;
            // The ids are checked as sent, in w, because a zero NEW has already become an empty
            // newId.
            if (!IsObjectId(w[2]) || !IsObjectId(w[3]))
                return Fail(why, lineNo, "an id is not 40 lower-case hexadecimal digits");
            if (u.newId.empty() && u.oldId == kZeroId)
                return Fail(why, lineNo, "a deletion of a ref that must not exist");
        } else {
            u.ref = w[1];
            u.newId = w[0];
            u.force = forced;
            if (u.newId.empty() && !forced)
                return Fail(why, lineNo, "a deletion in the update file (deletions go with -r)");
            // An empty id gets this far only in the forced file, where it means delete. A zero id
            // is refused here, not read as a deletion.
            if (!u.newId.empty() && (!IsObjectId(u.newId) || u.newId == kZeroId))
                return Fail(why, lineNo, "the new id is not 40 lower-case hexadecimal digits");
        }
        if (!CheckRefName(u.ref, &refWhy))
            return Fail(why, lineNo, refWhy);
        out->push_back(u);
    }
    return true;
}

bool ParseDeletion(const std::string &arg, RefUpdate *out, std::string *why)
{
    if (arg.empty() || arg.back() != '=') {
        *why = "invalid deletion '" + arg + "': REF=";
        return false;
    }
    *out = RefUpdate();
    out->ref = arg.substr(0, arg.size() - 1);
    return CheckRefName(out->ref, why);
}

bool ParseRevision(const std::string &rev, std::string *have, std::string *want)
{
    // The first ".." splits, so "A...B" leaves ".B" as want, and its dot fails the id check.
    size_t dots = rev.find("..");
    if (dots == std::string::npos) {
        have->clear();
        *want = rev;
        return IsObjectId(rev);
    }
    *have = rev.substr(0, dots);
    *want = rev.substr(dots + 2);
    return IsObjectId(*have) && IsObjectId(*want);
}

}  // namespace standin
