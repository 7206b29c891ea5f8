/*
 * Answers come from the settings store first where a setting applies, and from the system
 * otherwise: PWD before getcwd, USER before the password database. Methods that take an Enviro
 * pointer wrap it in EnvFor or pass it on to one that does. The ticket, trust and aliases lookups
 * differ only in the names they hand to GetHomeFile.
 */
#include "files/hostenv.h"

#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "support/enviro.h"
#include "support/error.h"

namespace {

// The caller's settings store, or a fresh one for this call.
class EnvFor {
public:
    // A given store is only borrowed; own is filled just for a fresh one, which then lives until
    // the EnvFor leaves scope.
    explicit EnvFor(Enviro *given) : env(given) {
        if (!env) {
            own.reset(new Enviro);
            env = own.get();
        }
    }
    Enviro *operator->() { return env; }

private:
    Enviro *env;
    std::unique_ptr<Enviro> own;
};

}  // namespace

int HostEnv::GetCwdSys(StrBuf &out) {
    Error e;
    return GetCwdSys(out, &e);
}

int HostEnv::GetCwdSys(StrBuf &out, Error *e) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) {
        StrBuf why;
        Error::StrError(&why);
        e->SysError("getcwd", why.Text());
        return 0;
    }
    out.Set(buf);
    return 1;
}

int HostEnv::GetCwdEnv(StrBuf &out, Error *e, Enviro *env) {
    EnvFor en(env);
    const char *pwd = en->Get("PWD");
    if (pwd)
        out.Set(pwd);
    else
        GetCwdSys(out, e);
    return 1;
}

int HostEnv::GetCwd(StrBuf &out, Enviro *env) {
    Error e;
    return GetCwdEnv(out, &e, env);
}

int HostEnv::GetHost(StrBuf &out) {
    char buf[65];
    if (gethostname(buf, 64) < 0) return 0;
    // gethostname may omit the ending zero when it cuts a long name, so the byte beyond the 64
    // offered holds one.
    buf[64] = 0;
    out.Set(buf);
    return 1;
}

int HostEnv::GetUser(StrBuf &out, Enviro *env) {
    EnvFor en(env);
    const char *user = en->Get("USER");
    if (user) {
        out.Set(user);
        return 1;
    }
    struct passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_name) return 0;
    out.Set(pw->pw_name);
    return 1;
}

int HostEnv::GetUid(int *out) {
    struct passwd *pw = getpwuid(getuid());
    if (!pw) return 0;
    *out = static_cast<int>(pw->pw_uid);
    return 1;
}

int HostEnv::GetHomeFile(const char *name, StrBuf &out, Enviro *env, const char *variable) {
    EnvFor en(env);
    // With V9TRUST set to /tmp/t the result is /tmp/t as it stands; unset, with home /home/u, it
    // is /home/u/.v9trust.
    const char *set = variable ? en->Get(variable) : nullptr;
    if (set) {
        out.Set(set);
        return 1;
    }
    out.Clear();
    StrBuf home;
    if (!en->GetHome(&home)) return 0;
    out << home << "/." << name;
    return out.Length() > 0;
}

int HostEnv::GetTicketFile(StrBuf &out, Enviro *env) {
    return GetHomeFile("v9tickets", out, env, "V9TICKETS");
}

int HostEnv::GetTrustFile(StrBuf &out, Enviro *env) {
    return GetHomeFile("v9trust", out, env, "V9TRUST");
}

int HostEnv::GetAliasesFile(StrBuf &out, Enviro *env) {
    return GetHomeFile("v9aliases", out, env, "V9ALIASES");
}
