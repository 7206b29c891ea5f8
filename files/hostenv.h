// HostEnv: questions about the machine and the user (current directory, host
// and user names, user id) and where the per-user ticket, trust and aliases
// files are, honouring the settings store.
#pragma once

#include "support/strbuf.h"

class Enviro;
class Error;

class HostEnv {
public:
    // env may be null: a fresh settings store is used then.
    static int GetCwdSys(StrBuf &out);
    static int GetCwdSys(StrBuf &out, Error *e);
    // PWD when it is set, else the system's answer.
    static int GetCwdEnv(StrBuf &out, Error *e, Enviro *env = nullptr);
    static int GetCwd(StrBuf &out, Enviro *env = nullptr);
    static int GetHost(StrBuf &out);
    static int GetUser(StrBuf &out, Enviro *env = nullptr);
    static int GetUid(int *out);

    // The setting variable when set, else the home directory, "/." and name.
    static int GetHomeFile(const char *name, StrBuf &out, Enviro *env, const char *variable);
    static int GetTicketFile(StrBuf &out, Enviro *env = nullptr);
    static int GetTrustFile(StrBuf &out, Enviro *env = nullptr);
    static int GetAliasesFile(StrBuf &out, Enviro *env = nullptr);
};
