// Wildcard expansion, name checks, common path prefixes and column lines.
#include <cstring>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

// The test for a preceding '.' looks at the input, not at what was written. "a.*.*" becomes
// "a.%%1....%%2...", while "*.c" becomes "....c" without a digit.
void StrOps::WildToExpand(StrBuf &out, const StrPtr &in)
{
    out.Clear();
    const char *p = in.Text();
    int digit = 0;
    for (int i = 0; i < in.Length(); i++) {
        if (p[i] != '*') {
            out.Append(p + i, 1);
            continue;
        }
        if (i > 0 && p[i - 1] == '.') {
            // Runs 1 to 9 and then starts over: 0 gives 1, 8 gives 9, 9 gives 1.
            digit = digit % 9 + 1;
            const char positional[3] = {'%', '%', static_cast<char>('0' + digit)};
            out.Append(positional, 3);
        }
        out.Append("...", 3);
    }
    out.Terminate();
}

// --- name checks ---

namespace {

// Tells whether some byte of s satisfies bad. The cast keeps bytes above 127 from turning negative
// and passing for control bytes. An empty text answers false.
bool Has(const StrPtr &s, bool (*bad)(unsigned char))
{
    for (int i = 0; i < s.Length(); i++)
        if (bad(static_cast<unsigned char>(s.Text()[i])))
            return true;
    return false;
}

bool BadLength(const StrPtr &s)
{
    return s.Length() < 1 || s.Length() > StrOps::NAME_MAX_LENGTH;
}

bool NonPrintable(const StrPtr &s)
{
    return Has(s, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool WhiteSpace(const StrPtr &s)
{
    // The range from tab to carriage return is 9 to 13. Those bytes break NAME_PRINTABLE too,
    // which is tested earlier, so this rule reports them when that one was not asked for.
    return Has(s, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool RevChars(const StrPtr &s)
{
    return Has(s, [](unsigned char c) { return c == '@' || c == '#'; });
}

bool SlashOrRelative(const StrPtr &s)
{
    // The dots count only as the whole name: "a.." passes, ".." does not.
    return Has(s, [](unsigned char c) { return c == '/'; }) || s == "." || s == "..";
}

bool Wildcards(const StrPtr &s)
{
    // The search is bounded by the length, so it does not depend on a terminator. One or two dots
    // are no wildcard.
    return Has(s, [](unsigned char c) { return c == '*'; }) ||
           (s.Length() >= 3 && memmem(s.Text(), s.Length(), "...", 3));
}

bool Percent(const StrPtr &s)
{
    return Has(s, [](unsigned char c) { return c == '%'; });
}

bool Comma(const StrPtr &s)
{
    return Has(s, [](unsigned char c) { return c == ','; });
}

bool Equals(const StrPtr &s)
{
    return Has(s, [](unsigned char c) { return c == '='; });
}

bool Numeric(const StrPtr &s)
{
    // Has finds no offending byte in an empty name, so the length test keeps that from counting as
    // a number.
    return s.Length() > 0 && !Has(s, [](unsigned char c) { return c < '0' || c > '9'; });
}

// One rule: its bit in NameRules, the test that is true when a name breaks it, and the message to
// report.
struct NameRule {
    int flag;
    bool (*breaks)(const StrPtr &);
    const ErrorId *message;
};

// In bit order: the first rule broken is the one reported.
const NameRule nameRules[] = {
    {StrOps::NAME_LENGTH, BadLength, &MsgSupp::NameLength},
    {StrOps::NAME_PRINTABLE, NonPrintable, &MsgSupp::NameNotPrintable},
    {StrOps::NAME_SPACE, WhiteSpace, &MsgSupp::NameHasSpace},
    {StrOps::NAME_REVCHARS, RevChars, &MsgSupp::NameRevChars},
    {StrOps::NAME_SLASH, SlashOrRelative, &MsgSupp::NameSlash},
    {StrOps::NAME_WILD, Wildcards, &MsgSupp::NameWildcards},
    {StrOps::NAME_PERCENT, Percent, &MsgSupp::NamePercent},
    {StrOps::NAME_COMMA, Comma, &MsgSupp::NameComma},
    {StrOps::NAME_EQUALS, Equals, &MsgSupp::NameEquals},
    {StrOps::NAME_NUMERIC, Numeric, &MsgSupp::NameNumeric},
};

}  // namespace

void StrOps::ValidateName(const StrPtr &name, int flags, Error *e)
{
    // Returns at the first broken rule, so e receives at most one message; a name that passes
    // leaves e untouched.
    for (const NameRule &rule : nameRules) {
        if (!(flags & rule.flag) || !rule.breaks(name))
            continue;
        // The length message takes the limit as its argument, where the other messages take the
        // name.
        if (rule.flag == NAME_LENGTH) {
            e->Set(*rule.message) << static_cast<int>(NAME_MAX_LENGTH);
        } else {
            // The name is shown, so control bytes must not reach a log.
            StrBuf shown;
            ReplaceNonPrintable(name, shown);
            e->Set(*rule.message) << shown;
        }
        return;
    }
}

// --- common path prefix ---

int StrOps::CommonPrefix(StrBuf &remembered, int &length, const StrPtr &path)
{
    // After a first path "//a/b/x" length is 6. For "//a/bc/y" the comparison stops at n = 5, and
    // cutting back to the slash leaves 4, "//a/". Once set, length can only shrink, and at 0 it
    // stays there.
    int n;
    if (length < 0) {
        remembered.Set(path);
        n = path.Length();
    } else {
        int limit = length < path.Length() ? length : path.Length();
        n = 0;
        while (n < limit && StrPtr::EqualCharByCaseMode(remembered.Text()[n], path.Text()[n]))
            n++;
        if (n == length)
            return length;  // still ends just after a '/'
    }
    // Without this step a half-matched directory name such as "//a/b" would count as shared. With
    // no '/' in the matched part the result is 0.
    while (n > 0 && remembered.Text()[n - 1] != '/')
        n--;
    length = n;
    return length;
}

// --- column lines ---

void StrOps::FormatColumns(StrBuf &out, const StrPtr *texts, int count, int width)
{
    out.Clear();
    if (width < 0)
        width = 0;
    if (count <= 0) {
        out.Terminate();
        return;
    }

    // Room for the texts once the blanks between them are placed.
    long room = static_cast<long>(width) - (count - 1);
    long total = 0;
    for (int i = 0; i < count; i++)
        total += texts[i].Length();

    std::vector<long> allot(count);
    for (int i = 0; i < count; i++)
        allot[i] = texts[i].Length();

    // Example: width 20 and lengths 3, 10 and 12 leave room 18. The first share is 6, so the 3 is
    // settled; the next is 15 / 2 = 7, which settles nothing. The remaining two get 8 and 7.
    if (total > room) {
        // Texts within an even share keep their length; the others share
        // what is left, again and again until no more fall within it.
        std::vector<bool> open(count, true);
        long budget = room > 0 ? room : 0;
        int left = count;
        // The test of left guards the division: when the blanks alone exceed the width and the
        // texts are empty, each gets settled and left reaches 0.
        for (bool fixed = true; fixed && left > 0;) {
            fixed = false;
            long share = budget / left;
            for (int i = 0; i < count; i++) {
                if (open[i] && texts[i].Length() <= share) {
                    open[i] = false;
                    budget -= texts[i].Length();
                    left--;
                    fixed = true;
                }
            }
        }
        if (left > 0) {
            long share = budget / left, extra = budget % left;
            for (int i = 0; i < count; i++) {
                if (!open[i])
                    continue;
                allot[i] = share + (extra > 0 ? 1 : 0);
                if (extra > 0)
                    extra--;
            }
        }
    }

    for (int i = 0; i < count; i++) {
        if (i > 0)
            out.Append(" ", 1);
        const StrPtr &t = texts[i];
        int a = static_cast<int>(allot[i]);
        if (a >= t.Length()) {
            out.Append(t.Text(), t.Length());
        } else if (a >= 5) {
            // Three bytes go to the dots and an odd byte goes to the head: a = 8 gives head 3 and
            // tail 2.
            int tail = (a - 3) / 2, head = a - 3 - tail;
            out.Append(t.Text(), head);
            out.Append("...", 3);
            out.Append(t.Text() + t.Length() - tail, tail);
        } else if (a > 0) {
            out.Append(t.Text(), a);
        }
    }
    // Only the blanks can still be too many: a width below count - 1.
    if (out.Length() > width)
        out.SetLength(width);
    out.Terminate();
}
