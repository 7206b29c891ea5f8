// The part of an LFS upload through korvo that is korvo's own work on the
// bytes: the SHA-256 pass that checks an object against its id, with the
// digester and the 64 KiB pieces that korvo's upload uses, over a file
// already in the page cache.
//
//   bench_lfsupload sha256 FILE   -> seconds
//
// The other parts are measured through korvo itself (scripts/bench.sh):
// the upload of an object korvo holds already reads no body and is the
// login, the permission check and the depot's lfs-push; a CGI that copies
// the body is the web server's share.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/digest.h"
#include "support/strbuf.h"

namespace {

[[noreturn]] void Fail(const std::string &why)
{
    fprintf(stderr, "bench_lfsupload: %s\n", why.c_str());
    exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::string(argv[1]) != "sha256")
        Fail("usage: bench_lfsupload sha256 FILE");
    const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(std::string("cannot open ") + argv[2]);
    const size_t kChunk = 65536;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    // Read once first: the figure is the pass, not the disk.
    while (read(fd, buffer.get(), kChunk) > 0) {
    }
    const auto start = std::chrono::steady_clock::now();
    if (lseek(fd, 0, SEEK_SET) != 0)
        Fail("cannot seek");
    SHA256Digester sha;
    ssize_t got;
    while ((got = read(fd, buffer.get(), kChunk)) > 0)
        sha.Update(StrPtr(buffer.get(), static_cast<int>(got)));
    StrBuf hex;
    sha.Final(&hex);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    if (got < 0 || hex.Length() != 64)
        Fail("cannot read the file");
    printf("%.4f\n", seconds);
    return 0;
}
