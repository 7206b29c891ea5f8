// PipeFile: a line channel over a file or named pipe, offering the
// operations of the channel to a separate process.
#pragma once

#include "support/strbuf.h"

class Error;
class FileSys;

class PipeFile {
public:
    PipeFile(const char *path, int length);
    ~PipeFile();
    PipeFile(const PipeFile &) = delete;
    PipeFile &operator=(const PipeFile &) = delete;

    void Open(Error *e);
    void Write(const StrBuf &text, Error *e);
    // One read of up to a buffer's worth; -1 on failure.
    int Read(StrBuf *out, Error *e);
    // The next line (without its LF) from pending and further reads; the
    // length of the line.  At the end the rest comes as a last line, then
    // empty lines.
    int ReadLine(StrBuf *line, StrBuf *pending, Error *e);
    // No process stands behind a file.
    int ChildExited() { return 0; }
    void Close(Error *e);

private:
    FileSys *file;
    int isOpen;
};
