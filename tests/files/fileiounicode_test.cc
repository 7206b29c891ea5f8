#include "files/fileiounicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

void WriteText(FileSys *f, const std::string &text, int chunk, Error *e) {
    f->Open(FOM_WRITE, e);
    for (size_t at = 0; at < text.size() && !e->Test(); at += chunk)
        f->Write(text.data() + at, static_cast<int>(std::min<size_t>(chunk, text.size() - at)), e);
    f->Close(e);
}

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
    return b.Text();
}

TEST(FileIOUTF16, MarkLineEndsAndRoundTrip) {
    TempDir d;
    Error e;
    auto f = Make(FTYPE_UTF16, d / "a");
    EXPECT_EQ(f->contentCharSet, CharSetApi::UTF16);
    WriteText(f.get(), "A\n", 100, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Slurp(d / "a"), std::string("\xff\xfe" "A\0\n\0", 6));
    EXPECT_EQ(ReadText(f.get(), &e), "A\n");

    // Line ends are translated in UTF-8, before the conversion.
    auto crlf = Make(FTYPE_UTF16 | FTYPE_LE_CRLF, d / "b");
    WriteText(crlf.get(), "A\n", 100, &e);
    EXPECT_EQ(Slurp(d / "b"), std::string("\xff\xfe" "A\0\r\0\n\0", 8));
    EXPECT_EQ(ReadText(crlf.get(), &e), "A\n");

    // Characters of every width, split across writes and small buffers.
    std::string text;
    for (int i = 0; i < 500; i++) text += "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 " + std::to_string(i) + "\n";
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
    Spit(d / "odd", std::string("\xff\xfe" "A\0B", 5));
    Error e;
    auto f = Make(FTYPE_UTF16, d / "odd");
    std::string got = ReadText(f.get(), &e);
    EXPECT_NE(e.CheckIds(MsgSupp::NoTrans), 0) << Fmt(e);
}

TEST(FileIOUTF8, MarkBySettingAndValidation) {
    TempDir d;
    for (int setting : {0, 1, 2}) {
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
    std::unique_ptr<CharSetCvt> toLatin1(CharSetCvt::FindCvt(CharSetApi::UTF8, CharSetApi::ISO8859_1));
    std::unique_ptr<CharSetCvt> fromLatin1(CharSetCvt::FindCvt(CharSetApi::ISO8859_1, CharSetApi::UTF8));
    ASSERT_TRUE(toLatin1 && fromLatin1);
    Error e;
    auto f = Make(FTYPE_UNICODE, d / "l");
    f->Open(FOM_WRITE, &e);
    f->Translator(toLatin1.get());
    f->Write("caf\xc3\xa9\n", 6, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(Slurp(d / "l"), "caf\xe9\n");

    f->Open(FOM_READ, &e);
    f->Translator(fromLatin1.get());
    char buf[16];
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

}  // namespace
