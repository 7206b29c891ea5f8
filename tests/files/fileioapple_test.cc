/*
 * Exercises a file type that keeps one AppleSingle stream as two files: the data fork under the
 * plain name, the other entries in an AppleDouble file whose name starts with %. Builders produce
 * the expected bytes, Stream for tidy layouts and Laid for hand-placed offsets, so results are
 * compared byte for byte with the disk. WriteStream and ReadStream drive a handle through open,
 * transfer and close. Some tests call the handle, the combiner or the splitter directly, to look
 * at state between calls or after a failure.
 */
#include "files/fileioapple.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// Entry id and content, in stream order. Id 1 is the data fork and 2 the resource fork, as
// AppleSingle defines them.
typedef std::vector<std::pair<uint32_t, std::string>> Entries;

// Big-endian, as the format requires whatever the host order: 0x00051600 becomes the bytes 00 05
// 16 00.
std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// A well-formed stream: descriptors with back-to-back offsets.
std::string Stream(uint32_t magic, const Entries &entries, uint32_t version = 0x00020000) {
    std::string s = Be32(magic) + Be32(version) + std::string(16, '\0');
    // The entry count is a 16-bit big-endian field that ends the 26-byte header: magic 4, version
    // 4, filler 16, count 2.
    s += static_cast<char>(entries.size() >> 8);
    s += static_cast<char>(entries.size());
    // Content starts right after the 12-byte descriptors. With two entries the first offset is 26
    // + 24 = 50, and an 8-byte first entry puts the second at 58.
    uint32_t offset = 26 + 12 * static_cast<uint32_t>(entries.size());
    for (auto &en : entries) {
        s += Be32(en.first) + Be32(offset) + Be32(static_cast<uint32_t>(en.second.size()));
        offset += static_cast<uint32_t>(en.second.size());
    }
    for (auto &en : entries) s += en.second;
    return s;
}

// The magic numbers of AppleSingle and AppleDouble. Tests expect Single whenever a data fork is in
// the combined stream and Double when it is not.
const uint32_t Single = 0x00051600;
const uint32_t Double = 0x00051607;

// Repeatable noise: the same seed gives the same bytes, so a failure can be reproduced. Unsigned
// arithmetic wraps harmlessly, and bits 16 to 23 are taken because the low bits of such a
// generator repeat quickly.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::unique_ptr<FileSys> Apple(const std::string &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_APPLE_BINARY));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// Writes the stream in pieces of chunk bytes; the first failure wins.
void WriteStream(FileSys *f, const std::string &s, size_t chunk, Error *e) {
    // A failed open leaves the error set, so the loop is skipped and control goes straight to
    // Close.
    f->Open(FOM_WRITE, e);
    for (size_t at = 0; at < s.size() && !e->Test(); at += chunk)
        f->Write(s.data() + at, static_cast<int>(std::min(chunk, s.size() - at)), e);
    // Close runs even after a failure, since cleanup of half-written files may depend on it. Its
    // error then goes to a scratch object so that it cannot replace the first one.
    Error closeErr;
    f->Close(e->Test() ? &closeErr : e);
}

std::string ReadStream(FileSys *f, Error *e, int chunk = 4096) {
    std::string out;
    f->Open(FOM_READ, e);
    std::vector<char> buf(chunk);
    // Ends on an error, from Open as well, or when Read returns nothing. What was read up to then
    // is still returned, so callers must check the error too.
    while (!e->Test()) {
        int n = f->Read(buf.data(), chunk, e);
        if (n <= 0) break;
        out.append(buf.data(), n);
    }
    // A Close error is dropped here; callers judge the read by the error from Open and Read.
    Error closeErr;
    f->Close(&closeErr);
    return out;
}

TEST(FileIOApple, FactoryMakesItAndNamesTheHeaderBesideTheFile) {
    TempDir d;
    for (int code : {FTYPE_APPLE_TEXT, FTYPE_APPLE_BINARY}) {
        std::unique_ptr<FileSys> f(FileSys::Create(code));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(TypeOf(*f), typeid(FileIOApple));
    }
    // Covers a full path, a bare name and a relative path with a directory: the % goes before the
    // last component, not before the whole path.
    struct Row {
        std::string path, header;
    } rows[] = {{d / "x", d / "%x"}, {"x", "%x"}, {"sub/y.rsrc", "sub/%y.rsrc"}};
    for (const Row &r : rows) {
        auto f = Apple(r.path);
        // The cast relies on the dynamic type checked in the loop above.
        auto *a = static_cast<FileIOApple *>(f.get());
        EXPECT_EQ(std::string(a->DataFile()->Name()->Text()), r.path);
        EXPECT_EQ(std::string(a->HeaderFile()->Name()->Text()), r.header);
    }
}

TEST(FileIOApple, WriteSplitsAndReadCombinesThePair) {
    const std::string data = Bytes(70000, 1), rsrc = Bytes(3000, 2), finder(32, 'F');
    const std::string single = Stream(Single, {{1, data}, {2, rsrc}, {3, ""}, {9, finder}});
    // Every split point must parse alike, including single bytes.
    for (size_t chunk : {size_t(1), size_t(13), size_t(4096), single.size()}) {
        SCOPED_TRACE(chunk);
        TempDir d;
        auto f = Apple(d / "x");
        Error e;
        WriteStream(f.get(), single, chunk, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(Slurp(d / "x"), data);
        // The data fork is gone from the header file, so the magic changes to Double and the
        // remaining offsets are recomputed, with the order of the other entries kept.
        EXPECT_EQ(Slurp(d / "%x"), Stream(Double, {{2, rsrc}, {3, ""}, {9, finder}}));

        // Back as one AppleSingle stream, the data fork last.
        auto g = Apple(d / "x");
        Error e2;
        EXPECT_EQ(ReadStream(g.get(), &e2, 1000),
                  Stream(Single, {{2, rsrc}, {3, ""}, {9, finder}, {1, data}}));
        EXPECT_FALSE(e2.Test());
    }
}

TEST(FileIOApple, AnAppleDoubleHeaderWithoutDataForkLeavesTheDataFileAlone) {
    TempDir d;
    // The stream has no entry 1, so an existing data file must be neither truncated nor removed.
    Spit(d / "x", "old data");
    auto f = Apple(d / "x");
    Error e;
    WriteStream(f.get(), Stream(Double, {{2, "res"}}), 5, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "x"), "old data");
    EXPECT_EQ(Slurp(d / "%x"), Stream(Double, {{2, "res"}}));
}

struct Placed {
    uint32_t id;
    uint32_t offset;
    std::string data;
};

// A stream laid out by hand: entries at the given offsets, gaps filled with
// junk, a filler of choice.
std::string Laid(uint32_t magic, const std::vector<Placed> &entries, const std::string &filler = std::string(16, '\0')) {
    std::string s = Be32(magic) + Be32(0x00020000) + filler;
    s += static_cast<char>(entries.size() >> 8);
    s += static_cast<char>(entries.size());
    for (const Placed &p : entries)
        s += Be32(p.id) + Be32(p.offset) + Be32(static_cast<uint32_t>(p.data.size()));
    for (const Placed &p : entries) {
        // An empty entry may point anywhere; padding up to its offset would add bytes that no
        // entry owns.
        if (p.data.empty()) continue;
        // Padding first keeps the position within the string, as replace throws beyond its end. An
        // offset below the current end overwrites instead: "data" at 50 and then "rsrc" at 52
        // leave "darsrc".
        if (s.size() < p.offset) s += std::string(p.offset - s.size(), 'J');
        s.replace(p.offset, p.data.size(), p.data);
    }
    return s;
}

TEST(FileIOApple, MalformedStreamsFailAndLeaveNothingBehind) {
    std::string header = Stream(Single, {});
    // Keeps the first 24 header bytes and puts in a count of 0x03e9, which is 1001. All 1001
    // descriptors follow, so the count itself is at fault and not a short stream.
    std::string tooMany = Stream(Single, {}).substr(0, 24) + std::string("\x03\xe9", 2) +
                          std::string(12 * 1001, '\0');
    // Two descriptors put the contents at 50 and 58, and the stream ends at 66. The cuts below
    // follow from that: minus 3 stops inside "resource", minus 8 stops exactly between the
    // entries.
    std::string full = Stream(Single, {{1, "datafork"}, {2, "resource"}});
    // A length field far larger than what follows must not be trusted.
    std::string hugeLength = Stream(Single, {{1, "abc"}});
    // The first descriptor holds its id at 26, its offset at 30 and its length at 34, so this
    // overwrites only the length.
    hugeLength.replace(26 + 8, 4, Be32(0xffffffffu));
    struct Row {
        const char *name;
        std::string stream;
        const ErrorId *expect;
    } rows[] = {
        {"version", Stream(Single, {{1, "a"}}, 0x00010000), &MsgOs::AppleForkBadHeader},
        {"magic", Stream(0x00051601, {{1, "a"}}), &MsgOs::AppleForkBadHeader},
        {"1001 entries", tooMany, &MsgOs::AppleForkBadHeader},
        {"inside an entry", full.substr(0, full.size() - 3), &MsgOs::AppleForkPremature},
        {"huge length", hugeLength, &MsgOs::AppleForkPremature},
        {"trailing bytes", full + "x", &MsgOs::AppleForkCorrupted},
        {"inside the header", full.substr(0, 20), &MsgOs::AppleForkPremature},
        {"inside the descriptors", full.substr(0, 30), &MsgOs::AppleForkPremature},
        {"between entries", full.substr(0, full.size() - 8), &MsgOs::AppleForkPremature},
        // Entries are read at their offsets, never backwards.
        {"backward offset", Laid(Single, {{2, 80, "rsrc"}, {1, 50, "data"}}), &MsgOs::AppleForkCorrupted},
        {"overlapping offset", Laid(Single, {{1, 50, "data"}, {2, 52, "rsrc"}}), &MsgOs::AppleForkCorrupted},
        {"offset into the descriptors", Laid(Single, {{1, 30, "data"}}), &MsgOs::AppleForkCorrupted},
        {"cut inside a gap", Laid(Single, {{1, 50, "data"}, {2, 80, "rsrc"}}).substr(0, 70), &MsgOs::AppleForkPremature},
        {"cut after a gapped entry", Laid(Single, {{1, 50, "data"}, {2, 80, "rsrc"}}).substr(0, 54),
         &MsgOs::AppleForkPremature},
    };
    for (const Row &r : rows) {
        // One byte at a time and everything in a single call: the error must not depend on how the
        // stream was cut up.
        for (size_t chunk : {size_t(1), size_t(100000)}) {
            SCOPED_TRACE(std::string(r.name) + " chunk " + std::to_string(chunk));
            TempDir d;
            auto f = Apple(d / "x");
            Error e;
            WriteStream(f.get(), r.stream, chunk, &e);
            EXPECT_TRUE(e.CheckId(*r.expect));
            EXPECT_FALSE(Exists(d / "x"));
            EXPECT_FALSE(Exists(d / "%x"));
        }
    }
}

TEST(FileIOApple, AHeaderThatCannotBeWrittenTakesTheDataForkWithIt) {
    TempDir d;
    // A directory in the header's place makes opening that path for writing fail, even for a
    // privileged user, which permission bits would not ensure.
    ASSERT_EQ(mkdir((d / "%x").c_str(), 0700), 0);
    auto f = Apple(d / "x");
    Error e;
    WriteStream(f.get(), Stream(Single, {{1, "data"}, {2, "rsrc"}}), 3, &e);
    EXPECT_TRUE(e.CheckIds(MsgOs::AppleDoubleNoWrite));
    // The data fork comes first in the stream, yet it must not stay behind as half of a pair.
    EXPECT_FALSE(Exists(d / "x"));
}

TEST(FileIOApple, WritesAfterAFailureKeepFailing) {
    TempDir d;
    auto f = Apple(d / "x");
    Error e;
    // Calls the handle directly because WriteStream stops at the first error and would never make
    // the second write.
    f->Open(FOM_WRITE, &e);
    std::string bad = Stream(Single, {{1, "a"}}, 0x00010000);
    f->Write(bad.data(), static_cast<int>(bad.size()), &e);
    EXPECT_TRUE(e.CheckId(MsgOs::AppleForkBadHeader));
    // A fresh error object and a valid stream: a failure here can only come from state the handle
    // kept from the first write.
    Error again;
    std::string good = Stream(Single, {{1, "a"}});
    f->Write(good.data(), static_cast<int>(good.size()), &again);
    EXPECT_TRUE(again.Test());
    Error closeErr;
    f->Close(&closeErr);
    EXPECT_TRUE(closeErr.CheckId(MsgOs::AppleForkBadHeader));  // never a quiet success
    EXPECT_FALSE(Exists(d / "x"));
    EXPECT_FALSE(Exists(d / "%x"));
}

TEST(FileIOApple, ReadFailsClearlyOnAMissingOrBrokenPair) {
    TempDir d;
    {
        auto f = Apple(d / "none");
        Error e;
        ReadStream(f.get(), &e);
        EXPECT_TRUE(e.CheckIds(MsgOs::AppleDoubleNoHeader));
        // The handle's open has failed and it has been closed; a read now must return 0 and not an
        // empty but well-formed stream.
        char b[64];
        Error r;
        EXPECT_EQ(f->Read(b, sizeof b, &r), 0);  // no stream made up from nothing
    }
    {
        // The header is sound here and only the data file is absent, which has its own error.
        Spit(d / "%nodata", Stream(Double, {{2, "r"}}));
        auto f = Apple(d / "nodata");
        Error e;
        ReadStream(f.get(), &e);
        EXPECT_TRUE(e.CheckIds(MsgOs::AppleDoubleNoData));
    }
    {
        std::string s = Stream(Double, {{2, "resource"}});
        Spit(d / "%cut", s.substr(0, s.size() - 2));
        Spit(d / "cut", "data");
        auto f = Apple(d / "cut");
        Error e;
        std::string got = ReadStream(f.get(), &e);
        EXPECT_TRUE(e.CheckId(MsgOs::AppleForkPremature));
        // The damage must show before any output, so that no caller takes a partial stream for a
        // good one.
        EXPECT_EQ(got, "");
    }
    {
        // A header that already holds the data fork is read as it stands.
        std::string s = Stream(Single, {{2, "r"}, {1, "inside"}});
        // No plain "whole" file is made, so the data fork can only come from inside the header
        // file.
        Spit(d / "%whole", s);
        auto f = Apple(d / "whole");
        Error e;
        EXPECT_EQ(ReadStream(f.get(), &e), s);
        EXPECT_FALSE(e.Test());
    }
}

// Lists a directory's entries.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> out;
    // The -A option shows hidden files but leaves out . and .., so an empty directory gives an
    // empty list.
    std::string listing = Command("ls -A '" + dir + "'");
    size_t at = 0;
    while (at < listing.size()) {
        size_t nl = listing.find('\n', at);
        if (nl == std::string::npos) nl = listing.size();
        if (nl > at) out.push_back(listing.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(FileIOApple, LargeForksRoundTripThroughATemporaryThatGoesAway) {
    TempDir d, scratch;
    // Points TEMP at the scratch directory and puts it back on scope exit, including the early
    // return of a failed ASSERT. It is declared after scratch, so it is undone before that
    // directory goes away.
    struct TempSetting {
        explicit TempSetting(const std::string &dir) : had(getenv("TEMP") != nullptr) {
            // Copied into a string because setenv may invalidate the pointer from getenv. The
            // separate flag tells an unset variable from an empty one.
            if (had) saved = getenv("TEMP");
            setenv("TEMP", dir.c_str(), 1);
        }
        ~TempSetting() {
            if (had)
                setenv("TEMP", saved.c_str(), 1);
            else
                unsetenv("TEMP");
        }
        bool had;
        std::string saved;
    } temp(scratch.Path());

    const std::string data = Bytes(300000, 7), rsrc = Bytes(200 * 1024, 8);
    Spit(d / "%big", Stream(Double, {{2, rsrc}}));
    Spit(d / "big", data);
    {
        auto f = Apple(d / "big");
        Error e;
        f->Open(FOM_READ, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(Names(scratch.Path()).size(), 1u);  // the forks wait on disk, not in memory
        std::string got;
        char buf[65536];
        int n;
        while ((n = f->Read(buf, sizeof buf, &e)) > 0) got.append(buf, n);
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(got == Stream(Single, {{2, rsrc}, {1, data}}));
    }
    // The handle went out of scope without a Close, so the temporary must disappear even then.
    EXPECT_TRUE(Names(scratch.Path()).empty());

    // The combiner moves to a temporary past its limit and removes it.
    std::string spillName;
    {
        AppleForkCombine c;
        Error ce;
        // An entry is framed by BeginEntry and EndEntry with any number of writes between; here
        // 204800 bytes go in as 25 pieces of 8192. Reading starts after the last entry has ended.
        c.BeginEntry(2, &ce);
        for (size_t at = 0; at < rsrc.size(); at += 8192)
            c.WriteEntry(rsrc.data() + at,
                         static_cast<int>(std::min<size_t>(8192, rsrc.size() - at)), &ce);
        c.EndEntry(&ce);
        ASSERT_FALSE(ce.Test());
        ASSERT_NE(c.SpillName(), nullptr);
        // Copied, since the name is needed after the combiner is destroyed.
        spillName = c.SpillName()->Text();
        EXPECT_TRUE(Exists(spillName));
        // Made as a fresh private file, never an existing one.
        EXPECT_EQ(ModeOf(spillName), 0600);
        std::string out;
        char buf[5000];
        int n;
        while ((n = c.Read(buf, sizeof buf, &ce)) > 0) out.append(buf, n);
        EXPECT_EQ(out, Stream(Double, {{2, rsrc}}));
    }
    EXPECT_FALSE(Exists(spillName));

    AppleForkCombine small;
    Error se;
    small.BeginEntry(9, &se);
    small.WriteEntry("tiny", 4, &se);
    small.EndEntry(&se);
    // A null spill name means the content never left memory.
    EXPECT_EQ(small.SpillName(), nullptr);
}

std::string RoundTrip(const std::string &stream, Error *e) {
    TempDir d;
    auto f = Apple(d / "x");
    WriteStream(f.get(), stream, 7, e);
    if (e->Test()) return "";
    // A second handle does the reading, so the result comes from the files and not from anything
    // the writer remembers.
    auto g = Apple(d / "x");
    return ReadStream(g.get(), e, 333);
}

TEST(FileIOApple, TheCanonicalFormRoundTripsByteExact) {
    const std::string data = Bytes(5000, 3), rsrc = Bytes(700, 4), finder(32, 'F');
    // Data fork last, zero filler, back-to-back offsets: what reading makes.
    for (const std::string &canonical :
         {Stream(Single, {{2, rsrc}, {9, finder}, {1, data}}), Stream(Single, {{1, data}}),
          Stream(Single, {{2, rsrc}, {4, ""}, {1, data}}), Stream(Single, {{2, rsrc}, {1, ""}})}) {
        Error e;
        EXPECT_TRUE(RoundTrip(canonical, &e) == canonical);
        EXPECT_FALSE(e.Test());
    }

    // Any other layout comes back in that form, with the same entries.
    const std::string want = Stream(Single, {{2, rsrc}, {9, finder}, {1, data}});
    // Three descriptors end at 62, and the entries take 700 and 32 bytes, hence 62, 762 and 794
    // for layouts without gaps. The last row has the Double magic with a data fork in it, and must
    // still come back as Single.
    struct Row {
        const char *name;
        std::string stream;
    } rows[] = {
        {"data fork first", Stream(Single, {{1, data}, {2, rsrc}, {9, finder}})},
        {"filler", Laid(Single, {{2, 62, rsrc}, {9, 762, finder}, {1, 794, data}}, "Mac OS X        ")},
        {"gaps", Laid(Single, {{2, 100, rsrc}, {9, 900, finder}, {1, 4096, data}})},
        {"double with data", Laid(Double, {{2, 62, rsrc}, {9, 762, finder}, {1, 794, data}})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Error e;
        EXPECT_TRUE(RoundTrip(r.stream, &e) == want);
        EXPECT_FALSE(e.Test());
    }
}

TEST(FileIOApple, GapsBeforeEntriesAreSkipped) {
    // Two descriptors end at 50, so the first stream has a gap before its first entry and the
    // second has one between entries, from 54 to 80.
    for (const std::string &s : {Laid(Single, {{1, 100, "data"}, {2, 104, "rsrc"}}),
                                 Laid(Single, {{1, 50, "data"}, {2, 80, "rsrc"}}),
                                 // An empty entry has no bytes, wherever it points.
                                 Laid(Single, {{3, 0, ""}, {1, 26 + 36, "data"}, {2, 9999, ""}})}) {
        TempDir d;
        auto f = Apple(d / "x");
        Error e;
        WriteStream(f.get(), s, 1, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Slurp(d / "x"), "data");
    }
}

TEST(FileIOApple, AStreamEndingInAnEmptyEntryIsComplete) {
    // No content byte follows to trigger the last empty entries; they must be finished as soon as
    // the bytes before them are in. In the third stream those are just the 38 bytes of header and
    // descriptor.
    for (const std::string &s : {Stream(Single, {{1, "data"}, {2, ""}}), Stream(Single, {{1, "data"}, {2, ""}, {3, ""}}),
                                 Stream(Double, {{2, ""}})}) {
        TempDir d;
        auto f = Apple(d / "x");
        Error e;
        WriteStream(f.get(), s, 1, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(Exists(d / "%x"));
    }
}

TEST(FileIOApple, SplitNeedsAReceiverForEveryEntry) {
    TempDir d;
    // Output and fork are declared before the splitter that gets a pointer to the fork, so they
    // outlive it.
    FileIOBinary out;
    out.Set(StrPtr((d / "df").c_str()));
    DataFork fork(&out);
    AppleForkSplit split;
    split.AddFork(&fork);
    std::string s = Stream(Single, {{1, "x"}, {2, "r"}});
    Error e;
    split.Write(s.data(), static_cast<int>(s.size()), &e);
    EXPECT_TRUE(e.CheckId(MsgOs::AppleForkNoHandler));
    EXPECT_TRUE(e.IsFatal());
    // Entry 1 was delivered before entry 2 turned out to have no receiver; the splitter used alone
    // does not take back what it passed on.
    EXPECT_EQ(Slurp(d / "df"), "x");
}

TEST(FileIOApple, PairOperationsCoverBothFiles) {
    TempDir d;
    auto f = Apple(d / "a");
    Error e;
    WriteStream(f.get(), Stream(Single, {{1, "data"}, {2, "rsrc"}}), 64, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(f->Stat() & FSF_EXISTS);

    f->Chmod(FPM_RWO, &e);
    EXPECT_TRUE(f->HasOnlyPerm(FPM_RWO));
    // Changes only the header file behind the handle's back, so the check must look at both files
    // to notice.
    chmod((d / "%a").c_str(), 0400);
    EXPECT_FALSE(f->HasOnlyPerm(FPM_RWO));

    // To another Apple file and to a plain name: both halves move.
    auto g = Apple(d / "b");
    f->Rename(g.get(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "b"), "data");
    EXPECT_TRUE(Exists(d / "%b"));
    EXPECT_FALSE(Exists(d / "a") || Exists(d / "%a"));

    std::unique_ptr<FileSys> plain(FileSys::Create(FTYPE_BINARY));
    plain->Set(StrPtr((d / "c").c_str()));
    // The handle that was the target of the first rename is now the source, as its path names the
    // moved pair. The plain target knows nothing of a header, yet %c must appear beside it.
    g->Rename(plain.get(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "c"), "data");
    EXPECT_TRUE(Exists(d / "%c"));

    auto h = Apple(d / "c");
    h->Unlink(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(d / "c") || Exists(d / "%c"));
    EXPECT_FALSE(h->Stat() & FSF_EXISTS);
}

}  // namespace
