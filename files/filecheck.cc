// Operations on the file system around a file: type detection, temporary
// names, lock files, descriptor locks, disk space and directories.

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/fileio.h"
#include "files/filesys.h"
#include "files/pathsys.h"
#include "i18n/charcvt.h"
#include "support/datetime.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/random.h"
#include "support/strarray.h"
#include "support/tunable.h"

namespace {

// Fails, leaving out untouched, when the path and its NUL do not fit in 4096 bytes or getcwd fails
// for another reason.
bool CurrentDirectory(StrBuf &out) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return false;
    out.Set(buf);
    return true;
}

// Each thread steps its own counter without a lock. Two threads may reach the same value, but
// TempName also puts the thread into the name, so the names still differ.
thread_local int tempCounter = 0;

// Only a result of exactly 1 from Valid counts as UTF-8; any other result is taken as a no.
bool ValidUtf8(const char *buf, int n) {
    CharSetUTF8Valid v;
    return v.Valid(buf, n) == 1;
}

// The length test comes first so that memcmp never reads past the k scanned bytes. The signature
// length is passed in because some signatures contain NUL bytes, where strlen would stop early.
bool StartsWith(const unsigned char *b, int k, const char *sig, int n) {
    return k >= n && !memcmp(b, sig, n);
}

}  // namespace

// The object owns both buffers and frees them in its destructor. They read "unknown" until
// GetDiskSpace finds something better.
DiskSpaceInfo::DiskSpaceInfo()
    : blockSize(0),
      totalBytes(0),
      usedBytes(0),
      freeBytes(0),
      pctUsed(0),
      fsType(new StrBuf("unknown")),
      mountPoint(new StrBuf("unknown")) {}

DiskSpaceInfo::~DiskSpaceInfo() {
    delete fsType;
    delete mountPoint;
}

// Type detection

FileSysType FileSys::CheckType(int scanSize) {
    // A negative scanSize asks for the tunable's size, and a tunable that has been set overrides
    // the caller's size too. The scan is at least one byte, so a scanSize of 0 with the tunable
    // unset reads 1 byte.
    int n = scanSize;
    if (scanSize < 0 || Tunables::IsSet(TUNE_FILESYS_BINARYSCAN))
        n = Tunables::Value(TUNE_FILESYS_BINARYSCAN);
    if (n < 1) n = 1;

    // The order of these tests matters. FileIO::Stat reports a link together with the flags of its
    // target, and a dangling link without FSF_EXISTS, so the link test must come before both the
    // missing and the directory tests. A directory also carries FSF_SPECIAL, so it must be
    // recognized before special files.
    int flags = Stat();
    if (flags & FSF_SYMLINK) return FTYPE_SYMLINK;
    if (!(flags & FSF_EXISTS)) return FTYPE_MISSING;
    if (flags & FSF_DIRECTORY) return FTYPE_DIRECTORY;
    if (flags & FSF_SPECIAL) return FTYPE_SPECIAL;
    if (flags & FSF_EMPTY) return FTYPE_EMPTY;

    std::unique_ptr<char[]> data(new char[n]);
    int k;
    {
        Error e;
        Open(FOM_READ, &e);
        if (e.Test()) return FTYPE_CANTREAD;
        k = 0;
        // Read may return fewer bytes than asked for, so the loop goes on until n bytes are in,
        // the file ends or an error occurs. From here on k, not n, is the number of valid bytes.
        while (k < n) {
            int r = Read(data.get() + k, n - k, &e);
            if (r <= 0 || e.Test()) break;
            k += r;
        }
        // The read result is kept before closing, and Close gets an Error of its own, so a failure
        // to close does not change the type found.
        bool failed = e.Test();
        Error ce;
        Close(&ce);
        if (failed || k == 0) return FTYPE_EMPTY;
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(data.get());

    // A byte with the high bit set counts only as high, never as a control character. White space
    // such as tab and newline is exempt from ctrl, while a NUL byte sets both nul and ctrl.
    bool ctrl = false, nul = false, high = false;
    for (int i = 0; i < k; i++) {
        unsigned char c = b[i];
        if (c == 0) nul = true;
        if (c & 0x80)
            high = true;
        else if (iscntrl(c) && !isspace(c))
            ctrl = true;
    }
    bool exec = (flags & FSF_EXECUTABLE) != 0;
    int t = FTYPE_TEXT;
    bool bom = false;
    int detectUtf8 = Tunables::Value(TUNE_FILESYS_DETECTUTF8);
    int detectUnicode = Tunables::Value(TUNE_FILESYS_DETECTUNICODE);
    std::unique_ptr<CharSetCvt> cvt;
    // The scan is the start of a stream: a mark sets the byte order and is
    // no character of the text.
    auto makeCvt = [&cvt](int from) {
        // FindCvt may give no converter, so every user of cvt tests it first. The output is UTF-8
        // whatever the source, which lets the blank count below work on one encoding.
        cvt.reset(CharSetCvt::FindCvt(from, CharSetApi::UTF8));
        if (cvt) cvt->ResetStream();
    };

    // The branches that follow only choose the next test. The blocks after them run in the order
    // WIDE_TEST, UNICODE, UNICODE_HIGH, and each may hand on to a later one, so they cannot be
    // reordered. FINISH returns t; BINARY passes all of them and reaches the signature check at
    // the end. If the leading bytes settle nothing, next stays BY_CHARSET and contentCharSet
    // decides.
    enum Next { FINISH, BINARY, WIDE_TEST, UNICODE, UNICODE_HIGH, BY_CHARSET } next = BY_CHARSET;

    // This header is printable ASCII, so without the test a scan that shows no control bytes could
    // pass as text.
    if (k > 4 && StartsWith(b, k, "%PDF-", 5)) {
        next = BINARY;
    } else if (k >= 3 && StartsWith(b, k, "\xEF\xBB\xBF", 3)) {
        if (ctrl) {
            next = BINARY;
        } else {
            // next stays BY_CHARSET here, so the character set is still consulted. With t already
            // FTYPE_UTF8 the UTF-8 branch finishes at once; with FTYPE_TEXT it goes on, since the
            // mark itself consists of high bytes.
            t = detectUtf8 > 0 && ValidUtf8(data.get(), k) ? FTYPE_UTF8 : FTYPE_TEXT;
            bom = true;
        }
    } else if (k >= 2 && (StartsWith(b, k, "\xFF\xFE", 2) || StartsWith(b, k, "\xFE\xFF", 2)) &&
               !(k >= 4 && b[2] == 0 && b[3] == 0)) {
        // A two-byte file that is only a mark counts as UTF-16 too.
        contentCharSet = CharSetApi::UTF16_NOBOM;
        // A mark followed by two zero bytes does not get here, because FF FE 00 00 is also the
        // little-endian UTF-32 mark; such a file is judged by contentCharSet. For the others
        // contentCharSet is overwritten, and the new value outlasts this call.
        t = FTYPE_UTF16;
        makeCvt(CharSetApi::UTF16_NOBOM);
        // Without a converter the mark alone decides, and the file stays FTYPE_UTF16.
        next = cvt ? WIDE_TEST : FINISH;
    }

    if (next == BY_CHARSET) {
        int cs = contentCharSet;
        if (cs == CharSetApi::NONE) {
            // With no character set known, high bytes prove nothing. Only control bytes make the
            // file binary, so a text with a lone E9 byte ends as FTYPE_TEXT.
            next = ctrl ? BINARY : FINISH;
        } else if (cs == CharSetApi::UTF8 || cs == CharSetApi::UTF8_BOM) {
            // Control bytes mean binary, and pure ASCII needs no further test. High bytes that do
            // not form valid UTF-8 do not make the file binary: it finishes with t still
            // FTYPE_TEXT.
            if (ctrl)
                next = BINARY;
            else if (!high || t != FTYPE_TEXT)
                next = FINISH;
            else
                next = ValidUtf8(data.get(), k) ? UNICODE_HIGH : FINISH;
        } else if (cs == CharSetApi::UTF16_NOBOM ||
                   (cs >= CharSetApi::UTF16LE && cs <= CharSetApi::UTF16) ||
                   (cs >= CharSetApi::UTF32_NOBOM && cs <= CharSetApi::UTF32)) {
            // This comparison relies on every UTF-16 constant that enters the branch being smaller
            // than UTF32_NOBOM.
            bool wide32 = cs >= CharSetApi::UTF32_NOBOM;
            // Latin letters in a wide encoding bring zero bytes with them: "A" is 41 00 in
            // little-endian UTF-16. A scan with no NUL, control or high byte is therefore plain
            // text in spite of its character set. A UTF-8 mark has already settled t.
            if ((!nul && !ctrl && !high) || bom) {
                next = FINISH;
            } else if (wide32 && (StartsWith(b, k, "\xFF\xFE\x00\x00", 4) ||
                                  StartsWith(b, k, "\x00\x00\xFE\xFF", 4))) {
                // The four-byte marks must be tested before the two-byte ones, because FF FE 00 00
                // also begins with FF FE.
                next = UNICODE;
            } else if (StartsWith(b, k, "\xFF\xFE", 2) || StartsWith(b, k, "\xFE\xFF", 2)) {
                // FE FF 00 00 is no UTF-32 mark, so it ends as binary even when the character set
                // is a 32-bit one.
                if (wide32)
                    next = BINARY;
                else
                    next = k >= 4 && b[2] == 0 && b[3] == 0 ? BINARY : UNICODE;
            } else if (!wide32 && k >= 2 && b[0] == 0 && b[1] == 0) {
                // In UTF-16 two leading zero bytes are a NUL character. UTF-32 is exempt because a
                // big-endian "A" is 00 00 00 41.
                next = BINARY;
            } else {
                // Setting t first is what makes WIDE_TEST continue to UNICODE instead of
                // finishing, as it does for a file recognized by its UTF-16 mark.
                t = FTYPE_UNICODE;
                makeCvt(cs);
                next = cvt ? WIDE_TEST : UNICODE;
            }
        } else {
            // For every other character set, only text with high bytes has to prove itself, by
            // converting without an unmapped character.
            if (ctrl) {
                next = BINARY;
            } else if (bom || !high) {
                next = FINISH;
            } else {
                makeCvt(cs);
                if (!cvt) {
                    next = FINISH;
                } else {
                    // A character of the basic plane takes at most three bytes in UTF-8, so 1000
                    // scanned single-byte characters need at most 3000 bytes of room.
                    std::unique_ptr<char[]> out(new char[3 * static_cast<size_t>(n)]);
                    const char *src = data.get();
                    char *dst = out.get();
                    cvt->Cvt(&src, data.get() + k, &dst, out.get() + 3 * static_cast<size_t>(n));
                    // Only an unmapped character counts against the file; any other state the
                    // converter ends in is accepted.
                    if (cvt->LastError() != CharSetCvt::CvtNoMapping) {
                        t = FTYPE_UNICODE;
                        next = UNICODE_HIGH;
                    } else {
                        next = FINISH;
                    }
                }
            }
        }
    }

    if (next == WIDE_TEST) {
        // Two bytes of UTF-16 become at most three of UTF-8, and four bytes of UTF-32 at most
        // four. A scan of 100 bytes thus needs no more than 150 of the 208 provided.
        size_t room = 2 * static_cast<size_t>(n) + 8;
        std::unique_ptr<char[]> out(new char[room]);
        const char *src = data.get();
        char *dst = out.get();
        cvt->Cvt(&src, data.get() + k, &dst, out.get() + room);
        if (cvt->LastError() == CharSetCvt::CvtNoMapping) {
            next = BINARY;
        } else {
            int chars = 0, blanks = 0;
            // Continuation bytes are skipped, so chars counts characters and not bytes. Only ASCII
            // white space counts as blank.
            for (const char *p = out.get(); p < dst; p++) {
                unsigned char c = *p;
                if ((c & 0xC0) == 0x80) continue;
                chars++;
                if (c < 0x80 && isspace(c)) blanks++;
            }
            // Wide text must have at least one blank in 40 characters. Of 100 characters, 2 blanks
            // give 80 < 100 and the file is binary, while 3 give 120 and it passes. With no
            // characters at all the test is 0 < 0, so a file holding only a mark passes too.
            if (40 * blanks < chars)
                next = BINARY;
            else
                next = t == FTYPE_UNICODE ? UNICODE : FINISH;
        }
    }
    if (next == UNICODE) {
        if (high)
            next = UNICODE_HIGH;
        else {
            t = detectUnicode ? FTYPE_UNICODE : FTYPE_TEXT;
            next = FINISH;
        }
    }
    if (next == UNICODE_HIGH) {
        // Here the tunable must be exactly 1, while a file with a UTF-8 mark needs only a positive
        // value. A setting of 2 therefore reports FTYPE_UTF8 for marked files alone, and unmarked
        // ones fall to the detectUnicode choice.
        if (detectUtf8 == 1 && ValidUtf8(data.get(), k))
            t = FTYPE_UTF8;
        else
            t = detectUnicode ? FTYPE_UNICODE : FTYPE_TEXT;
        next = FINISH;
    }
    if (next == FINISH) return exec ? (t | FTYPE_M_EXEC) : t;

    // BINARY
    if (exec) return FTYPE_BINARY | FTYPE_M_EXEC;
    // The executable case has already returned, so an executable file is never reported as
    // compressed. Files of four bytes or fewer are not compared with the signatures.
    if (k <= 4) return FTYPE_BINARY;
    static const struct {
        const char *sig;
        int n;
    } compressed[] = {
        {"GIF", 3},      {"\xFF\xD8\xFF\xEE", 4}, {"\xFF\xD8\xFF\xE0", 4}, {"\xFF\xD8\xFF\xE1", 4},
        {"\x1F\x8B", 2}, {"PK\x03\x04", 4},       {"\xFF\x1F", 2},         {"\x1F\x9D", 2},
    };
    for (const auto &c : compressed)
        if (StartsWith(b, k, c.sig, c.n)) return FTYPE_BINARY | FTYPE_M_COMP;
    return FTYPE_BINARY;
}

// Temporary names

void FileSys::TempName(char *buffer) {
    // The counter moves by a random step and wraps at the tunable's limit: with a limit of 1000, a
    // counter of 950 and a step of 80 give 30. The limit is raised to 1 at least, because a
    // modulus of zero is undefined. The buffer must hold TempNameSize bytes.
    int maxTmp = Tunables::Value(TUNE_FILESYS_MAXTMP);
    if (maxTmp < 1) maxTmp = 1;
    tempCounter = (tempCounter + Random::Integer(1, 100)) % maxTmp;
    unsigned long self = static_cast<unsigned long>(pthread_self());
    char thread[48];
    if (self)
        snprintf(thread, sizeof thread, "%lu", self);
    else
        snprintf(thread, sizeof thread, "%s", "thread::id of a non-executing thread");
    snprintf(buffer, TempNameSize, "tmp.%d.%s.%d", static_cast<int>(getpid()), thread, tempCounter);
}

// Points this object at a name in dir that looks free, without creating anything. If every attempt
// hits an existing name, the last one is kept, because FileIOBinary::Open has the final say.
// tempDir is remembered so that NextTempName can propose another name in the same directory, and
// tempGlobal makes Chmod keep the file private.
void FileSys::MakeTemp(const StrPtr &dir, int attempts, bool global) {
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetCharSet(charSet);
    tempDir.Set(dir);
    for (int i = 0; i < attempts; i++) {
        char name[TempNameSize];
        TempName(name);
        p->SetFromLocal(dir, StrPtr(name));
        Set(*p);
        // The link flag is tested as well because a dangling link is reported without FSF_EXISTS,
        // yet its name is taken.
        if (!(Stat() & (FSF_EXISTS | FSF_SYMLINK))) break;
    }
    // The name is only a proposal until the file is created exclusively.
    tempPending = 1;
    tempGlobal = global;
}

// FileIOBinary::Open calls this when a proposed name turns out to be taken. It does not look at
// the disk, since the next exclusive open is itself the test.
void FileSys::NextTempName() {
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetCharSet(charSet);
    char name[TempNameSize];
    TempName(name);
    p->SetFromLocal(tempDir, StrPtr(name));
    path.Set(*p);
}

// TEMP is preferred to TMP, and /tmp serves when neither is set.
void FileSys::MakeGlobalTemp() {
    Enviro env;
    const char *dir = env.Get("TEMP");
    if (!dir) dir = env.Get("TMP");
    if (!dir) dir = "/tmp";
    StrBuf tmpDir(dir);
    MakeTemp(tmpDir, 10, true);
}

// The scratch name lies in the directory of beside, where a later rename onto that file normally
// stays within one file system; rename cannot cross from one to another.
void FileSys::MakeLocalTemp(const char *beside) {
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetCharSet(charSet);
    p->Set(beside ? beside : "");
    p->ToParent();
    StrBuf dir(*p);
    int attempts = Tunables::Value(TUNE_FILESYS_MAKETMP);
    MakeTemp(dir, attempts, false);
}

// Lock files

FileSys *FileSys::CreateLock(Error *e) {
    // FTYPE_M_EXCL makes FileIOBinary::Open add O_EXCL, so of several processes that try to create
    // the lock file only one succeeds. The caller owns the returned object, which is marked to
    // delete the file. Every failure frees the object, sets e and returns nullptr.
    FileSys *lock = Create(FTYPE_BINARY | FTYPE_M_EXCL);
    StrBuf name(path);
    name.Append(".lck");
    lock->Set(name);
    int tries = Tunables::Value(TUNE_FILESYS_LOCKTRY);
    int delay = Tunables::Value(TUNE_FILESYS_LOCKDELAY);
    // Each round ends in success, an error, a wait of one second or the removal of an old lock
    // file. A removal uses up a round as well, and the lock is then tried for in the next one.
    for (int i = 1; i < tries; i++) {
        int64_t mtime = lock->StatModTime();
        // StatModTime gives 0 when the file cannot be examined, which is taken to mean that nobody
        // holds the lock.
        if (mtime <= 0) {
            Error oe;
            lock->Open(FOM_WRITE, &oe);
            if (!oe.Test()) {
                lock->SetDeleteOnClose();
                return lock;
            }
            // Someone else created the file between the check and the open. That is ordinary
            // contention and is waited out; any other failure to open ends the attempt.
            if (lock->IsExistError()) {
                sleep(1);
                continue;
            }
            StrBuf text;
            oe.Fmt(&text);
            while (text.Length() && text[text.Length() - 1] == '\n')
                text.SetLength(text.Length() - 1);
            text.Terminate();
            e->Set(MsgSupp::LockError) << name << text;
            delete lock;
            return nullptr;
        }
        // StatModTime returns a time with the local offset added, so the current time needs the
        // same shift before the two are subtracted. With a delay of 60, a lock file 60 seconds old
        // is respected and one 61 seconds old is removed.
        int64_t now = DateTime::AddLocalOffset(DateTime::Now());
        if (now - mtime <= delay) {
            sleep(1);
            continue;
        }
        Error ue;
        lock->Unlink(&ue);
        if (ue.Test()) {
            *e = ue;
            delete lock;
            return nullptr;
        }
    }
    e->Set(MsgSupp::TooManyLockTrys) << name;
    delete lock;
    return nullptr;
}

// operation is 0 to unlock, 1 for shared, 2 for exclusive, and 3 and 4 for the same two without
// waiting; anything else gives -1. While a lock is awaited, retry is called each time the time-out
// passes. A nonzero answer starts another period, and zero gives up with errno set to EINTR.
int LockFile(int fd, int operation, int (*retry)(void *), void *data) {
    static const int ops[] = {LOCK_UN, LOCK_SH, LOCK_EX, LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB};
    if (operation < 0 || operation > 4) return -1;
    int op = ops[operation];
    int timeout = Tunables::Value(TUNE_FILESYS_LOCKTIMEOUT);
    // Without a retry function or a time-out, flock itself does the waiting, for as long as it
    // takes. Unlocking and the non-waiting forms have nothing to poll for.
    if (!retry || timeout == 0 || (op & LOCK_NB) || op == LOCK_UN) return flock(fd, op);

    // Polled without blocking, so a time-out needs no process-wide alarm
    // and several threads may wait at once.
    const int stepMs = 10;
    int waited = 0;
    for (;;) {
        int r = flock(fd, op | LOCK_NB);
        if (r == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return r;
        usleep(stepMs * 1000);
        waited += stepMs;
        // The time is counted in steps of 10 ms, so a time-out of 25 calls retry after the third
        // sleep, at 30.
        if (waited >= timeout) {
            waited = 0;
            if (!retry(data)) {
                errno = EINTR;
                return -1;
            }
        }
    }
}

// Disk space

void FileSys::GetDiskSpace(DiskSpaceInfo *info, Error *e) {
    // Both texts are reset first so that a reused info does not keep the answers of an earlier
    // path.
    info->fsType->Set("unknown");
    info->mountPoint->Set("unknown");
    if (!memchr(path.Text(), '/', path.Length())) {
        StrBuf p("./");
        p.Append(&path);
        path.Set(p);
    }
    {
        // Climbs to the nearest ancestor that exists, so the space for a file not yet created can
        // be asked for. path itself is overwritten on the way, and afterwards this object names
        // that ancestor.
        std::unique_ptr<PathSys> p(PathSys::Create());
        p->SetCharSet(charSet);
        p->Set(path);
        struct stat st;
        while (lstat(path.Text(), &st) < 0 && p->ToParent() && p->Length()) path.Set(*p);
    }

    struct statvfs vfs;
    if (statvfs(path.Text(), &vfs) < 0) {
        e->SysError("statvfs", path.Text());
        return;
    }
    // statvfs counts blocks in units of f_frsize, so that is the factor for all three sizes.
    double bs = static_cast<double>(vfs.f_frsize);
    info->blockSize = vfs.f_frsize;
    info->totalBytes = static_cast<uint64_t>(static_cast<double>(vfs.f_blocks) * bs);
    // f_bfree includes blocks reserved for the superuser and f_bavail does not, so used and free
    // bytes may add up to less than the total. The percentage is taken of their sum: with 1000
    // blocks, 300 free and 250 available, 700 are used and 700 * 100 / 950 gives 73.
    info->usedBytes =
        info->totalBytes - static_cast<uint64_t>(static_cast<double>(vfs.f_bfree) * bs);
    info->freeBytes = static_cast<uint64_t>(static_cast<double>(vfs.f_bavail) * bs);
    uint64_t denom = info->usedBytes + info->freeBytes;
    info->pctUsed = info->totalBytes == 0 || denom == 0
                        ? 100
                        : static_cast<int>(static_cast<double>(info->usedBytes) * 100 /
                                           static_cast<double>(denom));

    struct statfs fs;
    if (statfs(path.Text(), &fs) < 0) {
        e->SysError("statfs", path.Text());
        return;
    }
    static const struct {
        unsigned long magic;
        const char *name;
    } magics[] = {
        {0x6969, "nfs"},          {0xEF53, "ext2"},    {0x11954, "ufs"},      {0x1021994, "tmpfs"},
        {0x52654973, "reiserfs"}, {0x58465342, "xfs"}, {0x858458F6, "ramfs"},
    };
    // f_type is a signed type on some platforms, where a value with the top bit set would be
    // sign-extended and miss its row. The mask keeps the low 32 bits.
    unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    info->fsType->Clear();
    for (const auto &m : magics)
        if (m.magic == magic) info->fsType->Set(m.name);
    // A type without a row is shown as its number, unless the mount table below supplies a name.
    if (!info->fsType->Length()) *info->fsType << static_cast<long long>(magic);

    struct stat st;
    if (stat(path.Text(), &st) < 0) {
        e->SysError("stat", path.Text());
        return;
    }
    // This is the major:minor form of the third field in mountinfo, by which the mount is found.
    // The first line with the device wins.
    StrBuf device;
    device << static_cast<unsigned>(major(st.st_dev)) << ":"
           << static_cast<unsigned>(minor(st.st_dev));

    std::unique_ptr<FileSys> mi(Create(FTYPE_BINARY));
    mi->Set(StrPtr("/proc/self/mountinfo"));
    StrBuf text;
    Error re;
    mi->ReadFile(&text, &re);
    if (re.Test()) {
        e->SysError("FileSys::ReadFile", "/proc/self/mountinfo");
        return;
    }
    char *line = text.Text();
    char *end = text.Text() + text.Length();
    while (line < end) {
        char *nl = static_cast<char *>(memchr(line, '\n', end - line));
        if (!nl) nl = end;
        *nl = 0;
        char *words[12];
        int count = 0;
        for (char *p = line; *p && count < 12;) {
            while (*p == ' ') *p++ = 0;
            if (!*p) break;
            words[count++] = p;
            while (*p && *p != ' ') p++;
        }
        // Spaces are cleared only on the way to the next word, so on a line with more than twelve
        // words the last one stored still runs on into the rest.
        for (int i = 0; i < count; i++) {
            char *sp = strchr(words[i], ' ');
            if (sp) *sp = 0;
        }
        if (count > 4 && device == words[2]) {
            info->mountPoint->Set(words[4]);
            // The number of optional fields before the "-" varies from line to line, so the type
            // is found by searching for the separator and taking the word after it.
            for (int i = 5; i + 1 < count; i++) {
                if (!strcmp(words[i], "-")) {
                    info->fsType->Set(words[i + 1]);
                    break;
                }
            }
            break;
        }
        line = nl + 1;
    }
}

// Directories

StrArray *FileSys::ScanDir(Error *e) {
    // The caller owns the array. It holds bare names in the order readdir gives them, which is not
    // sorted. nullptr means that opendir failed and e is set.
    DIR *d = opendir(path.Text());
    if (!d) {
        e->SysError("opendir", path.Text());
        return nullptr;
    }
    StrArray *out = new StrArray;
    while (struct dirent *ent = readdir(d)) {
        // PurgeDir recurses into what this returns, so these two entries would lead it back into
        // the directory itself and up into its parent.
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        out->Put()->Set(ent->d_name);
    }
    closedir(d);
    return out;
}

// Creates the directories above p, not p itself. The recursion goes up to the first directory that
// exists and creates on the way back: for a/b/f it makes a, then a/b.
void FileSys::MkDir(const StrPtr &p, Error *e) {
    std::unique_ptr<PathSys> parent(PathSys::Create());
    parent->SetCharSet(charSet);
    parent->Set(p);
    if (!parent->ToParent() || !parent->Length()) return;
    struct stat st;
    if (stat(parent->Text(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink > 0) return;
    StrBuf dir(*parent);
    MkDir(dir, e);
    if (e->Test()) return;
    // Another process may have created the directory since the check, so EEXIST is no failure.
    if (mkdir(dir.Text(), 0777) < 0 && errno != EEXIST) e->SysError("mkdir", dir.Text());
}

// Removes the directories above p, innermost first, for as long as they are empty: for a/b/f it
// tries a/b, then a. rmdir refuses a directory with content, and that is the normal end of the
// climb, not an error.
void FileSys::RmDir(const StrPtr &p, Error *e) {
    if (e->Test()) return;
    std::unique_ptr<PathSys> parent(PathSys::Create());
    parent->SetCharSet(charSet);
    parent->Set(p);
    if (!parent->ToParent() || !parent->Length()) return;
    if (keepCwd) {
        StrBuf cwd;
        if (!CurrentDirectory(cwd)) {
            StrBuf msg;
            Error::StrError(&msg);
            e->SysError("getcwd", msg.Text());
            return;
        }
        // The climb also stops at the current directory, and below at keepDir. Both are compared
        // as text, so a path written in another form does not match.
        if (!StrPtr::CompareByCaseMode(parent->Text(), cwd.Text())) return;
    }
    if (keepDir.Length() && !StrPtr::CompareByCaseMode(parent->Text(), keepDir.Text())) return;
    if (rmdir(parent->Text()) < 0) {
        StrBuf ds(*parent);
        ds.Append("/.DS_Store");
        std::unique_ptr<FileSys> d(Create(FTYPE_BINARY));
        d->Set(*parent);
        Error se;
        std::unique_ptr<StrArray> entries(d->ScanDir(&se));
        struct stat st;
        // With exactly one entry in the directory and a regular .DS_Store found there, that file
        // must be the entry. Anything else leaves the directory as it is.
        if (se.Test() || !entries || entries->Count() != 1 || lstat(ds.Text(), &st) < 0 ||
            !S_ISREG(st.st_mode))
            return;
        unlink(ds.Text());
        if (rmdir(parent->Text()) < 0) return;
    }
    StrBuf next(*parent);
    RmDir(next, e);
}

// Deletes a whole tree, contents before the directory. A directory that does not exist is no
// error.
void FileSys::PurgeDir(const char *dir, Error *e) {
    struct stat st;
    if (lstat(dir, &st) < 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // A link (or anything else) standing for the directory goes itself;
        // what it points at is not ours to remove.
        if (unlink(dir) < 0) e->SysError("unlink", dir);
        return;
    }
    std::unique_ptr<FileSys> d(Create(FTYPE_BINARY));
    d->Set(StrPtr(dir));
    std::unique_ptr<StrArray> entries(d->ScanDir(e));
    if (!entries) return;
    // The loop ends at the first error, which leaves the remaining entries and the directory in
    // place.
    for (int i = 0; i < entries->Count() && !e->Test(); i++) {
        StrBuf sub(dir);
        sub << "/" << *entries->Get(i);
        // lstat makes a link to a directory count as a link, so it is unlinked and its target is
        // not entered.
        struct stat es;
        if (lstat(sub.Text(), &es) == 0 && S_ISDIR(es.st_mode))
            PurgeDir(sub.Text(), e);
        else if (unlink(sub.Text()) < 0)
            e->SysError("unlink", sub.Text());
    }
    if (e->Test()) return;
    d->Chmod(FPM_RW, nullptr);
    if (rmdir(dir) < 0) e->SysError("rmdir", dir);
}

// Returns 1 when the path lies under one of the directories in the semicolon-separated list, or
// when the list is empty and so sets no limit.
int FileSys::IsUnderPath(const StrPtr &dirList) {
    if (!dirList.Length()) return 1;
    // Any ".." component could lead out of every listed directory.
    const char *t = path.Text();
    for (const char *p = t; *p;) {
        const char *q = strchr(p, '/');
        int n = q ? static_cast<int>(q - p) : static_cast<int>(strlen(p));
        // Only a whole component counts: "a/../b" is refused, while "a/..b" goes on to the
        // comparison.
        if (n == 2 && p[0] == '.' && p[1] == '.') return 0;
        if (!q) break;
        p = q + 1;
    }
    StrBuf cwd;
    std::unique_ptr<PathSys> full(PathSys::Create());
    full->SetCharSet(charSet);
    if (IsRelative(path)) {
        CurrentDirectory(cwd);
        full->SetFromLocal(cwd, path);
    } else {
        full->Set(path);
    }
    const char *p = dirList.Text();
    const char *end = p + dirList.Length();
    while (p < end) {
        const char *semi = static_cast<const char *>(memchr(p, ';', end - p));
        if (!semi) semi = end;
        // Empty entries, as from a doubled or trailing semicolon, are skipped.
        if (semi > p) {
            StrBuf root(StrPtr(p, static_cast<int>(semi - p)));
            // A leading dot stands for the current directory: with /w as the current directory,
            // "./src" becomes "/w/src". It is looked up at most once if the lookup succeeds, and
            // shared with the relative path above.
            if (root[0] == '.') {
                if (!cwd.Length()) CurrentDirectory(cwd);
                StrBuf r(cwd);
                r.Append(root.Text() + 1, root.Length() - 1);
                root.Set(r);
            }
            if (full->IsUnderRoot(root)) return 1;
        }
        p = semi + 1;
    }
    return 0;
}
