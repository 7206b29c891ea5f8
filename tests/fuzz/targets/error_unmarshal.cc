// Error values as a peer sends them, in their three marshalled forms: RPC
// variables (UnMarshall), the text form (UnMarshallText) and the raw form
// (UnMarshallRaw); the first byte chooses the form.  An accepted value must
// format and marshal again.
#include <cstdint>

#include "rpc/rpcbuffer.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const StrPtr in(reinterpret_cast<const char *>(data) + 1, static_cast<int>(size - 1));
    Error e;
    StrBufDict vars;
    bool ok;
    switch (data[0] % 3) {
        case 0: {
            // The variables of one received message.
            RpcRecvBuffer message;
            message.GetBuffer()->Set(in);
            Error parse;
            message.Parse(&parse);
            StrPtr name, value;
            for (int i = 0; message.GetVar(i, name, value); ++i) vars.SetVar(name, value);
            ok = e.UnMarshall(&vars);
            break;
        }
        case 1:
            ok = e.UnMarshallText(in);
            break;
        default:
            ok = e.UnMarshallRaw(in);
            break;
    }
    if (!ok) return 0;
    StrBuf text;
    e.Fmt(&text);
    e.Snap();
    StrBufDict again;
    e.Marshall(&again);
    e.MarshallText(&text);
    e.MarshallRaw(&text);
    return 0;
}
