/*
 * Checks how files are cut into tokens, how tokens are hashed and compared, and how two token
 * sequences are paired into runs of equal tokens. Most tests write small texts into the fixture's
 * directory, open them through SeqFile and hand the raw sequence pointers to a SequenceMatch, so
 * the SeqFile objects have to outlive the matcher. Small inputs are compared with literal run
 * lists; random ones go through CheckRuns for the list's invariants and Lcs for the best possible
 * count. The last tests cover read blocks, released or missing input, growth, and writing or
 * copying tokens with converted line ends.
 */
#include "diff/sequence.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/sequencematch.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/tunable.h"
#include "tests/diff/difftest.h"
#include "tests/files/filetest.h"

using difftest::Join;
using filetest::TunableScope;

namespace {

DiffFlags Kind(int tokenKind) {
    DiffFlags f;
    f.tokenKind = tokenKind;
    return f;
}

// Member order matters: seq holds a raw pointer to the FileSys, and as members are destroyed in
// reverse order, seq goes before file.
struct SeqFile {
    std::unique_ptr<FileSys> file;
    std::unique_ptr<Sequence> seq;
    Error e;
    SeqFile(const std::string &path, int kind) : file(FileSys::Create(FTYPE_BINARY)) {
        file->Set(StrPtr(path.c_str()));
        // Done in the body and not in the initializer list, because e is declared after seq and
        // would not be constructed yet when its address is passed.
        seq.reset(new Sequence(file.get(), Kind(kind), &e));
    }
};

// Cuts the tokens out of the original text by byte offset and length, so it tests the recorded
// positions without reading the file again.
std::vector<std::string> Tokens(Sequence *s, const std::string &text) {
    std::vector<std::string> out;
    for (int i = 0; i < s->TokenCount(); i++)
        out.push_back(text.substr(static_cast<size_t>(s->Offset(i)), static_cast<size_t>(s->Length(i))));
    return out;
}

// Half-open ranges: tokens x up to but not including u of the first file pair with y up to v of
// the second. {2, 3, 3, 4} pairs token 2 with token 3, and {4, 4, 2, 2} is an empty run.
struct Span {
    int x, u, y, v;
    bool operator==(const Span &o) const { return x == o.x && u == o.u && y == o.y && v == o.v; }
};

// Lets gtest print runs in failure messages; it has to be in the namespace of Span to be found.
std::ostream &operator<<(std::ostream &os, const Span &r) {
    return os << "(" << r.x << "," << r.u << "," << r.y << "," << r.v << ")";
}

std::vector<Span> Runs(const SequenceMatch &m) {
    std::vector<Span> out;
    for (MatchRun *r = m.FirstRun(); r; r = r->next) out.push_back({r->x, r->u, r->y, r->v});
    return out;
}

class DiffTest : public difftest::DiffFiles {};

TEST_F(DiffTest, ReadersSplitTokens) {
    struct Case {
        int kind;
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {DiffFlags::Lines, "", {}},
        {DiffFlags::Lines, "a\nbb\n", {"a\n", "bb\n"}},
        {DiffFlags::Lines, "a\r\nb", {"a\r\n", "b"}},
        {DiffFlags::Lines, "\n\n", {"\n", "\n"}},
        {DiffFlags::Words, "ab cd\te\nf\rg", {"ab ", "cd\t", "e\n", "f\r", "g"}},
        {DiffFlags::Words, "  x", {" ", " ", "x"}},
        {DiffFlags::CharClass, "ab12 \t+-\xc3\xa9x\r\r\nz\n\n", {"ab12", " \t", "+-", "\xc3\xa9x", "\r\r\n", "z", "\n", "\n"}},
        {DiffFlags::CharClass, "a\rb\r", {"a", "\r", "b", "\r"}},
        {DiffFlags::LinesAnyEnd, "a\r\nb\rc\nd", {"a\r\n", "b\r", "c\n", "d"}},
        {DiffFlags::LinesAnyEnd, "a\r\r\n\r", {"a\r", "\r\n", "\r"}},
        {DiffFlags::LinesBlankRun, "x  y\r\n", {"x  y\r\n"}},
        {DiffFlags::LinesNoBlank, "\n \n", {"\n", " \n"}},
    };
    for (auto &c : cases) {
        SeqFile f(Put("t", c.text), c.kind);
        ASSERT_FALSE(f.e.Test());
        EXPECT_EQ(Tokens(f.seq.get(), c.text), c.tokens) << "kind " << c.kind << " text '" << c.text << "'";
        // One offset past the last token is valid and gives the file size, for an empty file
        // Offset(0) == 0.
        EXPECT_EQ(f.seq->Offset(f.seq->TokenCount()), static_cast<int64_t>(c.text.size()));
    }
}

TEST_F(DiffTest, HashesFollowEachReadersFolding) {
    // The expected hash, computed apart from the readers: multiply by 293 and add the byte,
    // wrapping at 32 bits. "ab" gives 97 * 293 + 98 = 28519. The loop takes unsigned char so that
    // "\xff" adds 255 and not -1.
    auto h = [](const std::string &s) {
        uint32_t v = 0;
        for (unsigned char c : s) v = v * 293 + c;
        return static_cast<int>(v);
    };
    // The column hashed holds the bytes that count after folding. LinesAnyEnd hashes each line as
    // if it ended in LF, even when it has no line end; LinesBlankRun shrinks a run of blanks to
    // one space and drops blanks and line end at the end, but keeps a leading space; LinesNoBlank
    // drops them all.
    struct Case {
        int kind;
        std::string text;
        std::string hashed;
    } cases[] = {
        {DiffFlags::Lines, "ab\r\n", "ab\r\n"},
        {DiffFlags::LinesAnyEnd, "ab\r\n", "ab\n"},
        {DiffFlags::LinesAnyEnd, "ab", "ab\n"},
        {DiffFlags::LinesAnyEnd, "ab\r", "ab\n"},
        {DiffFlags::LinesBlankRun, " a \t b  \r\n", " a b"},
        {DiffFlags::LinesBlankRun, "a  ", "a"},
        {DiffFlags::LinesNoBlank, " a \t b  \n", "ab"},
        {DiffFlags::CharClass, "\xff", "\xff"},
    };
    for (auto &c : cases) {
        SeqFile f(Put("t", c.text), c.kind);
        ASSERT_EQ(f.seq->TokenCount(), 1) << c.text;
        EXPECT_EQ(f.seq->Hash(0), h(c.hashed)) << "kind " << c.kind << " '" << c.text << "'";
    }
}

TEST_F(DiffTest, SameTokenUnderEachReader) {
    struct Case {
        std::string a, b;
        bool eq[5];  // by kind: lines, words, anyend, blankrun, noblank
    } cases[] = {
        {"abc\r\n", "abc\n", {false, false, true, true, true}},
        {"abc", "abc\n", {false, false, true, true, true}},
        {"abc\r", "abc\n", {false, false, true, true, true}},
        {"a  b\n", "a b\n", {false, false, false, true, true}},
        {"ab\n", "a b\n", {false, false, false, false, true}},
        {"a b \n", "a b\n", {false, false, false, true, true}},
        {"\ta\n", " a\n", {false, false, false, true, true}},
        {"abc\n", "abd\n", {false, false, false, false, false}},
        {"same\n", "same\n", {true, true, true, true, true}},
    };
    for (auto &c : cases) {
        // The kind's number is the index into eq, so the rows depend on the numeric order of the
        // DiffFlags kinds. The words column only keeps the later ones in place.
        for (int kind = 0; kind < 5; kind++) {
            if (kind == DiffFlags::Words) continue;  // splits these texts into words
            SeqFile fa(Put("a", c.a), kind), fb(Put("b", c.b), kind);
            ASSERT_EQ(fa.seq->TokenCount(), 1);
            ASSERT_EQ(fb.seq->TokenCount(), 1);
            EXPECT_EQ(fa.seq->SameToken(0, fb.seq.get(), 0) != 0, c.eq[kind])
                << "kind " << kind << " '" << c.a << "' vs '" << c.b << "'";
        }
    }
}

// A list starts with a run at 0,0, empty if the first tokens differ, and ends with one that
// reaches both token counts. The gap between two runs is the change: "x" against "y" gives
// (0,0,0,0) and (1,1,1,1), so token 0 was replaced by token 0. Two empty files need just one run
// for both ends.
TEST_F(DiffTest, MatchRunsOfSmallFiles) {
    struct Case {
        std::vector<std::string> a, b;
        std::vector<Span> runs;
    } cases[] = {
        {{}, {}, {{0, 0, 0, 0}}},
        {{"a", "b", "c"}, {"a", "b", "c"}, {{0, 3, 0, 3}}},
        {{"a", "b", "a", "b"}, {"a", "b"}, {{0, 2, 0, 2}, {4, 4, 2, 2}}},
        {{"a", "b"}, {"a", "b", "a", "b"}, {{0, 2, 0, 2}, {2, 2, 4, 4}}},
        {{}, {"x"}, {{0, 0, 0, 0}, {0, 0, 1, 1}}},
        {{"x", "a"}, {"a"}, {{0, 0, 0, 0}, {1, 2, 0, 1}}},
        {{"a", "x", "b"}, {"a", "y", "b"}, {{0, 1, 0, 1}, {2, 3, 2, 3}}},
        {{"x"}, {"y"}, {{0, 0, 0, 0}, {1, 1, 1, 1}}},
        // The inserted "b" sits as late as the equal lines allow.
        {{"a", "b", "c"}, {"a", "b", "b", "c"}, {{0, 2, 0, 2}, {2, 3, 3, 4}}},
        {{"b", "a"}, {"a", "b", "a"}, {{0, 0, 0, 0}, {0, 2, 1, 3}}},
    };
    for (auto &c : cases) {
        SeqFile fa(Put("a", Join(c.a)), DiffFlags::Lines), fb(Put("b", Join(c.b)), DiffFlags::Lines);
        SequenceMatch m(fa.seq.get(), fb.seq.get());
        EXPECT_EQ(Runs(m), c.runs) << Join(c.a) << "--\n" << Join(c.b);
    }
}

// Checks the invariants of a run list and returns the tokens it pairs.
int CheckRuns(const SequenceMatch &m, Sequence *a, Sequence *b) {
    int paired = 0;
    MatchRun *r = m.FirstRun();
    EXPECT_TRUE(r && r->x == 0 && r->y == 0);
    MatchRun *prev = nullptr;
    for (; r; prev = r, r = r->next) {
        EXPECT_EQ(r->u - r->x, r->v - r->y);
        EXPECT_LE(r->x, r->u);
        // Runs go forward in both files without overlap. They may touch in one file, which is how
        // a pure insertion or deletion looks.
        if (prev) {
            EXPECT_LE(prev->u, r->x);
            EXPECT_LE(prev->v, r->y);
        }
        for (int i = r->x, j = r->y; i < r->u; i++, j++) EXPECT_TRUE(a->SameToken(i, b, j));
        paired += r->u - r->x;
    }
    // After the loop prev is the last node, and it has to end at both token counts; otherwise a
    // change at the end of a file would be lost.
    EXPECT_EQ(prev, m.LastRun());
    EXPECT_EQ(prev->u, a->TokenCount());
    EXPECT_EQ(prev->v, b->TokenCount());
    return paired;
}

// Length of the longest common subsequence. t[i][j] is the answer for the tails from a[i] and
// b[j]; the extra row and column of zeros stand for empty tails, and both loops run downwards so
// the cells they read are filled already. {a, x, b} and {a, y, b} give 2.
int Lcs(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<std::vector<int>> t(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

// The fixed seed makes a failure repeatable. Only 2 to 6 different lines occur, so equal lines
// abound and many pairings compete. Even rounds compare unrelated texts, odd rounds a text with
// its edited copy.
TEST_F(DiffTest, RunsAreMinimalOnRandomEdits) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        int alphabet = 2 + static_cast<int>(rng() % 5);
        std::vector<std::string> a, b;
        int most = round < 250 ? 30 : 300;  // the larger ones split several times
        int na = static_cast<int>(rng() % most), nb = static_cast<int>(rng() % most);
        for (int i = 0; i < na; i++) a.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
        if (round % 2) {
            b = a;  // a few edits of the same text
            for (int k = static_cast<int>(rng() % (most / 5)); k > 0; k--) {
                size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
                // A position at the end has nothing to erase, so it always inserts; this also
                // covers an empty b.
                if (rng() % 2 && at < b.size())
                    b.erase(b.begin() + static_cast<long>(at));
                else
                    b.insert(b.begin() + static_cast<long>(at), std::string(1, static_cast<char>('a' + rng() % alphabet)));
            }
        } else {
            for (int i = 0; i < nb; i++) b.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
        }
        SeqFile fa(Put("a", Join(a)), DiffFlags::Lines), fb(Put("b", Join(b)), DiffFlags::Lines);
        SequenceMatch m(fa.seq.get(), fb.seq.get());
        // CheckRuns proves the pairs are a common subsequence, and a count equal to Lcs that no
        // longer one exists.
        EXPECT_EQ(CheckRuns(m, fa.seq.get(), fb.seq.get()), Lcs(a, b)) << Join(a) << "--\n" << Join(b);
    }
}

// The expected values fit a floor of 42, then the average itself, then a fixed budget divided by
// it: 100000000 / 49999 = 2000, 10000000 / 60000 = 166, and with fast set 10000000 / 10000 = 1000.
TEST_F(DiffTest, CostLimitFromTunables) {
    struct Case {
        int avg, fast, limit;
    } cases[] = {
        {0, 0, 42}, {10, 0, 42}, {41, 0, 42}, {1000, 0, 1000}, {10000, 0, 10000},
        {49999, 0, 2000}, {60000, 0, 166}, {60000, 1, 166}, {10000, 1, 1000},
    };
    for (auto &c : cases)
        EXPECT_EQ(SequenceMatch::CostLimitFor(c.avg, c.fast), c.limit) << c.avg << " fast " << c.fast;
}

TEST_F(DiffTest, FallbackSplitStillGivesValidRuns) {
    // Lowest allowed limits: 10000 / 1500 leaves the floor of 42, far below
    // the cost of two unrelated texts.
    TunableScope s1(TUNE_DIFF_SLIMIT1, 10000), s2(TUNE_DIFF_SLIMIT2, 10000);
    std::mt19937 rng(3);
    std::vector<std::string> a, b;
    for (int i = 0; i < 1500; i++) {
        a.push_back(std::to_string(rng() % 40));
        b.push_back(std::to_string(rng() % 40));
    }
    SeqFile fa(Put("a", Join(a)), DiffFlags::Lines), fb(Put("b", Join(b)), DiffFlags::Lines);
    SequenceMatch m(fa.seq.get(), fb.seq.get());
    EXPECT_EQ(m.CostLimit(), 42);
    int paired = CheckRuns(m, fa.seq.get(), fb.seq.get());
    // With so low a limit the matcher may miss pairs, so only the bounds are checked: valid runs,
    // at least one pair, and no more than the true maximum.
    EXPECT_GT(paired, 0);
    EXPECT_LE(paired, Lcs(a, b));
}

TEST_F(DiffTest, HashCollisionCountsAsChange) {
    // Two different lines with the same 32-bit hash, found by search.
    std::map<uint32_t, std::string> seen;
    std::string x, y;
    std::mt19937 rng(11);
    while (x.empty()) {
        std::string s;
        for (int i = 0; i < 8; i++) s += static_cast<char>('a' + rng() % 26);
        uint32_t h = 0;
        // The LF is hashed too because a Lines token includes its line end.
        for (unsigned char c : s + "\n") h = h * 293 + c;
        auto it = seen.find(h);
        // Drawing the same string twice is no collision, hence the comparison of the texts.
        if (it != seen.end() && it->second != s) {
            x = it->second;
            y = s;
        }
        seen[h] = s;
    }
    SeqFile fa(Put("a", Join({"p", x, "q"})), DiffFlags::Lines), fb(Put("b", Join({"p", y, "q"})), DiffFlags::Lines);
    // Makes sure that the sequences really see equal hashes; without that the result below would
    // prove nothing about comparing the text.
    ASSERT_TRUE(fa.seq->SameHash(1, fb.seq.get(), 1));
    SequenceMatch m(fa.seq.get(), fb.seq.get());
    EXPECT_EQ(Runs(m), (std::vector<Span>{{0, 1, 0, 1}, {2, 3, 2, 3}}));
}

TEST_F(DiffTest, LongLinesAcrossReadBlocks) {
    // Lines longer than the read block, read mapped and in blocks.
    std::string l1(9000, 'a'), l2(7000, 'b'), l2x = l2, l3 = std::string(5000, ' ') + "c";
    // The difference lies past the first 4096 bytes of the line, so a comparison that stopped
    // after one block would call the lines equal.
    l2x[6500] = 'B';
    std::string ta = Join({l1, l2, l3}), tb = Join({l1, l2x, l3 + " "});
    for (int maxmap : {1073741824, 0}) {
        TunableScope m(TUNE_FILESYS_MAXMAP, maxmap), b(TUNE_FILESYS_BUFSIZE, 4096);
        for (int kind : {DiffFlags::Lines, DiffFlags::LinesNoBlank}) {
            SeqFile fa(Put("a", ta), kind), fb(Put("b", tb), kind);
            ASSERT_EQ(fa.seq->TokenCount(), 3);
            SequenceMatch mt(fa.seq.get(), fb.seq.get());
            // The blank added to the third line makes it differ for Lines, while LinesNoBlank
            // ignores it and still pairs token 2.
            std::vector<Span> want = kind == DiffFlags::Lines ? std::vector<Span>{{0, 1, 0, 1}, {3, 3, 3, 3}}
                                                       : std::vector<Span>{{0, 1, 0, 1}, {2, 3, 2, 3}};
            EXPECT_EQ(Runs(mt), want) << "maxmap " << maxmap << " kind " << kind;
            char *buf = nullptr;
            size_t len = 0;
            FILE *mem = open_memstream(&buf, &len);
            fb.seq->SeekToken(1);
            EXPECT_EQ(fb.seq->WriteTokens(mem, 1, 2, 0), 1);
            // The stream must be closed before buf and len are read, as only a flush or close
            // brings them up to date; the buffer is then ours to free.
            fclose(mem);
            EXPECT_EQ(std::string(buf, len), l2x + "\n");
            free(buf);
        }
    }
}

// Asked in both orders, as the two sequences use different readers. The check before the release
// shows that the lost input alone turns the answer to false.
TEST_F(DiffTest, UnreadableTextIsNeverEqual) {
    SeqFile fa(Put("a", "same\n"), DiffFlags::Lines), fb(Put("b", "same\n"), DiffFlags::LinesAnyEnd);
    ASSERT_TRUE(fa.seq->SameToken(0, fb.seq.get(), 0));
    fa.seq->ReleaseInput();
    EXPECT_FALSE(fa.seq->SameToken(0, fb.seq.get(), 0));
    EXPECT_FALSE(fb.seq->SameToken(0, fa.seq.get(), 0));
}

TEST_F(DiffTest, MissingFileLeavesError) {
    SeqFile f(dir / "none", DiffFlags::Lines);
    EXPECT_TRUE(f.e.Test());
    EXPECT_EQ(f.seq->TokenCount(), 0);
}

TEST_F(DiffTest, ManyTokensGrowTheArray) {
    // Many short lines in a file whose size gives a small first array.
    std::string text;
    // Collects the expected start of each token plus the end of the file, 20001 values in all.
    std::vector<int64_t> starts;
    for (int i = 0; i < 20000; i++) {
        starts.push_back(static_cast<int64_t>(text.size()));
        text += (i % 7 ? "x\n" : "\n");
    }
    starts.push_back(static_cast<int64_t>(text.size()));
    SeqFile f(Put("a", text), DiffFlags::Lines);
    ASSERT_FALSE(f.e.Test());
    ASSERT_EQ(f.seq->TokenCount(), 20000);
    for (int i = 0; i <= 20000; i++) ASSERT_EQ(f.seq->Offset(i), starts[static_cast<size_t>(i)]) << i;
}

TEST_F(DiffTest, WriteTokensConvertsLineEnds) {
    std::string text = "a\r\nb\rc\nd";
    // Mode 0 copies the bytes, mode 1 turns each CR into an LF, so CR LF becomes two, and mode 2
    // shortens CR LF to LF but keeps a lone CR. endsLF is judged on the converted output, is 1 for
    // an empty range, and a range past the last token stops at the end.
    struct Case {
        int from, to, mode;
        std::string out;
        int endsLF;
    } cases[] = {
        {0, 4, 0, "a\r\nb\rc\nd", 0}, {0, 3, 0, "a\r\nb\rc\n", 1}, {0, 4, 1, "a\n\nb\nc\nd", 0},
        {0, 4, 2, "a\nb\rc\nd", 0},   {1, 2, 1, "b\n", 1},          {2, 2, 0, "", 1},
        {3, 9, 0, "d", 0},
    };
    SeqFile f(Put("a", text), DiffFlags::LinesAnyEnd);
    ASSERT_EQ(f.seq->TokenCount(), 4);
    for (auto &c : cases) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&buf, &len);
        f.seq->SeekToken(c.from);
        int r = f.seq->WriteTokens(mem, c.from, c.to, c.mode);
        fclose(mem);
        EXPECT_EQ(std::string(buf, len), c.out) << c.from << ".." << c.to << " mode " << c.mode;
        EXPECT_EQ(r, c.endsLF) << c.from << ".." << c.to << " mode " << c.mode;
        free(buf);
    }
}

TEST_F(DiffTest, CopyTokensKeepsSplitCrLfTogether) {
    // A buffer boundary right after the CR of a CR LF must not leave a CR.
    std::string text = "abc\r\ndef\r\n";
    SeqFile f(Put("a", text), DiffFlags::Lines);
    f.seq->SeekToken(0);
    std::string out;
    // Four bytes hold exactly "abc\r", which puts the LF into the next read. Each call moves
    // cursor on, until nothing is left to copy.
    char buf[4];
    int cursor = 0, n;
    while ((n = f.seq->CopyTokens(cursor, 2, buf, sizeof buf, 2)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(out, "abc\ndef\n");
    EXPECT_EQ(cursor, 2);
}

TEST_F(DiffTest, CopiedSequenceComparesOnItsOwnInput) {
    std::string pa = Put("a", "one\ntwo\nthree\n"), pb = Put("b", "one\nTWO\nthree\n");
    SeqFile fa(pa, DiffFlags::Lines), fb(pb, DiffFlags::Lines);
    // Released before the copy is made, so the comparisons below can only read through the copy's
    // own input.
    fa.seq->ReleaseInput();
    Sequence copy(*fa.seq, Kind(DiffFlags::Lines));
    std::unique_ptr<FileSys> own(FileSys::Create(FTYPE_BINARY));
    own->Set(StrPtr(pa.c_str()));
    Error e;
    copy.ReopenInput(own.get(), &e);
    ASSERT_FALSE(e.Test());
    SequenceMatch m(&copy, fb.seq.get());
    EXPECT_EQ(Runs(m), (std::vector<Span>{{0, 1, 0, 1}, {2, 3, 2, 3}}));
    // own is declared after copy and so destroyed first; the copy has to let go of it before that.
    copy.ReleaseInput();
}

}  // namespace
