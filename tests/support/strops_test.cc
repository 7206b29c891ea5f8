/*
 * Feeds the StrOps text functions small inputs and compares the exact bytes that come back,
 * covering template expansion, word splitting, hex, Base64, escaping, line handling, binary
 * packing, paths and debug output. Most tests walk a table or reuse one StrBuf, so whether a
 * function appends to its output or replaces it matters when cases are added. Encoders are checked
 * against fixed text and then decoded again, and decoders also get malformed or truncated input.
 * The last test installs a process-wide debug configuration and has to take it out again before
 * its locals go away.
 */
#include "support/strops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/strdict.h"

namespace {

// Compares by length rather than up to the first zero byte, which the packing and Base64 cases
// depend on.
std::string S(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

// The size is given explicitly so that embedded zero bytes are part of the text.
StrPtr P(const std::string &s)
{
    return StrPtr(s.data(), (int)s.size());
}

TEST(StrOpsExpand, ConditionalTemplateTable)
{
    StrBufDict vars;
    vars.SetVar("rev", "3");
    vars.SetVar("empty", "");
    vars.SetVar("v", "V");
    // Exactly as long as the part of a name that is looked up, so the 70-character name at the end
    // of this test resolves to it.
    std::string name63(63, 'n');
    vars.SetVar(name63.c_str(), "long");

    // A bracketed part is kept only if its variable has a non-empty value; otherwise the text
    // after '|' is used, or nothing. So "[x%v%y|z]" gives xVy, and z if v were unset. An unclosed
    // bracket or quote is copied as it stands.
    struct Case {
        const char *text;
        const char *out;
    } cases[] = {
        {"plain text", "plain text"},
        {"100%% done", "100% done"},
        {"a % b", "a % b"},
        {"rev %rev%!", "rev 3!"},
        {"[#%rev%]", "#3"},
        {"x[#%missing%]y", "xy"},
        {"[#%empty%]", ""},
        {"[%missing%|none]", "none"},
        {"[%empty%|none]", "none"},
        {"[x%v%y|z]", "xVy"},
        {"[x%unset%y|z] tail", "z tail"},
        {"a %unset% b", "a  b"},
        {"%'literal'% and %v%", "literal and V"},
        {"%'unterminated", "%'unterminated"},
        {"before [%v% no close", "before [%v% no close"},
        {"%%%v%%%", "%V%"},
        {"a%v%b%v%c", "aVbVc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf out;
        // The prefix must survive, which shows that expansion appends to the output.
        out.Set("keep:");
        StrOps::ExpandConditional(out, StrPtr(c.text), vars);
        EXPECT_EQ(S(out), std::string("keep:") + c.out);
    }

    // A 70-character name is looked up by its first 63.
    StrBuf out;
    std::string t = "%" + std::string(70, 'n') + "%";
    StrOps::ExpandConditional(out, P(t), vars);
    EXPECT_EQ(S(out), "long");
}

TEST(StrOpsExpand, PlainExpandReportsMissing)
{
    StrBufDict vars;
    vars.SetVar("a", "1");
    // Unlike the conditional form, an unset variable stays in the text as written and its name is
    // reported. Quotes have no special meaning here, so "%'q'%" is a lookup of the name 'q',
    // quotes included.
    struct Case {
        const char *text;
        const char *out;
        const char *missing;
    } cases[] = {
        {"%a% and %b%", "1 and %b%", "b"},
        {"50%% off", "50% off", ""},
        {"lone % sign", "lone  sign", ""},
        {"%'q'%", "%'q'%", "'q'"},
        {"%a%%a%", "11", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StrBuf out;
        // Fresh for each case, so position 0 is the first name this text failed to find.
        StrBufDict missing;
        StrOps::Expand(out, StrPtr(c.text), vars, &missing);
        EXPECT_EQ(S(out), c.out);
        StrPtr n, v;
        std::string m = missing.VGetVarAt(0, n, v) ? S(n) : "";
        EXPECT_EQ(m, c.missing);
    }
    StrBuf out;
    // The list of missing names is optional: with null the reference is still left in place.
    StrOps::Expand(out, StrPtr("%x%"), vars, nullptr);
    EXPECT_EQ(S(out), "%x%");
}

TEST(StrOpsExpand, LiteralStrippingAndIndexing)
{
    StrBuf out;
    // Only the quoted literal is unwrapped. Variables and doubled percents pass through for a
    // later expansion.
    StrOps::StripLiteralQuotes(out, StrPtr("%'sync'% of %file% 100%%"));
    EXPECT_EQ(S(out), "sync of %file% 100%%");

    out.Clear();
    // The index goes inside the percents, turning depotFile into depotFile4, while the quoted k is
    // unwrapped and gets no index.
    StrOps::ExpandIndexed(out, StrPtr("%'k'% %depotFile% %%"), 4);
    EXPECT_EQ(S(out), "k %depotFile4% %%");
}

// Copies the words into strings before returning, because storage, which the splitter may have
// pointed them at, ends with this call. max must not exceed the 16 slots of words.
std::vector<std::string> Split(int (*fn)(StrBuf &, const char *, char **, int), const char *text, int max)
{
    StrBuf storage;
    char *words[16];
    int n = fn(storage, text, words, max);
    return std::vector<std::string>(words, words + n);
}

// Adapts Words, which takes the separator as a fifth argument, to the four-argument function
// pointer that Split expects.
int Comma(StrBuf &s, const char *t, char **w, int max)
{
    return StrOps::Words(s, t, w, max, ',');
}

TEST(StrOpsWords, SplittingTable)
{
    using V = std::vector<std::string>;
    // Quotes group text containing separators, a doubled quote stands for one literal quote, and
    // runs of separators produce no empty words.
    EXPECT_EQ(Split(StrOps::WordsSpace, "a b \"c d\"", 10), (V{"a", "b", "c d"}));
    EXPECT_EQ(Split(StrOps::WordsSpace, "  lead  trail  ", 10), (V{"lead", "trail"}));
    EXPECT_EQ(Split(StrOps::WordsSpace, "say \"\"hi\"\"", 10), (V{"say", "\"hi\""}));
    EXPECT_EQ(Split(StrOps::WordsSpace, "x \"a \"\"q\"\" b\"", 10), (V{"x", "a \"q\" b"}));
    // Splitting stops once max words are stored, and the rest of the text is dropped.
    EXPECT_EQ(Split(StrOps::WordsSpace, "a b c d", 2), (V{"a", "b"}));
    EXPECT_EQ(Split(StrOps::WordsSpace, "\t\n", 10), (V{}));
    EXPECT_EQ(Split(StrOps::WordsSpace, "\"\"\"", 10), (V{"\""}));
    // A lone quote opens a word that never gets any text, which still counts as one empty word
    // rather than none.
    EXPECT_EQ(Split(StrOps::WordsSpace, "\"", 10), (V{""}));
    EXPECT_EQ(Split(Comma, "a,,b", 10), (V{"a", "b"}));
    // With a comma as separator the space is ordinary text, and a comma inside quotes does not
    // split.
    EXPECT_EQ(Split(Comma, ",a b,\"c,d\",", 10), (V{"a b", "c,d"}));
}

TEST(StrOpsHex, EncodeDecodeAndChecks)
{
    // 0xAB is negative where char is signed, so it shows that a byte is encoded as two digits
    // without sign extension. The zero byte shows that the length governs, not a terminator.
    const char bytes[] = {0x00, (char)0xAB, 0x7F};
    StrBuf out;
    EXPECT_STREQ(StrOps::HexEncode(bytes, 2, out), "00AB");
    out.Clear();
    EXPECT_STREQ(StrOps::HexEncodeLower((const unsigned char *)bytes, 3, out), "00ab7f");
    char back[3];
    // The last argument counts bytes written, so 3 consumes six digits. Both letter cases are
    // accepted.
    StrOps::HexDecode("00aB7F", back, 3);
    EXPECT_EQ(std::string(back, 3), std::string(bytes, 3));
    StrBuf dec;
    // Five digits make two whole bytes, and the odd last digit is ignored.
    StrOps::HexDecode(StrPtr("00AB7"), dec);
    EXPECT_EQ(S(dec), std::string(bytes, 2));

    std::string h32(32, 'a');
    StrBuf s;
    s.Set(h32.c_str());
    EXPECT_TRUE(StrOps::IsHex32(s));
    // The failing inputs are 33 digits, 31 digits, and 32 characters with one that is not hex.
    s.Set((h32 + "0").c_str());
    EXPECT_FALSE(StrOps::IsHex32(s));
    s.Set(h32.substr(1).c_str());
    EXPECT_FALSE(StrOps::IsHex32(s));
    s.Set((h32.substr(1) + "g").c_str());
    EXPECT_FALSE(StrOps::IsHex32(s));
    EXPECT_TRUE(StrOps::IsHexText(StrPtr("abcdef")));
    // All of these are hex digits, but five of them do not form whole bytes.
    EXPECT_FALSE(StrOps::IsHexText(StrPtr("abcde")));
}

TEST(StrOpsBase64, RoundTripsAndMalformedInput)
{
    struct Case {
        std::string plain;
        const char *encoded;
    } cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
        {std::string("\0\xff\x10zz", 5), "AP8Qeno="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoded);
        StrBuf enc;
        // Old content that must be gone afterwards: encoding replaces the output.
        enc.Set("old");
        StrOps::Base64Encode(P(c.plain), enc);
        EXPECT_EQ(S(enc), c.encoded);
        StrBuf dec;
        // The return value signals failure, so false means the text was decoded.
        EXPECT_FALSE(StrOps::Base64Decode(StrPtr(c.encoded), dec));
        EXPECT_EQ(S(dec), c.plain);
        EXPECT_EQ(dec.Text()[dec.Length()], 0);

        StrBuf un;
        StrOps::Base64EncodeUnpadded((const unsigned char *)c.plain.data(), (int)c.plain.size(), un);
        std::string noPad = c.encoded;
        // Cuts trailing padding, so "YQ==" becomes "YQ". For empty text find_last_not_of returns
        // npos, and adding 1 wraps to 0, which erases nothing.
        noPad.erase(noPad.find_last_not_of('=') + 1);
        EXPECT_EQ(S(un), noPad);
        EXPECT_EQ(un.Length(), StrOps::Base64UnpaddedLength((int)c.plain.size()));
        // The unpadded decoder writes into a plain buffer, so the caller must size it beforehand.
        std::string back(c.plain.size(), '?');
        StrOps::Base64DecodeUnpadded(un.Text(), &back[0], un.Length());
        EXPECT_EQ(back, c.plain);
    }

    // Malformed: wrong length for its padding, bad characters, and an
    // input long enough that a careless buffer would overflow.
    const char *bad[] = {"YWJ", "YQ", "Y", "====", "YW*j", "!!!!!!!!", "YWJjZA=YWJj"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        StrBuf dec;
        EXPECT_TRUE(StrOps::Base64Decode(StrPtr(b), dec));
        // Even after a refusal the output has to be a terminated string.
        EXPECT_EQ(dec.Text()[dec.Length()], 0);
    }
}

TEST(StrOpsEscape, EscapeAndUnescape)
{
    StrBuf in, out, back;
    in.Set("a#b@c%d*e");
    // Only '#', '@', '%' and '*' are encoded, each as a percent and two uppercase digits.
    StrOps::EscapeSpecial(in, out);
    EXPECT_EQ(S(out), "a%23b%40c%25d%2Ae");
    StrOps::UnescapeSpecial(out, back);
    EXPECT_EQ(S(back), "a#b@c%d*e");

    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"%41", "%41"},   // A is not in the set
        {"%%23", "%%23"}, // a doubled percent is copied as it stands
        {"x%2", "x%2"},   // too near the end
        {"%23%2a", "#*"},
    };
    // Decoding is limited to the codes of those same four characters, with either letter case in
    // the digits.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        in.Set(c.in);
        StrOps::UnescapeSpecial(in, out);
        EXPECT_EQ(S(out), c.out);
    }

    // This variant decodes any character, so %41 becomes A here although the call above leaves it
    // alone.
    StrOps::UnescapeAll(StrPtr("%41%62c"), out);
    EXPECT_EQ(S(out), "Abc");

    in.Set("a\tb%c\xc3\xa9");
    // The first flag adds '%' to what is encoded. The second adds bytes above ASCII and also
    // encodes '%', as the three results show.
    StrOps::EncodeNonPrintable(in, out, false, false);
    EXPECT_EQ(S(out), "a%09b%c\xc3\xa9");
    StrOps::EncodeNonPrintable(in, out, true, false);
    EXPECT_EQ(S(out), "a%09b%25c\xc3\xa9");
    StrOps::EncodeNonPrintable(in, out, false, true);
    EXPECT_EQ(S(out), "a%09b%25c%C3%A9");

    // The literal is split because "\x01b" would be read as a single hex escape.
    StrOps::ReplaceNonPrintable(StrPtr("a\x01" "b"), out);
    EXPECT_EQ(S(out), "a_b");
    // A doubled percent shrinks to one only before a digit, so "%%x" stays as it is.
    StrOps::PercentDigits(StrPtr("%%1 %%x"), out);
    EXPECT_EQ(S(out), "%1 %%x");
}

TEST(StrOpsLines, CaseLineEndsAndReplacement)
{
    StrBuf s;
    // One call removes one line end, so the second newline remains. "\r\n" counts as one, and so
    // does a lone "\r".
    s.Set("ab\n\n");
    StrOps::StripNewline(s);
    EXPECT_EQ(S(s), "ab\n");
    s.Set("ab\r\n");
    StrOps::StripNewline(s);
    EXPECT_EQ(S(s), "ab");
    s.Set("ab\r");
    StrOps::StripNewline(s);
    EXPECT_EQ(S(s), "ab");

    StrBuf in, out;
    // The last line had no newline and gains one.
    in.Set("one\ntwo");
    StrOps::Indent(out, in);
    EXPECT_EQ(S(out), "\tone\n\ttwo\n");
    StrOps::ToCrLf(StrPtr("a\nb\n"), out);
    EXPECT_EQ(S(out), "a\r\nb\r\n");

    s.Set("MiXeD");
    StrOps::Lower(s);
    EXPECT_EQ(S(s), "mixed");
    StrOps::Caps(s);
    // Works on the result of Lower, so only the first letter changes.
    EXPECT_EQ(S(s), "Mixed");
    StrOps::Upper(s);
    EXPECT_EQ(S(s), "MIXED");
    StrOps::ReplaceChar(s, 'X', '-');
    EXPECT_EQ(S(s), "MI-ED");

    // Matches are taken left to right without overlap: the first two letters become b and the
    // third is left over.
    in.Set("aaa");
    StrOps::ReplaceAll(out, in, StrPtr("aa"), StrPtr("b"));
    EXPECT_EQ(S(out), "ba");
    // An empty search text matches nothing, so the input comes back unchanged.
    StrOps::ReplaceAll(out, in, StrPtr(""), StrPtr("b"));
    EXPECT_EQ(S(out), "aaa");

    // A writable array is needed because Lines ends each line in place. All three line end styles
    // count once each, giving four lines.
    char text[] = "l1\r\nl2\rl3\nl4";
    char *lines[8];
    ASSERT_EQ(StrOps::Lines(text, lines, 8), 4);
    EXPECT_STREQ(lines[1], "l2");
    EXPECT_STREQ(lines[3], "l4");
}

TEST(StrOpsPack, RoundTripsAndShortInput)
{
    // The fields have to be read back in the order they are written here.
    StrBuf buf;
    StrOps::PackInt(buf, -2);
    StrOps::PackIntText(buf, -12);
    StrOps::PackString(buf, P(std::string("x\0y", 3)));
    StrOps::PackStringText(buf, StrPtr("hello"));
    StrOps::PackChars(buf, "ab\0cd", 5);
    StrOps::PackChars(buf, "xyz", 2);
    StrOps::PackInt64(buf, 5);
    StrOps::PackInt64(buf, (int64_t)1 << 40);
    StrOps::PackInt64(buf, -7);

    // The first integer takes 4 bytes, so the text form starts at offset 4, with its zero byte as
    // the end mark.
    EXPECT_EQ(std::string(buf.Text() + 4, 4), std::string("-12\0", 4));

    // Each unpack call moves this view past what it consumed, leaving length 0 at the end.
    StrPtr in(buf.Text(), buf.Length());
    EXPECT_EQ(StrOps::UnpackInt(in), -2);
    EXPECT_EQ(StrOps::UnpackIntText(in), -12);
    StrPtr view;
    StrOps::UnpackString(in, view);
    EXPECT_EQ(S(view), std::string("x\0y", 3));
    StrBuf text;
    StrOps::UnpackStringText(in, text);
    EXPECT_EQ(S(text), "hello");
    char chars[8];
    // The field was packed with a limit of 5 and ends at its zero byte. Reading it with a limit of
    // 8 still leaves the next field lined up.
    StrOps::UnpackChars(in, chars, 8);
    EXPECT_STREQ(chars, "ab");
    StrOps::UnpackChars(in, chars, 2);
    // Two characters fill the limit with no room for a terminator, so the comparison goes by
    // length.
    EXPECT_EQ(std::string(chars, 2), "xy");
    EXPECT_EQ(StrOps::UnpackInt64(in), 5);
    EXPECT_EQ(StrOps::UnpackInt64(in), (int64_t)1 << 40);
    EXPECT_EQ(StrOps::UnpackInt64(in), -7);
    EXPECT_EQ(in.Length(), 0);

    // Short or lying input never reads past the end.
    StrPtr shortIn("\x01\x02", 2);
    EXPECT_EQ(StrOps::UnpackInt(shortIn), 0);
    // Two bytes cannot hold the 4-byte integer, so the result is 0 and nothing is consumed.
    EXPECT_EQ(shortIn.Length(), 2);
    StrBuf lie;
    // The length prefix claims 1000 bytes but only 3 follow, and the result is cut to those.
    StrOps::PackInt(lie, 1000);
    lie.Append("abc");
    StrPtr lin(lie.Text(), lie.Length());
    StrOps::UnpackString(lin, view);
    EXPECT_EQ(S(view), "abc");
    StrBuf neg;
    // A negative length yields an empty text.
    StrOps::PackInt(neg, -5);
    StrPtr nin(neg.Text(), neg.Length());
    StrOps::UnpackString(nin, view);
    EXPECT_EQ(view.Length(), 0);
    // The decimal length is too large for any integer type used here. No result is checked, only
    // that the call returns.
    StrPtr huge("99999999999999999999", 20);
    StrOps::UnpackStringText(huge, text);
    StrPtr empty("", 0);
    EXPECT_EQ(StrOps::UnpackIntText(empty), 0);
}

TEST(StrOpsPaths, ExtensionDepotPrefixHash)
{
    StrBuf out;
    StrOps::FileExtension(StrPtr("dir.d/file.tar.gz"), out);
    EXPECT_EQ(S(out), "gz");
    // The dot belongs to the directory, not the last path component, so there is no extension.
    StrOps::FileExtension(StrPtr("dir.d/file"), out);
    EXPECT_EQ(S(out), "");
    StrOps::DepotName("//depot/main/x", out);
    EXPECT_EQ(S(out), "depot");
    // Keeps two components along with the leading slashes.
    StrOps::PathPrefix("//depot/main/x", 2, out);
    EXPECT_EQ(S(out), "//depot/main");
    // Each step multiplies by 293 and adds the next byte: 97 * 293 + 98 = 28519, which leaves 519
    // modulo 1000.
    EXPECT_EQ(StrOps::Hash(StrPtr("ab"), 1000), (int)((97u * 293 + 98) % 1000));
}

TEST(StrOpsDebug, DumpEscapesUnprintableBytes)
{
    std::vector<std::string> lines;
    V9DebugConfig config;
    // The lambda captures nothing and reaches the vector through ctx, which is the context pointer
    // set below.
    config.callback = [](void *ctx, StrBuf *line) {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(line->Text(), line->Length());
    };
    config.context = &lines;
    V9DebugConfig::SetCurrent(&config);
    StrOps::DebugDump(StrPtr("a\0\n\xff%z", 6));
    // config and lines are locals, so the pointer to them must be withdrawn before the test
    // returns.
    V9DebugConfig::SetCurrent(nullptr);
    // Unprintable bytes appear as two hex digits in angle brackets, even the newline, so the only
    // real line break is the one at the end. "%z" comes through as plain text.
    EXPECT_EQ(lines, std::vector<std::string>{"a<00><0a><ff>%z\n"});
}

}  // namespace
