/*
 * Gives forward reading, searching and seeking over a file through one window of memory: either
 * the whole file mapped, or a heap buffer that Fill loads again and again. The window runs from
 * buffer to end, cur is the next byte, and filePos is the offset that end stands for, so cur lies
 * at filePos - (end - cur). The reading methods loop alike: ask Buffered for bytes, use what lies
 * between cur and end, and move cur on. Open has to come first.
 */
#include "files/mappedfilereader.h"

#include <sys/mman.h>

#include <cstring>

#include "files/fileiocompress.h"
#include "files/filesys.h"
#include "support/tunable.h"

namespace {

// Marks the state without a buffer. All three pointers hold it then, so the window is empty, and
// Close knows there is nothing to free.
char *const noBuffer = reinterpret_cast<char *>(~static_cast<uintptr_t>(0));

}  // namespace

MappedFileReader::MappedFileReader()
    : cur(noBuffer),
      buffer(noBuffer),
      end(noBuffer),
      fileSize(0),
      filePos(0),
      mapped(0),
      bufLen(0),
      file(nullptr),
      atEof(0) {}

MappedFileReader::~MappedFileReader() {
    Close();
}

// Reads that deliver other bytes than the disk holds: the text classes and
// compressed files.  Their disk size says nothing about what a read gives.
bool MappedFileReader::Translated() const {
    int low = FileSysKind(file->type);
    return low == FTYPE_TEXT || low == (FTYPE_UNICODE & 0x0f) || low == (FTYPE_UTF16 & 0x0f) ||
           low == (FTYPE_UTF8 & 0x0f) || (file->type & FTYPE_M_GZIP);
}

void MappedFileReader::Open(FileSys *f, Error *e) {
    Close();
    f->Open(FOM_READ, e);
    // After a failed open, file stays null, so Fill returns 0 and Seek does not move.
    if (e->Test()) return;
    file = f;
    err.Clear();
    atEof = 0;
    fileSize = file->GetSize();
    filePos = 0;
    mapped = 0;
    int64_t maxMap = Tunables::Value(TUNE_FILESYS_MAXMAP);
    // A mapping shows the bytes on disk, so it is used only when reads would give those same
    // bytes. Empty files are left out because mmap refuses a length of zero.
    if (!Translated() && file->GetFd() >= 1 && fileSize > 0 && fileSize <= maxMap) {
        void *p = mmap(nullptr, static_cast<size_t>(fileSize), PROT_READ, MAP_PRIVATE, file->GetFd(), 0);
        if (p != MAP_FAILED) {
            mapped = 1;
            buffer = static_cast<char *>(p);
            bufLen = static_cast<int>(fileSize);
            filePos = fileSize;
        }
    }
    if (!mapped) {
        filePos = 0;
        bufLen = FileSys::BufferSize();
        buffer = new char[bufLen];
    }
    // A mapping has its whole window filled from the start. A heap buffer starts with end equal to
    // buffer, so the first read goes to Fill.
    cur = buffer;
    end = buffer + filePos;
}

void MappedFileReader::Close() {
    if (buffer != noBuffer) {
        if (mapped)
            munmap(buffer, static_cast<size_t>(bufLen));
        else
            delete[] buffer;
    }
    buffer = cur = end = noBuffer;
    mapped = 0;
    if (file) file->Close(&err);
    file = nullptr;
}

// Reads to the end, whatever size the file reported: a pipe or a /proc
// file says 0.  The buffer is filled whole, so an input that fits in it
// stays there and can be read again without a rewind of the file.
int MappedFileReader::Fill() {
    if (!file || buffer == noBuffer || mapped || atEof) return 0;
    int n = 0;
    while (n < bufLen) {
        int k = file->Read(buffer + n, bufLen - n, &err);
        if (err.Test() || k <= 0) {
            atEof = 1;
            break;
        }
        n += k;
    }
    if (n == 0) {
        fileSize = filePos;
        return 0;
    }
    filePos += n;
    // Once the end is reached the true size is known and replaces the reported one; before that
    // the size only grows. A pipe that reports 0 stands at 4096 after a first full buffer of 4096.
    if (atEof || filePos > fileSize) fileSize = filePos;
    cur = buffer;
    end = buffer + n;
    return n;
}

char *MappedFileReader::Seek(int64_t offset) {
    if (!file) return cur;
    // The distance back from end. With filePos 8192, a window of 4096 bytes and offset 5000, back
    // is 3192, which lies inside the window, so only cur moves.
    int64_t back = filePos - offset;
    if (back >= 0 && end - buffer >= back) {
        cur = end - back;
        return cur;
    }
    // Offsets here count delivered bytes, which do not correspond to places on disk. The target is
    // reached by reading forward, from the start if it lies behind the window; if the data ends
    // sooner, cur stops at the end.
    if (Translated()) {
        if (back > 0) {
            file->Seek(0, &err);
            filePos = 0;
            atEof = 0;
            cur = end = buffer;
        }
        while (filePos < offset && Fill() > 0) {
        }
        cur = filePos >= offset ? end - (filePos - offset) : end;
        return cur;
    }
    file->Seek(offset, &err);
    filePos = offset;
    atEof = 0;
    cur = end = buffer;
    return cur;
}

// Also returns 0 when either input ends before n bytes. On a difference both readers have passed
// the whole chunk compared, not just the bytes that agreed.
int MappedFileReader::Memcmp(MappedFileReader *other, int64_t n) {
    while (n > 0) {
        if (!Buffered() || !other->Buffered()) return 0;
        int64_t k = n;
        if (k > end - cur) k = end - cur;
        if (k > other->end - other->cur) k = other->end - other->cur;
        int r = memcmp(cur, other->cur, static_cast<size_t>(k));
        cur += k;
        other->cur += k;
        n -= k;
        if (r) return r;
    }
    return 0;
}

int64_t MappedFileReader::Read(char *out, int64_t n) {
    int64_t done = 0;
    while (done < n && Buffered()) {
        int64_t k = n - done;
        if (k > end - cur) k = end - cur;
        memcpy(out + done, cur, static_cast<size_t>(k));
        cur += k;
        done += k;
    }
    return done;
}

int64_t MappedFileReader::Memccpy(char *out, int byte, int64_t n) {
    int64_t done = 0;
    while (done < n && Buffered()) {
        int64_t k = n - done;
        if (k > end - cur) k = end - cur;
        char *p = static_cast<char *>(memccpy(out + done, cur, byte, static_cast<size_t>(k)));
        if (p) {
            // memccpy points just past the copied byte, so the count includes it.
            int64_t c = p - (out + done);
            cur += c;
            return done + c;
        }
        cur += k;
        done += k;
    }
    return done;
}

// A negative n searches to the end. On a hit cur stays on the byte found; a miss returns the
// number of bytes passed.
int64_t MappedFileReader::Memchr(int byte, int64_t n) {
    int64_t done = 0;
    while ((n < 0 || done < n) && Buffered()) {
        int64_t k = end - cur;
        if (n >= 0 && k > n - done) k = n - done;
        const char *p = static_cast<const char *>(memchr(cur, byte, static_cast<size_t>(k)));
        if (p) {
            done += p - cur;
            cur = const_cast<char *>(p);
            return done;
        }
        cur += k;
        done += k;
    }
    return done;
}

// n limits the source bytes and outLen the output. Mode 1 turns each "\r" into "\n"; modes 2 and 3
// turn only "\r\n" into "\n", so "a\r\nb" gives three bytes.
int64_t MappedFileReader::Textcpy(char *out, int64_t outLen, int64_t n, int lineEndMode) {
    if (lineEndMode < 1 || lineEndMode > 3) return Read(out, n < outLen ? n : outLen);
    int64_t srcLeft = n, written = 0;
    while (srcLeft > 0 && written < outLen) {
        int64_t want = srcLeft < outLen - written ? srcLeft : outLen - written;
        int64_t k = Memccpy(out + written, '\r', want);
        if (k == 0) break;
        written += k;
        srcLeft -= k;
        if (out[written - 1] != '\r') continue;
        if (lineEndMode == 1) {
            out[written - 1] = '\n';
        } else if (srcLeft > 0 && Buffered() && *cur == '\n') {
            // Buffered may have loaded the next window, so a pair split between two windows is
            // joined as well.
            cur++;
            srcLeft--;
            out[written - 1] = '\n';
        }
    }
    return written;
}
