// The body of one RPC message: a flat run of variables, each
//   name, 0x00, value length (4 bytes, little-endian), value, 0x00.
// A variable with an empty name is a positional argument.  RpcSendBuffer
// encodes a body in place; RpcRecvBuffer holds a received body and views
// into it.
#pragma once

#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class Error;
class RpcRecvBuffer;

class RpcSendBuffer {
public:
    RpcSendBuffer() : varStart(0) {}
    RpcSendBuffer(const RpcSendBuffer &) = delete;
    RpcSendBuffer &operator=(const RpcSendBuffer &) = delete;

    // Opens a variable (closing an open one first) and returns the body, to
    // which the caller appends the value bytes; EndVar closes it.
    StrBuf *MakeVar(const StrPtr &name);
    StrBuf *MakeVar(const char *name) { return MakeVar(StrPtr(name)); }
    // Writes the open variable's length and its closing NUL.
    void EndVar();

    void SetVar(const StrPtr &name, const StrPtr &value);
    void SetVar(const char *name, const StrPtr &value) { SetVar(StrPtr(name), value); }

    // Every named variable of in except "func" and "data", in body order.
    void CopyVars(RpcRecvBuffer &in);

    // Makes room for bytes more of body in one block, so that a message
    // built of many variables grows no larger than it is.
    void Reserve(unsigned bytes);

    // Empties the body, keeping its storage.
    void Clear() {
        data.Clear();
        varStart = 0;
    }
    // Empties the body and frees its storage.
    void Release() {
        data = StrBuf();
        varStart = 0;
    }

    StrBuf *GetBuffer() { return &data; }
    const StrBuf &Body() const { return data; }
    int Length() const { return data.Length(); }
    bool IsVarOpen() const { return varStart != 0; }

private:
    StrBuf data;
    int varStart;  // offset of the open variable's value; 0 when none is open
};

class RpcRecvBuffer {
public:
    RpcRecvBuffer() {}
    RpcRecvBuffer(const RpcRecvBuffer &) = delete;
    RpcRecvBuffer &operator=(const RpcRecvBuffer &) = delete;

    // Splits raw into vars and args.  A variable that does not fit in the
    // body stops the parse with an error; the ones before it stay.
    void Parse(Error *e);

    // Before each message.
    void Reset() {
        raw.Clear();
        vars.Clear();
        args.Clear();
    }

    // The received body; Parse expects raw.Text()[raw.Length()] to be a NUL.
    StrBuf *GetBuffer() { return &raw; }
    const StrBuf &Raw() const { return raw; }

    StrPtrDict &Vars() { return vars; }
    const StrPtrArray &Args() const { return args; }

    // First variable of that name, or null.
    StrPtr *GetVar(const StrPtr &name) { return vars.GetVar(name); }
    StrPtr *GetVar(const char *name) { return vars.GetVar(name); }
    int GetVar(int i, StrPtr &name, StrPtr &value) { return vars.GetVarAt(i, name, value); }
    int GetVarCount() { return vars.GetCount(); }
    void RemoveVar(const StrPtr &name) { vars.RemoveVar(name); }

    int GetArgc() const { return args.Count(); }
    // The i-th positional argument, or null when out of range.
    const StrPtr *GetArgv(int i) const { return args.Get(i); }

private:
    StrBuf raw;
    StrPtrDict vars;
    StrPtrArray args;
};
