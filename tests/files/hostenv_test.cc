/*
 * Checks how settings are looked up and how two readers deliver content. The HostEnv tests set
 * variables through EnvVar and compare the answers with the expected paths, names and directories.
 * The PipeFile and MappedFileReader tests write known bytes into a scratch directory and read them
 * back by line, offset or search, with block edges, missing final newlines and compressed data
 * among the cases. The last test joins both halves: the temporary directory and the locale come
 * from a settings file in a scratch home.
 */
#include "files/hostenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "files/filesys.h"
#include "files/mappedfilereader.h"
#include "files/pipefile.h"
#include "i18n/charset.h"
#include "support/enviro.h"
#include "support/error.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// Sets a variable for one scope, or unsets it when v is null, and puts the earlier state back.
// Scopes on the same name have to nest, since each one restores what it found.
class EnvVar {
public:
    EnvVar(const char *n, const char *v) : name(n) {
        const char *old = getenv(n);
        had = old != nullptr;
        // Copied at once, because the setenv or unsetenv that follows may invalidate the pointer
        // from getenv.
        if (had) saved = old;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvVar() {
        if (had)
            setenv(name.c_str(), saved.c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::string name, saved;
    // Tells a variable that was unset from one that was set but empty, so the destructor restores
    // the right one of the two.
    bool had;
};

TEST(HostEnv, HomeFilesOverAnEnvironmentTable) {
    // A trailing slash in HOME is not doubled, an explicit ticket path works without HOME, and
    // with neither the result is 0 and the buffer empty.
    struct Row {
        const char *home;
        const char *tickets;
        const char *want;
        int result;
    } rows[] = {
        {"/home/u", nullptr, "/home/u/.v9tickets", 1},
        {"/home/u/", nullptr, "/home/u/.v9tickets", 1},
        {"/home/u", "/etc/tk", "/etc/tk", 1},
        {nullptr, "/etc/tk", "/etc/tk", 1},
        {nullptr, nullptr, "", 0},
    };
    // Unset for the whole test, so that the trust and aliases files fall back to their names under
    // HOME.
    EnvVar noTrust("V9TRUST", nullptr), noAliases("V9ALIASES", nullptr);
    for (const Row &r : rows) {
        // V9ENVIRO names a file that should not exist, which keeps the settings of whoever runs
        // the test from supplying values.
        EnvVar h("HOME", r.home), t("V9TICKETS", r.tickets), en("V9ENVIRO", "/nonexistent/enviro");
        StrBuf out;
        EXPECT_EQ(HostEnv::GetTicketFile(out), r.result) << (r.home ? r.home : "-");
        EXPECT_STREQ(out.Text(), r.want);
        // Only these rows have a usable HOME and no ticket override, and both expect the same
        // directory, with or without the slash.
        if (r.home && !r.tickets) {
            HostEnv::GetTrustFile(out);
            EXPECT_STREQ(out.Text(), "/home/u/.v9trust");
            HostEnv::GetAliasesFile(out);
            EXPECT_STREQ(out.Text(), "/home/u/.v9aliases");
        }
    }
    // A value pinned in the caller's store wins.
    EnvVar h("HOME", "/home/u");
    Enviro env;
    env.Update("V9TICKETS", "/pinned");
    StrBuf out;
    HostEnv::GetTicketFile(out, &env);
    EXPECT_STREQ(out.Text(), "/pinned");
}

TEST(HostEnv, CurrentDirectoryUserAndHost) {
    StrBuf sys, viaEnv;
    ASSERT_EQ(HostEnv::GetCwdSys(sys), 1);
    char buf[4096];
    EXPECT_STREQ(sys.Text(), getcwd(buf, sizeof buf));
    {
        // PWD is taken at its word: the process has not moved there, yet GetCwd returns it.
        // Without PWD it gives the same answer as GetCwdSys.
        EnvVar pwd("PWD", "/somewhere/else");
        HostEnv::GetCwd(viaEnv);
        EXPECT_STREQ(viaEnv.Text(), "/somewhere/else");
    }
    {
        EnvVar pwd("PWD", nullptr);
        HostEnv::GetCwd(viaEnv);
        EXPECT_STREQ(viaEnv.Text(), sys.Text());
    }
    {
        EnvVar user("USER", "someone");
        StrBuf u;
        EXPECT_EQ(HostEnv::GetUser(u), 1);
        EXPECT_STREQ(u.Text(), "someone");
    }
    int uid = -1;
    EXPECT_EQ(HostEnv::GetUid(&uid), 1);
    EXPECT_EQ(uid, static_cast<int>(getuid()));
    StrBuf host;
    EXPECT_EQ(HostEnv::GetHost(host), 1);
    EXPECT_GT(host.Length(), 0);
}

TEST(PipeFile, LinesOverAFileWithoutFinalNewline) {
    TempDir d;
    Spit(d / "p", "first\nsecond");
    std::string path = d / "p";
    PipeFile p(path.c_str(), static_cast<int>(path.size()));
    StrBuf line, pending;
    Error e;
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 0);  // not open yet
    p.Open(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 5);
    EXPECT_STREQ(line.Text(), "first");
    // The last line has no newline but still comes back whole, with its length of 6.
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 6);
    EXPECT_STREQ(line.Text(), "second");
    // Asked twice to show that the end is lasting, and that line is emptied instead of keeping
    // "second".
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(p.ReadLine(&line, &pending, &e), 0);
        EXPECT_STREQ(line.Text(), "");
    }
    EXPECT_EQ(p.ChildExited(), 0);
    p.Close(&e);
    EXPECT_FALSE(e.Test());
}

TEST(PipeFile, LinesThroughAFifo) {
    TempDir d;
    std::string path = d / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    PipeFile p(path.c_str(), static_cast<int>(path.size()));
    Error e;
    // Has to come before the child: InChild waits for its child to finish, and a write-only open
    // of a fifo blocks until somebody has it open for reading. This Open itself must not wait for
    // a writer.
    p.Open(&e);
    ASSERT_FALSE(e.Test());
    // Another process writes a long line in pieces, then a short one.
    std::string longLine(10000, 'x');
    int status = InChild([&] {
        int fd = open(path.c_str(), O_WRONLY);
        std::string all = longLine + "\nshort\n";
        // The 10007 bytes go out as 3000, 3000, 3000 and 1007, so the long line spans several
        // writes. Nobody reads until the child has ended, so the total has to fit into the pipe's
        // buffer.
        for (size_t at = 0; at < all.size(); at += 3000) {
            size_t n = std::min<size_t>(3000, all.size() - at);
            if (write(fd, all.data() + at, n) != static_cast<ssize_t>(n)) return 1;
        }
        close(fd);
        return 0;
    });
    EXPECT_EQ(status, 0);
    StrBuf line, pending;
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 10000);
    EXPECT_EQ(std::string(line.Text()), longLine);
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 5);
    EXPECT_STREQ(line.Text(), "short");
    // Our own write comes back on the same channel.
    StrBuf msg("ping\n");
    // The same object reads and writes the fifo, so the channel also survives the child closing
    // its end.
    p.Write(msg, &e);
    EXPECT_EQ(p.ReadLine(&line, &pending, &e), 4);
    EXPECT_STREQ(line.Text(), "ping");
    p.Close(&e);
    EXPECT_FALSE(e.Test());
}

// Requires a type that Create knows, since the object is used at once.
std::unique_ptr<FileSys> Make(int type, const std::string &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// Only plain binary content is mapped. A compressed file's bytes on disk are not its content, and
// a mapping of length zero is not possible, so the empty file is read in blocks and its first Fill
// gives 0.
TEST(MappedFileReader, MapsBinaryReadsTextAndEmptyInBlocks) {
    TempDir d;
    Spit(d / "ten", "0123456789");
    Spit(d / "empty", "");
    struct Row {
        int type;
        const char *file;
        bool mapped;
    } rows[] = {
        {FTYPE_BINARY, "ten", true},
        {FTYPE_TEXT, "ten", false},
        {FTYPE_BINARY, "empty", false},
        {FTYPE_BINARY | FTYPE_M_GZIP, "ten", false},
    };
    for (const Row &r : rows) {
        auto f = Make(r.type, d / r.file);
        MappedFileReader m;
        Error e;
        m.Open(f.get(), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(m.IsMapped(), r.mapped) << r.type << r.file;
        if (!strcmp(r.file, "empty")) {
            EXPECT_EQ(m.Fill(), 0);
        }
    }
}

TEST(MappedFileReader, SeekAndScan) {
    TempDir d;
    std::string data;
    for (int i = 0; i < 3000; i++) data += "row " + std::to_string(i) + "\n";
    Spit(d / "f", data);
    for (int type : {FTYPE_BINARY, FTYPE_TEXT}) {
        // The data is 25890 bytes long, so blocks of 4096 make the searches and seeks cross
        // several block edges.
        filetest::TunableScope small(TUNE_FILESYS_BUFSIZE, 4096);
        auto f = Make(type, d / "f");
        MappedFileReader m;
        Error e;
        m.Open(f.get(), &e);
        ASSERT_FALSE(e.Test());
        // Distance to the first 'x' (there is none): everything.
        EXPECT_EQ(m.Memchr('x', -1), static_cast<int64_t>(data.size())) << type;
        // In turn: the start, a jump past the first block, a step back, the last four bytes, and
        // exactly the edge of the third block, 2 * 4096.
        for (int64_t off : {int64_t(0), int64_t(5000), int64_t(10), int64_t(data.size() - 4), int64_t(8192)}) {
            char *p = m.Seek(off);
            ASSERT_NE(p, nullptr);
            char buf[4];
            ASSERT_EQ(m.Read(buf, 4), 4) << type << " " << off;
            EXPECT_EQ(std::string(buf, 4), data.substr(off, 4)) << type << " " << off;
        }
        m.Seek(0);
        EXPECT_EQ(m.Memchr('\n', -1), 5);
        char line[64];
        m.Seek(0);
        // The copy includes the newline it stops at, so n is 6 and the reader then stands at "row
        // 1".
        int64_t n = m.Memccpy(line, '\n', sizeof line);
        EXPECT_EQ(std::string(line, n), "row 0\n");
        EXPECT_EQ(m.Memchr('\n', 3), 3);  // stops after n bytes
    }
    // Compare two readers over the same file and a changed copy.
    std::string changed = data;
    // One changed byte just behind the first 7000. The first Memcmp finds those equal and moves
    // both readers on, so the next ten bytes begin with the difference. One reader is binary and
    // the other text, which compares across both ways of reading.
    changed[7000] = '#';
    Spit(d / "g", changed);
    auto a = Make(FTYPE_BINARY, d / "f");
    auto b = Make(FTYPE_TEXT, d / "g");
    MappedFileReader ma, mb;
    Error e;
    ma.Open(a.get(), &e);
    mb.Open(b.get(), &e);
    EXPECT_EQ(ma.Memcmp(&mb, 7000), 0);
    EXPECT_NE(ma.Memcmp(&mb, 10), 0);
}

TEST(MappedFileReader, CompressedFileGivesAllItsContent) {
    TempDir d;
    std::string data(100000, 'z');
    Error e;
    auto w = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "z.gz");
    w->Open(FOM_WRITE, &e);
    w->Write(data.data(), static_cast<int>(data.size()), &e);
    w->Close(&e);
    ASSERT_FALSE(e.Test());
    // Shows that the file really is compressed; otherwise the size found below would prove
    // nothing.
    ASSERT_LT(Slurp(d / "z.gz").size(), data.size());
    auto f = Make(FTYPE_BINARY | FTYPE_M_GZIP, d / "z.gz");
    MappedFileReader m;
    m.Open(f.get(), &e);
    // There is no 'a', so the distance is the whole unpacked size, 100000, not the size on disk.
    EXPECT_EQ(m.Memchr('a', -1), static_cast<int64_t>(data.size()));
    m.Seek(99990);
    char buf[20];
    // From 99990 only ten bytes are left, so a request for 20 comes back short.
    EXPECT_EQ(m.Read(buf, 20), 10);
}

// Mode 0 copies the bytes as they are, mode 1 turns each \r into \n, and modes 2 and 3 shrink \r\n
// to \n but keep a lone \r. The six source bytes therefore give 6, 6, 5 and 5 bytes.
TEST(MappedFileReader, TextcpyLineEnds) {
    TempDir d;
    Spit(d / "t", std::string("a\r\nb\rc", 6));
    const char *want[] = {"a\r\nb\rc", "a\n\nb\nc", "a\nb\rc", "a\nb\rc"};
    for (int mode = 0; mode < 4; mode++) {
        auto f = Make(FTYPE_BINARY, d / "t");
        MappedFileReader m;
        Error e;
        m.Open(f.get(), &e);
        char out[16];
        int64_t n = m.Textcpy(out, sizeof out, 6, mode);
        EXPECT_EQ(std::string(out, n), want[mode]) << mode;
    }
    auto f = Make(FTYPE_BINARY, d / "t");
    MappedFileReader m;
    Error e;
    m.Open(f.get(), &e);
    char out[16];
    // The limit counts bytes put out: "a\r\n" takes three bytes of the source but fills only two.
    EXPECT_EQ(m.Textcpy(out, 2, 6, 2), 2);  // limited by the room
    EXPECT_EQ(std::string(out, 2), "a\n");
}

}  // namespace

namespace {

// The lookups of the file layer and of the character sets go through the
// settings store, so the enviro file's values count as well.
TEST(SettingsStoreUsers, TemporaryDirectoryAndLocaleComeFromTheStore) {
    // The variables are unset so that the process environment cannot answer first. With V9ENVIRO
    // unset as well, the file .v9enviro under HOME is the one that is read.
    TempDir home, tmp;
    EnvVar h("HOME", home.Path().c_str()), t("TEMP", nullptr), t2("TMP", nullptr),
        en("V9ENVIRO", nullptr), lang("LANG", nullptr);
    Spit(home / ".v9enviro", "TEMP=" + tmp.Path() + "\nLANG=de_DE.ISO8859-1\n");
    auto f = FileSys::CreateGlobalTemp(FTYPE_BINARY);
    std::string name = f->Name()->Text();
    EXPECT_EQ(name.rfind(tmp.Path() + "/tmp.", 0), 0u) << name;

    EXPECT_EQ(CharSetApi::Discover(), CharSetApi::ISO8859_1);
    Enviro env;
    // A value set in the store that is passed in beats the one from the file, and the locale "C"
    // gives UTF8.
    env.Update("LANG", "C");
    EXPECT_EQ(CharSetApi::Discover(&env), CharSetApi::UTF8);
}

}  // namespace
