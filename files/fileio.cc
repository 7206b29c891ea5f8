// Disk files: FileIO and the unbuffered, symbolic-link, directory and empty
// classes.

#include "files/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/datetime.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/tunable.h"

// FileIO

int FileIO::Stat() {
    // lstat shows whether the name is a link; if so, st is filled again from the target, and the
    // remaining flags describe that. A dangling link gives FSF_SYMLINK alone, and a missing file
    // gives 0. The permission flags come from the owner's bits and do not say what this process
    // may do.
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return 0;
    int flags = 0;
    if (S_ISLNK(st.st_mode)) {
        if (stat(path.Text(), &st) < 0) return FSF_SYMLINK;
        flags |= FSF_SYMLINK;
    }
    flags |= FSF_EXISTS;
    if (st.st_mode & S_IWUSR) flags |= FSF_WRITEABLE;
    if (st.st_mode & S_IXUSR) flags |= FSF_EXECUTABLE;
    if (S_ISDIR(st.st_mode))
        flags |= FSF_DIRECTORY | FSF_SPECIAL;
    else if (!S_ISREG(st.st_mode))
        flags |= FSF_SPECIAL;
    if (st.st_size == 0) flags |= FSF_EMPTY;
    return flags;
}

// Follows links and returns the time with the local offset added. A failure gives 0, which
// CreateLock reads as a missing file.
int64_t FileIO::StatModTime() {
    struct stat st;
    if (stat(path.Text(), &st) < 0) return 0;
    return DateTime::AddLocalOffset(st.st_mtime);
}

int64_t FileIO::StatAccessTime() {
    struct stat st;
    if (stat(path.Text(), &st) < 0) return 0;
    return DateTime::AddLocalOffset(st.st_atime);
}

void FileIO::StatModTimeHP(DateTimeHighPrecision &out) {
    struct stat st;
    if (stat(path.Text(), &st) < 0) {
        out = DateTimeHighPrecision();
        return;
    }
    // Only the seconds are shifted by the local offset; the nanoseconds are passed on unchanged.
    out = DateTimeHighPrecision(DateTime::AddLocalOffset(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

// A file that does not exist stays missing and is no error. If truncate is refused, opening with
// O_TRUNC is tried as a second way, without O_CREAT, and only when both fail is an error set.
void FileIO::Truncate(Error *e) {
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return;
    if (truncate(path.Text(), 0) == 0) return;
    int fd = open(path.Text(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        return;
    }
    e->SysError("truncate", path.Text());
}

// An offset beyond the end lengthens the file with zero bytes, as truncate does.
void FileIO::Truncate(int64_t offset, Error *e) {
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return;
    if (truncate(path.Text(), offset) < 0) e->SysError("truncate", path.Text());
}

// An empty path is ignored. With a null e a failure goes unreported.
void FileIO::Unlink(Error *e) {
    if (!path.Length()) return;
    if (unlink(path.Text()) < 0 && e) e->SysError("unlink", path.Text());
}

// A plain rename is tried first. It fails when a file is to become a directory above its target,
// as from a to a/b, or to replace the directory that holds it, as from a/b to a. One name then
// contains the other, and the two helpers clear the way by moving the file to a temporary name.
void FileIO::Rename(FileSys *target, Error *e) {
    const StrPtr &to = *target->Name();
    if (rename(path.Text(), to.Text()) == 0) {
        // After the move the file belongs to the target name and must survive this object, so the
        // pending deletion is cancelled.
        ClearDeleteOnClose();
        return;
    }
    int saved = errno;
    if (!strstr(path.Text(), to.Text()) && !strstr(to.Text(), path.Text())) {
        errno = saved;
        e->SysError("rename", to.Text());
        return;
    }
    // temp starts as the old path. A helper that finds its case does not apply leaves it so, and
    // the second rename then merely repeats the first and reports its error.
    StrBuf temp(path);
    if (path.Length() < to.Length())
        RenameAsideForDir(temp, target, e);
    else
        RenameOverDir(temp, target, e);
    if (e->Test()) return;
    if (rename(temp.Text(), to.Text()) < 0) {
        e->SysError("rename", to.Text());
        return;
    }
    ClearDeleteOnClose();
}

// Handles a target below the file's own name, such as a to a/b. The file moves aside to a sibling
// whose name is a followed by the temporary name, and a is then made as a directory. The test for
// '/' keeps ab from counting as lying below a.
void FileIO::RenameAsideForDir(StrBuf &temp, FileSys *target, Error *e) {
    const StrPtr &to = *target->Name();
    if (to.Length() < path.Length() || !to.StartsWith(path.Text(), path.Length()) ||
        to[path.Length()] != '/')
        return;
    char name[TempNameSize];
    TempName(name);
    temp.Append(name);
    if (RenameSys(path, temp) < 0) {
        e->Set(MsgSupp::RenameTempFailed) << temp;
        return;
    }
    Error me;
    // MkDir creates the parents of its argument, so this makes path a directory but leaves the
    // target name free for the final rename.
    MkDir(to, &me);
    if (me.Test()) {
        // Put the file back under its own name rather than leave it hidden.
        RenameSys(temp, path);
        e->Set(MsgSupp::RenameMkDirFailed) << path;
    }
}

// Handles a file that replaces a directory above it, such as a/b to a. The directory may hold
// nothing but the way to that file. The file is moved out beside the directory, the emptied
// directories are removed, and Rename then gives it the directory's name.
void FileIO::RenameOverDir(StrBuf &temp, FileSys *target, Error *e) {
    const StrPtr &to = *target->Name();
    if (!(target->Stat() & FSF_DIRECTORY) || !strstr(path.Text(), to.Text())) return;
    Error se;
    std::unique_ptr<FileSys> dir(Create(FTYPE_BINARY));
    dir->Set(to);
    StrArray *entries = dir->ScanDir(&se);
    int others = se.Test() ? -1 : DirHoldsOthers(to, entries, &se);
    delete entries;
    if (others < 0 || se.Test()) {
        e->Set(MsgSupp::RenameDirSearchFailed) << to;
        return;
    }
    if (others == 1) {
        e->Set(MsgSupp::RenameDirNotEmpty) << to;
        return;
    }
    char name[TempNameSize];
    TempName(name);
    temp.Set(to);
    temp.Append(name);
    if (RenameSys(path, temp) < 0) {
        e->Set(MsgSupp::RenameTempFailed) << temp;
        return;
    }
    Error re;
    // RmDir climbs from the old place of the file and stops at the parent of the target at the
    // latest, since the temporary file now lies there and keeps it from being empty.
    RmDir(path, &re);
    if (re.Test()) e->Set(MsgSupp::RenameRmDirFailed) << path;
}

// Returns 0 when each level has at most one entry, as in a/b/f with nothing beside b or f, and 1
// as soon as a level has more. A level below that cannot be read counts as 1, so that nothing is
// moved on a guess.
int FileIO::DirHoldsOthers(const StrPtr &dir, StrArray *entries, Error *e) {
    if (!entries || entries->Count() == 0) return 0;
    if (entries->Count() > 1) return 1;
    StrBuf sub(dir);
    sub << "/" << *entries->Get(0);
    struct stat st;
    if (lstat(sub.Text(), &st) < 0 || !S_ISDIR(st.st_mode)) return 0;
    std::unique_ptr<FileSys> d(Create(FTYPE_BINARY));
    d->Set(sub);
    Error se;
    StrArray *inner = d->ScanDir(&se);
    int r = se.Test() ? 1 : DirHoldsOthers(sub, inner, e);
    delete inner;
    return r;
}

int FileIO::RenameSys(const StrPtr &from, const StrPtr &to) {
    return rename(from.Text(), to.Text());
}

// Gives the mode before the umask, which Chmod applies. The last three named cases are fixed and
// ignore exec; an unlisted value is treated as FPM_RW.
int FileIO::PermMode(FilePerm perm, bool exec) {
    switch (perm) {
        case FPM_RO:
            return exec ? 0555 : 0444;
        case FPM_RW:
            return exec ? 0777 : 0666;
        case FPM_ROO:
            return exec ? 0511 : 0400;
        case FPM_RXO:
            return 0500;
        case FPM_RWO:
            return 0600;
        case FPM_RWXO:
            return 0700;
        default:
            return exec ? 0777 : 0666;
    }
}

// The table is indexed by the value of perm, so its order must follow the FilePerm enumerators.
// Values outside 0 to 5 give 0.
int FileIO::OnlyPermMode(FilePerm perm) {
    static const int modes[] = {0222, 0666, 0400, 0500, 0600, 0700};
    return perm >= 0 && perm <= 5 ? modes[perm] : 0;
}

void FileIO::Chmod(FilePerm perm, Error *e) {
    // chmod follows links, so going on would change the mode of the target.
    if ((type & 0xf) == FTYPE_SYMLINK) return;
    // With FPM_RW, an executable type and a umask of 022 this is 0777 & ~022, or 0755; for a
    // global scratch file the next step cuts it to 0700.
    int m = PermMode(perm, (type & FTYPE_M_EXEC) != 0) & ~GetUmask();
    if (tempGlobal && deleteOnClose)
        m &= 0700;  // a scratch file in the shared directory stays private
    if (chmod(path.Text(), m) < 0 && e) e->SysError("chmod", path.Text());
}

// A modTime of 0 means that none was set, and the file keeps its own.
void FileIO::ChmodTime(Error *e) {
    if (modTime) StampModTime(modTime, e);
}

// t carries the local offset, as StatModTime returns it, and is shifted back because the system
// call expects UTC. The access time becomes the current time.
void FileIO::StampModTime(int64_t t, Error *e) {
    struct utimbuf ut;
    ut.actime = DateTime::SubtractLocalOffset(DateTime::Now());
    ut.modtime = DateTime::SubtractLocalOffset(t);
    if (utime(path.Text(), &ut) < 0) e->SysError("utime", path.Text());
}

// Does the work of StampModTime with nanoseconds, which utime cannot take.
void FileIO::ChmodTimeHP(const DateTimeHighPrecision &t, Error *e) {
    DateTimeHighPrecision now;
    now.Now();
    struct timespec ts[2];
    ts[0].tv_sec = now.Seconds();
    ts[0].tv_nsec = now.Nanos();
    ts[1].tv_sec = DateTime::SubtractLocalOffset(t.Seconds());
    ts[1].tv_nsec = t.Nanos();
    if (utimensat(AT_FDCWD, path.Text(), ts, 0) < 0) e->SysError("utimensat", path.Text());
}

// A null or empty value removes the attribute, so an empty one is never stored. e may be null.
void FileIO::SetAttribute(const StrPtr &name, const StrPtr *value, Error *e) {
    if (value && value->Length()) {
        if (setxattr(path.Text(), name.Text(), value->Text(), value->Length(), 0) < 0 && e)
            e->SysError("setxattr", path.Text());
    } else {
        if (removexattr(path.Text(), name.Text()) < 0 && e) e->SysError("removexattr", path.Text());
    }
}

// Stops at the first error when e is given; attributes set before it stay set.
void FileIO::SetAttributes(StrDict *attributes, Error *e) {
    StrPtr name, value;
    for (int i = 0; attributes->GetVarAt(i, name, value); i++) {
        StrBuf n(name);  // the name must end in a NUL for the system call
        SetAttribute(n, &value, e);
        if (e && e->Test()) return;
    }
}

// The buffer doubles while the system reports ERANGE: a value of 3000 bytes is read at the third
// try, after 1024 and 2048. On failure value is left empty.
void FileIO::GetAttribute(const StrPtr &name, StrBuf &value, Error *e) {
    value.Clear();
    size_t size = 1024;
    for (;;) {
        std::unique_ptr<char[]> buf(new char[size]);
        ssize_t n = getxattr(path.Text(), name.Text(), buf.get(), size);
        if (n >= 0) {
            value.Set(buf.get(), static_cast<int>(n));
            return;
        }
        if (errno != ERANGE) {
            if (e) e->SysError("getxattr", path.Text());
            return;
        }
        size *= 2;
    }
}

void FileIO::GetAttributes(StrDict *attributes, Error *e) {
    attributes->Clear();
    size_t size = 1024;
    std::unique_ptr<char[]> buf;
    ssize_t n;
    for (;;) {
        buf.reset(new char[size]);
        n = listxattr(path.Text(), buf.get(), size);
        if (n >= 0) break;
        if (errno != ERANGE) {
            if (e) e->SysError("listxattr", path.Text());
            return;
        }
        size *= 2;
    }
    // The names arrive packed one after another, each ended by a NUL, so the step is the length
    // plus one.
    for (ssize_t i = 0; i < n;) {
        const char *name = buf.get() + i;
        size_t len = strnlen(name, n - i);
        if (len) {
            StrBuf nm(StrPtr(name, static_cast<int>(len)));
            StrBuf value;
            // Each value has its own Error, so an attribute that cannot be read is left out and
            // the others are still returned.
            Error ge;
            GetAttribute(nm, value, &ge);
            if (!ge.Test()) attributes->SetVar(nm, value);
        }
        i += len + 1;
    }
}

// Compares just the nine permission bits; set-user-ID and similar bits do not matter.
bool FileIO::HasOnlyPerm(FilePerm perm) {
    struct stat st;
    if (stat(path.Text(), &st) < 0) return false;
    return (st.st_mode & 0777) == static_cast<unsigned>(OnlyPermMode(perm));
}

// For a link this is the owner of the target. A failure gives 0, which is also the superuser's
// number.
int FileIO::GetOwner() {
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return 0;
    if (S_ISLNK(st.st_mode) && stat(path.Text(), &st) < 0) return 0;
    return static_cast<int>(st.st_uid);
}

// FileIOBinary

namespace {

struct OpenModeRow {
    const char *operation;
    int flags;
    int appendFlags;
    int stdFd;
};

// ModeRow indexes this by the value of FileOpenMode, so the rows must keep the order of the
// enumerators. A mode out of range gets the read row, which neither creates nor truncates.
const OpenModeRow openModes[] = {
    {"open for read", O_RDONLY, O_RDONLY, 0},
    {"open for write", O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, 1},
    {"open for read/write", O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_APPEND, 1},
    {"open for untranslated write", O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, 1},
};

// A signal arriving while a FIFO or slow device opens is no reason to fail.
int OpenRetrying(const char *name, int flags, int perm) {
    int fd;
    do {
        fd = open(name, flags, perm);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

const OpenModeRow &ModeRow(int mode) {
    return openModes[mode >= 0 && mode <= 3 ? mode : 0];
}

}  // namespace

FileIOBinary::~FileIOBinary() {
    Unregister();
    Cleanup();
}

FileIOResource::~FileIOResource() {
    Unregister();
    Cleanup();
}

// A handler, if there is one, takes over entirely; otherwise "-" means a standard stream, a
// pending scratch name is created exclusively, and any other path is opened as its row says.
// O_CLOEXEC keeps the descriptor out of programs started later.
void FileIOBinary::Open(FileOpenMode m, Error *e) {
    lastOpenErrno = 0;
    mode = m;
    isStd = 0;
    const OpenModeRow &row = ModeRow(m);
    int flags = row.flags | O_CLOEXEC;
    if (type & FTYPE_M_EXCL) flags |= O_EXCL;

    if (handler) {
        handler->Open(path, m, e);
        handlerOpen = !e->Test();
        return;
    }
    if (path == "-") {
        // Text still buffered by stdio would otherwise appear after the bytes that Write sends
        // straight to the descriptor.
        if (m == FOM_WRITE) fflush(stdout);
        fd = row.stdFd;
        ReopenStd(fd);
        isStd = 1;
        return;
    }

    bool creating = (flags & O_CREAT) != 0;
    if (tempPending && creating) {
        // A fresh scratch file: never an existing file or a planted link.
        int attempts = Tunables::Value(TUNE_FILESYS_MAKETMP);
        flags = (flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW;
        for (int i = 0;; i++) {
            fd = AboveStd(OpenRetrying(path.Text(), flags, 0600));
            // Only a name already taken is worth another try. The limit counts the first name too:
            // with 3 attempts, three names are tried and no fourth is made. At least one is tried
            // whatever the tunable says.
            if (fd >= 0 || errno != EEXIST || i + 1 >= attempts) break;
            NextTempName();
        }
        if (fd >= 0) {
            // The file now exists under this name, so a later Open must treat it as an ordinary
            // file and not demand a new one.
            tempPending = 0;
            return;
        }
    } else {
        if (tempPending) flags |= O_NOFOLLOW;
        fd = AboveStd(OpenRetrying(path.Text(), flags, 0666));
        if (fd >= 0) return;
    }
    // Saved at once, before another call can change errno. IsExistError reads it, and CreateLock
    // relies on that to tell a held lock from a real failure.
    lastOpenErrno = errno;
    e->SysError(row.operation, path.Text());
    if ((flags & O_CREAT) && (flags & O_EXCL)) ClearDeleteOnClose();  // someone else's file
}

void FileIOBinary::Write(const char *data, int length, Error *e) {
    if (handler) {
        handler->Write(data, length, e);
        if (!e->Test() && digest) digest->Update(data, length);
        return;
    }
    // A short write (a pipe, a signal) is continued until every byte is
    // out or the system reports why not.
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            e->SysError("write", path.Text());
            break;
        }
        // A return of zero sets no errno and would repeat endlessly, so it is turned into an I/O
        // error.
        if (n == 0) {
            errno = EIO;
            e->SysError("write", path.Text());
            break;
        }
        // Only bytes actually written enter the digest and the position. If 60 of 100 bytes go out
        // and the next write fails, both cover exactly those 60.
        if (digest) digest->Update(data + done, n);
        position += n;
        done += static_cast<int>(n);
    }
}

// Returns -1 on error and 0 at the end of the file, and may return less than size, so a caller
// that needs a full buffer must loop as CheckType does.
int FileIOBinary::Read(char *buffer, int size, Error *e) {
    if (handler) return handler->Read(buffer, size, e);
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        e->SysError("read", path.Text());
        return -1;
    }
    position += n;
    if (digest && n > 0) digest->Update(buffer, n);
    return static_cast<int>(n);
}

// Syncing and the cache hint need the open descriptor and come before close. Time and mode go by
// path and follow it; the time has to be stamped after the last write, which would replace it.
// Standard streams stay open.
void FileIOBinary::Close(Error *e) {
    if (handler) {
        if (handlerOpen) handler->Close(e);
        handlerOpen = 0;
        return;
    }
    if (isStd || fd < 0) return;
    if (type & FTYPE_M_SYNC) Fsync(e);
    if (cacheHint && Tunables::Value(TUNE_FILESYS_CACHEHINT))
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (close(fd) < 0) e->SysError("close", path.Text());
    // Reset even after a failed close, so that a second Close cannot hit a descriptor number that
    // has since been given to another file.
    fd = -1;
    if (mode == FOM_WRITE) {
        if (modTime) StampModTime(modTime, e);
        if (mode == FOM_WRITE) Chmod(static_cast<FilePerm>(perms), e);
    }
}

void FileIOBinary::Seek(int64_t offset, Error *e) {
    if (handler)
        handler->Seek(offset, e);
    else if (lseek(fd, offset, SEEK_SET) < 0)
        e->SysError("seek", path.Text());
    position = offset;
}

void FileIOBinary::Fsync(Error *e) {
    if (fd == -1) return;
    if (fsync(fd) < 0) e->SysError("fsync", path.Text());
}

// While the file is open its descriptor is asked, which stays right even if the path has been
// renamed or replaced. -1 means failure.
int64_t FileIOBinary::GetSize() {
    struct stat st;
    int r = fd >= 0 ? fstat(fd, &st) : stat(path.Text(), &st);
    return r < 0 ? -1 : static_cast<int64_t>(st.st_size);
}

// Needs an open descriptor and gives -1 without one. A count of 0 means that the file's last name
// was removed while it was open.
int FileIOBinary::StatLinkCount() {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) return -1;
    return static_cast<int>(st.st_nlink);
}

bool FileIOBinary::IsExistError() {
    return lastOpenErrno == EEXIST;
}

// FileIOSymlink

FileIOSymlink::~FileIOSymlink() {
    Unregister();
    Cleanup();
}

// Presents a link as a small file whose content is the target and a newline. Reading fetches it
// all here; for writing nothing touches the disk until Close creates the link.
void FileIOSymlink::Open(FileOpenMode m, Error *e) {
    readPos = 0;
    linkText.Clear();
    mode = m;
    if (m != FOM_READ) return;
    // Read the whole target: a longer one than the usual buffer is grown
    // for, never cut.
    size_t size = Tunables::Value(TUNE_FILESYS_MAXSYMLINK);
    // Doubling a size of zero would never get anywhere, so there is a lower bound.
    if (size < 64) size = 64;
    for (;;) {
        std::unique_ptr<char[]> buf(new char[size]);
        ssize_t n = readlink(path.Text(), buf.get(), size);
        if (n < 0) {
            e->SysError("readlink", path.Text());
            return;
        }
        // readlink cuts a long target without an error, so a full buffer may be incomplete and
        // only a shorter result is accepted. A target of 100 bytes fills 64, then fits in 128.
        if (static_cast<size_t>(n) < size) {
            linkText.Set(buf.get(), static_cast<int>(n));
            linkText.Append("\n");
            return;
        }
        size *= 2;
    }
}

// Only collects the text, so a problem with the target shows up in Close.
void FileIOSymlink::Write(const char *data, int length, Error *) {
    linkText.Append(data, length);
}

int FileIOSymlink::Read(char *buffer, int size, Error *) {
    int n = linkText.Length() - readPos;
    if (n > size) n = size;
    if (n <= 0) return 0;
    memcpy(buffer, linkText.Text() + readPos, n);
    readPos += n;
    return n;
}

void FileIOSymlink::Close(Error *e) {
    // No link is made from an empty text or when e already holds an error, so a failed transfer
    // leaves nothing behind.
    if (mode == FOM_WRITE && linkText.Length() && !e->Test()) {
        // The target ends at the first newline, which undoes the one that Open adds when reading:
        // "dir/file\n" becomes "dir/file".
        const char *nl =
            static_cast<const char *>(memchr(linkText.Text(), '\n', linkText.Length()));
        if (nl) {
            linkText.SetLength(static_cast<int>(nl - linkText.Text()));
            linkText.Terminate();
        }
        // symlink does not replace an existing name; it fails, and the caller has to remove the
        // old one first.
        if (symlink(linkText.Text(), path.Text()) < 0) e->SysError("symlink", path.Text());
    }
    // With the text gone, a second Close does not try to create the link again.
    linkText.Clear();
}

// Uses lstat to give the time of the link itself, where the FileIO version gives that of its
// target.
int64_t FileIOSymlink::StatModTime() {
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return 0;
    return DateTime::AddLocalOffset(st.st_mtime);
}

int64_t FileIOSymlink::StatAccessTime() {
    struct stat st;
    if (lstat(path.Text(), &st) < 0) return 0;
    return DateTime::AddLocalOffset(st.st_atime);
}

// FileIODir

FileIODir::~FileIODir() {
    // Cleanup has to be called here: by the time a base class destructor runs, a call there no
    // longer reaches the version of this class.
    Unregister();
    Cleanup();
}

// Deletes the whole tree, not just an empty directory. It runs from the destructor, which has
// nobody to report to, so errors are dropped.
void FileIODir::Cleanup() {
    if (deleteOnClose && path.Length()) {
        Error e;
        PurgeDir(path.Text(), &e);
    }
}

// FileIOEmpty

FileIOEmpty::~FileIOEmpty() {
    // Unlike the other destructors here, this one does not call Cleanup.
    Unregister();
}
