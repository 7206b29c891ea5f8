/*
 * Checks text files whose bytes on disk are in one character set while callers read and write
 * UTF-8. For the UTF-16 and UTF-8 types the object knows the character set from its creation; for
 * FTYPE_UNICODE the caller passes a converter to Translator. The tests compare raw bytes with text
 * for byte order marks, line ends, invalid input and small buffers. The last one builds raw bytes
 * and expected text side by side, then seeks back both on the file itself and through
 * MappedFileReader.
 */
#include "files/fileiounicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "files/mappedfilereader.h"
#include "i18n/charcvt.h"
#include "support/error.h"
#include "support/msgs.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

std::unique_ptr<FileSys> Make(int type, const std::string &path, int bufSize = 0) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    if (bufSize) f->SetBufferSize(bufSize);
    return f;
}

// Close runs even after a failed Write and shares its Error, so a conversion failure that appears
// only when the buffer is emptied still reaches the caller.
void WriteText(FileSys *f, const std::string &text, int chunk, Error *e) {
    f->Open(FOM_WRITE, e);
    for (size_t at = 0; at < text.size() && !e->Test(); at += chunk)
        f->Write(text.data() + at, static_cast<int>(std::min<size_t>(chunk, text.size() - at)), e);
    f->Close(e);
}

// The error is tested before each Read, so a failed Open leads to no Read and an empty result.
// Close has a separate Error so that e keeps only what opening and reading reported.
std::string ReadText(FileSys *f, Error *e) {
    f->Open(FOM_READ, e);
    std::string out;
    char buf[333];
    int n;
    while (!e->Test() && (n = f->Read(buf, sizeof buf, e)) > 0) out.append(buf, n);
    Error closeErr;
    f->Close(&closeErr);
    return out;
}

std::string Fmt(const Error &e) {
    StrBuf b;
    e.Fmt(&b);
    // The return value copies the text into a string before b is destroyed.
    return b.Text();
}

TEST(FileIOUTF16, MarkLineEndsAndRoundTrip) {
    TempDir d;
    Error e;
    auto f = Make(FTYPE_UTF16, d / "a");
    EXPECT_EQ(f->contentCharSet, CharSetApi::UTF16);
    WriteText(f.get(), "A\n", 100, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The literal is split because a hex escape takes in all hex digits after it, and the A would
    // become part of \xfe. Two bytes of mark and two characters of two bytes make 6.
    EXPECT_EQ(Slurp(d / "a"), std::string("\xff\xfe" "A\0\n\0", 6));
    EXPECT_EQ(ReadText(f.get(), &e), "A\n");

    // Line ends are translated in UTF-8, before the conversion.
    auto crlf = Make(FTYPE_UTF16 | FTYPE_LE_CRLF, d / "b");
    WriteText(crlf.get(), "A\n", 100, &e);
    // The added CR is a full two-byte unit like the others, which brings the length to 8.
    // Inserting a single byte after the conversion would shift all later units.
    EXPECT_EQ(Slurp(d / "b"), std::string("\xff\xfe" "A\0\r\0\n\0", 8));
    EXPECT_EQ(ReadText(crlf.get(), &e), "A\n");

    // Characters of every width, split across writes and small buffers.
    std::string text;
    // Each line has characters of 1, 2, 3 and 4 bytes in UTF-8; the last kind becomes a surrogate
    // pair in UTF-16.
    for (int i = 0; i < 500; i++) text += "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 " + std::to_string(i) + "\n";
    // Size 7 is odd, so two-byte units cannot line up with the buffer ends. The text has 7390
    // bytes, so chunk 100000 writes it in one call.
    for (int size : {7, 16, 4096}) {
        for (int chunk : {1, 5, 100000}) {
            Error re;
            auto g = Make(FTYPE_UTF16 | FTYPE_LE_CRLF, d / "c", size);
            WriteText(g.get(), text, chunk, &re);
            EXPECT_FALSE(re.Test()) << Fmt(re);
            EXPECT_TRUE(ReadText(g.get(), &re) == text) << size << " " << chunk << Fmt(re);
        }
    }
}

TEST(FileIOUTF16, OddLengthFailsAtTheEnd) {
    TempDir d;
    // After the mark and the A a single byte is left, half a UTF-16 unit. It must be reported and
    // not silently dropped.
    Spit(d / "odd", std::string("\xff\xfe" "A\0B", 5));
    Error e;
    auto f = Make(FTYPE_UTF16, d / "odd");
    std::string got = ReadText(f.get(), &e);
    EXPECT_NE(e.CheckIds(MsgSupp::NoTrans), 0) << Fmt(e);
}

TEST(FileIOUTF8, MarkBySettingAndValidation) {
    TempDir d;
    for (int setting : {0, 1, 2}) {
        // Set before Make, because contentCharSet already reflects it before the file is opened.
        // Only the value 1 writes a mark, and reading never returns it as text.
        TunableScope bom(TUNE_FILESYS_UTF8BOM, setting);
        Error e;
        auto f = Make(FTYPE_UTF8, d / "u");
        EXPECT_EQ(f->contentCharSet, setting == 1 ? CharSetApi::UTF8_BOM : CharSetApi::UTF8);
        WriteText(f.get(), "h\xc3\xa9\n", 100, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
        EXPECT_EQ(Slurp(d / "u"), std::string(setting == 1 ? "\xef\xbb\xbf" : "") + "h\xc3\xa9\n") << setting;
        EXPECT_EQ(ReadText(f.get(), &e), "h\xc3\xa9\n") << setting;
    }
    Spit(d / "bad", "ok\n\x41\xc3\x28");
    Error e;
    auto f = Make(FTYPE_UTF8, d / "bad");
    ReadText(f.get(), &e);
    EXPECT_NE(e.CheckIds(MsgSupp::NoTrans), 0);
    EXPECT_NE(Fmt(e).find("near line 2 file " + d / "bad"), std::string::npos) << Fmt(e);
}

TEST(FileIOUnicode, CallersConverterAndUnmappableText) {
    TempDir d;
    // These pointers own the converters, while f is handed only the raw pointer. They are declared
    // before f and so outlive it.
    std::unique_ptr<CharSetCvt> toLatin1(CharSetCvt::FindCvt(CharSetApi::UTF8, CharSetApi::ISO8859_1));
    std::unique_ptr<CharSetCvt> fromLatin1(CharSetCvt::FindCvt(CharSetApi::ISO8859_1, CharSetApi::UTF8));
    ASSERT_TRUE(toLatin1 && fromLatin1);
    Error e;
    auto f = Make(FTYPE_UNICODE, d / "l");
    f->Open(FOM_WRITE, &e);
    // The converter is installed after Open and before the first Write, so the first byte already
    // goes through it.
    f->Translator(toLatin1.get());
    // The accented letter takes two bytes in UTF-8, which makes 6 here and 5 on disk.
    f->Write("caf\xc3\xa9\n", 6, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Slurp(d / "l"), "caf\xe9\n");

    // The same object is opened again, now with the converter for the opposite direction.
    f->Open(FOM_READ, &e);
    f->Translator(fromLatin1.get());
    char buf[16];
    // n may be negative on error, so the check below turns that into length 0 before building a
    // string.
    int n = f->Read(buf, sizeof buf, &e);
    f->Close(&e);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "caf\xc3\xa9\n");

    // The euro sign has no place in Latin-1: nothing of the buffer is written.
    Error bad;
    f->Open(FOM_WRITE, &bad);
    f->Translator(toLatin1.get());
    f->Write("ok\n\xe2\x82\xac\n", 7, &bad);
    f->Close(&bad);
    EXPECT_NE(bad.CheckIds(MsgSupp::NoTrans), 0);
    EXPECT_NE(Fmt(bad).find("near line 2"), std::string::npos) << Fmt(bad);
    EXPECT_EQ(Slurp(d / "l"), "");

    // Without a converter the bytes pass unchanged.
    Error plain;
    auto g = Make(FTYPE_UNICODE, d / "p");
    g->Open(FOM_WRITE, &plain);
    g->Write("\xe2\x82\xac", 3, &plain);
    g->Close(&plain);
    EXPECT_EQ(Slurp(d / "p"), "\xe2\x82\xac");
}

// Raw bytes on disk and the UTF-8 text they stand for, built side by side.
struct Encoded {
    std::string raw, text;
};

// Encodes without the converters under test, so the expected text does not depend on them. For
// 0xe9 the top bits give 0xc0 | 3 = 0xc3 and the low six give 0x80 | 0x29 = 0xa9.
void Utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

void Utf16le(std::string &out, unsigned cp) {
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    };
    if (cp < 0x10000) {
        unit(cp);
    } else {
        // Code points from 0x10000 up need two units. 0x1f600 leaves 0xf600, whose upper ten bits
        // 0x3d give 0xd83d and whose lower ten 0x200 give 0xde00, stored as 3d d8 00 de.
        cp -= 0x10000;
        unit(0xd800 | cp >> 10);
        unit(0xdc00 | (cp & 0x3ff));
    }
}

// ASCII lines up to raw offset `at`, then the wide character (raw bytes
// given) so that it straddles `at` when split is set, then more lines.
Encoded Build(const std::string &bom, size_t unitWidth, const std::string &wideRaw, unsigned wideCp,
              size_t at, size_t total) {
    Encoded e;
    // The mark goes into raw only, since readers must not receive it as content.
    e.raw = bom;
    auto ascii = [&](char c) {
        e.raw += c;
        if (unitWidth == 2) e.raw += '\0';
        e.text += c;
    };
    int col = 0;
    auto filler = [&]() {
        // Every 61st character is a line end; the others run through the alphabet.
        char c = ++col % 61 ? static_cast<char>('a' + col % 26) : '\n';
        ascii(c);
    };
    while (e.raw.size() + wideRaw.size() / 2 < at) filler();
    // The loop above stops when half of the wide character fits before at. A two-byte character
    // starts at at - 1, so its first byte ends the block and its second begins the next; a
    // four-byte pair starts at at - 2, between its two units.
    e.raw += wideRaw;
    Utf8(e.text, wideCp);
    while (e.raw.size() < total) filler();
    return e;
}

TEST(FileIOUnicode, SeekRestartsTheConversion) {
    TempDir d;
    // The split cases are placed by the default buffer size, so they still hit the block end if
    // that size changes.
    const size_t block = static_cast<size_t>(FileSys::BufferSize());
    std::string u16pair;
    Utf16le(u16pair, 0x1f600);
    std::string u8e;
    Utf8(u8e, 0xe9);
    struct Case {
        const char *name;
        int type;
        int charSet;  // for FTYPE_UNICODE, the converter's source
        Encoded data;
    } cases[] = {
        // Marks at the head: after a seek back the mark is no content.
        {"utf8 with mark", FTYPE_UTF8, 0, Build("\xef\xbb\xbf", 1, u8e, 0xe9, 1000, 3 * block)},
        {"utf16 with mark", FTYPE_UTF16, 0, Build("\xff\xfe", 2, u16pair, 0x1f600, 1000, 3 * block)},
        // A character split by the first block's end.
        {"utf8 split at the block end", FTYPE_UTF8, 0, Build("", 1, u8e, 0xe9, block, 2 * block)},
        {"utf16 pair split at the block end", FTYPE_UTF16, 0,
         Build("\xff\xfe", 2, u16pair, 0x1f600, block, 2 * block)},
        {"shift-jis split at the block end", FTYPE_UNICODE, CharSetApi::SHIFTJIS,
         Build("", 1, "\x82\xa0", 0x3042, block, 2 * block)},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Spit(d / "t", c.data.raw);
        const std::string &text = c.data.text;
        std::unique_ptr<CharSetCvt> cvt;
        auto f = Make(c.type, d / "t");
        // Gives f a fresh converter, with no state left from an earlier pass; types that know
        // their own character set return at once. ASSERT_TRUE leaves only the lambda, not the
        // test.
        auto install = [&] {
            if (!c.charSet) return;
            cvt.reset(CharSetCvt::FindCvt(c.charSet, CharSetApi::UTF8));
            ASSERT_TRUE(cvt);
            f->Translator(cvt.get());
        };

        // The file itself: read into the first block, seek back, read all.
        Error e;
        f->Open(FOM_READ, &e);
        install();
        std::string got(100, '\0');
        EXPECT_EQ(f->Read(&got[0], 100, &e), 100);
        // Going back must also reset the conversion. A half character kept from the first block,
        // or a mark taken for content, would otherwise spoil the start of the second pass.
        f->Seek(0, &e);
        got.clear();
        char buf[4096];
        int n;
        while (!e.Test() && (n = f->Read(buf, sizeof buf, &e)) > 0) got.append(buf, n);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        EXPECT_TRUE(got == text) << got.size() << " of " << text.size();
        f->Close(&e);

        // Through the mapped reader, as the diff engine reads: past the
        // first block, then back to a small offset.
        install();
        MappedFileReader m;
        Error me;
        m.Open(f.get(), &me);
        EXPECT_FALSE(me.Test()) << Fmt(me);
        // The text has no zero byte, so the search runs to the end and returns the length in
        // converted bytes, not raw ones. It also carries the reader beyond the first block before
        // the seek.
        EXPECT_EQ(m.Memchr(0, -1), static_cast<int64_t>(text.size()));
        m.Seek(10);
        std::string rest(text.size(), '\0');
        // The string has room for the whole text although 10 bytes fewer remain, so it is cut to
        // the count that Read returns.
        rest.resize(static_cast<size_t>(m.Read(&rest[0], static_cast<int64_t>(rest.size()))));
        EXPECT_TRUE(rest == text.substr(10)) << rest.substr(0, 20);
        m.Close();
    }
}

}  // namespace
