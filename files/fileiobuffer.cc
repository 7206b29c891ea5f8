/*
 * Puts a block buffer with line-end translation on top of FileIOCompress, and builds on it a text
 * file that several processes append to under a lock. A read refills the buffer through FillBuffer
 * and translates on the way out; a write translates into the buffer through WriteBuffered, and
 * FlushBuffer passes full blocks to WriteDisk. For files of gunzip type the order turns round: the
 * caller's bytes are inflated first and come back as text through WriteThrough. One buffer serves
 * both directions, so Open and Seek reset its counters. The append variant leaves the buffer out
 * when writing and relies on file locks and the read-only bit to agree with other processes on
 * rotation.
 */
#include "files/fileiobuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/debug.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

// FileIOBuffer

FileIOBuffer::FileIOBuffer(int lineEndMode)
    : readCursor(nullptr), avail(0), pending(0), lineEnd(lineEndMode), textDigest(nullptr), owedLF(0) {
    buffer.SetSize(static_cast<unsigned>(BufferSize()));
    readCursor = buffer.Data();
}

FileIOBuffer::~FileIOBuffer() {
    Unregister();
    Cleanup();
}

// Ignored while the file is open, since the buffer may then hold bytes. The cursor points into the
// buffer's storage and has to be taken again after the resize.
void FileIOBuffer::SetBufferSize(int size) {
    if (fd != -1 || size <= 0) return;
    buffer.SetSize(static_cast<unsigned>(size));
    readCursor = buffer.Data();
    avail = pending = 0;
}

// With the gunzip type the caller writes compressed bytes, so the digest is kept apart in
// textDigest, which WriteThrough feeds with the inflated text.
void FileIOBuffer::SetDigest(MD5 *m) {
    if (BothCompressBits())
        textDigest = m;
    else
        digest = m;
}

void FileIOBuffer::Open(FileOpenMode m, Error *e) {
    // The sink makes SendOut in FileIOCompress return inflated text to this object instead of
    // writing it straight to disk.
    textSink = BothCompressBits() ? this : nullptr;
    FileIOCompress::Open(m, e);
    avail = pending = owedLF = 0;
    readCursor = buffer.Data();
}

void FileIOBuffer::Write(const char *data, int length, Error *e) {
    if (BothCompressBits())
        FileIOCompress::Write(data, length, e);
    else
        WriteBuffered(data, length, e);
}

// In mode 2 the bytes were inflated before they reached the buffer, so they go out raw;
// FileIOCompress::Write would try to inflate them again.
void FileIOBuffer::WriteDisk(const char *data, int length, Error *e) {
    if (compressMode == 1)
        FileIOCompress::Write(data, length, e);
    else
        WriteRaw(data, length, e);
}

// pending drops to zero even when the write fails, so the loops that flush until nothing is
// pending come to an end.
void FileIOBuffer::FlushBuffer(Error *e) {
    WriteDisk(buffer.Data(), pending, e);
    pending = 0;
}

// A failed read leaves avail at 0, just as the end of the file does; callers tell the two apart by
// testing e.
void FileIOBuffer::FillBuffer(Error *e) {
    readCursor = buffer.Data();
    avail = FileIOCompress::Read(buffer.Data(), static_cast<int>(buffer.Size()), e);
    if (avail < 0) avail = 0;
}

// Copies up to and including the next LF, then patches that byte. In mode 2 "a\nb" goes in as
// "a\r", the owed LF follows on the next pass, then "b", giving "a\r\nb". Owing the LF lets the
// pair straddle a flush when the CR takes the last free byte, and the loop runs on while one is
// owed even if the input is used up.
void FileIOBuffer::WriteBuffered(const char *data, int length, Error *e) {
    int size = static_cast<int>(buffer.Size());
    while (length > 0 || owedLF) {
        if (pending >= size) {
            FlushBuffer(e);
            if (e->Test()) {
                // The CR before this LF is gone with the failed block, so the LF must not turn up
                // at the start of a later write.
                owedLF = 0;
                return;
            }
        }
        char *dst = buffer.Data() + pending;
        if (owedLF) {
            *dst = '\n';
            pending++;
            owedLF = 0;
            continue;
        }
        int n = length < size - pending ? length : size - pending;
        int k = n;
        if (lineEnd == 1 || lineEnd == 2) {
            // memccpy returns the position after the copied LF, or null if there is none in range,
            // so k counts the LF too.
            char *p = static_cast<char *>(memccpy(dst, data, '\n', n));
            if (p) {
                k = static_cast<int>(p - dst);
                dst[k - 1] = '\r';
                if (lineEnd == 2) owedLF = 1;
            }
        } else {
            memcpy(dst, data, n);
        }
        pending += k;
        data += k;
        length -= k;
    }
}

void FileIOBuffer::WriteThrough(const char *data, int length, int flush, Error *e) {
    WriteBuffered(data, length, e);
    if (flush)
        while (pending > 0 && !e->Test()) FlushBuffer(e);
    // The digest sees the text as it was inflated, with LF line ends, not as translated for the
    // disk.
    if (length > 0 && textDigest) textDigest->Update(data, length);
}

// Translates while copying to the caller. In mode 2 "a\r\nb" is copied as "a\r", the LF that
// follows overwrites the CR, and "b" comes next, giving "a\nb". The return value is the count
// after translation, 0 at the end of the file and -1 on failure, even if some bytes were already
// copied.
int FileIOBuffer::Read(char *out, int size, Error *e) {
    if (size <= 0) return 0;
    // A gzip stream made from the file is passed on as it is.
    int le = compressMode == 2 ? 0 : lineEnd;
    int done = 0;
    int crPending = 0;
    // A CR in the last free place of out still needs a look at the next byte, so the loop goes on
    // for it although out is full.
    while (done < size || crPending) {
        if (avail <= 0) {
            FillBuffer(e);
            if (e->Test()) return -1;
            if (avail <= 0) break;
        }
        if (crPending) {
            crPending = 0;
            if (*readCursor == '\n') {
                readCursor++;
                avail--;
                out[done - 1] = '\n';
            }
            continue;
        }
        int n = avail < size - done ? avail : size - done;
        int k = n;
        char *dst = out + done;
        if (le >= 1 && le <= 3) {
            char *p = static_cast<char *>(memccpy(dst, readCursor, '\r', n));
            if (p) {
                k = static_cast<int>(p - dst);
                // Modes 1 and 3 accept a lone CR as a line end. Mode 2 keeps it as it is unless an
                // LF follows.
                if (le != 2) dst[k - 1] = '\n';
                if (le != 1) crPending = 1;
            }
        } else {
            memcpy(dst, readCursor, n);
        }
        readCursor += k;
        avail -= k;
        done += k;
    }
    return done;
}

// Returns 1 for a whole line, without its line end; 0 when nothing was left; -1 for a piece
// without a line end, because the size limit was reached or the input stopped. After a limit the
// next call carries on within the same line.
int FileIOBuffer::ReadLine(StrBuf *line, Error *e) {
    line->Clear();
    int le = compressMode == 2 ? 0 : lineEnd;
    int max = static_cast<int>(buffer.Size());
    bool any = false;
    bool heldCR = false;
    for (;;) {
        if (avail <= 0) {
            FillBuffer(e);
            if (e->Test() || avail <= 0) {
                if (heldCR) return 1;  // a CR at the very end ends the line
                return any ? -1 : 0;
            }
        }
        // The last block ended in a CR that was held back. With "ab\r" and then "\ncd" the line is
        // "ab"; if something other than LF follows, the CR was ordinary text and is added.
        if (heldCR) {
            heldCR = false;
            if (*readCursor == '\n') {
                readCursor++;
                avail--;
                return 1;
            }
            line->Extend('\r');
            line->Terminate();
            any = true;
        }
        int n = avail < max ? avail : max;
        const char *p = readCursor;
        const char *end = nullptr;
        if (le == 1) {
            for (int i = 0; i < n; i++)
                if (p[i] == '\r' || p[i] == '\n') {
                    end = p + i;
                    break;
                }
        } else {
            end = static_cast<const char *>(memchr(p, '\n', n));
        }
        if (end) {
            int k = static_cast<int>(end - p);
            int keep = k;
            if ((le == 2 || le == 3) && k > 0 && p[k - 1] == '\r') keep--;
            line->Append(p, keep);
            readCursor += k + 1;
            avail -= k + 1;
            return 1;
        }
        int keep = n;
        if ((le == 2 || le == 3) && p[n - 1] == '\r') {
            keep--;
            heldCR = true;
        }
        line->Append(p, keep);
        readCursor += n;
        avail -= n;
        any = true;
        // Tested after a whole block was added, so the piece returned can be longer than max.
        if (line->Length() >= max) {
            if (heldCR) {
                // The CR goes back: it belongs to the next call.
                readCursor--;
                avail++;
            }
            return -1;
        }
    }
}

void FileIOBuffer::Close(Error *e) {
    // For the other types the buffered text has to go out before the base Close, which ends the
    // gzip stream.
    if (!BothCompressBits())
        while (pending > 0 && !e->Test()) FlushBuffer(e);
    pending = avail = owedLF = 0;
    FileIOCompress::Close(e);
}

void FileIOBuffer::Seek(int64_t offset, Error *e) {
    if (mode == FOM_WRITE && pending > 0) FlushBuffer(e);
    if (!e->Test()) FileIOCompress::Seek(offset, e);
    // Bytes read ahead belong to the old offset.
    avail = pending = owedLF = 0;
}

int64_t FileIOBuffer::Tell() {
    int64_t at = compressMode ? total : position;
    if (mode != FOM_READ) return at + pending;
    // Blocks are read ahead: with 4096 bytes taken and 4000 of them unread, the caller stands at
    // 96. The count is in untranslated bytes, so a CR LF pair counts as two.
    return at - avail;
}

// FileIOAppend

namespace {

struct AppendModeRow {
    const char *operation;
    int flags;
};

// Indexed by the open mode. The three writing rows have O_APPEND, so a write lands at the current
// end even if another process has just made the file longer.
const AppendModeRow appendModes[] = {
    {"open for read", O_RDONLY},
    {"open for write", O_WRONLY | O_CREAT | O_APPEND},
    {"open for read/write", O_RDWR | O_CREAT | O_APPEND},
    {"open for untranslated write", O_WRONLY | O_CREAT | O_APPEND},
};

const AppendModeRow &AppendRow(int m) {
    // An unknown mode falls back to reading, which cannot create a file.
    return appendModes[m >= 0 && m <= 3 ? m : 0];
}

}  // namespace

FileIOAppend::~FileIOAppend() {
    Unregister();
    Cleanup();
}

// Does not go through the base Open: compression is switched off whatever the type bits say, and
// the file is opened with the flags from the table.
void FileIOAppend::Open(FileOpenMode m, Error *e) {
    mode = m;
    isStd = 0;
    lastOpenErrno = 0;
    compressMode = 0;
    textSink = nullptr;
    DropStream();
    total = 0;
    if (path == "-") {
        // Text still held by stdio comes out before what is written directly to the descriptor.
        if (m == FOM_WRITE) fflush(stdout);
        fd = m == FOM_READ ? 0 : 1;
        ReopenStd(fd);
        isStd = 1;
    } else {
        const AppendModeRow &row = AppendRow(m);
        fd = AboveStd(open(path.Text(), row.flags | O_CLOEXEC, 0666));
        if (fd < 0) {
            lastOpenErrno = errno;
            e->SysError(row.operation, path.Text());
            ClearDeleteOnClose();
        }
    }
    avail = pending = 0;
    readCursor = buffer.Data();
}

// Each pass takes the lock and then checks that the file is still the live one. If another process
// has renamed it and made it read-only, the path is opened again, which creates a new file if
// needed, and the next pass tries that. Nine read-only files in a row are reported as an error.
void FileIOAppend::Write(const char *data, int length, Error *e) {
    FileOpenMode openMode = static_cast<FileOpenMode>(mode);
    for (int pass = 0; pass < 9; pass++) {
        if (LockFile(fd, 2, nullptr, nullptr) < 0) {
            e->SysError("Write() lock", path.Text());
            return;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            e->SysError("Write() fstat", path.Text());
            if (LockFile(fd, 0, nullptr, nullptr) < 0) e->SysError("Write() unlock", path.Text());
            return;
        }
        // The permission bit is the signal between processes. An open descriptor stays writable
        // after a chmod, so without this test the data would land in the file that was rotated
        // away.
        if (st.st_mode & S_IWUSR) {
            FileIOBinary::Write(data, length, e);
            if (LockFile(fd, 0, nullptr, nullptr) < 0) e->SysError("Write() unlock", path.Text());
            return;
        }
        // Rotated away by another process: its lock went with the close.
        int old = fd;
        fd = -1;
        if (!isStd && close(old) < 0) {
            e->SysError("Write() close", path.Text());
            return;
        }
        Open(openMode, e);
        if (e->Test()) return;
    }
    e->Set(MsgOs::NotWriteable) << path;
}

void FileIOAppend::Close(Error *e) {
    mode = FOM_READ;
    FileIOBuffer::Close(e);
}

// Rotates the file under the lock that Write takes. If the rename fails, the contents are copied
// to the target and the file is emptied instead. Failures of the closing steps go to closeErr
// where e already holds the first error.
void FileIOAppend::Rename(FileSys *target, Error *e) {
    Open(FOM_WRITE, e);
    if (e->Test()) return;
    Error closeErr;
    if (LockFile(fd, 2, nullptr, nullptr) < 0) {
        e->SysError("Rename() lock", path.Text());
        Close(&closeErr);
        return;
    }
    if (rename(path.Text(), target->Name()->Text()) == 0) {
        // Writers still holding the old file see it read-only and reopen
        // the path; they wait for our lock until then.
        target->Chmod(FPM_RO, e);
        struct stat st;
        int statFailed = fstat(fd, &st) < 0;
        if (LockFile(fd, 0, nullptr, nullptr) < 0) e->SysError("Rename() UNLOCK", path.Text());
        mode = FOM_READ;
        if (e->Test()) {
            Close(&closeErr);
            return;
        }
        if (statFailed) {
            e->SysError("Rename() fstat", path.Text());
            Close(&closeErr);
            return;
        }
        // The descriptor still refers to the renamed file, so this shows whether the chmod took
        // effect. If not, other writers would go on appending to it, which is reported with the
        // mode in octal, such as 644.
        if (st.st_mode & S_IWUSR) {
            char perms[16];
            snprintf(perms, sizeof perms, "%o", static_cast<unsigned>(st.st_mode & 07777));
            e->Set(MsgOs::ChmodBetrayal) << path << target->Name() << perms
                                         << static_cast<long long>(st.st_ino);
        }
        Close(&closeErr);
        return;
    }

    StrBuf why;
    Error::StrError(&why);
    if (Tunables::DebugLevel(DT_SERVER) > 3)
        DebugLog::Printf("Rename failed, doing copy/truncate instead: %s %s %s\n", path.Text(),
                         target->Name()->Text(), why.Text());
    mode = FOM_READ;
    // Copy and empty the file while still holding the lock, so that no
    // writer's line lands between the copy and the truncation.
    std::unique_ptr<FileSys> src(FileSys::Create(FTYPE_BINARY));
    src->Set(path);
    src->Copy(target, FPM_RO, e);
    // Emptied only after a good copy, or the text would be lost. Writers that have the file open
    // carry on with it, and O_APPEND puts their next line at the new end.
    if (!e->Test() && ftruncate(fd, 0) < 0) e->SysError("truncate", path.Text());
    if (LockFile(fd, 0, nullptr, nullptr) < 0 && !e->Test())
        e->SysError("Rename() UNLOCK for copying", path.Text());
    Close(e->Test() ? &closeErr : e);
}

// The lock keeps the size from being taken in the middle of another process's append. If it cannot
// be had, the size is read without it.
int64_t FileIOAppend::GetSize() {
    if (fd < 0) return FileIOBinary::GetSize();
    bool locked = LockFile(fd, 1, nullptr, nullptr) >= 0;
    int64_t size = FileIOBinary::GetSize();
    if (locked) LockFile(fd, 0, nullptr, nullptr);
    return size;
}

// Measures the file now found at the path, which after a rotation need not be the one this object
// has open.
int64_t FileIOAppend::GetPathSize() {
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
    f->Set(path);
    return f->GetSize();
}
