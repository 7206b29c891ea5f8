/*
 * Runs FileSys objects of the text and append types against real files in a temporary directory.
 * The text tests give the object a small buffer, pass it through Open, Read or Write, and Close
 * with one Error, and compare the result with raw bytes handled by Slurp and Spit. The append
 * tests rename a log while other objects or processes hold it open, then check where each line
 * ended up. System tools serve as an independent judge of gzip data.
 */
#include "files/fileiobuffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// A bufSize of 0 leaves the size that Create gave. The callers here set the size before Open, so
// the buffer never changes in mid-file.
std::unique_ptr<FileSys> Make(int type, const std::string &path, int bufSize = 0) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    if (bufSize) f->SetBufferSize(bufSize);
    return f;
}

// The index is the mode number used by the tests, so this order must match that of the want arrays
// and the mode column of the ReadLine table.
const int lineEndField[] = {FTYPE_LE_LF, FTYPE_LE_CR, FTYPE_LE_CRLF, FTYPE_LE_SHARE};

// Buffer sizes that put every CR LF pair across a flush or fill.
const int tinySizes[] = {1, 2, 3, 5, 4096};

TEST(FileIOBuffer, LineEndsOnWriteAtBufferBoundaries) {
    TempDir d;
    const std::string text = "a\nb\n\nc\n";
    // One entry per mode. The last equals the first because the share mode writes plain LF; it
    // differs from LF only on reading.
    const char *want[] = {"a\nb\n\nc\n", "a\rb\r\rc\r", "a\r\nb\r\n\r\nc\r\n", "a\nb\n\nc\n"};
    for (int mode = 0; mode < 4; mode++) {
        for (int size : tinySizes) {
            // The text has 7 bytes, so chunk 2 gives writes of 2, 2, 2 and 1, and chunk 100 gives
            // a single write.
            for (int chunk : {1, 2, 100}) {
                Error e;
                auto f = Make(FTYPE_TEXT | lineEndField[mode], d / "w", size);
                f->Open(FOM_WRITE, &e);
                for (size_t at = 0; at < text.size(); at += chunk)
                    f->Write(text.data() + at, static_cast<int>(std::min<size_t>(chunk, text.size() - at)), &e);
                f->Close(&e);
                EXPECT_FALSE(e.Test());
                EXPECT_EQ(Slurp(d / "w"), want[mode]) << mode << " size " << size << " chunk " << chunk;
            }
        }
    }
}

TEST(FileIOBuffer, CrLfSplitAcrossTwoFlushesOfTheDefaultBuffer) {
    TempDir d;
    // 4095 letters and the CR fill the 4096-byte buffer exactly, which leaves the LF to start the
    // next one.
    std::string text(4095, 'x');
    text += "\nyz";
    Error e;
    auto f = Make(FTYPE_TEXT | FTYPE_LE_CRLF, d / "w", 4096);
    f->Open(FOM_WRITE, &e);
    f->Write(text.data(), static_cast<int>(text.size()), &e);
    // Tell counts translated bytes, including those still in the buffer: 4095 letters, CR, LF, y
    // and z make 4099. It has to be asked before Close empties the buffer.
    EXPECT_EQ(f->Tell(), 4096 + 3);  // one flush out, LF y z pending
    f->Close(&e);
    EXPECT_EQ(Slurp(d / "w"), std::string(4095, 'x') + "\r\nyz");
}

TEST(FileIOBuffer, LineEndsOnReadAtBufferBoundaries) {
    TempDir d;
    // Holds a CR LF pair, a lone CR, a CR before a pair, a lone LF and a CR as the last byte. In
    // CRLF mode that last CR must still come out, although no byte follows to decide whether it
    // begins a pair.
    const std::string disk = "a\r\nb\rc\r\r\nd\n\r";
    const char *want[] = {
        "a\r\nb\rc\r\r\nd\n\r",
        "a\n\nb\nc\n\n\nd\n\n",
        "a\nb\rc\r\nd\n\r",
        "a\nb\nc\n\nd\n\n",
    };
    Spit(d / "r", disk);
    for (int mode = 0; mode < 4; mode++) {
        for (int size : tinySizes) {
            for (int chunk : {1, 2, 100}) {
                Error e;
                auto f = Make(FTYPE_TEXT | lineEndField[mode], d / "r", size);
                f->Open(FOM_READ, &e);
                std::string got;
                char buf[100];
                int n;
                while ((n = f->Read(buf, chunk, &e)) > 0) got.append(buf, n);
                f->Close(&e);
                EXPECT_FALSE(e.Test());
                EXPECT_EQ(got, want[mode]) << mode << " size " << size << " chunk " << chunk;
            }
        }
    }
}

// ReadLine returns 1 for a line whose end was found, -1 for text without one, and 0 at the end of
// the file. A -1 therefore means either an unterminated last line or a piece cut off by a full
// buffer. Each case ends with a 0 row, so the loop also makes the call after the last line.
TEST(FileIOBuffer, ReadLineTable) {
    TempDir d;
    struct Case {
        int mode;
        int size;
        const char *disk;
        std::vector<std::pair<int, std::string>> lines;  // result, text
    } cases[] = {
        {0, 4096, "a\nb", {{1, "a"}, {-1, "b"}, {0, ""}}},
        {0, 4096, "a\r\n", {{1, "a\r"}, {0, ""}}},
        {1, 4096, "a\r\n", {{1, "a"}, {1, ""}, {0, ""}}},
        {2, 4096, "a\r\nb\rc\r", {{1, "a"}, {1, "b\rc"}, {0, ""}}},
        {3, 4096, "a\r\nb\rc\n", {{1, "a"}, {1, "b\rc"}, {0, ""}}},
        // The CR ends one fill and the LF starts the next.
        {2, 3, "ab\r\ncd\n", {{1, "ab"}, {1, "cd"}, {0, ""}}},
        {2, 3, "ab\rcd\n", {{1, "ab\rcd"}, {0, ""}}},
        // Lines longer than the buffer come in pieces.
        {0, 2, "abcde\nf\n", {{-1, "ab"}, {-1, "cd"}, {1, "e"}, {1, "f"}, {0, ""}}},
    };
    for (const Case &c : cases) {
        Spit(d / "l", c.disk);
        Error e;
        auto f = Make(FTYPE_TEXT | lineEndField[c.mode], d / "l", c.size);
        f->Open(FOM_READ, &e);
        // Reused for all calls of a case. The empty text expected with result 0 shows that
        // ReadLine replaces the old content even when nothing is left.
        StrBuf line;
        for (size_t i = 0; i < c.lines.size(); i++) {
            int r = f->ReadLine(&line, &e);
            EXPECT_EQ(r, c.lines[i].first) << c.mode << " " << c.disk << " line " << i;
            EXPECT_EQ(std::string(line.Text(), line.Length()), c.lines[i].second)
                << c.mode << " " << c.disk << " line " << i;
        }
        f->Close(&e);
        EXPECT_FALSE(e.Test());
    }
}

TEST(FileIOBuffer, GzipStoredTextIsCompressedOnDisk) {
    TempDir d;
    std::string text;
    // Gives 208890 bytes, about 51 buffers of 4096, so translation and compression both run across
    // many flushes.
    for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
    Error e;
    auto f = Make(FTYPE_TEXT | FTYPE_LE_CRLF | FTYPE_M_GZIP, d / "t.gz", 4096);
    f->Open(FOM_WRITE, &e);
    f->Write(text.data(), static_cast<int>(text.size()), &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Spit(d / "expect", crlf);
    // The status of a pipeline is that of its last command, so 0 means that cmp found the
    // decompressed bytes equal to the CR LF text. Translation must thus come before compression.
    EXPECT_EQ(system(("zcat '" + d / "t.gz" + "' | cmp -s - '" + d / "expect" + "'").c_str()), 0);

    auto r = Make(FTYPE_TEXT | FTYPE_LE_CRLF | FTYPE_M_GZIP, d / "t.gz", 4096);
    StrBuf all;
    r->Open(FOM_READ, &e);
    r->ReadWhole(&all, &e);
    r->Close(&e);
    EXPECT_FALSE(e.Test());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
    EXPECT_TRUE(std::string(all.Text(), all.Length()) == text);
}

TEST(FileIOBuffer, TextWrittenFromAGzipStreamIsDigestedBeforeTranslation) {
    TempDir d;
    const std::string text = "one\ntwo\nthree\n";
    Spit(d / "src", text);
    ASSERT_EQ(system(("gzip -c '" + d / "src" + "' > '" + d / "src.gz" + "'").c_str()), 0);
    const std::string gz = Slurp(d / "src.gz");

    MD5 md5;
    Error e;
    // The five-byte buffer and the one-byte writes below split the gzip header, the trailer and
    // the CR LF pairs.
    auto f = Make(FTYPE_TEXT | FTYPE_LE_CRLF | FTYPE_M_GUNZIP, d / "out", 5);
    f->SetDigest(&md5);
    f->Open(FOM_WRITE, &e);
    for (char c : gz) f->Write(&c, 1, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "out"), "one\r\ntwo\r\nthree\r\n");
    StrBuf got, want;
    md5.Final(&got);
    MD5 plain;
    // The digest is expected over the decompressed text with plain LF, not over the gzip bytes or
    // the CR LF form on disk.
    plain.Update(text.data(), text.size());
    plain.Final(&want);
    EXPECT_STREQ(got.Text(), want.Text());
}

TEST(FileIOBuffer, GzipStreamReadFromATextFileIsAValidStream) {
    TempDir d;
    std::string disk;
    unsigned x = 7;
    for (int i = 0; i < 3000; i++) {
        // Unsigned overflow wraps by definition, so the fixed seed gives the same numbers on every
        // run.
        x = x * 1103515245 + 12345;
        disk += "text\r" + std::to_string(x) + "\r";
    }
    Spit(d / "t", disk);
    Error e;
    auto f = Make(FTYPE_TEXT | FTYPE_LE_CR | FTYPE_M_GUNZIP, d / "t", 4096);
    f->Open(FOM_READ, &e);
    StrBuf gz;
    f->ReadWhole(&gz, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    Spit(d / "t.gz", std::string(gz.Text(), gz.Length()));
    // Line ends are not translated inside the compressed bytes.
    EXPECT_EQ(system(("zcat '" + d / "t.gz" + "' | cmp -s - '" + d / "t" + "'").c_str()), 0);
}

// FileIOAppend

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without LF runs to the end of the text. For "a\nb" the second pass sets nl
        // to 3 and at to 4, which ends the loop; a final LF adds no empty line.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Three processes append numbered lines while the parent renames the journal away under them.
// Afterwards the rotated files and the journal together must hold each line once.
TEST(FileIOAppend, WritersAndARotationLoseNoLine) {
    TempDir d;
    const std::string log = d / "journal";
    const int writers = 3, lines = 1500, rotations = 4;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; w++) {
        // Flushed before the fork so that the child inherits no pending output that it could print
        // a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            Error e;
            auto f = Make(FTYPE_APPEND, log);
            f->Open(FOM_WRITE, &e);
            for (int i = 0; i < lines && !e.Test(); i++) {
                std::string l = "w" + std::to_string(w) + " " + std::to_string(i) + "\n";
                f->Write(l.data(), static_cast<int>(l.size()), &e);
            }
            f->Close(&e);
            // _exit runs no destructors or exit handlers, so the child neither tears down the
            // parent's directory object nor goes on with the rest of the test.
            _exit(e.Test() ? 1 : 0);
        }
        kids.push_back(pid);
    }
    int rotated = 0;
    for (int r = 0; r < rotations; r++) {
        usleep(20000);
        // Under load the writers may not have begun yet: the first rotation
        // waits for the journal, the later ones take what is there.
        for (int waited = 0; r == 0 && !Exists(log) && waited < 6000; waited++) usleep(10000);
        // After a rotation the journal is missing until a writer creates it again. Skipping the
        // round keeps rotated equal to the number of targets, so their names have no gaps.
        if (!Exists(log)) continue;
        Error e;
        auto f = Make(FTYPE_APPEND, log);
        auto target = Make(FTYPE_TEXT, d / ("journal." + std::to_string(rotated)));
        f->Rename(target.get(), &e);
        EXPECT_FALSE(e.Test());
        rotated++;
    }
    // All writers must be finished before the files are read, or lines could still be on their
    // way.
    for (pid_t p : kids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_GT(rotated, 0);

    std::map<std::string, int> seen;
    for (int r = 0; r < rotated; r++) {
        std::string path = d / ("journal." + std::to_string(r));
        // A rotated file must have lost its write permission for owner, group and others.
        EXPECT_EQ(ModeOf(path) & 0222, 0) << path;
        for (auto &l : Lines(Slurp(path))) seen[l]++;
    }
    for (auto &l : Lines(Slurp(log))) seen[l]++;
    for (int w = 0; w < writers; w++)
        for (int i = 0; i < lines; i++) {
            std::string l = "w" + std::to_string(w) + " " + std::to_string(i);
            EXPECT_EQ(seen[l], 1) << l;
        }
    // The lookups above insert a missing line with count 0, so only foreign keys, such as a torn
    // or merged line, can push the size past 4500.
    EXPECT_EQ(static_cast<int>(seen.size()), writers * lines);
}

TEST(FileIOAppend, RotationAcrossFileSystemsCopiesAndEmpties) {
    TempDir d;
    struct stat a, b;
    char tmpl[] = "/dev/shm/fsappend.XXXXXX";
    // A rename cannot cross devices, so the test needs two different ones. mkdtemp comes last so
    // that no directory is made when the test is skipped; it writes the final name into tmpl.
    if (stat("/dev/shm", &b) != 0 || stat(d.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
        !mkdtemp(tmpl))
        GTEST_SKIP() << "no second file system";
    std::string other = std::string(tmpl) + "/moved";
    Error e;
    auto f = Make(FTYPE_APPEND, d / "log");
    f->Open(FOM_WRITE, &e);
    f->Write("kept\n", 5, &e);
    f->Close(&e);
    auto target = Make(FTYPE_TEXT, other);
    f->Rename(target.get(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Slurp(other), "kept\n");
    EXPECT_EQ(ModeOf(other) & 0222, 0);
    // Here the log itself stays in place with length 0, and its content is in the copy.
    EXPECT_TRUE(Exists(d / "log"));
    EXPECT_EQ(Slurp(d / "log"), "");
    EXPECT_EQ(f->GetPathSize(), 0);
    // This directory lies outside d. The file goes first because rmdir removes only an empty
    // directory.
    unlink(other.c_str());
    rmdir(tmpl);
}

TEST(FileIOAppend, WriterReopensAfterRotation) {
    TempDir d;
    Error e;
    auto w = Make(FTYPE_APPEND, d / "log");
    w->Open(FOM_WRITE, &e);
    w->Write("before\n", 7, &e);
    // A second object does the rename, so w still holds the old file open and has to find out by
    // itself.
    auto rot = Make(FTYPE_APPEND, d / "log");
    auto target = Make(FTYPE_TEXT, d / "log.old");
    rot->Rename(target.get(), &e);
    w->Write("after\n", 6, &e);
    EXPECT_EQ(w->GetSize(), 6);  // the descriptor is now the new file's
    w->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "log.old"), "before\n");
    EXPECT_EQ(Slurp(d / "log"), "after\n");
    // Closing never changes the mode of an appended file.
    EXPECT_NE(ModeOf(d / "log") & 0200, 0);
}

}  // namespace
