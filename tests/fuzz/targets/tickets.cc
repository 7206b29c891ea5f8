// Ticket and trust files, as another program may have left them: one line
// format (port=user:value) read by Tickets, looked up and listed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/tickets.h"
#include "support/strbuf.h"

namespace {

std::string path;

void RemoveFile() {
    unlink(path.c_str());
}

// The file every input is written to, made once per process.
int File() {
    static int fd = -1;
    if (fd >= 0) return fd;
    const char *dir = getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/korvo-fuzz-tickets.XXXXXX";
    fd = mkstemp(&path[0]);
    if (fd < 0) abort();
    atexit(RemoveFile);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = File();
    if (ftruncate(fd, 0) != 0 ||
        (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        abort();
    const StrBuf name(path.c_str());
    {
        Tickets tickets(&name);
        tickets.GetTicket(StrPtr("localhost:1666"), StrPtr("fuzz"));
    }
    {
        Tickets trust(&name);
        trust.GetTicket(StrPtr("127.0.0.1:1666"), StrPtr(Tickets::TrustedKey));
    }
    {
        Tickets tickets(&name);
        StrBuf out;
        tickets.List(out);
    }
    {
        Tickets tickets(&name);
        StrBuf out;
        tickets.ListUser(StrPtr("fuzz"), out);
    }
    return 0;
}
