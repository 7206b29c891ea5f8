/*
 * Compiles a text pattern into a linked node program and runs it with a backtracking matcher, or
 * searches for plain text instead. RegexMatcher picks Regex or RegexFixed from its flags at
 * Compile and forwards every later call to it. Regex folds case and negates around a RegexProgram,
 * whose parser descends from Reg through Branch and Piece to Atom, and back to Reg for a group.
 * Exec then starts Try at candidate positions, and MatchAt walks the nodes from there. Compile has
 * to succeed before a match can, and errors reach the caller through Error.
 */
#include "support/regex.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"

// The compiled program is a byte string: the magic byte, then nodes of
// {opcode, 16-bit big-endian offset to the next node (0: none; backwards for
// BACK)} followed, for the string-carrying opcodes, by a zero-terminated
// operand.  It is built in two passes: the first only adds up the size, so
// that the program is allocated once and exactly.

namespace {

enum Op : unsigned char {
    END = 0,
    BOL = 1,
    EOL = 2,
    ANY = 3,
    ANYOF = 4,
    ANYBUT = 5,
    BRANCH = 6,
    BACK = 7,
    EXACTLY = 8,
    NOTHING = 9,
    STAR = 10,
    PLUS = 11,
    WORDA = 12,
    WORDZ = 13,
    OPEN = 20,   // OPEN + n, n in 1..9
    CLOSE = 30,  // CLOSE + n
};

const unsigned char MAGIC = 0x9C;
// Ten keeps OPEN + n (21 to 29) below CLOSE (30); a larger limit would make the two opcode ranges
// overlap.
const int MAXGROUPS = 10;       // group 0 is the whole match
// Links are 16-bit offsets, so a program below this size can link any two of its nodes.
const int MAXSIZE = 32767;
const int MAXDEPTH = 4000;      // recursion bound of the matcher

// Parse flags.
enum {
    WORST = 0,
    HASWIDTH = 1,  // never matches the empty text
    SIMPLE = 2,    // one byte wide: STAR and PLUS can take it
    SPSTART = 4,   // starts with * or ?
};

const int NONE = -1;  // node handle during the sizing pass

inline bool IsWord(char c)
{
    // isalnum needs a non-negative value. Bytes from 128 up never count as word characters,
    // whatever the locale says.
    unsigned char u = (unsigned char)c;
    return u < 128 && (isalnum(u) || u == '_');
}

inline bool IsRepeat(char c)
{
    return c == '*' || c == '+' || c == '?';
}

// Ends a literal run.
inline bool IsMeta(char c)
{
    // The backslash is not in this set, because Atom's literal loop handles escapes itself.
    return !c || strchr("\n$().[^|", c);
}

}  // namespace

// Compiler and matcher in one object. Parse and match state live in members, so calls on one
// object must not overlap.
class RegexProgram {
public:
    bool Compile(const char *pattern, Error *e);
    // Leftmost match; begin and end are offsets into text.
    bool Exec(const char *text, int *begin, int *end, Error *e);
    bool Failed() const { return failed; }

private:
    // Parser and emitter.
    int Reg(bool paren, int *flags);
    int Branch(int *flags);
    int Piece(int *flags);
    int Atom(int *flags);
    int Node(unsigned char op);
    void Emit(char c);
    void Insert(unsigned char op, int at);
    void Tail(int p, int val);
    void OpTail(int p, int val);
    bool Fail(const char *msg);

    // Program access.
    unsigned char OpAt(int p) const { return (unsigned char)prog[p]; }
    const char *Operand(int p) const { return prog.data() + p + 3; }
    int NextNode(int p) const;

    // Matcher.
    bool Try(const char *s);
    bool MatchAt(int scan, int depth);
    int Repeat(int p);

    // The compiled program and its shortcuts.
    std::string prog;
    char start = 0;
    bool anchored = false;
    int must = -1;  // operand position of the must-contain string
    int mustLen = 0;

    // Parse state.
    const char *parse = nullptr;
    int groups = 0;
    long size = 0;
    bool emitting = false;
    int pos = 0;

    // Match state.
    const char *input = nullptr;
    const char *bol = nullptr;
    const char *startp[MAXGROUPS];
    const char *endp[MAXGROUPS];
    Error *err = nullptr;
    bool failed = false;
};

// Returns false so that callers can fail and return in one statement. Parser methods return node
// handles instead, so their callers test failed after each nested call.
bool RegexProgram::Fail(const char *msg)
{
    failed = true;
    if (err)
        err->Set(MsgSupp::RegexError) << msg;
    return false;
}

// --- emitting ---

int RegexProgram::Node(unsigned char op)
{
    // The sizing pass takes the same path through the parser and only counts. Every byte written
    // below must be counted here, or the program outgrows its allocation.
    if (!emitting) {
        size += 3;
        return NONE;
    }
    int ret = pos;
    prog[pos++] = (char)op;
    prog[pos++] = 0;
    prog[pos++] = 0;
    return ret;
}

void RegexProgram::Emit(char c)
{
    if (!emitting) {
        ++size;
        return;
    }
    prog[pos++] = c;
}

// Puts a node in front of the operand at position at (moving it up).
void RegexProgram::Insert(unsigned char op, int at)
{
    if (!emitting) {
        size += 3;
        return;
    }
    // Links inside the moved operand are relative and move with it, so they stay right. This holds
    // only while no node outside the operand links into it, so Piece inserts before it links.
    memmove(&prog[at + 3], &prog[at], pos - at);
    pos += 3;
    prog[at] = (char)op;
    prog[at + 1] = 0;
    prog[at + 2] = 0;
}

int RegexProgram::NextNode(int p) const
{
    if (p == NONE)
        return NONE;
    int off = ((unsigned char)prog[p + 1] << 8) | (unsigned char)prog[p + 2];
    if (!off)
        return NONE;
    return OpAt(p) == BACK ? p - off : p + off;
}

// Sets the next pointer of the last node of the chain starting at p.
void RegexProgram::Tail(int p, int val)
{
    if (!emitting || p == NONE)
        return;
    int scan = p;
    for (;;) {
        int n = NextNode(scan);
        if (n == NONE)
            break;
        scan = n;
    }
    // For the pattern ab, BRANCH sits at 1, EXACTLY at 4 and END at 10, so the two links to END
    // hold 9 and 6.
    int off = OpAt(scan) == BACK ? scan - val : val - scan;
    prog[scan + 1] = (char)((off >> 8) & 0xFF);
    prog[scan + 2] = (char)(off & 0xFF);
}

// Tail on the operand of a BRANCH; anything else is left alone.
void RegexProgram::OpTail(int p, int val)
{
    if (!emitting || p == NONE || OpAt(p) != BRANCH)
        return;
    Tail(p + 3, val);
}

// --- parsing ---

int RegexProgram::Reg(bool paren, int *flagp)
{
    *flagp = HASWIDTH;
    int parno = 0;
    int ret = NONE;

    // A group becomes the chain OPEN, its BRANCH nodes, CLOSE; the top level has no opening node
    // and ends in END. Groups count from 1, so a tenth parenthesis fails.
    if (paren) {
        if (groups >= MAXGROUPS) {
            Fail("too many ()");
            return NONE;
        }
        parno = groups++;
        ret = Node(OPEN + parno);
    }

    int flags;
    int br = Branch(&flags);
    if (failed)
        return NONE;
    if (paren)
        Tail(ret, br);
    else
        ret = br;
    // The whole has width only if each alternative has it: (a|) loses the flag, and Piece then
    // refuses (a|)*.
    if (!(flags & HASWIDTH))
        *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;

    while (*parse == '|' || *parse == '\n') {
        ++parse;
        br = Branch(&flags);
        if (failed)
            return NONE;
        Tail(ret, br);
        if (!(flags & HASWIDTH))
            *flagp &= ~HASWIDTH;
        *flagp |= flags & SPSTART;
    }

    int ender = Node(paren ? CLOSE + parno : END);
    Tail(ret, ender);
    // The end of each alternative's operand must jump to the closing node, past the other
    // alternatives. OpTail skips OPEN and the closing node, as neither is a BRANCH.
    for (int b = ret; b != NONE; b = NextNode(b))
        OpTail(b, ender);

    if (paren) {
        if (*parse++ != ')') {
            Fail("unmatched ()");
            return NONE;
        }
    } else if (*parse) {
        // Branch stops at a closing parenthesis even at the top level, so a pattern such as a)
        // ends up here.
        Fail(*parse == ')' ? "unmatched ()" : "junk on end");
        return NONE;
    }
    return ret;
}

// Builds one alternative: a BRANCH node with its pieces right behind it, each linked to the next.
// The caller links the BRANCH node itself.
int RegexProgram::Branch(int *flagp)
{
    *flagp = WORST;
    int ret = Node(BRANCH);
    int chain = NONE;
    bool any = false;

    while (*parse && *parse != '|' && *parse != '\n' && *parse != ')') {
        int flags;
        int latest = Piece(&flags);
        if (failed)
            return NONE;
        *flagp |= flags & HASWIDTH;
        // Only the first piece decides how the alternative starts. It needs no link either, since
        // a BRANCH operand begins directly after its node.
        if (!any)
            *flagp |= flags & SPSTART;
        else
            Tail(chain, latest);
        chain = latest;
        any = true;
    }
    // An empty alternative still needs a node, because the matcher goes on at the BRANCH position
    // plus 3.
    if (!any)
        Node(NOTHING);
    return ret;
}

// Parses one atom and a repetition after it. The operator is seen only once the atom has been
// emitted, so Insert has to push the controlling node in front of it.
int RegexProgram::Piece(int *flagp)
{
    int flags;
    int ret = Atom(&flags);
    if (failed)
        return NONE;

    char op = *parse;
    if (!IsRepeat(op)) {
        *flagp = flags;
        return ret;
    }
    // Looping over an operand that can match nothing would go round without consuming text, as in
    // (a*)*. The ? operator does not loop, so it may take such an operand.
    if (!(flags & HASWIDTH) && op != '?') {
        Fail("*+ operand could be empty");
        return NONE;
    }
    *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);

    // A one-byte operand needs no loop of nodes: the matcher counts its repeats in Repeat.
    if (op == '*' && (flags & SIMPLE)) {
        Insert(STAR, ret);
    } else if (op == '*') {
        // x* as (x&|): loop back through the branch, or take nothing.
        Insert(BRANCH, ret);
        // The end of x is linked to BACK, and BACK, now the end of that same chain, to the first
        // BRANCH. The second BRANCH has NOTHING as its operand and is the way out of the loop.
        OpTail(ret, Node(BACK));
        OpTail(ret, ret);
        Tail(ret, Node(BRANCH));
        Tail(ret, Node(NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        Insert(PLUS, ret);
    } else if (op == '+') {
        // x+ as x(&|): after x, loop back or go on.
        int next = Node(BRANCH);
        Tail(ret, next);
        Tail(Node(BACK), ret);
        Tail(next, Node(BRANCH));
        Tail(ret, Node(NOTHING));
    } else {
        // x? as (x|)
        Insert(BRANCH, ret);
        // The second BRANCH and the end of x both lead to the NOTHING node, so taking x and
        // skipping it continue at the same place.
        Tail(ret, Node(BRANCH));
        int next = Node(NOTHING);
        Tail(ret, next);
        OpTail(ret, next);
    }
    ++parse;
    if (IsRepeat(*parse)) {
        Fail("nested *?+");
        return NONE;
    }
    return ret;
}

// Parses the smallest unit: an anchor, any byte, a set, a group, a word boundary or a literal run.
// Anchors and word boundaries keep the flags at WORST, so * and + are refused after them.
int RegexProgram::Atom(int *flagp)
{
    *flagp = WORST;
    int ret = NONE;

    switch (*parse) {
    case '^':
        ++parse;
        return Node(BOL);
    case '$':
        ++parse;
        return Node(EOL);
    case '.':
        ++parse;
        *flagp |= HASWIDTH | SIMPLE;
        return Node(ANY);
    case '[': {
        ++parse;
        if (*parse == '^') {
            ret = Node(ANYBUT);
            ++parse;
        } else {
            ret = Node(ANYOF);
        }
        // In first place, also after ^, these two bytes stand for themselves: []a] is a set of ]
        // and a.
        if (*parse == ']' || *parse == '-')
            Emit(*parse++);
        while (*parse && *parse != ']') {
            if (*parse == '-') {
                ++parse;
                if (*parse == ']' || !*parse) {
                    Emit('-');
                } else {
                    // The lower end was already emitted as an ordinary byte, so the range starts
                    // one above it. For a-c, a is in the set and this adds b and c; a-a adds
                    // nothing, and b-a fails because 99 is above 98.
                    int from = (unsigned char)parse[-2] + 1;
                    int to = (unsigned char)*parse;
                    if (from > to + 1) {
                        Fail("invalid [] range");
                        return NONE;
                    }
                    for (; from <= to; ++from)
                        Emit((char)from);
                    ++parse;
                }
            } else {
                // A backslash is an ordinary member here, with no escapes inside a set.
                Emit(*parse++);
            }
        }
        Emit(0);
        if (*parse != ']') {
            Fail("unmatched []");
            return NONE;
        }
        ++parse;
        *flagp |= HASWIDTH | SIMPLE;
        return ret;
    }
    case '(': {
        ++parse;
        int flags;
        ret = Reg(true, &flags);
        if (failed)
            return NONE;
        *flagp |= flags & (HASWIDTH | SPSTART);
        return ret;
    }
    // Branch stops before these bytes and never calls Piece on them, so this case only guards
    // against a parser error.
    case '\0':
    case '|':
    case '\n':
    case ')':
        Fail("internal urp");
        return NONE;
    case '?':
    case '+':
    case '*':
        Fail("?+* follows nothing");
        return NONE;
    case '\\':
        if (!parse[1]) {
            Fail("trailing \\");
            return NONE;
        }
        if (parse[1] == '<' || parse[1] == '>') {
            ret = Node(parse[1] == '<' ? WORDA : WORDZ);
            parse += 2;
            return ret;
        }
        break;
    default:
        break;
    }

    // A literal run of ordinary and escaped bytes.  Before a repetition its
    // last byte becomes an atom of its own, so the operator applies to it
    // alone.
    const char *p = parse;
    std::vector<const char *> tokens;
    while (!IsMeta(*p) && !IsRepeat(*p)) {
        if (*p == '\\') {
            if (!p[1]) {
                if (tokens.empty()) {
                    Fail("trailing \\");
                    return NONE;
                }
                break;  // reported when the next atom is parsed
            }
            // A word boundary is a node of its own, so it ends the run and is left for the next
            // Atom call.
            if (p[1] == '<' || p[1] == '>')
                break;
            tokens.push_back(p);
            p += 2;
        } else {
            tokens.push_back(p);
            ++p;
        }
    }
    size_t n = tokens.size();
    // For abc* the run has three tokens and keeps ab; parse goes back to c, which the next call
    // turns into a one-byte atom for the star. Tokens point at the start of an escape, so \. is
    // reread with its backslash.
    if (n > 1 && IsRepeat(*p))
        --n;
    ret = Node(EXACTLY);
    for (size_t i = 0; i < n; ++i)
        Emit(*tokens[i] == '\\' ? tokens[i][1] : *tokens[i]);
    Emit(0);
    parse = n < tokens.size() ? tokens[n] : p;
    *flagp |= HASWIDTH;
    // Only a single byte can be repeated by STAR or PLUS, since Repeat compares just the first
    // operand byte.
    if (n == 1)
        *flagp |= SIMPLE;
    return ret;
}

// Runs the parser twice over the same pattern, first to size and then to emit. On failure the
// program is left empty, which Exec reports as an error.
bool RegexProgram::Compile(const char *pattern, Error *e)
{
    err = e;
    failed = false;
    prog.clear();
    start = 0;
    anchored = false;
    must = -1;
    mustLen = 0;

    if (!pattern)
        return Fail("NULL argument");

    // Pass one: size only.
    emitting = false;
    parse = pattern;
    groups = 1;
    // One byte for the magic. The pattern ab needs 13: the magic, three 3-byte nodes, and the
    // operand ab with its zero.
    size = 1;
    int flags;
    Reg(false, &flags);
    if (failed)
        return false;
    if (size >= MAXSIZE)
        return Fail("regexp too big");

    try {
        prog.assign(size, 0);
    } catch (const std::bad_alloc &) {
        return Fail("out of space");
    }

    // Pass two: emit.
    emitting = true;
    parse = pattern;
    groups = 1;
    pos = 0;
    Emit((char)MAGIC);
    Reg(false, &flags);
    if (failed) {
        prog.clear();
        return false;
    }

    // Shortcuts for a single top-level alternative.
    int scan = 1;
    // The first BRANCH links straight to END only when there is no other alternative. With
    // several, no first byte or anchor holds for all of them.
    if (OpAt(NextNode(scan)) == END) {
        scan += 3;
        if (OpAt(scan) == EXACTLY)
            start = *Operand(scan);
        else if (OpAt(scan) == BOL)
            anchored = true;
        // A pattern that opens with an optional or repeated piece has no known first byte, so a
        // required literal is looked for instead. Only the top-level chain is walked; operands of
        // STAR and BRANCH are not on it, so optional text is never demanded. For .*ab+cd the
        // result is cd, as ab+ is split into a and a repeated b.
        if (flags & SPSTART) {
            for (; scan != NONE; scan = NextNode(scan)) {
                int len = OpAt(scan) == EXACTLY ? (int)strlen(Operand(scan)) : 0;
                // On equal lengths the later literal wins.
                if (len && len >= mustLen) {
                    must = scan + 3;
                    mustLen = len;
                }
            }
        }
    }
    return true;
}

// --- matching ---

bool RegexProgram::Exec(const char *text, int *begin, int *end, Error *e)
{
    err = e;
    failed = false;
    if (!text || prog.empty())
        return Fail("Null parameter");
    if ((unsigned char)prog[0] != MAGIC)
        return Fail("corrupted program");

    // One search of the text rules out a match before a start at each position is tried.
    if (must >= 0 && !strstr(text, prog.data() + must))
        return false;

    bol = text;
    bool found = false;
    const char *s = text;
    // An anchored pattern can match only at the start of the text, so one attempt is enough. With
    // a known first byte, only its occurrences are tried.
    if (anchored) {
        found = Try(s);
    } else if (start) {
        while (!found && !failed && (s = strchr(s, start))) {
            found = Try(s);
            if (!found)
                ++s;
        }
    } else {
        // The end of the text is tried too before the loop stops, so that $ or an empty pattern
        // can match there.
        for (;;) {
            found = Try(s);
            if (found || failed || !*s)
                break;
            ++s;
        }
    }
    if (!found || failed)
        return false;
    *begin = (int)(startp[0] - text);
    *end = (int)(endp[0] - text);
    return true;
}

// Attempts a match that starts exactly at s. On success MatchAt has left input just behind the
// matched text, which gives the end of the match.
bool RegexProgram::Try(const char *s)
{
    input = s;
    for (int i = 0; i < MAXGROUPS; ++i)
        startp[i] = endp[i] = nullptr;
    if (!MatchAt(1, 0))
        return false;
    startp[0] = s;
    endp[0] = input;
    return true;
}

// Follows the links from scan until END. It recurses where a choice may have to be undone, and
// around group marks; a false return may leave input moved, so the caller that tries again
// restores it.
bool RegexProgram::MatchAt(int scan, int depth)
{
    // Loops over more than one byte recurse on each pass: (ab)* uses three levels a pass, so some
    // 1,300 repeats reach the bound and end in an error, not in a plain mismatch.
    if (depth > MAXDEPTH)
        return Fail("internal foulup");

    while (scan != NONE) {
        if (scan < 0 || scan + 3 > (int)prog.size())
            return Fail("corrupted pointers");
        int next = NextNode(scan);
        unsigned char op = OpAt(scan);

        switch (op) {
        case BOL:
            if (input != bol)
                return false;
            break;
        case EOL:
            if (*input)
                return false;
            break;
        case WORDA:
            if (!IsWord(*input))
                return false;
            // The first byte of the text has none before it to look at, hence the comparison with
            // bol.
            if (input > bol && IsWord(input[-1]))
                return false;
            break;
        case WORDZ:
            if (IsWord(*input))
                return false;
            break;
        case ANY:
            if (!*input)
                return false;
            ++input;
            break;
        case EXACTLY: {
            const char *opnd = Operand(scan);
            size_t len = strlen(opnd);
            if (strncmp(opnd, input, len))
                return false;
            input += len;
            break;
        }
        case ANYOF:
            // The end of text needs its own test, because strchr would find the zero that ends the
            // operand.
            if (!*input || !strchr(Operand(scan), *input))
                return false;
            ++input;
            break;
        case ANYBUT:
            if (!*input || strchr(Operand(scan), *input))
                return false;
            ++input;
            break;
        case NOTHING:
        case BACK:
            break;
        case BRANCH: {
            // Stepping into the operand directly saves a recursion level; it links onward to
            // whatever follows the BRANCH.
            if (next == NONE || OpAt(next) != BRANCH) {
                next = scan + 3;  // only one choice: no need to recurse
                break;
            }
            // The first alternative that lets the rest match wins, not the longest: a|ab on the
            // text ab matches only a.
            do {
                const char *save = input;
                if (MatchAt(scan + 3, depth + 1))
                    return true;
                if (failed)
                    return false;
                input = save;
                scan = NextNode(scan);
            } while (scan != NONE && OpAt(scan) == BRANCH);
            return false;
        }
        case STAR:
        case PLUS: {
            // If a literal follows, its first byte filters the positions worth a recursive call.
            // Literals are never empty, so zero can mean no filter.
            char nextch = (next != NONE && OpAt(next) == EXACTLY) ? *Operand(next) : 0;
            int min = op == STAR ? 0 : 1;
            const char *save = input;
            int no = Repeat(scan + 3);
            if (failed)
                return false;
            // Takes as many bytes as possible, then gives them back one at a time. For .*b on
            // abab, Repeat takes 4; the end of text is not b, so the count drops to 3 and the last
            // b matches.
            while (no >= min) {
                if (!nextch || *input == nextch) {
                    if (MatchAt(next, depth + 1))
                        return true;
                    if (failed)
                        return false;
                }
                --no;
                input = save + no;
            }
            return false;
        }
        case END:
            return true;
        default:
            if (op > OPEN && op < OPEN + MAXGROUPS) {
                int n = op - OPEN;
                const char *save = input;
                if (!MatchAt(next, depth + 1))
                    return false;
                // The rest is matched first, so in a repeated group the innermost call, that of
                // the last pass, sets the position and earlier passes leave it alone.
                if (!startp[n])
                    startp[n] = save;
                return true;
            }
            if (op > CLOSE && op < CLOSE + MAXGROUPS) {
                int n = op - CLOSE;
                const char *save = input;
                if (!MatchAt(next, depth + 1))
                    return false;
                if (!endp[n])
                    endp[n] = save;
                return true;
            }
            return Fail("memory corruption");
        }
        scan = next;
    }
    // Each chain the compiler builds ends in END, so running out of links means a damaged program.
    return Fail("corrupted pointers");
}

// Counts how often the one-byte node at p matches from input on, and moves input behind the last
// of them. MatchAt resets input when it gives bytes back.
int RegexProgram::Repeat(int p)
{
    const char *scan = input;
    const char *opnd = Operand(p);
    int count = 0;
    switch (OpAt(p)) {
    case ANY:
        // Any byte matches, newlines included, so the count is the rest of the text.
        count = (int)strlen(scan);
        scan += count;
        break;
    case EXACTLY:
        // The operand byte is never zero, so the comparison also stops at the end of the text.
        while (*opnd == *scan) {
            ++count;
            ++scan;
        }
        break;
    case ANYOF:
        while (*scan && strchr(opnd, *scan)) {
            ++count;
            ++scan;
        }
        break;
    case ANYBUT:
        while (*scan && !strchr(opnd, *scan)) {
            ++count;
            ++scan;
        }
        break;
    default:
        Fail("internal foulup");
        return 0;
    }
    input = scan;
    return count;
}

// --- Regex ---

Regex::Regex() : engine(new RegexProgram), subject(nullptr), begin(0), end(0) {}

Regex::~Regex()
{
    delete engine;
}

void Regex::Compile(const char *text, Error *e)
{
    // A caller may pass the stored pattern itself, which then must not be set from its own buffer.
    if (text != pattern.Text())
        pattern.Set(text ? text : "");
    // Case is ignored by raising both sides: the stored pattern here, a copy of the text in Match.
    if (flags & RX_NOCASE) {
        char *p = pattern.Text();
        for (int i = 0; i < pattern.Length(); ++i)
            p[i] = (char)toupper((unsigned char)p[i]);
    }
    subject = nullptr;
    begin = end = 0;
    // A null pattern is passed on as null, so it becomes an error and not an empty pattern that
    // matches everywhere.
    engine->Compile(text ? pattern.Text() : nullptr, e);
}

bool Regex::Match(const char *text, Error *e)
{
    bool found;
    int b = 0, en = 0;
    if (text && (flags & RX_NOCASE)) {
        // Same offsets as the text: only the bytes change.
        StrBuf upper;
        upper.Set(text);
        char *p = upper.Text();
        for (int i = 0; i < upper.Length(); ++i)
            p[i] = (char)toupper((unsigned char)p[i]);
        found = engine->Exec(upper.Text(), &b, &en, e);
    } else {
        found = engine->Exec(text, &b, &en, e);
    }
    // The subject pointer only marks that there has been a match since Compile. A miss keeps the
    // offsets of the previous hit.
    if (found) {
        subject = text;
        begin = b;
        end = en;
    }
    // An error gives false even under RX_NEGATE; negating it would report a match for a pattern
    // that never ran.
    if (engine->Failed())
        return false;
    return (flags & RX_NEGATE) ? !found : found;
}

int Regex::Begin()
{
    return subject ? begin : 0;
}

int Regex::End()
{
    return subject ? end : 0;
}

// --- RegexFixed ---

void RegexFixed::Compile(const char *text, Error *)
{
    if (text != pattern.Text())
        pattern.Set(text ? text : "");
}

bool RegexFixed::Match(const char *text, Error *)
{
    begin = end = 0;
    const char *hit = nullptr;
    if (text) {
        if (!(flags & RX_NOCASE)) {
            hit = strstr(text, pattern.Text());
        } else if (pattern.Length()) {
            const char *pat = pattern.Text();
            // Compares the pattern at each start byte by byte; reaching its terminating zero means
            // that all of it matched.
            for (const char *s = text; *s && !hit; ++s) {
                int i = 0;
                while (pat[i] && s[i] && toupper((unsigned char)s[i]) == toupper((unsigned char)pat[i]))
                    ++i;
                if (!pat[i])
                    hit = s;
            }
        }
    }
    if (hit) {
        begin = (int)(hit - text);
        // Both searches compare byte for byte, so the hit is as long as the pattern.
        end = begin + pattern.Length();
    }
    bool found = hit != nullptr;
    return (flags & RX_NEGATE) ? !found : found;
}

// --- RegexMatcher ---

void RegexMatcher::Compile(const char *pattern, Error *e)
{
    delete impl;
    // Cleared before the allocation, so that a throwing new does not leave a dangling pointer
    // behind.
    impl = nullptr;
    if (flags & RX_FIXED)
        impl = new RegexFixed;
    else
        impl = new Regex;
    // The flags must be in place first, because Regex reads RX_NOCASE while compiling.
    impl->SetFlags(flags);
    impl->Compile(pattern, e);
}

bool RegexMatcher::Match(const char *text, Error *e)
{
    // Before Compile nothing matches, not even with RX_NEGATE.
    return impl ? impl->Match(text, e) : false;
}

int RegexMatcher::Begin()
{
    // A negated match succeeds because the pattern was not found, so it has no span to report.
    return (!impl || (flags & RX_NEGATE)) ? 0 : impl->Begin();
}

int RegexMatcher::End()
{
    return (!impl || (flags & RX_NEGATE)) ? 0 : impl->End();
}

const StrBuf *RegexMatcher::Pattern() const
{
    return impl ? impl->Pattern() : nullptr;
}
