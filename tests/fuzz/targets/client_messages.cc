// What a server can send a client session: a stream of framed messages,
// each dispatched to the Client's service handlers as its loop does.  The
// first input byte picks the character set the client translates with
// (none, Latin-1 or UTF-8), the rest is the stream.  The file handlers
// may write only inside one scratch folder, emptied after each input.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/client.h"
#include "i18n/charset.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpctransport.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/tunable.h"
#include "tests/net/testtransports.h"

namespace {

// A fixed name, so that seeds can name files in it.
const char kScratch[] = "/tmp/korvo-fuzz-client-files";
bool scratchOk = false;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level > 0)
        remove(path);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only a real folder of our own; otherwise no file may be written.
    mkdir(kScratch, 0700);
    struct stat st;
    scratchOk = lstat(kScratch, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    Tunables::SetValue(TUNE_NET_BUFSIZE, 4096);
    Tunables::SetValue(TUNE_NET_RCVBUFSIZE, 4096);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int sets[] = {0, CharSetApi::ISO8859_1, CharSetApi::UTF8};
    Client client;
    StrArray dirs;
    if (scratchOk)
        dirs.Put()->Set(kScratch);
    client.SetClientPathList(dirs);
    if (int set = sets[data[0] % 3])
        client.SetTrans(set);

    std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    RpcTransport frames(new ScriptedTransport(stream));
    Error re, se;
    RpcRecvBuffer message;
    for (int n = 0; n < 64; n++) {
        message.Reset();
        if (frames.Receive(&message, &re, &se) <= 0)
            break;
        client.GetSendBuffer()->GetBuffer()->Set(message.Raw());
        Error e;
        client.Loopback(&e);
        StrPtr *func = e.Test() ? nullptr : client.GetVar("func");
        if (!func)
            continue;
        StrBuf name(*func);
        client.DispatchFunc(name.Text(), false);
        client.SetEndDispatch(0);
    }
    if (scratchOk)
        nftw(kScratch, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
