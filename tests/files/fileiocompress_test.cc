/*
 * Checks gzip handling in both directions. With FTYPE_M_GZIP the disk holds the gzip stream and
 * the caller sees plain bytes; with FTYPE_M_GUNZIP the caller reads or writes the gzip stream and
 * the disk holds plain bytes. WriteAll and ReadAll each take an object from Open to Close, while
 * Slurp and Spit touch the raw file, and the system's gzip and zcat confirm the format. Damaged,
 * joined and empty streams and seeks are covered as well.
 */
#include "files/fileiocompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "support/error.h"
#include "support/msgs.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

std::unique_ptr<FileSys> Make(int type, const std::string &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// Text that deflate cannot shrink to nothing and that spans several
// buffers.
std::string Content(size_t n) {
    // The seed is fixed, so each call repeats the same bytes and a shorter result is a prefix of a
    // longer one.
    std::string s;
    unsigned x = 12345;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += "line " + std::to_string(x % 1000) + (x & 0x100 ? " more\n" : "\n");
        s += static_cast<char>(x >> 24);
    }
    // The loop adds whole pieces and may overshoot, so the end is cut to exactly n bytes.
    s.resize(n);
    return s;
}

// Writing stops at the first error, but Close still runs with the same Error, so a fault found
// only at the end of the stream reaches the caller. Empty data goes straight from Open to Close
// without a Write.
void WriteAll(FileSys *f, const std::string &data, int chunk, Error *e) {
    f->Open(FOM_WRITE, e);
    for (size_t at = 0; at < data.size() && !e->Test(); at += chunk) {
        size_t n = std::min(static_cast<size_t>(chunk), data.size() - at);
        f->Write(data.data() + at, static_cast<int>(n), e);
    }
    f->Close(e);
}

// Returns what was read before the end or an error; the caller must look at e to tell the two
// apart. If Open fails, no Read is tried.
std::string ReadAll(FileSys *f, Error *e, int chunk = 1000) {
    std::string out;
    f->Open(FOM_READ, e);
    std::unique_ptr<char[]> buf(new char[chunk]);
    while (!e->Test()) {
        int n = f->Read(buf.get(), chunk, e);
        if (n <= 0) break;
        out.append(buf.get(), n);
    }
    // Close gets its own Error so that it cannot add to the one the caller examines.
    Error closeErr;
    f->Close(&closeErr);
    return out;
}

bool Has(const Error &e, const ErrorId &id) {
    return e.CheckId(id) != 0;
}

TEST(FileIOCompress, GzipOnDiskInteroperatesWithTheSystemTools) {
    TempDir d;
    const std::string data = Content(300000);
    {
        Error e;
        auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "ours.gz");
        // 7777 does not divide 300000: 38 full writes are followed by one of 4474 bytes.
        WriteAll(f.get(), data, 7777, &e);
        ASSERT_FALSE(e.Test());
        std::string bytes = Slurp(d / "ours.gz");
        // A gzip member has a 10-byte header and an 8-byte trailer, so fewer than 18 bytes cannot
        // be complete.
        ASSERT_GE(bytes.size(), 18u);
        // The explicit length is needed because the header contains zero bytes. With no time or
        // name stored, it is the same on every run.
        EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    }
    Spit(d / "plain", data);
    EXPECT_EQ(system(("zcat '" + d / "ours.gz" + "' | cmp -s - '" + d / "plain" + "'").c_str()), 0);

    // The tool's output, with the file name it records, reads back.
    ASSERT_EQ(system(("gzip -c '" + d / "plain" + "' > '" + d / "theirs.gz" + "'").c_str()), 0);
    // Bit 0x08 of the flag byte says that a file name follows the header. Without it the read
    // below would not prove that the name is skipped.
    ASSERT_EQ(Slurp(d / "theirs.gz")[3] & 0x08, 0x08);
    Error e;
    auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "theirs.gz");
    EXPECT_EQ(ReadAll(f.get(), &e, 4096), data);
    EXPECT_FALSE(e.Test());
}

TEST(FileIOCompress, OptionalHeaderFieldsAreSkipped) {
    TempDir d;
    const std::string data = Content(5000);
    Spit(d / "plain", data);
    ASSERT_EQ(system(("gzip -c '" + d / "plain" + "' > '" + d / "named.gz" + "'").c_str()), 0);
    std::string gz = Slurp(d / "named.gz");
    // The name starts right after the 10 fixed bytes and ends with a zero byte.
    size_t nameEnd = gz.find('\0', 10);
    ASSERT_NE(nameEnd, std::string::npos);
    // Add an extra field, a comment and a header CRC around the name.
    std::string all = gz.substr(0, 10);
    // Sets the flags for the extra field, the comment and the header CRC. The format fixes the
    // order of the fields: extra, name, comment, CRC.
    all[3] = static_cast<char>(all[3] | 0x04 | 0x10 | 0x02);
    // Two length bytes, low byte first, announce the five bytes that follow, 7 in all.
    all += std::string("\x05\0abcde", 7);
    all += gz.substr(10, nameEnd + 1 - 10);
    all += std::string("a comment\0", 10);
    // The header CRC covers every header byte before it, so it is computed after the last field is
    // in place. Only its low 16 bits are stored, low byte first.
    uLong hcrc = crc32(0L, reinterpret_cast<const Bytef *>(all.data()), static_cast<uInt>(all.size()));
    all += static_cast<char>(hcrc & 0xff);
    all += static_cast<char>((hcrc >> 8) & 0xff);
    // The deflate data and the trailer can be copied as they are, since the trailer describes only
    // the content.
    all += gz.substr(nameEnd + 1);
    Spit(d / "fields.gz", all);
    // zcat has to accept the hand-built header first; otherwise a failure below could be the fault
    // of the test data.
    EXPECT_EQ(system(("zcat '" + d / "fields.gz" + "' | cmp -s - '" + d / "plain" + "'").c_str()), 0);

    // Read a byte at a time too, so every field crosses reads.
    for (int chunk : {1, 3, 65536}) {
        Error e;
        auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "fields.gz");
        f->SetBufferSize(4096);
        EXPECT_EQ(ReadAll(f.get(), &e, chunk), data) << chunk;
        EXPECT_FALSE(e.Test()) << chunk;
    }
}

TEST(FileIOCompress, EmptyFileIsHeaderEmptyStreamAndZeroTrailer) {
    TempDir d;
    Error e;
    auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "empty.gz");
    WriteAll(f.get(), "", 1, &e);
    ASSERT_FALSE(e.Test());
    std::string bytes = Slurp(d / "empty.gz");
    // 10 header bytes, 2 for an empty deflate block and 8 zero bytes for CRC and length make 20.
    // They must appear although Write was never called.
    EXPECT_EQ(bytes, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(ReadAll(f.get(), &e), "");
    EXPECT_FALSE(e.Test());
}

TEST(FileIOCompress, DamagedStreamsAreDetected) {
    TempDir d;
    const std::string data = Content(40000);
    Error we;
    auto w = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "good.gz");
    WriteAll(w.get(), data, 40000, &we);
    ASSERT_FALSE(we.Test());
    const std::string good = Slurp(d / "good.gz");

    std::string badCrc = good;
    // The trailer is the last 8 bytes: the CRC, then the length, both low byte first. This flips a
    // bit in the CRC's lowest byte.
    badCrc[good.size() - 8] ^= 1;
    std::string badLen = good;
    // Changes the highest byte of the length, so 40000 becomes 16817216 while data and CRC stay
    // right.
    badLen[good.size() - 1] ^= 1;
    std::string badData = good;
    badData[good.size() / 2] ^= 0x55;
    struct Case {
        const char *name;
        std::string bytes;
        const ErrorId *want;
    } cases[] = {
        {"cut in the deflate data", good.substr(0, good.size() / 2), &MsgOs::UnexpectedEof},
        {"cut in the trailer", good.substr(0, good.size() - 3), &MsgOs::UnexpectedEof},
        {"cut in the header", good.substr(0, 6), &MsgOs::UnexpectedEof},
        {"wrong crc", badCrc, &MsgOs::GzipTrailer},
        {"wrong length", badLen, &MsgOs::GzipTrailer},
        {"not gzip", "plain text, no magic", &MsgSupp::MagicHeader},
    };
    for (const Case &c : cases) {
        Spit(d / "bad.gz", c.bytes);
        Error e;
        auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "bad.gz");
        std::string got = ReadAll(f.get(), &e);
        EXPECT_TRUE(e.Test()) << c.name;
        EXPECT_TRUE(Has(e, *c.want)) << c.name;
        // Corrupted deflate data may fail in inflate or at the trailer.
        (void)got;
    }
    // Kept out of the table because the place where the damage shows, and so the error id, is not
    // fixed. Only a failure and a differing result are required.
    Spit(d / "bad.gz", badData);
    Error e;
    auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "bad.gz");
    std::string got = ReadAll(f.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(got, data);
}

TEST(FileIOCompress, ConcatenatedMembersAreReadWhole) {
    TempDir d;
    // Dropping the first byte and adding a tail keeps b from being a prefix of a, so content taken
    // from the wrong member shows up. Its length is 70004.
    const std::string a = Content(90000), b = Content(70001).substr(1) + "tail";
    Spit(d / "a", a);
    Spit(d / "b", b);
    ASSERT_EQ(system(("gzip -c '" + d / "a" + "' > '" + d / "a.gz" + "'").c_str()), 0);
    ASSERT_EQ(system(("gzip -c '" + d / "b" + "' > '" + d / "b.gz" + "'").c_str()), 0);
    const std::string ga = Slurp(d / "a.gz"), gb = Slurp(d / "b.gz");
    std::string emptyMember;
    {
        Error e;
        auto w = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "empty.gz");
        WriteAll(w.get(), "", 1, &e);
        emptyMember = Slurp(d / "empty.gz");
    }
    std::string badSecond = gb;
    badSecond[gb.size() - 8] ^= 1;  // the second member's CRC
    struct Case {
        const char *name;
        std::string bytes;
        // Left empty in the error cases, where the loop moves on before comparing content.
        std::string want;
        const ErrorId *err;  // null: reads without error
    } cases[] = {
        {"two members", ga + gb, a + b, nullptr},
        {"an empty member between", ga + emptyMember + gb, a + b, nullptr},
        {"zero padding after the last", ga + gb + std::string(1000, '\0'), a + b, nullptr},
        {"second member's trailer wrong", ga + badSecond, "", &MsgOs::GzipTrailer},
        {"second member cut short", ga + gb.substr(0, gb.size() / 2), "", &MsgOs::UnexpectedEof},
        {"garbage after the first", ga + "this is not a gzip member", "", &MsgSupp::MagicHeader},
        {"a few bytes after the first", ga + "ab", "", &MsgOs::UnexpectedEof},
        {"garbage after padding", ga + std::string(3, '\0') + "x", "", &MsgSupp::MagicHeader},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Spit(d / "cat.gz", c.bytes);
        // The value 1 is only a marker here: it selects a 4096-byte buffer and reads of 777 bytes.
        // The other two values are the read sizes themselves.
        for (int chunk : {1, 4096, 1 << 20}) {
            SCOPED_TRACE(chunk);
            Error e;
            auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "cat.gz");
            if (chunk == 1)
                f->SetBufferSize(4096);
            std::string got = ReadAll(f.get(), &e, chunk == 1 ? 777 : chunk);
            if (c.err) {
                EXPECT_TRUE(Has(e, *c.err));
                continue;
            }
            EXPECT_FALSE(e.Test());
            EXPECT_TRUE(got == c.want) << got.size() << " of " << c.want.size();
            auto *cf = dynamic_cast<FileIOCompress *>(f.get());
            ASSERT_NE(cf, nullptr);
            // The size is that of the decompressed content summed over all members, so the empty
            // member and the zero padding add nothing.
            EXPECT_EQ(cf->GetStreamSize(), static_cast<int64_t>(c.want.size()));
        }
        // The same stream written from the caller's side stores it all.
        Error we;
        auto g = Make(FTYPE_BINARY | FTYPE_M_GUNZIP, d / "out");
        WriteAll(g.get(), c.bytes, 5000, &we);
        if (c.err) {
            // On this side any error will do; the exact id is checked only for reading.
            EXPECT_TRUE(we.Test());
        } else {
            EXPECT_FALSE(we.Test());
            EXPECT_TRUE(Slurp(d / "out") == c.want);
        }
    }
    // A text file stored gzipped reads through the same stream.
    Spit(d / "cat.gz", ga + gb);
    Error e;
    auto t = Make(FTYPE_TEXT | FTYPE_M_GZIP, d / "cat.gz");
    EXPECT_TRUE(ReadAll(t.get(), &e) == a + b);
}

TEST(FileIOCompress, GzipOnTheCallersSide) {
    TempDir d;
    const std::string data = Content(200000);
    Spit(d / "plain", data);
    ASSERT_EQ(system(("gzip -c '" + d / "plain" + "' > '" + d / "in.gz" + "'").c_str()), 0);
    const std::string gz = Slurp(d / "in.gz");

    // Writing a gzip stream stores its content, whatever the pieces.
    for (int chunk : {1, 100, 1 << 20}) {
        // One-byte writes split every header and trailer field, while 1048576 bytes is more than
        // the whole stream and gives a single write.
        Error e;
        auto f = Make(FTYPE_BINARY | FTYPE_M_GUNZIP, d / "out");
        WriteAll(f.get(), gz, chunk, &e);
        EXPECT_FALSE(e.Test()) << chunk;
        EXPECT_TRUE(Slurp(d / "out") == data) << chunk;
    }

    // Reading a plain file gives a stream the system's decoder accepts.
    Error e;
    auto f = Make(FTYPE_BINARY | FTYPE_M_GUNZIP, d / "plain");
    Spit(d / "made.gz", ReadAll(f.get(), &e, 333));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(system(("zcat '" + d / "made.gz" + "' | cmp -s - '" + d / "plain" + "'").c_str()), 0);

    // A stream cut short is an error when the file is closed.
    Error cut;
    auto g = Make(FTYPE_BINARY | FTYPE_M_GUNZIP, d / "cut");
    // Without the last 4 bytes all content and the CRC arrive and only the length is missing.
    // Until Close more bytes could still come, so the error belongs there.
    WriteAll(g.get(), gz.substr(0, gz.size() - 4), 4096, &cut);
    EXPECT_TRUE(Has(cut, MsgOs::UnexpectedEof));
}

// With FTYPE_M_COMP alone the bytes are stored and returned unchanged, here in writes of 3, 3 and
// 2 bytes.
TEST(FileIOCompress, PassThroughWithoutGzipBit) {
    TempDir d;
    Error e;
    auto f = Make(FTYPE_BINARY | FTYPE_M_COMP, d / "raw");
    WriteAll(f.get(), "as it is", 3, &e);
    EXPECT_EQ(Slurp(d / "raw"), "as it is");
    EXPECT_EQ(ReadAll(f.get(), &e), "as it is");
    EXPECT_FALSE(e.Test());
}

TEST(FileIOCompress, SeekReachesTheExactOffsetAndStreamSizeLeavesThePosition) {
    TempDir d;
    const std::string data = Content(150000);
    Error e;
    auto w = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "s.gz");
    WriteAll(w.get(), data, 65536, &e);
    ASSERT_FALSE(e.Test());

    auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "s.gz");
    f->SetBufferSize(4096);
    f->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test());
    auto *c = dynamic_cast<FileIOCompress *>(f.get());
    ASSERT_NE(c, nullptr);
    char buf[64];
    ASSERT_EQ(f->Read(buf, 10, &e), 10);
    // Asked in the middle of reading: finding the size must not disturb the position, which the
    // next check expects to be 10 still.
    EXPECT_EQ(c->GetStreamSize(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(f->Tell(), 10);
    // Forward, backward and the chunk offsets a delta rebuild asks for.
    for (int64_t off : {100, 65536, 5, 0, 149990, 65535}) {
        // Offsets count decompressed bytes. The steps to 5, 0 and 65535 go backward, and 149990 is
        // the last offset that still has 10 bytes before the end at 150000.
        f->Seek(off, &e);
        EXPECT_EQ(f->Tell(), off);
        int n = f->Read(buf, 10, &e);
        ASSERT_EQ(n, 10) << off;
        EXPECT_EQ(std::string(buf, 10), data.substr(off, 10)) << off;
    }
    // Seeking past the end is no error; the next Read simply finds nothing and returns 0.
    f->Seek(200000, &e);
    EXPECT_EQ(f->Read(buf, 10, &e), 0);
    EXPECT_FALSE(e.Test());
    f->Close(&e);
}

}  // namespace
