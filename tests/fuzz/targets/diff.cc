// The built-in diff over two files another program wrote, under a flags
// text as a user or the server gives it.  Input: the flags up to the first
// LF, one byte that says where the rest splits, then the two files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "diff/diff.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/tunable.h"

namespace {

std::string paths[2];

void RemoveFiles() {
    for (auto &p : paths) unlink(p.c_str());
}

// The files every input is written to, made once per process.
int File(int i) {
    static int fds[2] = {-1, -1};
    if (fds[i] >= 0) return fds[i];
    const char *dir = getenv("TMPDIR");
    paths[i] = std::string(dir && *dir ? dir : "/tmp") + "/korvo-fuzz-diff.XXXXXX";
    fds[i] = mkstemp(&paths[i][0]);
    if (fds[i] < 0) abort();
    if (i == 0) atexit(RemoveFiles);
    return fds[i];
}

void Put(int i, const uint8_t *data, size_t size) {
    int fd = File(i);
    if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t nl = 0;
    while (nl < size && data[nl] != '\n') nl++;
    std::string flagText(reinterpret_cast<const char *>(data), nl < 32 ? nl : 32);
    size_t at = nl < size ? nl + 1 : size;
    size_t split = 0;
    if (at < size) {
        split = (size - at - 1) * data[at] / 255;
        at++;
    }
    Put(0, data + at, split);
    Put(1, data + at + split, size - at - split);

    // Low limits reach the fallback split on small inputs too.
    Tunables::SetValue(TUNE_DIFF_SLIMIT1, 10000);
    Tunables::SetValue(TUNE_DIFF_SLIMIT2, 10000);

    static FILE *null = fopen("/dev/null", "wb");
    DiffFlags flags(flagText.c_str());
    std::unique_ptr<FileSys> a(FileSys::Create(FTYPE_BINARY)), b(FileSys::Create(FTYPE_BINARY));
    a->Set(StrPtr(paths[0].c_str()));
    b->Set(StrPtr(paths[1].c_str()));
    Error e;
    Diff d;
    d.SetInput(a.get(), b.get(), flags, &e);
    d.SetOutputStream(null);
    for (int kind = DiffFlags::Normal; kind <= DiffFlags::Summary; kind++) {
        flags.outputKind = kind;
        d.DiffWithFlags(flags);
    }
    d.SameInputs();
    d.WriteWholeDeletion(a.get(), &e);
    return 0;
}
