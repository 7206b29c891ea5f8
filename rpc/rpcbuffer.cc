/*
 * Encodes and decodes the flat variable list that forms an RPC message body. On the sending side
 * MakeVar writes the name and a blank length, the caller appends the value, and EndVar fills in
 * the length; varStart carries the state between those calls. On the receiving side Parse walks
 * the raw bytes once and sorts views of the values into vars or args. CopyVars joins the two by
 * re-encoding parsed variables into a new body.
 */
#include "rpc/rpcbuffer.h"

#include <cstdint>
#include <cstring>

#include "rpc/rpctrace.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

// Low byte first: 300 (0x12c) is stored as 2c 01 00 00.
void PutLength(char *p, uint32_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t GetLength(const char *p) {
    // Read as unsigned, since a plain char of 0x80 or more may be negative and would sign-extend
    // over the higher bytes.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

}  // namespace

StrBuf *RpcSendBuffer::MakeVar(const StrPtr &name) {
    if (varStart) EndVar();
    data.Append(name.Text(), name.Length());
    // One NUL to end the name and four length bytes, zero until EndVar knows the size. They also
    // keep varStart at 5 or more, so 0 can mean that no variable is open.
    char *p = data.Alloc(5);
    memset(p, 0, 5);
    varStart = data.Length();
    return &data;
}

void RpcSendBuffer::Reserve(unsigned bytes) {
    const unsigned old = static_cast<unsigned>(data.Length());
    // One more for the closing NUL of the last variable.
    if (bytes >= 0x70000000u - old || old + bytes + 1 <= data.Size()) return;
    // The length is raised only while GrowExact runs, then put back, so the body itself does not
    // change.
    data.SetLength(static_cast<int>(old + bytes + 1));
    data.GrowExact(old);
    data.SetLength(static_cast<int>(old));
}

void RpcSendBuffer::EndVar() {
    if (!varStart) return;
    uint32_t v = static_cast<uint32_t>(data.Length() - varStart);
    PutLength(data.Text() + varStart - 4, v);
    data.Extend(0);
    data.Terminate();
    varStart = 0;
}

void RpcSendBuffer::SetVar(const StrPtr &name, const StrPtr &value) {
    MakeVar(name);
    // Kept as offsets because appending the value may move the storage.
    int nameAt = varStart - 5 - name.Length();
    int valueAt = varStart;
    data.Append(value.Text(), value.Length());
    EndVar();
    RpcTrace::Var("RpcSendBuffer", data.Text() + nameAt, data.Text() + valueAt, value.Length(),
                  " = ", RpcTrace::IsSecret(name, nullptr));
}

void RpcSendBuffer::CopyVars(RpcRecvBuffer &in) {
    StrPtr name, value;
    for (int i = 0; in.GetVar(i, name, value); ++i) {
        if (name == "func" || name == "data") continue;
        SetVar(name, value);
    }
}

void RpcRecvBuffer::Parse(Error *e) {
    vars.Clear();
    args.Clear();

    const char *p = raw.Text();
    const char *end = p + raw.Length();

    while (p < end) {
        // Every length comes from the peer: each is checked against the
        // bytes actually present before it is used.
        int64_t remaining = end - p;
        const char *nul = static_cast<const char *>(memchr(p, 0, remaining));
        int64_t n = nul ? nul - p : remaining;
        int64_t over;
        bool bad;
        if (remaining < n + 5) {
            bad = true;
            over = n + 5 - remaining;
        } else {
            uint32_t v = GetLength(p + n + 1);
            // For name "func" and a 3-byte value this is 4 + 5 + 3 + 1 = 13 bytes. The 64-bit sum
            // cannot wrap, even for the largest length a peer can send.
            int64_t size = n + 5 + static_cast<int64_t>(v) + 1;
            over = size - remaining;
            // The order matters: the closing NUL is read only once size is known to lie within the
            // body.
            bad = (v & 0x80000000u) || size > remaining || p[size - 1] != 0;
        }
        if (bad) {
            // Only the variables before p are traced, because Body trusts the layout it is given.
            RpcTrace::Body("RpcRecvBuffer", raw.Text(), static_cast<int>(p - raw.Text()), " ");
            if (Tunables::DebugLevel(DT_RPC) >= 3) {
                // The name may run to the end of the body; show a bounded copy.
                StrBuf shownName;
                shownName.Set(p, static_cast<int>(n));
                DebugLog::Printf("Rpc Buffer parse failure %s %d!\n", shownName.Text(),
                                 static_cast<int>(over));
            }
            e->Set(MsgRpc::NotV9Rpc);
            return;
        }

        uint32_t v = GetLength(p + n + 1);
        StrPtr value(p + n + 5, static_cast<int>(v));
        if (n > 0)
            vars.SetVar(StrPtr(p, static_cast<int>(n)), value);
        else if (!args.Put(value, e))
            return;
        p += n + 5 + v + 1;
    }
    // Traced once the whole body is known: what "data" holds depends on the
    // function, which usually comes last.
    RpcTrace::Body("RpcRecvBuffer", raw.Text(), raw.Length(), " ");
}
