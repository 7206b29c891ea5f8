/*
 * Checks the diff library from its flag parsing up to its written output. Most tests write two
 * texts to files, run a Diff over them and compare what it wrote to an in-memory stream with a
 * literal text. Others hand the output to GNU patch, or rebuild the second text from the matched
 * runs, so that random inputs need no expected output of their own. Order matters throughout:
 * flags are parsed first, then the inputs are set, then the output, and only then does the diff
 * run. Inputs reuse fixed names in the test's directory, so a later call replaces the files of an
 * earlier one.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/sequence.h"
#include "diff/sequencematch.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "tests/diff/difftest.h"
#include "tests/files/filetest.h"

using filetest::Command;
using filetest::Slurp;
using filetest::Spit;
using difftest::Join;
using filetest::TunableScope;

namespace {

// Both ends are included, one number to a line, so Numbered(1, 3) is "1\n2\n3\n". A range with
// from above to gives an empty string.
std::string Numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += std::to_string(i) + "\n";
    return s;
}

// Captures what a Diff writes to a stream.
class Capture {
public:
    // open_memstream keeps the addresses of buf and len and updates both as the stream is written.
    // Members are initialised in declaration order, so mem has to stay declared after them:
    // otherwise their own initialisers would overwrite what the stream had stored.
    Capture() : mem(open_memstream(&buf, &len)) {}
    ~Capture() {
        // The stream must be closed before its buffer is freed, because fclose still flushes into
        // buf and may move it. The buffer belongs to the caller of open_memstream, so fclose
        // doesn't release it.
        if (mem) fclose(mem);
        free(buf);
    }
    FILE *Stream() { return mem; }
    std::string Text() {
        // buf and len are current only after a flush, and a later write may move the buffer, hence
        // the copy returned here. The length is passed explicitly so that NUL bytes in the output
        // survive.
        fflush(mem);
        return std::string(buf, len);
    }

private:
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem;
};

// Run goes from two texts to the output text, Write does the same for files that are already set
// up and leaves the error to the caller, and Patched turns an output back into a file. Tests of
// failing inputs call Write, since Run expects no error.
class DiffOutputTest : public difftest::DiffFiles {
protected:
    // The differences of a and b under flags.
    std::string Run(const std::string &a, const std::string &b, const char *flags, bool *same = nullptr,
                    FileSysType type = FTYPE_BINARY) {
        // The inputs are rewritten as "a" and "b" on each call. A test that needs the first file
        // afterwards, to patch it, relies on "a" still holding the text of the last Run.
        auto fa = File(Put("a", a), type), fb = File(Put("b", b), type);
        Diff d;
        Error e;
        std::string text = Write(d, fa.get(), fb.get(), flags, &e);
        EXPECT_FALSE(e.Test());
        // Asked after the diff has run, while d and both files still exist.
        if (same) *same = d.SameInputs();
        return text;
    }

    // What d writes for fa and fb under flags; the input error in e.
    static std::string Write(Diff &d, FileSys *fa, FileSys *fb, const char *flags, Error *e) {
        DiffFlags f(flags);
        // An error here does not stop the function: the diff is run all the same, so that callers
        // can check that nothing is written after a failed input.
        d.SetInput(fa, fb, f, e);
        // The stream closes when this function returns, so afterwards a caller may ask d about its
        // state but must not write through it.
        Capture out;
        d.SetOutputStream(out.Stream());
        d.DiffWithFlags(f);
        return out.Text();
    }

    // The file at path after GNU patch applied patch (normal or unified
    // output) to it; what patch said when it failed.
    std::string Patched(const std::string &path, std::string patch, bool unified) {
        // Unified patches need file names to be recognised.
        if (unified) patch = "--- a\n+++ b\n" + patch;
        std::string pd = Put("patch", patch), po = dir / "out";
        // Empties the result of an earlier call, so that old output can't be taken for this one's.
        Spit(po, "");
        // With -s patch is silent on success, so the command's whole output is then "rc=0". Any
        // message, even with a zero status, makes the comparison below fail and ends up in the
        // returned text.
        std::string res = Command("patch -s -o '" + po + "' '" + path + "' '" + pd + "' 2>&1; echo rc=$?");
        return res == "rc=0" ? Slurp(po) : "patch failed: " + res;
    }
};

// The shell prints "yes" only if it finds the command, so tests can skip instead of failing on a
// machine without patch.
bool HavePatch() {
    return Command("command -v patch >/dev/null && echo yes") == "yes";
}

TEST(DiffFlagsTest, ParsesFlagTexts) {
    struct Case {
        const char *text;
        // The values are those of outputKind, tokenKind, extraMode and contextCount. A context of
        // -1 means that the text held no digits, which differs from an explicit 0 as in "u0"; a
        // null text gives 0 instead. Digits add up across letters, so "12u34" reads as 1234, and a
        // number too large for an int stops at INT_MAX. In "hl" the h sets output 4 and token 1,
        // then l changes only the token to 2.
        int output, token, extra, context;
    } cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"", 0, 0, 0, -1},
        {"u", 2, 0, 0, -1},
        {"U", 2, 0, 0, -1},
        {"u0", 2, 0, 0, 0},
        {"c5", 1, 0, 0, 5},
        {"C", 1, 0, 0, -1},
        {"12u34", 2, 0, 0, 1234},
        {"n", 3, 0, 0, -1},
        {"s", 5, 0, 0, -1},
        {"h", 4, 1, 0, -1},
        {"H", 4, 1, 0, -1},
        {"v", 4, 5, 0, -1},
        {"ub", 2, 3, 0, -1},
        {"l", 0, 2, 0, -1},
        {"w", 0, 4, 0, -1},
        {"hl", 4, 2, 0, -1},  // later letters override field by field
        {"uc", 1, 0, 0, -1},
        {"g", 0, 0, 1, -1},
        {"t", 0, 0, 2, -1},
        {"x", 0, 0, 3, -1},
        {"gx", 0, 0, 4, -1},
        {"xg", 0, 0, 4, -1},
        {"xt", 0, 0, 2, -1},
        {"-u 3 ?z", 2, 0, 0, 3},  // anything else is ignored
        {"99999999999999999999u", 2, 0, 0, INT_MAX},
    };
    for (auto &c : cases) {
        DiffFlags f(c.text);
        EXPECT_EQ(f.outputKind, c.output) << (c.text ? c.text : "(null)");
        EXPECT_EQ(f.tokenKind, c.token) << (c.text ? c.text : "(null)");
        EXPECT_EQ(f.extraMode, c.extra) << (c.text ? c.text : "(null)");
        EXPECT_EQ(f.contextCount, c.context) << (c.text ? c.text : "(null)");
    }
    StrPtr u3("u3");
    DiffFlags f;
    f.Init(&u3);
    EXPECT_EQ(f.outputKind, DiffFlags::Unified);
    EXPECT_EQ(f.ContextLines(), 3);
    // The same object is initialised again, so the 0 expected next shows that a null pointer
    // overwrites the 3 left by "u3" instead of keeping it.
    f.Init(static_cast<const StrPtr *>(nullptr));
    EXPECT_EQ(f.contextCount, 0);
    // No digits leave contextCount at -1, which ContextLines turns into the default of 3.
    EXPECT_EQ(DiffFlags("u").ContextLines(), 3);
}

TEST_F(DiffOutputTest, FormatsOnFixedExamples) {
    const std::string ten = Numbered(1, 10);
    const std::string tenEdited = "1\n2\n3\n4\nfive\n6\n7\n9\n10\nX\n";
    // In normal output a deletion names the line of the second file it follows, as in 3,4d2, and
    // an insertion the line of the first file, as in 2a3,4. Context output keeps both range
    // headers but lists no lines for a side without changes: deleting 3 and 4 leaves "--- 2,3
    // ----" with nothing under it.
    struct Case {
        const char *flags;
        std::string a, b, out;
    } cases[] = {
        // One line changed, two deleted, two inserted.
        {"", ten, "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n", "5c5\n< 5\n---\n> five\n"},
        {"", Numbered(1, 6), "1\n2\n5\n6\n", "3,4d2\n< 3\n< 4\n"},
        {"", "1\n2\n5\n6\n", Numbered(1, 6), "2a3,4\n> 3\n> 4\n"},
        {"", "a\n", "", "1d0\n< a\n"},
        {"", "", "a\nb\n", "0a1,2\n> a\n> b\n"},
        {"", "1\n2\n3\n", "1\nx\ny\n", "2,3c2,3\n< 2\n< 3\n---\n> x\n> y\n"},
        {nullptr, ten, tenEdited, "5c5\n< 5\n---\n> five\n8d7\n< 8\n10a10\n> X\n"},
        {"s", ten, tenEdited, "add 1 chunks 1 lines\ndeleted 1 chunks 1 lines\nchanged 1 chunks 1 / 1 lines\n"},
        {"n", ten, tenEdited, "d5 1\na5 1\nfive\nd8 1\na10 1\nX\n"},
        {"n", "a\nb\n", "", "d1 2\n"},
        {"u", ten, tenEdited,
         "@@ -2,9 +2,9 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n-8\n 9\n 10\n+X\n"},
        {"u1", ten, tenEdited, "@@ -4,7 +4,7 @@\n 4\n-5\n+five\n 6\n 7\n-8\n 9\n 10\n+X\n"},
        {"u0", ten, tenEdited, "@@ -5,1 +5,1 @@\n-5\n+five\n@@ -8,1 +8,0 @@\n-8\n@@ -11,0 +10,1 @@\n+X\n"},
        // Empty ranges are numbered from start + 1.
        {"u", "", "a\nb\n", "@@ -1,0 +1,2 @@\n+a\n+b\n"},
        {"u", "a\n", "", "@@ -1,1 +1,0 @@\n-a\n"},
        {"c", ten, tenEdited,
         "***************\n*** 2,10 ****\n  2\n  3\n  4\n! 5\n  6\n  7\n- 8\n  9\n  10\n"
         "--- 2,10 ----\n  2\n  3\n  4\n! five\n  6\n  7\n  9\n  10\n+ X\n"},
        {"c1", Numbered(1, 6), "1\n2\n5\n6\n", "***************\n*** 2,5 ****\n  2\n- 3\n- 4\n  5\n--- 2,3 ----\n"},
        {"c1", "1\n2\n5\n6\n", Numbered(1, 6), "***************\n*** 2,3 ****\n--- 2,5 ----\n  2\n+ 3\n+ 4\n  5\n"},
        // Missing final line ends.
        {"u", "a\nb\n", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
        {"u", "a\nb", "a\nc\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"},
        {"", "a\nb\n", "a\nc", "2c2\n< b\n---\n> c"},
        {"n", "a\nb\n", "a\nc", "d2 1\na2 1\nc"},
        // A header never continues a line without its line end.
        {"", "a\nb", "a\nc\n", "2c2\n< b\n---\n> c\n"},
        {"c0", "a\nb", "a\nc\n", "***************\n*** 2,2 ****\n! b\n--- 2,2 ----\n! c\n"},
        {"c", "x\na\nb", "y\na\nb", "***************\n*** 1,3 ****\n! x\n  a\n  b\n--- 1,3 ----\n! y\n  a\n  b"},
        // Whitespace rules of the line readers.
        {"ub", "a  b\nc\n", "a b\nc\n", ""},
        {"u", "a  b\nc\n", "a b\nc\n", "@@ -1,2 +1,2 @@\n-a  b\n+a b\n c\n"},
        {"ub", "ab\nc\n", "a b\nc\n", "@@ -1,2 +1,2 @@\n-ab\n+a b\n c\n"},
        {"uw", "ab\nc\n", "a b\nc\n", ""},
        {"l", "a\r\nb\n", "a\nb\n", ""},
        // HTML-style listing: the whole text, changes marked, special bytes
        // escaped.
        {"h", "if a<b && c\n", "if a>b && c\n",
         "if <font color=red>a&lt;b </font><font color=blue>a&gt;b </font>&amp;&amp; c\n"},
        {"v", "x=<a>;\n", "x=<b>;\n", "x=&lt;<font color=red>a</font><font color=blue>b</font>&gt;;\n"},
        {"h", "one two\n", "one\n", "<font color=red>one two\n</font><font color=blue>one\n</font>"},
        {"h", "same <text>\n", "same <text>\n", "same &lt;text&gt;\n"},
        {"h", "", "", ""},
    };
    // Comparison is of the whole output, so spacing, line ends and the order of hunks are all
    // fixed by the table.
    for (auto &c : cases) {
        EXPECT_EQ(Run(c.a, c.b, c.flags), c.out)
            << "flags '" << (c.flags ? c.flags : "(null)") << "'\n" << c.a << "--\n" << c.b;
    }
}

// Summary and HTML-style output write something even when nothing differs, so an empty output
// can't serve as the sign of equal inputs. SameInputs has to answer that for each format.
TEST_F(DiffOutputTest, IdenticalInputs) {
    const std::string text = "a <b>\nc & d\n";
    struct Case {
        const char *flags;
        std::string out;
    } cases[] = {
        {"", ""},
        {"c", ""},
        {"u", ""},
        {"n", ""},
        {"s", "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n"},
        {"h", "a &lt;b&gt;\nc &amp; d\n"},
    };
    for (auto &c : cases) {
        // Starts as the opposite of the expected answer, so the check below rests on what Run
        // stored.
        bool same = false;
        EXPECT_EQ(Run(text, text, c.flags, &same), c.out) << c.flags;
        EXPECT_TRUE(same) << c.flags;
    }
    bool same = true;
    EXPECT_EQ(Run("", "", "s", &same), "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n");
    EXPECT_TRUE(same);
    Run(text, "x\n" + text, "", &same);
    EXPECT_FALSE(same);
}

TEST_F(DiffOutputTest, HunksJoinAcrossTwiceTheContext) {
    auto count = [](const std::string &out, const std::string &header) {
        int n = 0;
        // Moving on by one character after a match is enough because neither header overlaps
        // itself in the output: "@@ -" occurs once in a hunk header, and the row of stars is
        // exactly as long as the text searched for.
        for (size_t p = 0; (p = out.find(header, p)) != std::string::npos; p++) n++;
        return n;
    };
    // Line 1 and the line after the gap changed; 2c = 6 unchanged lines
    // keep them in one hunk, 7 split them.
    for (int gap : {6, 7}) {
        std::string a = Numbered(1, 20);
        std::string b = "one\n" + Numbered(2, gap + 1) + "changed\n" + Numbered(gap + 3, 20);
        int hunks = gap == 6 ? 1 : 2;
        EXPECT_EQ(count(Run(a, b, "u3"), "@@ -"), hunks) << gap;
        EXPECT_EQ(count(Run(a, b, "c3"), "***************"), hunks) << gap;
    }
}

TEST_F(DiffOutputTest, TextTypeFiles) {
    // The text classes deliver translated bytes, so positions are counted
    // in what a read gives (without a byte-order mark).
    struct Case {
        FileSysType type;
        // The byte-order marks are separate literals because a hex escape would otherwise take the
        // following "a" as one more digit. UTF-16 texts need their length of 14, 2 bytes of mark
        // and 6 characters of 2 bytes, since the first NUL would end them.
        std::string a, b;
    } cases[] = {
        {FTYPE_TEXT, "a\nb\nc\n", "a\nB\nc\n"},
        {FTYPE_UTF8, "a\nb\nc\n", "a\nB\nc\n"},
        {FTYPE_UTF8, "\xef\xbb\xbf" "a\nb\nc\n", "\xef\xbb\xbf" "a\nB\nc\n"},
        {FTYPE_UTF16, std::string("\xff\xfe" "a\0\n\0b\0\n\0c\0\n\0", 14), std::string("\xff\xfe" "a\0\n\0B\0\n\0c\0\n\0", 14)},
    };
    // Every row expects the same output, though the bytes on disk differ: neither the mark nor the
    // encoding may show.
    for (auto &c : cases)
        EXPECT_EQ(Run(c.a, c.b, "u", nullptr, c.type), "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n") << "type " << c.type;
    // Many blocks: writing a change seeks back into the file.
    TunableScope block(TUNE_FILESYS_BUFSIZE, 4096);
    std::string a = Numbered(1, 3000), b = Numbered(1, 1499) + "changed\n" + Numbered(1501, 3000);
    for (FileSysType type : {FTYPE_TEXT, FTYPE_UTF8, FTYPE_BINARY})
        EXPECT_EQ(Run(a, b, "u0", nullptr, type), "@@ -1500,1 +1500,1 @@\n-1500\n+changed\n") << "type " << type;
}

// Random line texts from a small alphabet, so that equal lines recur.
std::vector<std::string> RandomLines(std::mt19937 &rng, int n, int alphabet) {
    // The texts carry no line end; Join adds it. The alphabet must be at least 1, as it is used as
    // a divisor, and at most 26 to stay within the letters.
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
    return v;
}

// Works on its own copy, so the caller's lines stay as they were. Edits can undo each other, which
// means the result may equal the input even when edits is above 0.
std::vector<std::string> Edited(std::mt19937 &rng, std::vector<std::string> v, int edits, int alphabet) {
    for (int k = 0; k < edits; k++) {
        // The position may be one past the last line, where nothing can be erased, so the edit
        // becomes an insertion at the end. An empty list likewise only gets insertions.
        size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
        if (rng() % 2 && at < v.size())
            v.erase(v.begin() + static_cast<long>(at));
        else
            v.insert(v.begin() + static_cast<long>(at), std::string(1, static_cast<char>('a' + rng() % alphabet)));
    }
    return v;
}

TEST_F(DiffOutputTest, PatchAppliesNormalAndUnifiedOutput) {
    if (!HavePatch()) GTEST_SKIP() << "GNU patch is not installed";
    // A fixed seed repeats the same rounds on each run, so a failing round can be reproduced.
    // Adding or removing a draw changes all the rounds after it.
    std::mt19937 rng(5);
    for (int round = 0; round < 30; round++) {
        int alphabet = 2 + static_cast<int>(rng() % 6);
        auto a = RandomLines(rng, static_cast<int>(rng() % 60), alphabet);
        // Every third round compares unrelated lists; the others make 1 to 10 edits to a. With
        // only 2 to 7 different lines there are many equal ones, so the matcher has many possible
        // alignments to choose from.
        auto b = round % 3 ? Edited(rng, a, 1 + static_cast<int>(rng() % 10), alphabet)
                           : RandomLines(rng, static_cast<int>(rng() % 60), alphabet);
        std::string pa = Put("a", Join(a)), pb = Put("b", Join(b));
        for (const char *flags : {"", "u", "u1"}) {
            std::string patch = Run(Join(a), Join(b), flags);
            // No output is right only for equal inputs, and there is then nothing to apply.
            if (patch.empty()) {
                ASSERT_EQ(a, b);
                continue;
            }
            // Run has rewritten "a" with the same text, so pa still names the unpatched first
            // file. An empty flag text means normal output; the other two are unified.
            ASSERT_EQ(Patched(pa, patch, *flags != 0), Join(b)) << "flags '" << flags << "'\n" << patch;
        }
    }
}

// Random texts of the kinds that trip line handling: CR LF and lone CR,
// NUL bytes, long lines, a last line without line end (only where the
// output marks it: unified), files with nothing in common.
std::string RandomText(std::mt19937 &rng, int lines, bool mayEndMidLine) {
    // The NUL piece is built with a length because a plain literal would give an empty string. The
    // index drawn below assumes eight entries.
    static const std::string pieces[] = {"x", "y", "abc", "\r", " ", "\t", std::string(1, '\0'), "<&>"};
    std::string s;
    for (int i = 0; i < lines; i++) {
        // One line in 20 is a run of 1000 to 20999 equal letters and one in 20 starts with a NUL
        // byte. The rest are 0 to 3 pieces, so empty lines occur too.
        int kind = static_cast<int>(rng() % 20);
        if (kind == 0) {
            s += std::string(1000 + rng() % 20000, static_cast<char>('a' + rng() % 3));
        } else if (kind == 1) {
            s += std::string(1, '\0') + "nul";
        } else {
            for (int k = static_cast<int>(rng() % 4); k > 0; k--) s += pieces[rng() % 8];
        }
        s += rng() % 6 == 0 ? "\r\n" : "\n";
    }
    // A CR left by cutting the final LF goes as well: "x\r\n" becomes "x". If the last line was
    // empty, as in "x\n\n", the cut leaves "x\n", which still ends in a line end.
    if (mayEndMidLine && !s.empty() && rng() % 2) {
        s.pop_back();
        if (!s.empty() && s.back() == '\r') s.pop_back();
    }
    return s;
}

// Seeded random pairs through normal and unified output into GNU patch:
// the patched first file is the second, byte for byte.
TEST_F(DiffOutputTest, RandomPairsPatchBackExactly) {
    if (!HavePatch()) GTEST_SKIP() << "GNU patch is not installed";
    std::mt19937 rng(76);
    for (int round = 0; round < 300; round++) {
        const bool unified = round % 2;
        // Every tenth round may reach 2999 lines. Those rounds are even and multiples of 5, so
        // they use normal output against an unrelated second text of at most 79 lines.
        const int n = static_cast<int>(rng() % (round % 10 == 0 ? 3000 : 80));
        std::string a = RandomText(rng, n, unified), b;
        if (round % 5 == 0) {
            b = RandomText(rng, static_cast<int>(rng() % 80), unified);  // nothing in common
        } else {
            // Lines of a, some dropped, some replaced, some added.
            std::vector<std::string> lines;
            size_t at = 0;
            while (at < a.size()) {
                size_t end = a.find('\n', at);
                // Each piece keeps its line end, and only the last can lack one. Joining the
                // pieces again therefore gives a exactly, and no piece is empty, which the calls
                // of back() below depend on.
                end = end == std::string::npos ? a.size() : end + 1;
                lines.push_back(a.substr(at, end - at));
                at = end;
            }
            for (int k = static_cast<int>(rng() % 6); k > 0; k--) {
                size_t i = lines.empty() ? 0 : rng() % lines.size();
                int what = static_cast<int>(rng() % 3);
                // Made of 1 to 3 complete lines, and drawn even when a line is going to be
                // dropped.
                std::string added = RandomText(rng, 1 + static_cast<int>(rng() % 3), false);
                // A last line without line end is neither dropped nor replaced, and additions go
                // before an existing line. It thus stays last, and no other line is glued to it.
                if (what == 0 && !lines.empty() && lines[i].back() == '\n')
                    lines.erase(lines.begin() + static_cast<long>(i));
                else if (what == 1 && !lines.empty() && lines[i].back() == '\n')
                    lines[i] = added;
                else
                    lines.insert(lines.begin() + static_cast<long>(i), added);
            }
            for (const std::string &l : lines) b += l;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        std::string patch = Run(a, b, unified ? "u" : "");
        // Zero edits, or edits that cancel out, leave both texts equal; an empty output is
        // accepted only then.
        if (patch.empty()) {
            ASSERT_EQ(a, b);
            continue;
        }
        ASSERT_EQ(Patched(Put("a", a), patch, unified), b) << patch.substr(0, 2000);
    }
}

// An input that can be read only once, from its start, as the console's
// <(command) gives one: a pipe, or a FIFO with its writer.  pclose ends the
// writer even when the input was not read to its end.
class OneTimeInput {
public:
    // An empty fifo selects the pipe. In both cases path is the name to open, and source must
    // already be written, as the writer starts at once.
    OneTimeInput(const std::string &source, const std::string &fifo) {
        if (fifo.empty()) {
            writer = popen(("cat '" + source + "'").c_str(), "r");
            // The name refers to the read end held by this process, so it is valid only as long as
            // writer is open.
            path = "/dev/fd/" + std::to_string(fileno(writer));
        } else {
            // The FIFO must exist before the writer starts, or the shell's redirection would
            // create an ordinary file in its place.
            EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
            // Opening a FIFO for writing blocks until someone opens it for reading. The time limit
            // ends a writer whose reader never came, so that pclose can't wait for ever.
            writer = popen(("timeout 300 sh -c \"cat '" + source + "' > '" + fifo + "'\"").c_str(), "r");
            path = fifo;
        }
    }
    ~OneTimeInput() { pclose(writer); }
    std::string path;

private:
    FILE *writer;
};

// An input read once must be shown whole: one that fits in a buffer is,
// a longer one cannot be read from its start again and is refused before
// anything is written.  Never a short result.
TEST_F(DiffOutputTest, PipesAndFifosAreShownWholeOrRefused) {
    auto numbered = [](int lines) {
        std::string s;
        for (int i = 1; i <= lines; i++) s += "line " + std::to_string(i) + "\n";
        return s;
    };
    const std::string small = numbered(100), big = numbered(10000);  // 1 KiB, 100 KiB
    // The two sizes, 792 and 98894 bytes, must lie on either side of the buffer size. If a changed
    // default let both fit, the refusal would no longer be tested.
    ASSERT_LT(static_cast<int64_t>(small.size()), FileSys::BufferSize());
    ASSERT_GT(static_cast<int64_t>(big.size()), FileSys::BufferSize());
    auto edited = [](std::string s) {
        s.replace(s.find("line 3\n"), 7, "three\n");
        s.replace(s.rfind("line "), 5, "LINE ");
        return s + "added\n";
    };
    // Numbers the FIFOs, since mkfifo fails on a name that exists.
    int made = 0;
    for (const std::string *content : {&small, &big})
        for (bool fifo : {false, true})
            for (FileSysType type : {FTYPE_BINARY, FTYPE_TEXT})
                for (bool first : {true, false})
                    for (const char *flags : {"", "c", "u", "n", "h", "s"}) {
                        const bool fits = content == &small;
                        SCOPED_TRACE(std::string(fits ? "1 KiB " : "100 KiB ") + (fifo ? "FIFO" : "pipe") +
                                     " type " + std::to_string(type) + (first ? " first" : " second") +
                                     " flags '" + flags + "'");
                        const std::string other = edited(*content);
                        // The reference output comes from ordinary files with the same contents,
                        // type, flags and order.
                        const std::string expected =
                            first ? Run(*content, other, flags, nullptr, type) : Run(other, *content, flags, nullptr, type);
                        ASSERT_NE("", expected);
                        // Declared before the files that read from it, so it is destroyed after
                        // them and its destructor doesn't wait for a writer while a reader still
                        // holds the other end.
                        OneTimeInput once(Put("source", *content), fifo ? dir / ("fifo" + std::to_string(made++)) : "");
                        auto fp = File(once.path, type), fo = File(Put("other", other), type);
                        Diff d;
                        Error e;
                        const std::string text =
                            Write(d, first ? fp.get() : fo.get(), first ? fo.get() : fp.get(), flags, &e);
                        if (fits) {
                            EXPECT_FALSE(e.Test());
                            EXPECT_EQ(expected, text);
                        } else {
                            // The refusal must show in three ways: the error is set, RereadFailed
                            // tells it from other input errors, and not a single byte was written.
                            EXPECT_TRUE(e.Test());
                            EXPECT_TRUE(d.RereadFailed());
                            EXPECT_EQ("", text);
                        }
                    }
}

// A file whose stat size is 0 but which has content is read to its end.
TEST_F(DiffOutputTest, ProcFilesAreReadToTheirEnd) {
    const std::string proc = "/proc/filesystems";  // stable while the test runs
    const std::string content = Slurp(proc);
    ASSERT_NE("", content);
    const std::string copy = Put("copy", content), empty = Put("empty", "");
    for (FileSysType type : {FTYPE_BINARY, FTYPE_TEXT})
        for (const char *flags : {"", "c", "u", "n", "h", "s"}) {
            SCOPED_TRACE("type " + std::to_string(type) + " flags '" + flags + "'");
            const std::string expected = Run("", content, flags, nullptr, type);
            // Against a copy the two must count as the same; against an empty file each line must
            // appear as added, exactly as for an ordinary file with that content.
            for (bool againstCopy : {true, false}) {
                auto fp = File(proc, type), fo = File(againstCopy ? copy : empty, type);
                Diff d;
                Error e;
                const std::string text = Write(d, fo.get(), fp.get(), flags, &e);
                ASSERT_FALSE(e.Test());
                if (againstCopy)
                    EXPECT_TRUE(d.SameInputs());
                else
                    EXPECT_EQ(expected, text);
            }
        }
}

// The common runs, in A's text, with the insertions between them, give B.
std::string Rebuild(SequenceMatch &m, Sequence *a, Sequence *b, const std::string &ta, const std::string &tb) {
    std::string out;
    // A run covers tokens x up to but not including u in the first sequence and y up to v in the
    // second; Offset turns a token number into a byte position.
    for (MatchRun *r = m.FirstRun(); r; r = r->next) {
        EXPECT_EQ(ta.substr(a->Offset(r->x), a->Offset(r->u) - a->Offset(r->x)),
                  tb.substr(b->Offset(r->y), b->Offset(r->v) - b->Offset(r->y)));
        out += ta.substr(a->Offset(r->x), a->Offset(r->u) - a->Offset(r->x));
        // Only text between two runs is taken from tb. Text before the first run or after the last
        // is not added, so the result equals tb only if the runs reach from its start to its end.
        // For "a\nb\n" and "a\nx\nb\n", runs over "a\n" and "b\n" with "x\n" between them give the
        // second text.
        if (r->next) out += tb.substr(b->Offset(r->v), b->Offset(r->next->y) - b->Offset(r->v));
    }
    return out;
}

TEST_F(DiffOutputTest, RunsRebuildTheSecondFile) {
    std::mt19937 rng(9);
    // The line end is listed twice to be drawn twice as often. One is taken off the size below to
    // leave out the terminating NUL.
    const char bytes[] = "ab1 \t\r\n\n.<";
    for (int round = 0; round < 150; round++) {
        std::string ta, tb;
        int na = static_cast<int>(rng() % 400), nb = static_cast<int>(rng() % 400);
        for (int i = 0; i < na; i++) ta += bytes[rng() % (sizeof bytes - 1)];
        // Odd rounds put up to 7 insertions of 1 to 5 equal bytes into the first text; even rounds
        // compare unrelated texts.
        if (round % 2) {
            tb = ta;
            for (int k = static_cast<int>(rng() % 8); k > 0; k--) {
                size_t at = rng() % (tb.size() + 1);
                tb.insert(at, std::string(1 + rng() % 5, bytes[rng() % (sizeof bytes - 1)]));
            }
        } else {
            for (int i = 0; i < nb; i++) tb += bytes[rng() % (sizeof bytes - 1)];
        }
        // The same pair is split in three ways, since the runs have to cover the second text
        // whatever a token is.
        for (int kind : {DiffFlags::Lines, DiffFlags::Words, DiffFlags::CharClass}) {
            DiffFlags flags;
            flags.tokenKind = kind;
            auto fa = File(Put("a", ta)), fb = File(Put("b", tb));
            Error e;
            Sequence sa(fa.get(), flags, &e), sb(fb.get(), flags, &e);
            ASSERT_FALSE(e.Test());
            SequenceMatch m(&sa, &sb);
            ASSERT_EQ(Rebuild(m, &sa, &sb, ta, tb), tb) << "kind " << kind;
        }
    }
}

// Two different 8-byte texts with the same hash: any line made of k such
// blocks hashes like every other line of k blocks.
std::pair<std::string, std::string> CollidingBlocks() {
    // Remembers a text for each hash until another text arrives at the same one. With 32-bit
    // hashes a pair is to be expected after some hundred thousand draws or fewer, far less than
    // trying for one given hash.
    std::map<uint32_t, std::string> seen;
    std::mt19937 rng(11);
    for (;;) {
        std::string s;
        for (int i = 0; i < 8; i++) s += static_cast<char>('a' + rng() % 26);
        uint32_t h = 0;
        // Each step multiplies and adds modulo 2^32, so the hash after a block depends only on the
        // hash before it and the block's own hash. That is why either block can stand in any place
        // of a line without changing the line's hash. Drawing the same text twice is no collision
        // and is passed over below.
        for (unsigned char c : s) h = h * 293 + c;
        auto it = seen.find(h);
        if (it != seen.end() && it->second != s) return {it->second, s};
        seen[h] = s;
    }
}

TEST_F(DiffOutputTest, ForcedHashCollisions) {
    auto blocks = CollidingBlocks();
    std::vector<std::string> lines;  // 8 lines, all with one hash
    // The three low bits of m choose the blocks: 5 is binary 101, which gives first, second,
    // first. All eight lines differ in text.
    for (int m = 0; m < 8; m++)
        lines.push_back((m & 1 ? blocks.first : blocks.second) + (m & 2 ? blocks.first : blocks.second) +
                        (m & 4 ? blocks.first : blocks.second));
    std::mt19937 rng(13);
    for (int round = 0; round < 20; round++) {
        std::vector<std::string> a, b;
        for (int i = static_cast<int>(rng() % 40); i > 0; i--) a.push_back(lines[rng() % lines.size()]);
        b = a;
        for (int k = 1 + static_cast<int>(rng() % 6); k > 0; k--) {
            size_t at = rng() % (b.size() + 1);
            if (rng() % 2 && at < b.size())
                b[at] = lines[rng() % lines.size()];
            else
                b.insert(b.begin() + static_cast<long>(at), lines[rng() % lines.size()]);
        }
        std::string ta = Join(a), tb = Join(b);
        auto fa = File(Put("a", ta)), fb = File(Put("b", tb));
        Error e;
        DiffFlags flags;
        Sequence sa(fa.get(), flags, &e), sb(fb.get(), flags, &e);
        ASSERT_FALSE(e.Test());
        if (sa.TokenCount() && sb.TokenCount()) {
            // Ties the hash computed in CollidingBlocks to the one Sequence uses. If they drifted
            // apart, the lines would stop colliding and the rounds would pass without testing the
            // comparison of texts.
            ASSERT_TRUE(sa.SameHash(0, &sb, 0));
        }
        SequenceMatch m(&sa, &sb);
        ASSERT_EQ(Rebuild(m, &sa, &sb, ta, tb), tb);
        // The normal output still patches A into B.
        std::string patch = Run(ta, tb, "");
        // An edit may have put back the same line, and equal texts leave no patch to apply.
        if (ta == tb) continue;
        std::string pd = Put("patch", patch), po = dir / "out";
        Spit(po, "");
        ASSERT_EQ(Command("patch -s -o '" + po + "' '" + (dir / "a") + "' '" + pd + "' 2>&1; echo rc=$?"), "rc=0");
        ASSERT_EQ(Slurp(po), tb);
    }
    // One colliding pair amid equal lines is a one-line change.
    std::string x = blocks.first + "\n", y = blocks.second + "\n";
    // Matching by hash alone would take x and y for the same line and print nothing.
    EXPECT_EQ(Run("p\n" + x + "q\n", "p\n" + y + "q\n", ""), "2c2\n< " + x + "---\n> " + y);
}

TEST_F(DiffOutputTest, LongLinesAndBlockReads) {
    // Lines longer than the copy buffer, read in blocks of the file layer.
    TunableScope noMap(TUNE_FILESYS_MAXMAP, 0), block(TUNE_FILESYS_BUFSIZE, 4096);
    // With its line end the first line takes 5001 bytes and crosses the block boundary at 4096, so
    // the changed line begins inside the second block. The changed lines share 3000 bytes and
    // differ only by the x at the end.
    std::string l1(5000, 'a'), l2(3000, 'b'), l2x = l2 + "x";
    std::string out = Run(Join({l1, l2, "c"}), Join({l1, l2x, "c"}), "u0");
    EXPECT_EQ(out, "@@ -2,1 +2,1 @@\n-" + l2 + "\n+" + l2x + "\n");
}

TEST_F(DiffOutputTest, InputErrorsLeaveNoMatch) {
    auto missing = File(dir / "none"), present = File(Put("p", "a\n"));
    struct Case {
        // Plain pointers: the objects stay owned by missing and present, which outlive the loop.
        // Each side is the missing one once.
        FileSys *a, *b;
    } cases[] = {{missing.get(), present.get()}, {present.get(), missing.get()}};
    for (auto &c : cases) {
        DiffFlags flags("u");
        Diff d;
        Error e;
        d.SetInput(c.a, c.b, flags, &e);
        EXPECT_TRUE(e.Test());
        Capture out;
        d.SetOutputStream(out.Stream());
        // Run in spite of the error, as a caller might: the failed input must give neither output
        // nor a claim that the files are the same.
        d.DiffWithFlags(flags);
        EXPECT_EQ(out.Text(), "");
        EXPECT_FALSE(d.SameInputs());
    }
}

TEST_F(DiffOutputTest, OwnedOutputAndItsErrors) {
    auto fa = File(Put("a", "a\n")), fb = File(Put("b", "b\n"));
    DiffFlags flags;
    Error e;
    {
        Diff d;
        d.SetInput(fa.get(), fb.get(), flags, &e);
        ASSERT_FALSE(e.Test());
        std::string po = dir / "out";
        d.SetOutput(po.c_str(), &e);
        ASSERT_FALSE(e.Test());
        d.DiffWithFlags(flags);
        // The output is buffered, so the file can be compared only after the close has written it
        // out.
        d.CloseOutput(&e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Slurp(po), "1c1\n< a\n---\n> b\n");
    }
    {
        Diff d;
        std::string bad = dir / "no/such/dir/out";
        d.SetOutput(bad.c_str(), &e);
        ASSERT_TRUE(e.Test());
        StrBuf msg;
        e.Fmt(&msg);
        EXPECT_NE(std::string(msg.Text()).find("write: " + bad), std::string::npos) << msg.Text();
        // The blocks share e, and the next one asserts that it is clear after SetOutput.
        e.Clear();
    }
    {
        // The full device takes the buffered output and fails the flush.
        Diff d;
        d.SetInput(fa.get(), fb.get(), flags, &e);
        d.SetOutput("/dev/full", &e);
        ASSERT_FALSE(e.Test());
        d.DiffWithFlags(flags);
        // The error can surface this late because the short output fits in the stream's buffer, so
        // SetOutput and the diff themselves had nothing to report.
        d.CloseOutput(&e);
        ASSERT_TRUE(e.Test());
        StrBuf msg;
        e.Fmt(&msg);
        EXPECT_NE(std::string(msg.Text()).find("write: diff"), std::string::npos) << msg.Text();
        // A second close does nothing.
        Error again;
        d.CloseOutput(&again);
        EXPECT_FALSE(again.Test());
    }
}

TEST_F(DiffOutputTest, WholeDeletion) {
    // Longer than the 4096-byte buffer below, so one line spans several reads.
    std::string longLine(10000, 'z');
    struct Case {
        // A last line without line end is closed with one and gets no marker, so "a\n\nb" counts 3
        // lines and ends in "-b\n". An empty text still gets its header, with 0 lines on both
        // sides.
        std::string text, out;
    } cases[] = {
        {"a\nb\nc\n", "@@ -1,3 +1,0 @@\n-a\n-b\n-c\n"},
        {"a\n\nb", "@@ -1,3 +1,0 @@\n-a\n-\n-b\n"},
        {"", "@@ -1,0 +1,0 @@\n"},
        {"x\n" + longLine + "\ny\n", "@@ -1,3 +1,0 @@\n-x\n-" + longLine + "\n-y\n"},
    };
    for (auto &c : cases) {
        auto f = File(Put("a", c.text));
        Error e;
        f->Open(FOM_READ, &e);
        ASSERT_FALSE(e.Test());
        // Left at its end, as after reading it in blocks.
        char buf[4096];
        while (f->Read(buf, sizeof buf, &e) > 0) {
        }
        // Already set before the call: the deletion must be written in spite of it.
        Error pending;
        pending.SysError("open", "other");
        Diff d;
        Capture out;
        d.SetOutputStream(out.Stream());
        // The file was opened by the test and has been read to its end, so the function has to go
        // back to the start itself. It leaves the file open for the Close below.
        d.WriteWholeDeletion(f.get(), &pending);
        EXPECT_EQ(out.Text(), c.out);
        EXPECT_TRUE(pending.Test());  // the caller's error stays for the caller
        f->Close(&e);
    }
    // A file that can't be read writes nothing.
    auto closed = File(Put("a", "a\n"));
    Diff d;
    Capture out;
    d.SetOutputStream(out.Stream());
    Error e;
    // The file was never opened. Not even a header may appear, unlike for an empty file, and the
    // failure isn't reported through e.
    d.WriteWholeDeletion(closed.get(), &e);
    EXPECT_EQ(out.Text(), "");
    EXPECT_FALSE(e.Test());
}

}  // namespace
