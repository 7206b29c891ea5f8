/*
 * Runs file-system objects against real files in temporary directories and checks the outcome
 * mostly with plain POSIX calls: how content is classified, how temporary files are named and
 * removed, how locks are contended, and how directories are made and purged. Make builds the
 * object under test, and what its destructor deletes is often part of the check, so the scopes and
 * resets in the tests matter. The two lock tests fork a holder process and pace it with two pipes:
 * it reports on one when it holds the lock, and lets go when told on the other. Some tests change
 * the environment variables TEMP and TMP, which the whole process shares.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "files/fileio.h"
#include "files/filesys.h"
#include "i18n/charset.h"
#include "support/error.h"
#include "support/strarray.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// The caller owns the object, and destroying it can delete a file marked for deletion. An empty
// path serves objects that are named later, or whose directory calls take a path of their own.
std::unique_ptr<FileSys> Make(int type, const std::string &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// The text is copied into the returned string before the buffer goes away.
std::string ErrText(const Error &e) {
    StrBuf b;
    e.Fmt(&b);
    return b.Text();
}

// Puts the byte order mark first and then each character's low byte before a zero: "a" becomes FF
// FE 61 00. That is right for ASCII input only.
std::string Utf16le(const std::string &ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The same text with the bytes of each pair swapped: "a" becomes FE FF 00 61.
std::string Utf16be(const std::string &ascii) {
    std::string out("\xFE\xFF", 2);
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

TEST(CheckType, ContentKinds) {
    TempDir d;
    // The length is spelled out because the data holds a zero byte, at which a plain C string
    // would end; several rows below do the same.
    std::string binary("\x01\x02\x03\x00\x05\x06\x07\x08", 8);
    // Pairs of rows show what decides. The same binary data gives 0x002 with mode 0644 and 0x102
    // with 0755. The gzip bytes give 0x402 at six bytes but 0x002 at four. A UTF-8 mark counts
    // only if the rest is valid: C3 followed by "l" is not, so "bombad" is 0x001.
    const struct {
        const char *name;
        std::string data;
        int mode;
        int charset;  // contentCharSet before the check
        int want;
        // CheckType may write contentCharSet as well as read it. The UTF-16 rows start at 0 and
        // end at UTF16_NOBOM, even "utf16dense", whose result is that of plain binary data.
        int charsetAfter;
    } rows[] = {
        {"text", "hello world\n", 0644, 0, 0x001, 0},
        {"script", "#!/bin/sh\necho hi\n", 0755, 0, 0x101, 0},
        {"one", "a", 0644, 0, 0x001, 0},
        {"pdf", "%PDF-1.4 rest", 0644, 0, 0x002, 0},
        {"gzip", std::string("\x1F\x8B\x08\x00\x01\x02", 6), 0644, 0, 0x402, 0},
        {"gzip4", std::string("\x1F\x8B\x08\x00", 4), 0644, 0, 0x002, 0},
        {"gif", "GIF89a\x01\x02", 0644, 0, 0x402, 0},
        {"zip", std::string("PK\x03\x04\x00\x00", 6), 0644, 0, 0x402, 0},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), 0644, 0, 0x402, 0},
        {"binary", binary, 0644, 0, 0x002, 0},
        {"binexec", binary, 0755, 0, 0x102, 0},
        {"bomutf8", "\xEF\xBB\xBFh\xC3\xA9llo\n", 0644, 0, 0x00f, 0},
        {"bombad", "\xEF\xBB\xBFh\xC3llo\n", 0644, 0, 0x001, 0},
        {"utf8high", "h\xC3\xA9llo w\xC3\xB6rld\n", 0644, CharSetApi::UTF8, 0x00c,
         CharSetApi::UTF8},
        {"utf8ascii", "plain text\n", 0644, CharSetApi::UTF8, 0x001, CharSetApi::UTF8},
        {"latin1", "h\xE9llo w\xF6rld\n", 0644, 0, 0x001, 0},
        {"utf16", Utf16le("some text with blanks in it\n"), 0644, 0, 0x00e,
         CharSetApi::UTF16_NOBOM},
        {"utf16be", Utf16be("some text with blanks in it\n"), 0644, 0, 0x00e,
         CharSetApi::UTF16_NOBOM},
        {"utf16bomonly", std::string("\xFF\xFE", 2), 0644, 0, 0x00e, CharSetApi::UTF16_NOBOM},
        {"utf16bebomonly", std::string("\xFE\xFF", 2), 0644, 0, 0x00e, CharSetApi::UTF16_NOBOM},
        {"utf16dense", Utf16le("nospacesatallinthistextwhichgoesonandonandonandonandon"), 0644, 0,
         0x002, CharSetApi::UTF16_NOBOM},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        Spit(d / r.name, r.data, r.mode);
        // A new object for each row, since a character set left by one check would influence the
        // next.
        auto f = Make(FTYPE_BINARY, d / r.name);
        f->contentCharSet = r.charset;
        EXPECT_EQ(f->CheckType(), r.want);
        EXPECT_EQ(f->contentCharSet, r.charsetAfter);
    }

    Spit(d / "empty", "");
    mkdir((d / "dir").c_str(), 0755);
    // The link's target doesn't exist, yet the result must differ from that of a missing path (6
    // against 9), so the link itself has to be looked at.
    symlink("nowhere", (d / "dangling").c_str());
    mkfifo((d / "fifo").c_str(), 0644);
    Spit(d / "unreadable", "secret", 0000);
    const struct {
        const char *name;
        int want;
    } special[] = {
        {"empty", 11}, {"missing", 9}, {"dir", 5}, {"dangling", 6}, {"fifo", 8},
    };
    for (auto &s : special)
        EXPECT_EQ(Make(FTYPE_BINARY, d / s.name)->CheckType(), s.want) << s.name;
    // Root can read a file of mode 0000, so the refusal shows only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(Make(FTYPE_BINARY, d / "unreadable")->CheckType(), 10);
    }
}

// The control bytes start at offset 100. The default scan reaches them and returns 2; a scan of 50
// bytes sees nothing but letters and returns 1.
TEST(CheckType, ScanSizeLimitsWhatIsExamined) {
    TempDir d;
    std::string data(100, 'a');
    data += std::string("\x01\x02\x03", 3);
    Spit(d / "late", data);
    auto f = Make(FTYPE_BINARY, d / "late");
    EXPECT_EQ(f->CheckType(), 2);
    EXPECT_EQ(f->CheckType(50), 1);
}

TEST(TempNames, FormAndPlace) {
    char name[FileSys::TempNameSize];
    FileSys::TempName(name);
    std::regex form("tmp\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)");
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << name;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
    EXPECT_EQ(m[2].str(), std::to_string(static_cast<unsigned long>(pthread_self())));
    char next[FileSys::TempNameSize];
    FileSys::TempName(next);
    EXPECT_STRNE(name, next);

    // Other threads count on their own and name themselves.
    std::string other;
    // The thread is joined in the same statement, so other is complete when it is read below.
    std::thread([&] {
        char n[FileSys::TempNameSize];
        FileSys::TempName(n);
        other = n;
    }).join();
    // The main thread is still alive, so the two thread ids differ. The closing dot keeps an id
    // that merely begins with the same digits from matching.
    EXPECT_EQ(other.find("tmp." + std::to_string(getpid()) + "." + m[2].str() + "."),
              std::string::npos);

    TempDir d;
    const char *savedTemp = getenv("TEMP");
    const char *savedTmp = getenv("TMP");
    // Copies the values, because the pointers from getenv may no longer hold after the environment
    // is changed.
    std::string keepTemp = savedTemp ? savedTemp : "", keepTmp = savedTmp ? savedTmp : "";
    unsetenv("TEMP");
    unsetenv("TMP");
    auto g = Make(FTYPE_BINARY, "");
    // With both variables unset the name falls back to /tmp; with TMP alone set, the second call
    // must use that directory.
    g->MakeGlobalTemp();
    EXPECT_TRUE(
        std::regex_match(g->Name()->Text(), std::regex("/tmp/tmp\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
        << g->Name()->Text();
    setenv("TMP", d.Path().c_str(), 1);
    g->MakeGlobalTemp();
    EXPECT_EQ(std::string(g->Name()->Text()).rfind(d.Path() + "/tmp.", 0), 0u);
    if (savedTemp) setenv("TEMP", keepTemp.c_str(), 1);
    if (savedTmp)
        setenv("TMP", keepTmp.c_str(), 1);
    else
        unsetenv("TMP");

    auto l = Make(FTYPE_BINARY, "");
    // The given path only says where to go: the name lands in the directory of beside.txt, which
    // needn't exist itself.
    l->MakeLocalTemp((d / "beside.txt").c_str());
    EXPECT_EQ(std::string(l->Name()->Text()).rfind(d.Path() + "/tmp.", 0), 0u);
}

TEST(TempNames, FailedExclusiveCreateLeavesTheOtherFileAlone) {
    // Every attempt meets a file someone else made: the object ends with
    // that name, and must not delete it.
    TempDir d;
    // With a single attempt the first collision is final. With more, Open could move on to a new
    // name and succeed, as the next test shows.
    TunableScope tries(TUNE_FILESYS_MAKETMP, 1);
    // Covers both kinds of exclusive creation: a temporary name, and a fixed name with
    // FTYPE_M_EXCL.
    for (bool temp : {true, false}) {
        SCOPED_TRACE(temp);
        std::string planted;
        {
            auto t = Make(temp ? FTYPE_BINARY : FTYPE_BINARY | FTYPE_M_EXCL, "");
            if (temp) {
                t->MakeLocalTemp((d / "x").c_str());
                planted = t->Name()->Text();
            } else {
                planted = d / "lockish";
                t->Set(StrPtr(planted.c_str()));
            }
            // The file appears after the object got its name but before Open, which is the moment
            // a name can be lost to someone else.
            Spit(planted, "theirs");
            // Deletion is requested before Open, so the failed Open must keep the destructor from
            // acting on it. The content is therefore compared only after the inner block has
            // destroyed the object.
            t->SetDeleteOnClose();
            Error e;
            t->Open(FOM_WRITE, &e);
            EXPECT_TRUE(e.Test());
            EXPECT_TRUE(t->IsExistError());
            t->Close(&e);
        }
        EXPECT_EQ(Slurp(planted), "theirs");
    }
}

TEST(TempNames, CreationRefusesPlantedFiles) {
    TempDir d;
    Spit(d / "victim", "original");
    auto t = Make(FTYPE_BINARY, "");
    t->SetDeleteOnClose();
    t->perms = FPM_RW;
    t->MakeLocalTemp((d / "x").c_str());
    std::string first = t->Name()->Text();
    // Someone plants a link at the proposed name before we create it.
    ASSERT_EQ(symlink((d / "victim").c_str(), first.c_str()), 0);
    Error e;
    // The planted link makes exclusive creation fail at the first name, so Open has to choose
    // another one and must not write through the link to victim.
    t->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    EXPECT_NE(std::string(t->Name()->Text()), first);
    t->Write("scratch", 7, &e);
    t->Close(&e);
    EXPECT_EQ(Slurp(d / "victim"), "original");
    // The file is still there after Close in spite of SetDeleteOnClose; it goes when the object is
    // destroyed, at the reset below.
    EXPECT_EQ(Slurp(t->Name()->Text()), "scratch");
    // The name is copied because it is needed after the object is gone.
    std::string made = t->Name()->Text();

    // Reopening our own temporary for writing is allowed.
    t->Open(FOM_WRITE, &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    t->Close(&e);
    t.reset();
    EXPECT_FALSE(Exists(made));
    EXPECT_TRUE(Exists(first));  // the planted link is not ours to remove

    // A global temporary stays private to its owner, whatever perms says.
    setenv("TEMP", d.Path().c_str(), 1);
    {
        // Under this umask a file created read-write for all would come out as 0644, so 0600 can't
        // be the umask's doing. The mode is checked again after Close, in case perms were applied
        // there.
        UmaskScope um(022);
        std::unique_ptr<FileSys> g = FileSys::CreateGlobalTemp(FTYPE_BINARY);
        g->perms = FPM_RW;
        g->Open(FOM_WRITE, &e);
        EXPECT_EQ(ModeOf(g->Name()->Text()), 0600);
        g->Close(&e);
        EXPECT_EQ(ModeOf(g->Name()->Text()), 0600);
    }
    unsetenv("TEMP");
}

TEST(LockFiles, ContentionAndStaleTakeover) {
    TempDir d;
    std::string base = d / "tickets";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // Empties the stdio buffers so that the child doesn't inherit pending output which could then
    // appear twice.
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        alarm(60);  // never outlive a failed parent
        close(ready[0]);
        // Without its own copy of the write end, the child's read on done returns end of file when
        // the parent dies, and the lock is let go.
        close(done[1]);
        auto f = Make(FTYPE_BINARY, base);
        Error e;
        FileSys *lock = f->CreateLock(&e);
        char c = lock ? 'y' : 'n';
        ssize_t w = write(ready[1], &c, 1);
        (void)w;
        ssize_t r = read(done[0], &c, 1);  // hold until told
        (void)r;
        delete lock;
        // Leaves without running the test program's exit handlers or its remaining tests in the
        // child.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(Exists(base + ".lck"));
    {
        // Three attempts are enough to prove the wait between them: the elapsed time must reach at
        // least a second while the holder keeps the lock.
        TunableScope tries(TUNE_FILESYS_LOCKTRY, 3);
        auto f = Make(FTYPE_BINARY, base);
        Error e;
        time_t start = time(nullptr);
        FileSys *lock = f->CreateLock(&e);
        EXPECT_EQ(lock, nullptr);
        EXPECT_GE(time(nullptr) - start, 1);  // waited between attempts
        EXPECT_EQ(ErrText(e), "Too many trys to get lock " + base + ".lck.");
        EXPECT_TRUE(e.IsFatal());
    }
    ASSERT_EQ(write(done[1], "x", 1), 1);
    // The holder deletes its lock object before exiting, so once it is reaped the lock file must
    // be gone.
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(Exists(base + ".lck"));  // released by deleting the object

    // A lock left behind long ago is stale and taken over.
    Spit(base + ".lck", "");
    // The file is dated 200 seconds back. The check for a time within the last 100 seconds then
    // tells a lock made afresh from the old file simply being accepted.
    struct utimbuf old = {time(nullptr) - 200, time(nullptr) - 200};
    utime((base + ".lck").c_str(), &old);
    auto f = Make(FTYPE_BINARY, base);
    Error e;
    FileSys *lock = f->CreateLock(&e);
    ASSERT_NE(lock, nullptr) << ErrText(e);
    struct stat st;
    ASSERT_EQ(stat((base + ".lck").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, time(nullptr) - 100);
    delete lock;
    EXPECT_FALSE(Exists(base + ".lck"));

    // A lock that cannot be made at all is reported at once.
    auto bad = Make(FTYPE_BINARY, d / "nodir/tickets");
    Error be;
    // The directory is missing, so creation fails for another reason than an existing lock, and
    // trying again can't help. Comparing rfind at position 0 with 0 tests for a prefix, so the
    // system's own wording after it may vary.
    EXPECT_EQ(bad->CreateLock(&be), nullptr);
    EXPECT_EQ(ErrText(be).rfind(
                  "Unrecoverable lock error '" + d / "nodir/tickets.lck" + "' (open for write", 0),
              0u)
        << ErrText(be);
}

// Nonzero tells LockFile to go on waiting. The counts 1 and 2 do so, and 3 returns 0, so a waiter
// that never gets the lock ends with exactly 3.
int CountRetries(void *data) {
    auto *n = static_cast<std::atomic<int> *>(data);
    return ++*n < 3;  // give up on the third time-out
}

TEST(LockFiles, DescriptorLockTimeOutInThreads) {
    TempDir d;
    Spit(d / "log", "");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        alarm(60);  // never outlive a failed parent
        close(ready[0]);
        close(done[1]);
        // An flock belongs to the open file description. The child opens the file itself after the
        // fork, and so do the parent and each waiter; a shared description would not conflict with
        // itself.
        int fd = open((d / "log").c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        ssize_t w = write(ready[1], "y", 1);
        (void)w;
        char c;
        ssize_t r = read(done[0], &c, 1);
        (void)r;
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    TunableScope timeout(TUNE_FILESYS_LOCKTIMEOUT, 50);
    int fd = open((d / "log").c_str(), O_RDWR);
    // The operations 4 and 9 must fail at once while the holder has its exclusive lock, so they
    // need no callback.
    EXPECT_EQ(LockFile(fd, 4, nullptr, nullptr), -1);  // without waiting
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(LockFile(fd, 9, nullptr, nullptr), -1);

    // Two threads wait at the same time; each times out on its own.
    std::atomic<int> retries[2] = {{0}, {0}};
    int results[2] = {0, 0};
    std::thread waiters[2];
    for (int i = 0; i < 2; i++) {
        waiters[i] = std::thread([&, i] {
            int own = open((d / "log").c_str(), O_RDWR);
            // The two waiters ask for different operations, 2 and 1, and each has its own
            // descriptor and counter. Three time-outs counted in each show that neither takes or
            // cancels the other's.
            results[i] = LockFile(own, i ? 1 : 2, CountRetries, &retries[i]);
            close(own);
        });
    }
    for (auto &t : waiters) t.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(results[i], -1);
        EXPECT_EQ(retries[i].load(), 3);
    }

    // Once the holder lets go, a waiting lock is granted.
    std::atomic<int> n{0};
    // Frees the lock after a tenth of a second, when the call below is normally waiting already.
    // The holder's exit is what drops its lock.
    std::thread later([&] {
        usleep(100000);
        ssize_t w = write(done[1], "x", 1);
        (void)w;
    });
    // This callback ignores its argument and always says to go on, so any number of time-outs may
    // pass before the lock is granted.
    EXPECT_EQ(LockFile(
                  fd, 2, [](void *) { return 1; }, &n),
              0);
    later.join();
    EXPECT_EQ(LockFile(fd, 0, nullptr, nullptr), 0);
    close(fd);
    waitpid(holder, nullptr, 0);
}

TEST(DiskSpace, AgreesWithStatvfs) {
    TempDir d;
    std::string deep = d / "not/yet/there";
    auto f = Make(FTYPE_EMPTY, deep);
    DiskSpaceInfo info;
    Error e;
    f->GetDiskSpace(&info, &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    // The call renames the object to the nearest directory that exists: from not/yet/there it
    // climbs three levels to the temporary directory.
    EXPECT_EQ(std::string(f->Name()->Text()), d.Path());  // walked up to what exists
    struct statvfs vfs;
    ASSERT_EQ(statvfs(d.Path().c_str(), &vfs), 0);
    EXPECT_EQ(info.blockSize, vfs.f_frsize);
    EXPECT_EQ(info.totalBytes, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    uint64_t freeNow = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // 64 shifted left by 20 is 67108864 bytes. Other processes may write between the two
    // measurements, so free space has to agree only to within that.
    uint64_t slack = 64ull << 20;
    // Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to
    // a huge number.
    EXPECT_LT(info.freeBytes > freeNow ? info.freeBytes - freeNow : freeNow - info.freeBytes,
              slack);
    EXPECT_LE(info.usedBytes, info.totalBytes);
    EXPECT_GE(info.pctUsed, 0);
    EXPECT_LE(info.pctUsed, 100);
    EXPECT_STRNE(info.mountPoint->Text(), "unknown");
    EXPECT_STRNE(info.fsType->Text(), "unknown");
    EXPECT_GT(info.fsType->Length(), 0);

    // A bare name is taken in the current directory.
    auto rel = Make(FTYPE_EMPTY, "no-such-name-here");
    DiskSpaceInfo ri;
    rel->GetDiskSpace(&ri, &e);
    EXPECT_FALSE(e.Test());
    // A name without a slash has no parent to climb to, so the search ends at ".".
    EXPECT_STREQ(rel->Name()->Text(), ".");
}

TEST(Directories, MakeScanRemove) {
    TempDir d;
    auto f = Make(FTYPE_BINARY, "");
    Error e;
    // The path names a file to come, and its last part is left alone; RmDir below takes the same
    // kind of path.
    f->MkDir(StrPtr((d / "a/b/c/file").c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    struct stat st;
    EXPECT_EQ(stat((d / "a/b/c").c_str(), &st), 0);
    EXPECT_FALSE(Exists(d / "a/b/c/file"));  // only the parents are made
    Spit(d / "a/b/c/file", "x");
    Spit(d / "a/other", "o");

    auto scan = Make(FTYPE_BINARY, d / "a");
    std::unique_ptr<StrArray> names(scan->ScanDir(&e));
    ASSERT_TRUE(names);
    // Directory entries come in no fixed order, so they are sorted before being compared. The
    // count of 2 also shows that "." and ".." are left out and that subdirectories aren't entered.
    names->Sort(1);
    ASSERT_EQ(names->Count(), 2);
    EXPECT_STREQ(names->Get(0)->Text(), "b");
    EXPECT_STREQ(names->Get(1)->Text(), "other");
    auto none = Make(FTYPE_BINARY, d / "none");
    Error se;
    EXPECT_EQ(none->ScanDir(&se), nullptr);
    EXPECT_EQ(ErrText(se).rfind("opendir: ", 0), 0u);

    // Emptied directories disappear upwards and stop at one still in use.
    unlink((d / "a/b/c/file").c_str());
    // Starting from the removed file's path, c and then b are empty and go; a still holds "other"
    // and ends the climb.
    f->RmDir(StrPtr((d / "a/b/c/file").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(d / "a/b"));
    EXPECT_TRUE(Exists(d / "a/other"));

    // ... and at the protected directory.
    f->MkDir(StrPtr((d / "k/l/m/file").c_str()), &e);
    // Here k becomes empty too, so keepDir alone saves it.
    f->keepDir.Set((d / "k").c_str());
    f->RmDir(StrPtr((d / "k/l/m/file").c_str()), &e);
    EXPECT_FALSE(Exists(d / "k/l"));
    EXPECT_TRUE(Exists(d / "k"));

    // A directory holding only .DS_Store counts as empty.
    f->MkDir(StrPtr((d / "mac/x/file").c_str()), &e);
    Spit(d / "mac/x/.DS_Store", "junk");
    // Moves the protected directory up to the test's own, so that the climb can take mac/x and mac
    // but stops there.
    f->keepDir.Set(d.Path().c_str());
    f->RmDir(StrPtr((d / "mac/x/file").c_str()), &e);
    EXPECT_FALSE(Exists(d / "mac"));
}

TEST(Directories, PurgeNeverFollowsLinks) {
    TempDir d;
    mkdir((d / "outside").c_str(), 0755);
    Spit(d / "outside/keep", "k");
    mkdir((d / "tree").c_str(), 0755);
    mkdir((d / "tree/sub").c_str(), 0755);
    Spit(d / "tree/sub/f", "f");
    // Links leading out of the tree lie both at its top and one level down, to a file and to a
    // directory. The purge must remove the links and leave what they point to.
    symlink((d / "outside").c_str(), (d / "tree/sub/dirlink").c_str());
    symlink((d / "outside/keep").c_str(), (d / "tree/filelink").c_str());
    symlink((d / "outside").c_str(), (d / "linkedtree").c_str());
    auto f = Make(FTYPE_BINARY, "");
    Error e;
    f->PurgeDir((d / "tree").c_str(), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    EXPECT_FALSE(Exists(d / "tree"));
    EXPECT_EQ(Slurp(d / "outside/keep"), "k");

    // Purging a link to a directory removes the link, not the directory.
    f->PurgeDir((d / "linkedtree").c_str(), &e);
    EXPECT_FALSE(Exists(d / "linkedtree"));
    EXPECT_EQ(Slurp(d / "outside/keep"), "k");

    // A path that doesn't exist counts as already purged and sets no error.
    f->PurgeDir((d / "missing").c_str(), &e);
    EXPECT_FALSE(e.Test());
}

TEST(Directories, IsUnderPath) {
    char cwd[4096];
    // Relative paths and list entries are taken from the current directory, so the rows that mix
    // both forms need its absolute path.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    std::string here = cwd;
    // The list is separated by semicolons, an empty list admits any path, and blank entries do no
    // harm. A match must end at a path component, so /srv/database is not under /srv/data. Dots
    // are resolved first: /srv/data/../etc/passwd becomes /srv/etc/passwd and is outside.
    const struct {
        std::string path;
        std::string list;
        int want;
    } rows[] = {
        {"/srv/data/x", "", 1},
        {"/srv/data/x", "/srv/data", 1},
        {"/srv/data/x", "/other;/srv/data", 1},
        {"/srv/database", "/srv/data", 0},
        {"/srv/data/../etc/passwd", "/srv/data", 0},
        {"/srv/x", ";;/srv;", 1},
        {"rel/file", here, 1},
        {"rel/file", ".", 1},
        {here + "/sub/f", "./sub", 1},
        {here + "/other/f", "./sub", 0},
    };
    for (auto &r : rows) {
        auto f = Make(FTYPE_BINARY, r.path);
        EXPECT_EQ(f->IsUnderPath(StrPtr(r.list.c_str())), r.want) << r.path << " in " << r.list;
    }
}

}  // namespace
