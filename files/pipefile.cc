/*
 * Reads and writes text through one FileSys object that the PipeFile owns. Until Open has
 * succeeded, writes are dropped and reads return 0. ReadLine leaves the bytes behind a line end in
 * pending, so the caller must pass the same buffer to each call.
 */
#include "files/pipefile.h"

#include <cstring>

#include "files/filesys.h"
#include "support/error.h"

PipeFile::PipeFile(const char *path, int length) : file(FileSys::Create(FTYPE_BINARY)), isOpen(0) {
    file->Set(StrPtr(path, length));
}

PipeFile::~PipeFile() {
    delete file;
}

void PipeFile::Open(Error *e) {
    file->Open(FOM_RW, e);
    if (!e->Test()) isOpen = 1;
}

void PipeFile::Write(const StrBuf &text, Error *e) {
    if (isOpen) file->Write(text.Text(), text.Length(), e);
}

int PipeFile::Read(StrBuf *out, Error *e) {
    out->Clear();
    if (!isOpen) return 0;
    int size = FileSys::BufferSize();
    char *p = out->Alloc(size);
    int n = file->Read(p, size, e);
    out->SetLength(n > 0 ? n : 0);
    out->Terminate();
    return n < 0 ? -1 : n;
}

int PipeFile::ReadLine(StrBuf *line, StrBuf *pending, Error *e) {
    line->Clear();
    if (!isOpen) return 0;
    for (;;) {
        const char *text = pending->Text();
        const char *lf = static_cast<const char *>(memchr(text, '\n', pending->Length()));
        if (lf) {
            line->Set(text, static_cast<int>(lf - text));
            // Copied out first, because the source lies in the buffer that Set overwrites.
            StrBuf rest;
            rest.Set(lf + 1, static_cast<int>(pending->End() - (lf + 1)));
            pending->Set(rest);
            return line->Length();
        }
        int old = pending->Length();
        // One byte stays free for the terminator; a full buffer is extended by 4096.
        int room = static_cast<int>(pending->Size()) - old - 1;
        if (room <= 0) room = 4096;
        char *p = pending->Alloc(room);
        Error readErr;
        int n = file->Read(p, room, e ? e : &readErr);
        pending->SetLength(old + (n > 0 ? n : 0));
        // The end (or a failure): what is left comes back as a last line.
        if (n <= 0) pending->Append("\n");
        pending->Terminate();
    }
}

void PipeFile::Close(Error *e) {
    if (!isOpen) return;
    file->Close(e);
    isOpen = 0;
}
