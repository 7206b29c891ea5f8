// The FileSys base: factory, defaults and the operations written once on top
// of the virtual interface.

#include "files/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "files/fileio.h"
#include "files/fileioapple.h"
#include "files/fileiobuffer.h"
#include "files/fileiounicode.h"
#include "files/pathsys.h"
#include "i18n/charset.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/libinit.h"
#include "support/msgs.h"
#include "support/signaler.h"
#include "support/strops.h"
#include "support/tunable.h"

FileSys::FileSys()
    : mode(FOM_READ),
      perms(FPM_RO),
      modTime(0),
      sizeHint(0),
      type(FTYPE_TEXT),
      digest(nullptr),
      cacheHint(0),
      handler(nullptr),
      deleteOnClose(0),
      keepCwd(0),
      charSet(GlobalCharSet::Get()),
      contentCharSet(charSet),
      tempPending(0),
      tempGlobal(0),
      registered(0) {}

// Close and Unlink are pure virtual at this level, so closing and deleting the file has to happen
// earlier, in the leaf destructors. The handler is released last.
FileSys::~FileSys() {
    Unregister();
    if (handler) handler->Release();
}

// Destructors at several levels of one object call this; the flag makes the second and later calls
// do nothing.
void FileSys::Unregister() {
    if (registered) {
        registered = 0;
        signaler.RemoveHandler(this);
    }
}

// self must be the FileSys pointer that Create registered, because the cast back from void relies
// on that exact type. Files not marked delete-on-close are left as they are.
void FileSys::InterruptCleanup(void *self) {
    FileSys *f = static_cast<FileSys *>(self);
    if (f->deleteOnClose) {
        // The file is about to go: closing must not stamp times or modes.
        f->mode = FOM_READ;
        f->Cleanup();
    }
}

void FileSys::Set(const StrPtr &name) {
    // Compares addresses, not contents: a caller may pass this object's own path, which must not
    // be copied onto itself.
    if (name.Text() != path.Text()) path.Set(name);
    // An explicit name ends any pending temporary naming, so the next create is no longer bound to
    // make a new file.
    tempPending = 0;
}

void FileSys::Set(const StrPtr &name, Error *) {
    Set(name);
}

void FileSys::StatModTimeHP(DateTimeHighPrecision &out) {
    out = DateTimeHighPrecision();
}

namespace {

typedef FileSys *(*FileMaker)(FileSysType type);

template <class T>
FileSys *Make(FileSysType) {
    return new T;
}

// The buffered classes take the line-end mode of the type code.
template <class T>
FileSys *MakeBuffered(FileSysType type) {
    return new T(FileSys::LineEndMode(type));
}

// Class of each creatable type code.  The buffered, compressed, Unicode,
// append-only and Apple classes join this table as they are written; until
// then their codes are not creatable.
struct FileClassRow {
    int code;
    FileMaker make;            // plain form
    FileMaker makeCompressed;  // with a compression bit (binary only)
};

// Codes are matched after masking with FTYPE_CLASSMASK, which keeps the 0x0200 bit: 0x0201 finds
// FileIOApple, while 0x0001 finds FileIOBuffer. Codes without a row, such as FTYPE_MISSING, make
// Create return null.
const FileClassRow fileClasses[] = {
    {FTYPE_TEXT, MakeBuffered<FileIOBuffer>, nullptr},
    {FTYPE_BINARY, Make<FileIOBinary>, Make<FileIOCompress>},
    {FTYPE_DIRECTORY, Make<FileIODir>, nullptr},
    {FTYPE_SYMLINK, Make<FileIOSymlink>, nullptr},
    {FTYPE_RESOURCE, Make<FileIOResource>, nullptr},
    {FTYPE_EMPTY, Make<FileIOEmpty>, nullptr},
    {FTYPE_UNICODE, MakeBuffered<FileIOUnicode>, nullptr},
    {FTYPE_UTF16, MakeBuffered<FileIOUTF16>, nullptr},
    {FTYPE_UTF8, MakeBuffered<FileIOUTF8>, nullptr},
    {FTYPE_APPEND, MakeBuffered<FileIOAppend>, nullptr},
    {FTYPE_APPLE_TEXT, Make<FileIOApple>, nullptr},
    {FTYPE_APPLE_BINARY, Make<FileIOApple>, nullptr},
};

}  // namespace

// FTYPE_LE_LOCAL and FTYPE_LE_LF both give 0. For example, type 0x3001 masks to 0x3000, which is
// FTYPE_LE_CRLF and gives 2.
int FileSys::LineEndMode(FileSysType type) {
    switch (type & FTYPE_LINEEND) {
        case FTYPE_LE_CR:
            return 1;
        case FTYPE_LE_CRLF:
            return 2;
        case FTYPE_LE_SHARE:
            return 3;
        default:
            return 0;
    }
}

// Type 0x0802 has class code 0x0002 and a compression bit, so it makes a FileIOCompress. On any
// other class the compression bits do not change which maker runs, but they stay in type.
FileSys *FileSys::Create(FileSysType type, FileSysHandler *h) {
    int code = type & FTYPE_CLASSMASK;
    FileSys *f = nullptr;
    for (const FileClassRow &row : fileClasses) {
        if (row.code != code) continue;
        FileMaker make =
            (type & FTYPE_M_COMPMASK) && code == FTYPE_BINARY ? row.makeCompressed : row.make;
        if (make) f = make(type);
        break;
    }
    if (!f) return nullptr;
    f->type = type;
    f->handler = h;
    // Registration waits until the object is fully built, since the handler may run Cleanup on it.
    // Unregister is the counterpart.
    if (GetFileCleanup()) {
        signaler.AddHandler(InterruptCleanup, f);
        f->registered = 1;
    }
    return f;
}

std::unique_ptr<FileSys> FileSys::CreateUPtr(FileSysType type) {
    return std::unique_ptr<FileSys>(Create(type));
}

std::unique_ptr<FileSys> FileSys::CreateGlobalTemp(FileSysType type) {
    std::unique_ptr<FileSys> f(Create(type));
    if (f) {
        f->SetDeleteOnClose();
        f->MakeGlobalTemp();
    }
    return f;
}

int FileSys::BufferSize() {
    return Tunables::Value(TUNE_FILESYS_BUFSIZE);
}

FilePerm FileSys::Perm(const char *text) {
    return text && !strcmp(text, "rw") ? FPM_RW : FPM_RO;
}

bool FileSys::IsRelative(const StrPtr &p) {
    return p.Length() == 0 || p[0] != '/';
}

// A null path counts as not existing.
bool FileSys::FileExists(const char *p) {
    if (!p) return false;
    std::unique_ptr<FileSys> f(Create(FTYPE_BINARY));
    f->Set(StrPtr(p));
    return (f->Stat() & FSF_EXISTS) != 0;
}

// A path with no parent, or with an empty one, is reported as not missing; only a named parent
// that Stat cannot find gives true.
bool FileSys::ParentMissing() {
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetCharSet(charSet);
    p->Set(path);
    if (!p->ToParent()) return false;
    if (!p->Length()) return false;
    std::unique_ptr<FileSys> f(Create(FTYPE_BINARY));
    f->Set(*p);
    return !(f->Stat() & FSF_EXISTS);
}

// True means that p could not be opened for writing, and name then holds its last component. The
// test really opens the file, so it may create it for a moment.
bool FileSys::CheckCreate(const StrPtr &p, StrBuf &name) {
    std::unique_ptr<PathSys> ps(PathSys::Create());
    ps->SetCharSet(charSet);
    ps->Set(p);
    StrBuf last;
    if (!ps->ToParent(&last)) return false;
    std::unique_ptr<FileSys> f(Create(FTYPE_BINARY));
    f->Set(p);
    // Replaces the constructor's default of FPM_RO, which closing would otherwise apply to the
    // file.
    f->perms = FPM_RW;
    // Must be asked before Open, which may create the file; only a file made by this test is
    // removed again.
    bool existed = (f->Stat() & FSF_EXISTS) != 0;
    Error e;
    f->Open(FOM_RW, &e);
    if (e.Test()) {
        name.Set(last);
        return true;
    }
    f->Close(&e);
    if (!existed) f->Unlink();
    return false;
}

// Returns 1 for a line that ended in a newline (not stored), 0 when nothing was read, and -1 for a
// piece without its newline: end of file, an error, or a full buffer. With a limit of 4096, a line
// of 5000 characters comes back as 4096 with -1, then as 904 with 1.
int FileSys::ReadLine(StrBuf *line, Error *e) {
    line->Clear();
    int max = BufferSize();
    char c;
    while (line->Length() < max) {
        if (Read(&c, 1, e) != 1 || e->Test()) return line->Length() ? -1 : 0;
        if (c == '\n') return 1;
        line->Extend(c);
        line->Terminate();
    }
    return -1;
}

// Reads an already open file from its current position and leaves it open. Only a count of 0 or
// less, or an error, ends the loop, so short reads are fine; after an error, out keeps what
// arrived before it.
void FileSys::ReadWhole(StrBuf *out, Error *e) {
    out->Clear();
    int block = BufferSize();
    for (;;) {
        int have = out->Length();
        char *room = out->Alloc(block);
        int n = Read(room, block, e);
        // Cuts the length back from the whole reserved block to the bytes really read.
        out->SetLength(have + (n > 0 ? n : 0));
        if (n <= 0 || e->Test()) break;
    }
    out->Terminate();
}

void FileSys::ReadFile(StrBuf *out, Error *e) {
    Open(FOM_READ, e);
    if (e->Test()) return;
    ReadWhole(out, e);
    Error ignore;
    // Once reading has failed, the close reports into ignore, so that the first error is the one
    // the caller sees.
    Close(e->Test() ? &ignore : e);
}

void FileSys::WriteFile(const StrPtr *data, Error *e) {
    Open(FOM_WRITE, e);
    if (e->Test()) return;
    Write(data->Text(), data->Length(), e);
    if (!e->Test()) {
        // A failure of the close counts as a failure of the write.
        Close(e);
    } else {
        Error ignore;
        Close(&ignore);
    }
}

namespace {

// A read that fails must leave its failure in e, or an error would look like
// a clean end of file to the callers below.
int CheckedRead(FileSys *f, char *buf, int size, Error *e) {
    int n = f->Read(buf, size, e);
    if (n < 0 && !e->Test()) e->SysError("read", f->Name()->Text());
    return n;
}

}  // namespace

// Returns 1 if the contents differ and 0 if they match, but also 0 on failure, so callers must
// test e before believing a 0. Both files are opened and closed here.
int FileSys::Compare(FileSys *other, Error *e) {
    Open(FOM_READ, e);
    if (e->Test()) return 0;
    other->Open(FOM_READ, e);
    if (e->Test()) {
        Error ignore;
        Close(&ignore);
        return 0;
    }
    int size = BufferSize();
    std::unique_ptr<char[]> a(new char[size]), b(new char[size]);
    int differ = 0;
    for (;;) {
        int na = CheckedRead(this, a.get(), size, e);
        if (e->Test()) break;
        int nb = CheckedRead(other, b.get(), size, e);
        if (e->Test()) break;
        // The counts are compared first, so memcmp runs only when both buffers hold na bytes. A
        // negative count cannot get here, because CheckedRead turns it into an error.
        if (na != nb || memcmp(a.get(), b.get(), na)) {
            differ = 1;
            break;
        }
        if (na == 0) break;
    }
    Error ignore;
    Close(e->Test() ? &ignore : e);
    // e is tested again, so if the first close failed, this one cannot replace its error.
    other->Close(e->Test() ? &ignore : e);
    return e->Test() ? 0 : differ;
}

// The target's perms are set before its Open so that its close uses them; the final Chmod runs
// only if every step succeeded. After a failure the target may hold part of the data, and removing
// it is left to the caller.
void FileSys::Copy(FileSys *target, FilePerm perm, Error *e) {
    Open(FOM_READ, e);
    if (e->Test()) return;
    target->perms = perm;
    target->Open(FOM_WRITE, e);
    if (e->Test()) {
        Error ignore;
        Close(&ignore);
        return;
    }
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
        int n = CheckedRead(this, buf.get(), size, e);
        if (n <= 0 || e->Test()) break;
        target->Write(buf.get(), n, e);
        if (e->Test()) break;
    }
    Error ignore;
    Close(e->Test() ? &ignore : e);
    target->Close(e->Test() ? &ignore : e);
    if (!e->Test()) target->Chmod(perm, e);
}

void FileSys::Chmod2(FilePerm perm, Error *e) {
    Chmod(perm, e);
    if (!e->Test()) return;
    // Not ours to chmod: replace it with a copy we own.
    std::unique_ptr<FileSys> t(Create(type));
    if (!t) return;
    t->SetDeleteOnClose();
    // The temporary is named beside path because a rename cannot cross file systems.
    t->MakeLocalTemp(path.Text());
    Error e2;
    Copy(t.get(), perm, &e2);
    if (!e2.Test()) t->Rename(this, &e2);
    // The chmod error is cleared only when the replacement is in place. If the copy or the rename
    // fails, e still holds the original error and that of e2 is dropped.
    if (!e2.Test()) e->Clear();
}

// Both files must already be open, and both positions are moved. If the source ends early the loop
// stops without an error, so fewer than length bytes may be copied.
void FileSys::CopyRange(int64_t offset, int64_t length, FileSys *target, int64_t targetOffset,
                        Error *e) {
    if (length == 0 || e->Test()) return;
    Seek(offset, e);
    if (e->Test()) return;
    target->Seek(targetOffset, e);
    if (e->Test()) return;
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    while (length > 0) {
        // Compared as 64-bit values before the cast, so a huge length is not truncated. With a
        // 4096-byte buffer, a length of 10000 is read as 4096, 4096 and 1808.
        int want = length < size ? static_cast<int>(length) : size;
        int n = CheckedRead(this, buf.get(), want, e);
        if (n <= 0 || e->Test()) break;
        target->Write(buf.get(), n, e);
        if (e->Test()) break;
        length -= n;
    }
}

void FileSys::LowerCasePath() {
    bool unicode = charSet == CharSetApi::UTF8 || charSet == CharSetApi::UTF16_NOBOM ||
                   (charSet >= CharSetApi::UTF16LE && charSet <= CharSetApi::UTF8UNCHECKED_BOM);
    if (unicode) {
        StrBuf out;
        // The result goes to a separate buffer, so a failed conversion leaves path whole for the
        // plain lowering below.
        if (StrOps::Utf8Lower(path, out) == 0) {
            path.Set(out);
            return;
        }
    }
    StrOps::Lower(path);
}

// Returns the number of bytes read; with a null out it only counts them. After an error out is not
// written, and the total may cover just part of the file.
int64_t FileSys::ComputeMD5(StrBuf *out, Error *e) {
    Open(FOM_READ, e);
    if (e->Test()) return 0;
    MD5 md5;
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    int64_t total = 0;
    for (;;) {
        int n = CheckedRead(this, buf.get(), size, e);
        if (n <= 0 || e->Test()) break;
        if (out) md5.Update(buf.get(), n);
        total += n;
    }
    Error ignore;
    Close(e->Test() ? &ignore : e);
    if (out && !e->Test()) md5.Final(out);
    return total;
}

// A git blob digest is SHA-1 over "blob ", the decimal size, a NUL and then the content, so the
// size must be known before the first content byte. FS_DIGEST_GIT_BLOB reads the file once to
// count and again to hash; the sized kind takes GetSize and reads once.
void FileSys::ComputeDigest(int kind, StrBuf *out, Error *e) {
    if (kind == FS_DIGEST_MD5) {
        ComputeMD5(out, e);
        return;
    }
    if (kind != FS_DIGEST_GIT_BLOB && kind != FS_DIGEST_GIT_BLOB_SIZED && kind != FS_DIGEST_SHA256) {
        // Callers compare the result with the server's digest: an empty one
        // must never pass for a match.
        e->Set(MsgOs::UnknownDigestKind) << kind << path;
        return;
    }

    char buf[4096];
    Error ignore;
    bool isLink = (type & 0xf) == FTYPE_SYMLINK;
    StrBuf linkText;
    int64_t size = 0;

    if (kind == FS_DIGEST_GIT_BLOB) {
        // First pass: the size git puts in the header.
        Open(FOM_READ, e);
        if (e->Test()) return;
        for (;;) {
            int n = CheckedRead(this, buf, sizeof buf, e);
            if (n <= 0 || e->Test()) break;
            if (isLink) linkText.Append(buf, n);
            size += n;
        }
        Close(e->Test() ? &ignore : e);
        if (e->Test()) return;
        // The newline at the end of a link's text is not part of the hashed target: "a/b" and a
        // newline are read as 4 bytes but hashed as "blob 3", a NUL and "a/b".
        if (isLink && linkText.Length() && linkText[linkText.Length() - 1] == '\n') {
            size--;
            linkText.SetLength(linkText.Length() - 1);
            linkText.Terminate();
        }
    } else if (kind == FS_DIGEST_GIT_BLOB_SIZED) {
        size = GetSize();
    }

    SHA1Digester sha1;
    SHA256Digester sha256;
    if (kind != FS_DIGEST_SHA256) {
        StrBuf header("blob ");
        header << static_cast<long long>(size);
        sha1.Update(StrPtr(header.Text(), header.Length() + 1));  // with the NUL
    }
    // The first pass already collected the link's text, so it need not be opened again.
    if (kind == FS_DIGEST_GIT_BLOB && isLink) {
        sha1.Update(linkText);
    } else {
        Open(FOM_READ, e);
        if (e->Test()) return;
        for (;;) {
            int n = CheckedRead(this, buf, sizeof buf, e);
            if (n <= 0 || e->Test()) break;
            if (kind == FS_DIGEST_SHA256)
                sha256.Update(StrPtr(buf, n));
            else
                sha1.Update(StrPtr(buf, n));
        }
        Close(e->Test() ? &ignore : e);
        if (e->Test()) return;
    }
    if (kind == FS_DIGEST_SHA256)
        sha256.Final(out);
    else
        sha1.Final(out);
}

// Closes before unlinking, and drops the errors of the close.
void FileSys::Cleanup() {
    Error ignore;
    Close(&ignore);
    if (deleteOnClose) Unlink(nullptr);
}

// Moves a descriptor in 0 to 2 up to 3 or higher and puts /dev/null in its old place, so later
// opens cannot land there. With 0 to 2 in use and 3 free, descriptor 1 comes back as 3. Other
// values, including a failed open's -1, pass through, and if no duplicate can be made the original
// is returned.
int FileSys::AboveStd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int low = fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) return fd;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        // dup2 replaces low in one step, so the number is never free in between. The copy lacks
        // the close-on-exec flag, so child programs inherit it.
        if (dup2(null, low) < 0) close(low);
        if (null != low) close(null);
    } else {
        close(low);
    }
    return high;
}

// Any fd above 2 means all three standard descriptors.
void FileSys::ReopenStd(int fd) {
    if (fd > 2) {
        for (int i = 0; i <= 2; i++) ReopenStd(i);
        return;
    }
    if (fd < 0) return;
    struct stat st;
    // fstat succeeds on an open descriptor, which is then left alone.
    if (fstat(fd, &st) == 0) return;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    // open returns the lowest free number, which may be fd itself; then it is already in place and
    // must not be closed.
    if (null != fd) {
        dup2(null, fd);
        close(null);
    }
}

int FileSys::GetUmask() {
    // Read from the kernel's view: setting the mask to read it back would
    // open a window in which other threads create files with no mask.
    int mask = 022;
    FILE *f = fopen("/proc/self/status", "re");
    if (!f) return mask;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned v;
        // The space in the format also matches a tab, and %o reads the digits as octal, so "0022"
        // gives 022.
        if (sscanf(line, "Umask: %o", &v) == 1) {
            mask = static_cast<int>(v & 0777);
            break;
        }
    }
    fclose(f);
    return mask;
}
