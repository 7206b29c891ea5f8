/*
 * Exercises the file layer on a real file system. A typical test builds FileSys objects by type
 * code, drives them through Open, Write, Read and Close, and checks the outcome with raw helpers
 * such as Spit, Slurp and ModeOf, so that the classes under test do not vouch for themselves.
 * Scratch files live in a TempDir that goes away with the test. Steps that replace descriptors 0
 * to 2 or end the process by SIGINT run in forked children, which report back by exit status or
 * pipe, while umask and tunables are changed through scope objects that restore them.
 */
#include "files/filesys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "files/fileio.h"
#include "files/fileioapple.h"
#include "files/fileiobuffer.h"
#include "files/fileiounicode.h"
#include "i18n/charset.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strdict.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// Create answers null for a code without a class, so Set is guarded and the null goes on to the
// caller. The caller owns the object, and its destruction matters: that is when a delete-on-close
// path is removed.
std::unique_ptr<FileSys> Make(int type, const std::string &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    if (f) f->Set(StrPtr(path.c_str()));
    return f;
}

// Formats into a local buffer and returns a std::string copy, so the text stays valid after the
// StrBuf is gone.
std::string ErrText(const Error &e) {
    StrBuf b;
    e.Fmt(&b);
    return b.Text();
}

// Modifier bits do not all act alike. 0x0020 and 0x0100 leave 0x0002 a FileIOBinary, 0x0400 and
// 0x0800 make it a FileIOCompress, yet 0x0c01 is still a FileIOBuffer. 0x0200 gives a FileIOApple
// over 1 and 2 but nothing over 3 and 5.
TEST(FileSysFactory, TypeCodeTable) {
    struct Row {
        int code;
        const std::type_info *cls;  // null: not creatable (yet)
    };
    const Row rows[] = {
        {0x0002, &typeid(FileIOBinary)},
        {0x0022, &typeid(FileIOBinary)},  // with the exclusive bit
        {0x0102, &typeid(FileIOBinary)},  // executable
        {0x0005, &typeid(FileIODir)},
        {0x0006, &typeid(FileIOSymlink)},
        {0x0007, &typeid(FileIOResource)},
        {0x000b, &typeid(FileIOEmpty)},
        {0x3006, &typeid(FileIOSymlink)},  // line-end bits do not pick the class
        {0x0001, &typeid(FileIOBuffer)},
        {0x3001, &typeid(FileIOBuffer)},
        {0x0c01, &typeid(FileIOBuffer)},
        {0x0402, &typeid(FileIOCompress)},
        {0x0802, &typeid(FileIOCompress)},
        {0x0c02, &typeid(FileIOCompress)},
        {0x0011, &typeid(FileIOAppend)},
        {0x000c, &typeid(FileIOUnicode)},
        {0x000e, &typeid(FileIOUTF16)},
        {0x000f, &typeid(FileIOUTF8)},
        {0x0201, &typeid(FileIOApple)},
        {0x0202, &typeid(FileIOApple)},
        // Never creatable.
        {0x0000, nullptr},
        {0x0003, nullptr},
        {0x0004, nullptr},
        {0x0008, nullptr},
        {0x0009, nullptr},
        {0x000a, nullptr},
        {0x000d, nullptr},
        {0x0010, nullptr},
        {0x0012, nullptr},
        {0x001f, nullptr},
        {0x0203, nullptr},
        {0x0205, nullptr},
    };
    for (const Row &r : rows) {
        // The trace prints the code in decimal, so a failure at 0x0022 is reported as 34.
        SCOPED_TRACE(r.code);
        std::unique_ptr<FileSys> f(FileSys::Create(r.code));
        if (!r.cls) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference f.
        ASSERT_NE(f, nullptr);
        // An exact match of the dynamic type: an object of a class derived from the expected one
        // fails too.
        EXPECT_EQ(TypeOf(*f), *r.cls);
        EXPECT_EQ(f->type, r.code);  // the full code, modifiers included
    }
}

// The line-end mode comes from the top hex digit: 2, 3 and 4 give 1, 2 and 3, so 0x3001 answers 2.
// The other digits in the table, 0, 1, 5 and f, give 0.
TEST(FileSysFactory, LineEndModesAndPermText) {
    const int table[][2] = {{0x0001, 0}, {0x1001, 0}, {0x2001, 1}, {0x3001, 2},
                            {0x4001, 3}, {0x5001, 0}, {0xf001, 0}};
    for (auto &r : table) EXPECT_EQ(FileSys::LineEndMode(r[0]), r[1]) << r[0];
    EXPECT_EQ(FileSys::Perm("rw"), FPM_RW);
    EXPECT_EQ(FileSys::Perm("r"), FPM_RO);
    // Beginning with "rw" is not enough; the longer text falls to read-only.
    EXPECT_EQ(FileSys::Perm("rwx"), FPM_RO);
    EXPECT_TRUE(FileSys::IsRelative(StrPtr("a/b")));
    EXPECT_FALSE(FileSys::IsRelative(StrPtr("/a")));
    EXPECT_FALSE(FileSys::FileExists(nullptr));
    EXPECT_TRUE(FileSys::FileExists("/"));
}

// The first classes follow the umask: FPM_RW is 0666 cut by 022 to 0644 and by 002 to 0664, and
// with the exec bit 0777 becomes 0755 or 0775. The classes ending in O give the same mode under
// both masks. FPM_ROO with the exec bit is 0511, that is, read for the owner but execute for
// everybody.
TEST(FileSysPerm, ModesUnderUmask) {
    TempDir d;
    struct Row {
        int perm;
        bool exec;
        int want022;
        int want002;
        int only;  // HasOnlyPerm compares with this
    };
    const Row rows[] = {
        {FPM_RO, false, 0444, 0444, 0222},   {FPM_RO, true, 0555, 0555, 0222},
        {FPM_RW, false, 0644, 0664, 0666},   {FPM_RW, true, 0755, 0775, 0666},
        {FPM_ROO, false, 0400, 0400, 0400},  {FPM_ROO, true, 0511, 0511, 0400},
        {FPM_RXO, false, 0500, 0500, 0500},  {FPM_RWO, false, 0600, 0600, 0600},
        {FPM_RWXO, false, 0700, 0700, 0700}, {9, false, 0644, 0664, 0},
    };
    // Two masks are needed to tell a mode computed from the umask from a fixed one: under 022
    // alone, a hard-coded 0644 would pass.
    for (int mask : {022, 002}) {
        UmaskScope um(mask);
        EXPECT_EQ(FileSys::GetUmask(), mask);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::to_string(r.perm) + (r.exec ? " exec" : "") + " umask " +
                         std::to_string(mask));
            std::string p = d / "f";
            Spit(p, "x");
            auto f = Make(FTYPE_BINARY | (r.exec ? FTYPE_M_EXEC : 0), p);
            Error e;
            // The cast lets the row with 9 through, a value used here as an unknown class. Chmod
            // treats it like FPM_RW without the exec bit: 0644 or 0664.
            f->Chmod(static_cast<FilePerm>(r.perm), &e);
            EXPECT_FALSE(e.Test());
            int want = mask == 022 ? r.want022 : r.want002;
            EXPECT_EQ(ModeOf(p), want);
            // An unknown class only matches a mode without permission bits.
            chmod(p.c_str(), r.only ? r.only : 0644);
            // The mode compared is fixed per class and ignores the umask. Chmod has just given
            // FPM_RW 0644 or 0664, so the test sets 0666 by hand before it expects a match. For
            // the unknown class the file is at 0644 and the answer must be false.
            EXPECT_EQ(f->HasOnlyPerm(static_cast<FilePerm>(r.perm)), r.only != 0);
            // Gives the owner write access again. Otherwise Spit in the next round could not
            // reopen a 0444 or 0500 file as an ordinary user, and it returns silently when its
            // open fails.
            chmod(p.c_str(), 0600);
        }
    }
    // A symbolic-link type leaves the mode alone.
    std::string p = d / "g";
    Spit(p, "x", 0600);
    auto link = Make(FTYPE_SYMLINK, p);
    Error e;
    link->Chmod(FPM_RO, &e);
    EXPECT_EQ(ModeOf(p), 0600);
    // Without an Error a failed chmod stays silent.
    auto missing = Make(FTYPE_BINARY, d / "none");
    missing->Chmod(FPM_RW, nullptr);
    missing->Chmod(FPM_RW, &e);
    EXPECT_TRUE(e.Test());
}

// Links are followed and marked at once: "link" shows the 0x23 of its target "full" plus 0x08. The
// dangling link keeps 0x08 alone, which tells it from a missing path with 0.
TEST(FileSysStat, FlagsByKind) {
    TempDir d;
    Spit(d / "empty", "", 0644);
    Spit(d / "full", "data", 0755);
    Spit(d / "ro", "data", 0444);
    mkdir((d / "dir").c_str(), 0755);
    Spit(d / "dir/x", "x");
    symlink((d / "full").c_str(), (d / "link").c_str());
    symlink((d / "nowhere").c_str(), (d / "dangling").c_str());
    mkfifo((d / "fifo").c_str(), 0644);
    const struct {
        const char *name;
        int flags;
    } rows[] = {
        {"empty", 0x43}, {"full", 0x23},     {"ro", 0x01},   {"dir", 0x37},
        {"link", 0x2b},  {"dangling", 0x08}, {"fifo", 0x53}, {"missing", 0},
    };
    for (auto &r : rows) {
        auto f = Make(FTYPE_BINARY, d / r.name);
        EXPECT_EQ(f->Stat(), r.flags) << r.name;
    }
    // No path was set here, so the answer cannot come from a file on disk.
    std::unique_ptr<FileSys> empty(FileSys::Create(FTYPE_EMPTY));
    EXPECT_EQ(empty->Stat(), 0x40);
}

TEST(FileIOBinary, WriteReadSeekAndSizes) {
    TempDir d;
    auto f = Make(FTYPE_BINARY, d / "f");
    // Close applies perms after a write, so they have to be set before it for the file to stay
    // writable.
    f->perms = FPM_RW;
    Error e;
    f->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    EXPECT_GT(f->GetFd(), 2);
    f->Write("hello world", 11, &e);
    EXPECT_EQ(f->Tell(), 11);
    EXPECT_EQ(f->GetSize(), 11);
    EXPECT_EQ(f->StatLinkCount(), 1);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(f->GetFd(), -1);
    EXPECT_EQ(Slurp(d / "f"), "hello world");
    // The file still exists under its name, as Slurp has just shown. The -1 therefore means that
    // the count is taken from the open descriptor, not from the path.
    EXPECT_EQ(f->StatLinkCount(), -1);

    f->Open(FOM_READ, &e);
    f->Seek(6, &e);
    char buf[16];
    // "hello " takes six bytes, so five are left at offset 6. A read with room for 16 returns
    // those five, and the next one returns 0 as the end of the file, not as an error.
    int n = f->Read(buf, sizeof buf, &e);
    EXPECT_EQ(std::string(buf, n), "world");
    EXPECT_EQ(f->Read(buf, sizeof buf, &e), 0);
    f->Close(&e);
    EXPECT_FALSE(e.Test());

    // Closing after a write applies perms (read-only by default) and modTime.
    auto g = Make(FTYPE_BINARY, d / "g");
    // modTime holds a time shifted by the local offset, while the disk holds plain Unix seconds.
    // That is why st_mtime is compared with 1000000000 itself and StatModTime with the shifted
    // value.
    g->modTime = DateTime::AddLocalOffset(1000000000);
    // Nothing is written in between; opening for write is enough to make Close apply mode and
    // time.
    g->Open(FOM_WRITE, &e);
    g->Close(&e);
    EXPECT_EQ(ModeOf(d / "g"), 0444);
    struct stat st;
    stat((d / "g").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(g->StatModTime(), DateTime::AddLocalOffset(1000000000));

    auto missing = Make(FTYPE_BINARY, d / "nodir/x");
    missing->Open(FOM_READ, &e);
    EXPECT_TRUE(e.Test());
    // The message names both the operation and the path, so a failed read open can be told from a
    // failed write open.
    EXPECT_NE(ErrText(e).find("open for read: " + d / "nodir/x"), std::string::npos);
    EXPECT_EQ(missing->GetSize(), -1);
}

TEST(FileIOBinary, ExclusiveCreateKeepsTheOtherFile) {
    TempDir d;
    Spit(d / "lock", "theirs");
    {
        auto f = Make(FTYPE_BINARY | FTYPE_M_EXCL, d / "lock");
        // Asked for before the open, as a lock file's user would do. When the exclusive open
        // fails, the flag has to be dropped, or the destructor at the end of this scope would
        // remove a file that belongs to somebody else.
        f->SetDeleteOnClose();
        Error e;
        f->Open(FOM_WRITE, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(ErrText(e).find("open for write"), std::string::npos);
        // Lets a caller tell "already there" from other failures to open; after the successful
        // create below it must be false.
        EXPECT_TRUE(f->IsExistError());
        EXPECT_FALSE(f->IsDeleteOnClose());
    }
    EXPECT_EQ(Slurp(d / "lock"), "theirs");

    auto g = Make(FTYPE_BINARY | FTYPE_M_EXCL, d / "new");
    Error e;
    g->Open(FOM_WRITE, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(g->IsExistError());
    g->Close(&e);
}

TEST(FileIOBinary, StandardDescriptors) {
    TempDir d;
    std::string file = d / "f";
    Spit(file, "x");
    // In a child: descriptors 0-2 are changed there only.
    int status = InChild([&] {
        int p[2];
        if (pipe(p) < 0) return 10;
        dup2(p[0], 0);
        close(p[0]);
        if (write(p[1], "in", 2) != 2) return 11;
        close(p[1]);
        std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
        // The path "-" means the standard descriptors: 0 when opened for read, 1 when opened for
        // write.
        f->Set(StrPtr("-"));
        Error e;
        f->Open(FOM_READ, &e);
        char buf[8];
        int n = f->Read(buf, sizeof buf, &e);
        if (n != 2 || memcmp(buf, "in", 2) || f->GetFd() != 0) return 12;
        f->Close(&e);
        struct stat st;
        if (fstat(0, &st) < 0) return 13;  // the borrowed descriptor stays open
        f.reset();

        // Writing to "-" flushes what stdio holds first.
        int out[2];
        if (pipe(out) < 0) return 14;
        dup2(out[1], 1);
        close(out[1]);
        // Without a newline this normally waits in the stdio buffer. If it were not flushed before
        // the descriptor is written directly, "second" would enter the pipe ahead of it.
        fputs("first ", stdout);
        std::unique_ptr<FileSys> w(FileSys::Create(FTYPE_BINARY));
        w->Set(StrPtr("-"));
        w->Open(FOM_WRITE, &e);
        w->Write("second", 6, &e);
        w->Close(&e);
        char got[32] = {};
        // Descriptor 1 was the last write end of the pipe, so the read cannot block even if
        // nothing arrived. Both pieces are already in the pipe, which makes 6 + 6 = 12 bytes in
        // one read.
        close(1);
        if (read(out[0], got, sizeof got - 1) != 12 || strcmp(got, "first second")) return 15;

        // A file opened while descriptor 0 is closed does not become stdin.
        close(0);
        std::unique_ptr<FileSys> g(FileSys::Create(FTYPE_BINARY));
        g->Set(StrPtr(file.c_str()));
        g->Open(FOM_READ, &e);
        if (e.Test() || g->GetFd() <= 2) return 16;
        struct stat s0, snull;
        // st_rdev identifies the device behind a descriptor, so this recognises /dev/null without
        // knowing how 0 came to be opened.
        if (fstat(0, &s0) < 0 || stat("/dev/null", &snull) < 0 || s0.st_rdev != snull.st_rdev)
            return 17;
        g->Close(&e);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Written by a signal handler and read by the test, hence the type that C++ allows for this.
volatile sig_atomic_t alarms = 0;
// A real handler is needed: an ignored SIGALRM would not interrupt a blocked write, and the
// default action would kill the process.
void CountAlarm(int) {
    alarms = alarms + 1;
}

// A forked reader drains a fifo slowly while a timer interrupts the writer. The 4 MiB exceed what
// a pipe normally holds, so Write has to block and gets cut short again and again. The reader
// sends its byte count and MD5 back through a second pipe, where a lost or repeated byte shows up.
TEST(FileIOBinary, SlowReaderGetsEveryByteOfALargeWrite) {
    TempDir d;
    std::string fifo = d / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int size = 4 << 20;
    std::string data(size, 0);
    // The pattern shifts by one from each 4096-byte block to the next: byte 0 is 0 and byte 4096
    // is 1, since 4096 * 7 is a multiple of 256. A skipped, repeated or swapped block thus changes
    // the digest.
    for (int i = 0; i < size; i++) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    MD5 want;
    want.Update(data.data(), data.size());
    StrBuf wantHex;
    want.Final(&wantHex);

    fflush(nullptr);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t reader = fork();
    if (reader == 0) {
        close(report[0]);
        alarm(60);  // never outlive a failed writer
        // Blocks until the parent opens the fifo for writing.
        int fd = open(fifo.c_str(), O_RDONLY);
        MD5 got;
        char buf[8192];
        long total = 0;
        ssize_t n;
        // Ends when read returns 0, which happens once the writer has closed the fifo. The report
        // therefore comes only after f->Close in the parent.
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            got.Update(buf, n);
            total += n;
            // With full reads of 8192 bytes this holds once per 64 KiB: at 65536 the masked value
            // is 0, at 73728 it is 8192 and fails. For 4 MiB that makes 64 pauses of 2 ms, about
            // 128 ms, time enough for many 1 ms alarms.
            if ((total & 0xffff) < 8192) usleep(2000);  // a slow consumer
        }
        StrBuf hex;
        got.Final(&hex);
        std::string line = std::to_string(total) + " " + hex.Text();
        ssize_t w = write(report[1], line.data(), line.size());
        (void)w;
        // Leaves without exit handlers or stdio flushing, so the copy of the test program in this
        // child does not run on or print a second time.
        _exit(0);
    }
    // The parent has to give up its write end. Otherwise the read further down would never see the
    // end of the pipe if the reader died without a report.
    close(report[1]);

    auto f = Make(FTYPE_BINARY, fifo);
    MD5 md;
    f->SetDigest(&md);
    Error e;
    // The storm starts once the fifo is open: a writer's open that is
    // interrupted again and again can miss the reader's rendezvous.
    f->Open(FOM_WRITE, &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    {
        // Interrupting signals without SA_RESTART make write return short;
        // they stop with this scope whatever happens inside it.
        struct AlarmStorm {
            // The former action for SIGALRM, which the destructor puts back.
            struct sigaction old;
            AlarmStorm() {
                struct sigaction sa = {};
                sa.sa_handler = CountAlarm;
                sigemptyset(&sa.sa_mask);
                sigaction(SIGALRM, &sa, &old);
                // First alarm after 1000 microseconds, then one every 1000.
                struct itimerval tv = {{0, 1000}, {0, 1000}};
                setitimer(ITIMER_REAL, &tv, nullptr);
            }
            ~AlarmStorm() {
                struct itimerval off = {};
                // The timer stops before the old action returns. In the other order a late SIGALRM
                // could meet the default action and kill the test program.
                setitimer(ITIMER_REAL, &off, nullptr);
                sigaction(SIGALRM, &old, nullptr);
            }
        } storm;
        if (!e.Test()) {
            f->Write(data.data(), size, &e);
            EXPECT_FALSE(e.Test()) << ErrText(e);
            // The position counts all bytes, however many short writes it took to get there.
            EXPECT_EQ(f->Tell(), size);
        }
        // A separate Error keeps e as the result of open and write, which decides below whether
        // the reader is killed.
        Error ce;
        f->Close(&ce);
    }
    // After a failed open the reader may still be waiting in its own open. Without the kill,
    // waitpid would hang until the reader's alarm ends it after 60 seconds.
    if (e.Test()) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        close(report[0]);
        return;
    }

    char line[128] = {};
    ssize_t n = read(report[0], line, sizeof line - 1);
    close(report[0]);
    waitpid(reader, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(line), std::to_string(size) + " " + wantHex.Text());
    StrBuf fedHex;
    md.Final(&fedHex);
    EXPECT_STREQ(fedHex.Text(), wantHex.Text());  // the digest saw each byte once
    // Proves that the storm took place; with no alarm at all the test would pass without having
    // interrupted anything.
    EXPECT_GT(alarms, 0);
}

// The child makes a temporary file, tells the parent its name and sends itself SIGINT. The parent
// then checks that the handler removed the temporary, left the ordinary file and ended the child
// by a normal exit.
TEST(FileIOBinary, DeleteOnCloseFileGoneAfterInterrupt) {
    TempDir d;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        close(report[0]);
        // Directs the temporary into this test's directory, so the parent can check the prefix of
        // its name and TempDir clears up whatever is left.
        setenv("TEMP", d.Path().c_str(), 1);
        signaler.Catch();
        std::unique_ptr<FileSys> t = FileSys::CreateGlobalTemp(FTYPE_BINARY);
        Error e;
        t->Open(FOM_WRITE, &e);
        t->Write("scratch", 7, &e);
        // The newline ends the report; the parent cuts it off again by taking n - 1 bytes.
        std::string name = std::string(t->Name()->Text()) + "\n";
        ssize_t w = write(report[1], name.data(), name.size());
        (void)w;
        // An ordinary object that is not a temporary stays.
        std::unique_ptr<FileSys> keep(FileSys::Create(FTYPE_BINARY));
        keep->Set(StrPtr((d / "kept").c_str()));
        keep->Open(FOM_WRITE, &e);
        kill(getpid(), SIGINT);
        // Not reached when the handler ends the process. Should it return instead, the alarm set
        // above bounds the wait.
        pause();
        _exit(1);
    }
    close(report[1]);
    char buf[512] = {};
    ssize_t n = read(report[0], buf, sizeof buf - 1);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 1);
    std::string name(buf, n - 1);
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    EXPECT_EQ(name.rfind(d.Path() + "/tmp.", 0), 0u) << name;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_FALSE(Exists(name));
    EXPECT_TRUE(Exists(d / "kept"));
}

// The argument of Rename only supplies the target path; its object is never opened here. The
// harder cases are those where one path lies inside the other, which a bare rename call refuses.
TEST(FileIO, RenameCases) {
    TempDir d;
    Error e;
    // Plain rename; it ends the temporary status.
    Spit(d / "a", "A");
    auto a = Make(FTYPE_BINARY, d / "a");
    a->SetDeleteOnClose();
    auto b = Make(FTYPE_BINARY, d / "b");
    a->Rename(b.get(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(a->IsDeleteOnClose());
    EXPECT_EQ(Slurp(d / "b"), "A");

    // x to x/y: the file moves aside, the directory x appears.
    Spit(d / "x", "X");
    auto x = Make(FTYPE_BINARY, d / "x");
    auto xy = Make(FTYPE_BINARY, d / "x/y");
    // One name cannot be a file and a directory at once, so the content has to leave the name "x"
    // before the directory "x" can be made.
    x->Rename(xy.get(), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(Slurp(d / "x/y"), "X");

    // p/q/f to p, when p holds only q/f: the directories go.
    mkdir((d / "p").c_str(), 0755);
    mkdir((d / "p/q").c_str(), 0755);
    Spit(d / "p/q/f", "F");
    auto f = Make(FTYPE_BINARY, d / "p/q/f");
    auto p = Make(FTYPE_BINARY, d / "p");
    // The file lies inside the directory it is to replace. It has to be moved out before p/q and p
    // can be removed, and only then can it take the name p.
    f->Rename(p.get(), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(Slurp(d / "p"), "F");

    // When p holds more the rename is refused and nothing moves.
    mkdir((d / "m").c_str(), 0755);
    mkdir((d / "m/q").c_str(), 0755);
    Spit(d / "m/q/f", "F");
    Spit(d / "m/other", "O");
    auto mf = Make(FTYPE_BINARY, d / "m/q/f");
    auto m = Make(FTYPE_BINARY, d / "m");
    mf->Rename(m.get(), &e);
    EXPECT_EQ(ErrText(e), "Rename failed, directory " + d / "m" + " not empty.");
    EXPECT_EQ(Slurp(d / "m/q/f"), "F");

    // Unrelated paths: the system's error.
    e.Clear();
    auto none = Make(FTYPE_BINARY, d / "none");
    auto to = Make(FTYPE_BINARY, d / "nodir/to");
    none->Rename(to.get(), &e);
    EXPECT_EQ(ErrText(e).rfind("rename: " + d / "nodir/to", 0), 0u);
}

// A link is treated as a file whose content is its target: reading adds a newline, and writing
// takes the text up to the first newline.
TEST(FileIOSymlink, ReadWriteAndLongTargets) {
    TempDir d;
    symlink("t", (d / "l").c_str());
    auto l = Make(FTYPE_SYMLINK, d / "l");
    Error e;
    StrBuf text;
    l->ReadFile(&text, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(text.Text(), "t\n");

    auto w = Make(FTYPE_SYMLINK, d / "w");
    w->Open(FOM_WRITE, &e);
    // Of the 16 bytes only the six before the newline become the target.
    w->Write("target\nmore text", 16, &e);
    w->Close(&e);
    EXPECT_FALSE(e.Test());
    // Zero-filled because readlink adds no terminating NUL, which the string comparison below
    // needs.
    char buf[64] = {};
    EXPECT_EQ(readlink((d / "w").c_str(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "target");

    // A target longer than the usual read buffer is read whole.
    std::string longTarget(3000, 'z');
    symlink(longTarget.c_str(), (d / "long").c_str());
    // With the tunable at 1024 the 3000-byte target cannot fit into a first buffer of that size,
    // so a cut-off result would show.
    TunableScope small(TUNE_FILESYS_MAXSYMLINK, 1024);
    auto lg = Make(FTYPE_SYMLINK, d / "long");
    lg->ReadFile(&text, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(std::string(text.Text()), longTarget + "\n");

    // Git's blob id of a link is over the target without the newline.
    StrBuf id;
    lg->ComputeDigest(FS_DIGEST_GIT_BLOB, &id, &e);
    // printf %s adds no newline, which matches the bytes the digest has to cover.
    std::string git = Command("printf %s '" + longTarget + "' | git hash-object --stdin");
    EXPECT_EQ(std::string(id.Text()), git);

    auto missing = Make(FTYPE_SYMLINK, d / "nolink");
    missing->Open(FOM_READ, &e);
    EXPECT_EQ(ErrText(e).rfind("readlink: ", 0), 0u);
}

TEST(FileIO, ExtendedAttributes) {
    TempDir d;
    Spit(d / "f", "x");
    // Support for user attributes depends on the file system below the scratch directory, so a
    // probe decides whether to skip. It is removed again to keep it out of the count below.
    if (setxattr((d / "f").c_str(), "user.probe", "1", 1, 0) < 0)
        GTEST_SKIP() << "no user attributes here";
    removexattr((d / "f").c_str(), "user.probe");
    auto f = Make(FTYPE_BINARY, d / "f");
    Error e;
    StrBufDict set;
    std::string big(3000, 'v');  // beyond the first buffer
    set.SetVar("user.one", "1");
    set.SetVar(StrPtr("user.big"), StrPtr(big.c_str()));
    f->SetAttributes(&set, &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    StrBuf v;
    f->GetAttribute(StrPtr("user.big"), v, &e);
    EXPECT_EQ(std::string(v.Text(), v.Length()), big);
    StrBufDict got;
    f->GetAttributes(&got, &e);
    EXPECT_EQ(got.GetCount(), 2);
    ASSERT_NE(got.GetVar("user.one"), nullptr);
    EXPECT_STREQ(got.GetVar("user.one")->Text(), "1");
    // An empty value removes the attribute.
    StrPtr empty;
    f->SetAttribute(StrPtr("user.one"), &empty, &e);
    // got is reused with its old content. The count falls from 2 to 1, so GetAttributes replaces
    // what the dictionary held instead of adding to it.
    f->GetAttributes(&got, &e);
    EXPECT_EQ(got.GetCount(), 1);
    EXPECT_FALSE(e.Test());
    // v still holds the 3000 bytes read earlier. A missing attribute has to set the error and
    // empty the buffer, so no stale value is left behind.
    f->GetAttribute(StrPtr("user.one"), v, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(v.Length(), 0);
}

TEST(FileSysGeneric, DigestsMatchTheTools) {
    TempDir d;
    std::string content;
    // An eight-byte cycle with a newline and a NUL in it, so a digest that stopped at the NUL or
    // changed line ends would differ from the tools' result.
    for (int i = 0; i < 200000; i++) content += static_cast<char>("abc\n\0xyz"[i % 8]);
    const struct {
        const char *name;
        std::string data;
    } files[] = {{"empty", ""}, {"small", "hello\n"}, {"big", content}};
    for (auto &fl : files) {
        SCOPED_TRACE(fl.name);
        std::string p = d / fl.name;
        Spit(p, fl.data);
        auto f = Make(FTYPE_BINARY, p);
        Error e;
        StrBuf blob, sized, sha, md5;
        f->ComputeDigest(FS_DIGEST_GIT_BLOB, &blob, &e);
        f->ComputeDigest(FS_DIGEST_GIT_BLOB_SIZED, &sized, &e);
        f->ComputeDigest(FS_DIGEST_SHA256, &sha, &e);
        // ComputeMD5 also returns the number of bytes it read, 0 for the empty file.
        EXPECT_EQ(f->ComputeMD5(&md5, &e), static_cast<int64_t>(fl.data.size()));
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(std::string(blob.Text()), Command("git hash-object '" + p + "'"));
        EXPECT_EQ(std::string(sized.Text()), std::string(blob.Text()));
        EXPECT_EQ(std::string(sha.Text()), Command("sha256sum '" + p + "' | cut -d' ' -f1"));
        // The class writes MD5 in upper-case hex and md5sum in lower case, hence the tr; the other
        // digests are compared in lower case.
        EXPECT_EQ(std::string(md5.Text()),
                  Command("md5sum '" + p + "' | cut -d' ' -f1 | tr a-f A-F"));
    }
    // blob 0 and a NUL
    auto f = Make(FTYPE_BINARY, d / "empty");
    Error e;
    StrBuf id;
    f->ComputeDigest(FS_DIGEST_GIT_BLOB, &id, &e);
    // Git's id for the empty blob as a literal, so this check holds without any command being run.
    EXPECT_STREQ(id.Text(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_FALSE(e.Test());
    // A kind it does not know is an error, so that an empty result never
    // compares equal to an empty digest from the server.
    for (int kind : {0, 9}) {
        StrBuf none("untouched");
        Error ke;
        f->ComputeDigest(kind, &none, &ke);
        EXPECT_STREQ(none.Text(), "untouched");
        EXPECT_TRUE(ke.Test()) << kind;
    }
}

TEST(FileSysGeneric, ReadLineCompareCopy) {
    TempDir d;
    Spit(d / "ab", "a\nb");
    auto f = Make(FTYPE_BINARY, d / "ab");
    Error e;
    f->Open(FOM_READ, &e);
    StrBuf line;
    // 1 means a line ended by a newline, -1 a last line without one, 0 nothing left. The buffer
    // never includes the newline.
    EXPECT_EQ(f->ReadLine(&line, &e), 1);
    EXPECT_STREQ(line.Text(), "a");
    EXPECT_EQ(f->ReadLine(&line, &e), -1);
    EXPECT_STREQ(line.Text(), "b");
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    f->Close(&e);

    Spit(d / "e1", "");
    Spit(d / "e2", "");
    Spit(d / "abc", "abc");
    Spit(d / "abd", "abd");
    Spit(d / "abc2", "abc");
    // Compare answers 0 for equal content and 1 for different. The rows cover two empty files, a
    // difference in the last byte, and content against an empty file.
    const struct {
        const char *a, *b;
        int same;
    } rows[] = {{"e1", "e2", 0}, {"abc", "abd", 1}, {"abc", "abc2", 0}, {"abc", "e1", 1}};
    for (auto &r : rows) {
        auto x = Make(FTYPE_BINARY, d / r.a);
        auto y = Make(FTYPE_BINARY, d / r.b);
        Error ce;
        EXPECT_EQ(x->Compare(y.get(), &ce), r.same) << r.a << " " << r.b;
        EXPECT_FALSE(ce.Test());
    }
    auto x = Make(FTYPE_BINARY, d / "abc");
    auto missing = Make(FTYPE_BINARY, d / "missing");
    Error ce;
    EXPECT_EQ(x->Compare(missing.get(), &ce), 0);
    EXPECT_TRUE(ce.Test());  // "same" only ever comes with the error set
    // x itself could be opened; it must not stay open because its partner failed.
    EXPECT_EQ(x->GetFd(), -1);

    // Copy sets the permission class; a large file goes through in blocks.
    std::string big(300000, 'q');
    Spit(d / "big", big);
    auto src = Make(FTYPE_BINARY, d / "big");
    auto dst = Make(FTYPE_BINARY, d / "copy");
    {
        // Fixes the umask so that FPM_RW gives exactly 0644 on the copy.
        UmaskScope um(022);
        src->Copy(dst.get(), FPM_RW, &e);
    }
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "copy"), big);
    EXPECT_EQ(ModeOf(d / "copy"), 0644);

    // WriteFile then ReadFile round trip; a range copy.
    auto w = Make(FTYPE_BINARY, d / "w");
    w->perms = FPM_RW;
    StrBuf data("0123456789");
    w->WriteFile(&data, &e);
    StrBuf back;
    // WriteFile and ReadFile open and close the object themselves, so they can follow each other
    // without calls in between.
    w->ReadFile(&back, &e);
    EXPECT_STREQ(back.Text(), "0123456789");
    auto r = Make(FTYPE_BINARY, d / "w");
    auto t = Make(FTYPE_BINARY, d / "range");
    t->perms = FPM_RW;
    r->Open(FOM_READ, &e);
    t->Open(FOM_WRITE, &e);
    // Four bytes from offset 3 of the source go to offset 0 of the target, so "0123456789" yields
    // "3456".
    r->CopyRange(3, 4, t.get(), 0, &e);
    r->Close(&e);
    t->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Slurp(d / "range"), "3456");
}

TEST(FileSysGeneric, TruncateUnlinkAndEmptyFiles) {
    TempDir d;
    Spit(d / "f", "0123456789");
    auto f = Make(FTYPE_BINARY, d / "f");
    Error e;
    f->Truncate(4, &e);
    EXPECT_EQ(Slurp(d / "f"), "0123");
    f->Truncate(&e);
    EXPECT_EQ(Slurp(d / "f"), "");
    EXPECT_TRUE(Exists(d / "f"));
    f->Unlink(&e);
    EXPECT_FALSE(Exists(d / "f"));
    EXPECT_FALSE(e.Test());
    f->Truncate(&e);  // a missing file is left alone
    EXPECT_FALSE(Exists(d / "f"));
    // With no Error to report to, removing a missing file fails silently; the same call with one
    // sets it.
    f->Unlink(nullptr);
    f->Unlink(&e);
    EXPECT_TRUE(e.Test());

    // This type takes part in the usual calls but never touches the disk: writes vanish, reads end
    // at once, and there is neither a file nor a descriptor.
    std::unique_ptr<FileSys> empty(FileSys::Create(FTYPE_EMPTY));
    empty->Set(StrPtr((d / "e").c_str()));
    Error ee;
    empty->Open(FOM_WRITE, &ee);
    empty->Write("abc", 3, &ee);
    empty->Close(&ee);
    char c;
    EXPECT_EQ(empty->Read(&c, 1, &ee), 0);
    EXPECT_FALSE(Exists(d / "e"));
    EXPECT_EQ(empty->GetFd(), -1);
}

TEST(FileIODir, TemporaryDirectoryRemovesItsTreeButNotLinkedTargets) {
    TempDir d;
    mkdir((d / "keep").c_str(), 0755);
    Spit(d / "keep/precious", "p");
    mkdir((d / "tmpdir").c_str(), 0755);
    mkdir((d / "tmpdir/sub").c_str(), 0755);
    Spit(d / "tmpdir/sub/f", "f");
    // Points out of the tree. A removal that followed links would delete keep/precious.
    symlink((d / "keep").c_str(), (d / "tmpdir/link").c_str());
    {
        // The directory is neither opened nor closed, so its removal comes from the destructor at
        // the end of this scope.
        auto dir = Make(FTYPE_DIRECTORY, d / "tmpdir");
        dir->SetDeleteOnClose();
    }
    EXPECT_FALSE(Exists(d / "tmpdir"));
    EXPECT_EQ(Slurp(d / "keep/precious"), "p");
}

}  // namespace

namespace {

// The same bytes give different results by character set. In UTF-8 the pair C3 89 becomes C3 A9,
// while with NONE only ASCII letters change. A lone C3 begins a two-byte sequence that never ends,
// so that path falls back to ASCII.
TEST(FileSysGeneric, LowerCasePathByCharacterSet) {
    const struct {
        int charset;
        const char *path;
        const char *want;
    } rows[] = {
        {CharSetApi::UTF8, "/A/\xC3\x89T\xC3\x89", "/a/\xC3\xA9t\xC3\xA9"},
        {CharSetApi::NONE, "/A/\xC3\x89T\xC3\x89", "/a/\xC3\x89t\xC3\x89"},
        {CharSetApi::UTF8, "/Bad\xC3", "/bad\xC3"},  // not decodable: ASCII only
    };
    for (auto &r : rows) {
        std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
        f->charSet = r.charset;
        f->Set(StrPtr(r.path));
        f->LowerCasePath();
        EXPECT_STREQ(f->Name()->Text(), r.want) << r.path;
    }
}

}  // namespace

namespace {

TEST(FileIO, TimesOwnersAndParents) {
    TempDir d;
    Spit(d / "f", "x");
    auto f = Make(FTYPE_BINARY, d / "f");
    Error e;
    // The nanoseconds have to survive the round trip as well, since back is compared as a whole.
    DateTimeHighPrecision t(DateTime::AddLocalOffset(1500000000), 123456789);
    f->ChmodTimeHP(t, &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    DateTimeHighPrecision back;
    f->StatModTimeHP(back);
    EXPECT_TRUE(back == t);
    EXPECT_EQ(f->GetOwner(), static_cast<int>(geteuid()));
    f->modTime = DateTime::AddLocalOffset(1400000000);
    f->ChmodTime(&e);
    EXPECT_EQ(f->StatModTime(), DateTime::AddLocalOffset(1400000000));

    auto missing = Make(FTYPE_BINARY, d / "none");
    missing->StatModTimeHP(back);
    // back held t until now, so a missing file resets it to the default value instead of leaving
    // the old time in place.
    EXPECT_TRUE(back == DateTimeHighPrecision());
    EXPECT_EQ(missing->StatModTime(), 0);
    // 0 is also the user id of root, so this answer alone does not tell a missing file from one
    // owned by root.
    EXPECT_EQ(missing->GetOwner(), 0);
    missing->ChmodTimeHP(t, &e);
    EXPECT_EQ(ErrText(e).rfind("utimensat: ", 0), 0u);

    // Whether a file could be made where the path points.
    EXPECT_FALSE(Make(FTYPE_BINARY, d / "f")->ParentMissing());
    EXPECT_TRUE(Make(FTYPE_BINARY, d / "nodir/f")->ParentMissing());
    StrBuf name;
    // False means that nothing stands in the way. True means that the file could not be made, and
    // then name receives the last part of the path, "leaf" in the case below.
    EXPECT_FALSE(f->CheckCreate(StrPtr((d / "probe").c_str()), name));
    EXPECT_FALSE(Exists(d / "probe"));  // made and removed again
    EXPECT_FALSE(f->CheckCreate(StrPtr((d / "f").c_str()), name));
    EXPECT_EQ(Slurp(d / "f"), "x");  // an existing file is kept
    EXPECT_TRUE(f->CheckCreate(StrPtr((d / "nodir/leaf").c_str()), name));
    EXPECT_STREQ(name.Text(), "leaf");
}

// Records the calls a binary file hands over.
class RecordingHandler : public FileSysHandler {
public:
    explicit RecordingHandler(std::string *log) : log(log) {}
    // Leaves a mark in the log, which shows when the handler is destroyed and by whom.
    ~RecordingHandler() override { *log += "release;"; }
    void Open(const StrPtr &path, FileOpenMode mode, Error *) override {
        *log += "open " + std::string(path.Text()) + " " + std::to_string(mode) + ";";
    }
    void Write(const char *data, int length, Error *) override {
        *log += "write " + std::string(data, length) + ";";
    }
    int Read(char *buffer, int size, Error *) override {
        *log += "read;";
        // Hands out "hi" once and then reports the end of the file. A buffer of fewer than two
        // bytes gets 0 too, so the copy cannot overrun it.
        if (served || size < 2) return 0;
        served = true;
        memcpy(buffer, "hi", 2);
        return 2;
    }
    void Close(Error *) override { *log += "close;"; }
    void Seek(int64_t offset, Error *) override { *log += "seek " + std::to_string(offset) + ";"; }

private:
    // Borrowed, and written to even by the destructor, so the string has to outlive the handler.
    std::string *log;
    bool served = false;
};

TEST(FileIOBinary, HandlerTakesTheIo) {
    std::string log;
    {
        // Create takes over the handler: "release;" comes last in the log, when f is destroyed at
        // the end of this scope.
        std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY, new RecordingHandler(&log)));
        EXPECT_FALSE(f->NoHandler());
        f->Set(StrPtr("/virtual/file"));
        MD5 md;
        f->SetDigest(&md);
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("abc", 3, &e);
        f->Seek(7, &e);
        // The handler's Seek returns nothing, so the position is kept by the file object.
        EXPECT_EQ(f->Tell(), 7);
        f->Close(&e);
        f->Open(FOM_READ, &e);
        char buf[8];
        EXPECT_EQ(f->Read(buf, sizeof buf, &e), 2);
        f->Close(&e);
        StrBuf hex;
        md.Final(&hex);
        MD5 want;
        want.Update("abc", 3);
        StrBuf wantHex;
        want.Final(&wantHex);
        // The digest covers "abc" alone; neither the seek nor the two bytes read afterwards went
        // into it.
        EXPECT_STREQ(hex.Text(), wantHex.Text());
    }
    EXPECT_EQ(log,
              "open /virtual/file 1;write abc;seek 7;close;open /virtual/file 0;read;close;"
              "release;");
    // A type outside the table does not take the handler over.
    std::string unused;
    RecordingHandler *h = new RecordingHandler(&unused);
    // When Create answers null the handler still belongs to the caller, hence the delete. The
    // string it logs to is declared first so that it is still alive then.
    EXPECT_EQ(FileSys::Create(3, h), nullptr);
    delete h;
}

}  // namespace
