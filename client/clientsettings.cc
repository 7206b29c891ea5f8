// The Client's settings: each getter resolves an empty setting once (set
// explicitly, else the environment store, else a default) and keeps it.
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "files/hostenv.h"
#include "files/pathsys.h"
#include "files/tickets.h"
#include "i18n/charcvt.h"
#include "i18n/charset.h"
#include "i18n/transdict.h"
#include "support/enviro.h"
#include "support/strops.h"

// The server address used when neither the caller nor V9PORT names one;
// a deployment can build in its own.
#ifndef KORVO_DEFAULT_V9PORT
#define KORVO_DEFAULT_V9PORT "v9d:1666"
#endif

namespace {

// "$home" here is literal text that GetIgnoreFile replaces, so the list must not be used before
// that step.
const char kDefaultIgnoreFiles[] = ".v9ignore;v9ignore.txt;$home/.v9ignore;$home/v9ignore.txt";

// An empty setting takes the store's value of var, else the fallback.
const StrPtr &Resolve(StrBuf &setting, Enviro *env, const char *var,
                      const char *fallback = nullptr)
{
    // Empty is the only mark of "not resolved yet". With no stored value and no fallback the
    // setting stays empty, and the next call asks the store again.
    if (!setting.Length()) {
        // Only a null from the store leads to the fallback. An empty string that is returned
        // counts as a value and leaves the setting empty.
        if (const char *v = env->Get(var))
            setting.Set(v);
        else if (fallback)
            setting.Set(fallback);
    }
    return setting;
}

}  // namespace

const char *Client::Lookup(const char *var)
{
    return enviro->Get(var);
}

// Per server: V9_<port><suffix>, with '=' (not allowed in a variable name)
// written as '@'.
void Client::PortVar(const char *suffix, StrBuf &out)
{
    out.Set("V9_");
    // GetPort resolves the port first, so the name follows the server in use: port "v9d:1666" with
    // suffix "_CHARSET" gives "V9_v9d:1666_CHARSET".
    const StrPtr &p = GetPort();
    for (int i = 0; i < p.Length(); i++)
        out << (p[i] == '=' ? '@' : p[i]);
    out << suffix;
}

// The general V9CHARSET wins over the variable for one server, which is asked last. If neither is
// set the result stays empty, and the next call looks again.
const StrPtr &Client::GetCharset()
{
    if (charset.Length())
        return charset;
    if (const char *v = Lookup("V9CHARSET")) {
        charset.Set(v);
        return charset;
    }
    // The name is built in the member charsetVar, which is filled only when the two earlier steps
    // found nothing.
    PortVar("_CHARSET", charsetVar);
    if (const char *v = Lookup(charsetVar.Text()))
        charset.Set(v);
    return charset;
}

const StrPtr &Client::GetLocale()
{
    if (!locale.Length()) {
        enviro->GetLocale(&locale);
        if (!locale.Length())
            locale.Set("en_US.UTF-8");
    }
    return locale;
}

const StrPtr &Client::GetClientNoHost()
{
    return Resolve(client, enviro, "V9CLIENT");
}

// Falls back to the host name up to its first dot, so "build7.lab" gives "build7" and a name
// without a dot is used whole. The result goes into clientOrHost, not client: GetClientNoHost must
// still report that no client was named, and a client set later must still win.
const StrPtr &Client::GetClient()
{
    if (GetClientNoHost().Length())
        return client;
    const StrPtr &h = GetHost();
    const char *dot = static_cast<const char *>(memchr(h.Text(), '.', h.Length()));
    clientOrHost.Set(h.Text(), dot ? static_cast<int>(dot - h.Text()) : h.Length());
    return clientOrHost;
}

// The fallback to the initial root needs a serverLevel above 38. At a lower level nothing is
// stored, so a call made after the level has risen can still fill the path.
const StrPtr &Client::GetClientPath()
{
    if (!clientPath.Length()) {
        if (const char *v = Lookup("V9CLIENTPATH"))
            clientPath.Set(v);
        else if (serverLevel > 38)
            clientPath.Set(GetInitRoot());
    }
    return clientPath;
}

const StrPtr &Client::GetTempPath()
{
    if (!tempPath.Length()) {
        const char *v = Lookup("TEMP");
        if (!v)
            v = Lookup("TMP");
        tempPath.Set(v ? v : "/tmp");
    }
    return tempPath;
}

const StrPtr &Client::GetCwd()
{
    // SetTrans empties cwd to force this lookup again under a new character set, unless the
    // directory was set through SetCwd.
    if (!cwd.Length())
        HostEnv::GetCwd(cwd, enviro);
    return cwd;
}

// Tries V9HOST, then the system's host name, then the local address, and settles for "nohost". A
// HostEnv call that succeeds but leaves the name empty counts as a failure.
const StrPtr &Client::GetHost()
{
    if (host.Length())
        return host;
    if (const char *v = Lookup("V9HOST"))
        host.Set(v);
    else if (!HostEnv::GetHost(host) || !host.Length()) {
        StrPtr *local = GetAddress(0);
        host.Set(local && local->Length() ? local->Text() : "nohost");
    }
    return host;
}

const StrPtr &Client::GetOs()
{
    if (!os.Length())
        os.Set(PathSys::GetOS());
    return os;
}

const StrPtr &Client::GetProg()
{
    if (!prog.Length())
        prog.Set(build);
    return prog;
}

const StrPtr &Client::GetPort()
{
    return Resolve(port, enviro, "V9PORT", KORVO_DEFAULT_V9PORT);
}

// The blanks are replaced on each call, not just on the first, because SetUser can store a name
// with blanks at any time: "build bot" becomes "build_bot" in the setting itself.
const StrPtr &Client::GetUser()
{
    if (!user.Length()) {
        if (const char *v = Lookup("V9USER"))
            user.Set(v);
        else if (!HostEnv::GetUser(user, enviro) || !user.Length())
            user.Set("nouser");
    }
    // The server takes a user name as one word.
    for (char *p = user.Text(); *p; p++)
        if (*p == ' ')
            *p = '_';
    return user;
}

const StrPtr &Client::GetLanguage()
{
    return Resolve(language, enviro, "V9LANGUAGE");
}

const StrPtr &Client::GetTicketFile()
{
    if (!ticketFile.Length()) {
        if (const char *v = Lookup("V9TICKETS"))
            ticketFile.Set(v);
        else
            HostEnv::GetTicketFile(ticketFile, enviro);
    }
    return ticketFile;
}

const StrPtr &Client::GetTrustFile()
{
    if (!trustFile.Length()) {
        if (const char *v = Lookup("V9TRUST"))
            trustFile.Set(v);
        else
            HostEnv::GetTrustFile(trustFile, enviro);
    }
    return trustFile;
}

// The word "unset" stands in for a missing variable, so a caller can tell that case from a value;
// GetZeroSync and GetAltSync do the same.
const StrPtr &Client::GetLoginSso()
{
    return Resolve(loginSso, enviro, "V9LOGINSSO", "unset");
}

const StrPtr &Client::GetZeroSync()
{
    return Resolve(zeroSync, enviro, "V9ZEROSYNC", "unset");
}

const StrPtr &Client::GetAltSync()
{
    return Resolve(altSync, enviro, "V9ALTSYNC", "unset");
}

const StrPtr &Client::GetIgnoreFile()
{
    if (ignoreFile.Length())
        return ignoreFile;
    // A value from V9IGNORE is taken as it stands; "$home" is replaced only in the default list.
    if (const char *v = Lookup("V9IGNORE")) {
        ignoreFile.Set(v);
        return ignoreFile;
    }
    StrBuf home;
    enviro->GetHome(&home);
    StrBuf defaults(kDefaultIgnoreFiles);
    // With the home directory "/home/build" the third default entry becomes
    // "/home/build/.v9ignore". The expanded list is kept, so a later change of home has no effect
    // on it.
    StrOps::ReplaceAll(ignoreFile, defaults, StrPtr("$home"), home);
    return ignoreFile;
}

const StrPtr &Client::GetInitRoot()
{
    return Resolve(initRoot, enviro, "V9INITROOT");
}

int Client::GetLocaleCharset()
{
    // A negative number means "not discovered yet". Zero is a valid result and is kept like the
    // others.
    if (localeCharset < 0)
        localeCharset = CharSetApi::Discover(enviro);
    return localeCharset;
}

const StrPtr &Client::GetConfig()
{
    return *enviro->GetConfig();
}

const StrArray *Client::GetConfigs()
{
    return enviro->GetConfigs();
}

void Client::SetEnviroFile(const char *path)
{
    enviro->SetEnviroFile(path);
}

const StrPtr *Client::GetEnviroFile()
{
    return enviro->GetEnviroFile();
}

// The explicit mark makes SetTrans keep this directory when the character set changes. The
// configuration is loaded again because it depends on the directory. Null is stored as empty, so
// the next GetCwd asks the system.
void Client::SetCwd(const char *v)
{
    cwd.Set(v ? v : "");
    cwdExplicit = true;
    enviro->LoadConfig(cwd);
}

void Client::SetCwd(const StrPtr *v)
{
    SetCwd(v ? v->Text() : nullptr);
}

// Fills both password slots and forgets which ticket the old password came from. Otherwise
// GetPasswordFor could take the new password for the ticket of this server and user, and return it
// early.
void Client::SetPassword(const StrPtr &v)
{
    password.Set(v);
    password2.Set(v);
    ticketKey.Clear();
    ticketUser.Clear();
    commandCompleted = false;
}

// Records the server key and user along with the ticket, which lets GetPasswordFor recognise it
// and return it without another lookup. password2 is left alone.
void Client::UseTicket(const StrPtr &key, const StrPtr &user, const StrPtr &ticket)
{
    password.Set(ticket);
    ticketKey.Set(key);
    ticketUser.Set(user);
}

void Client::SetUser(const StrPtr &v)
{
    user.Set(v);
    commandCompleted = false;
}

void Client::SetVersion(const StrPtr &v)
{
    version.Set(v);
    SetVar("version", v);
}

// Like its sibling Define methods, this writes the store first and then this Client's own copy,
// which changes even when the store reports an error in e.
void Client::DefineCharset(const char *v, Error *e)
{
    enviro->Set("V9CHARSET", v, e);
    SetCharset(v);
}

void Client::DefineClient(const char *v, Error *e)
{
    enviro->Set("V9CLIENT", v, e);
    SetClient(v);
}

void Client::DefineHost(const char *v, Error *e)
{
    enviro->Set("V9HOST", v, e);
    SetHost(v);
}

void Client::DefineIgnoreFile(const char *v, Error *e)
{
    enviro->Set("V9IGNORE", v, e);
    SetIgnoreFile(v);
}

void Client::DefineLanguage(const char *v, Error *e)
{
    enviro->Set("V9LANGUAGE", v, e);
    SetLanguage(v);
}

void Client::DefinePassword(const char *v, Error *e)
{
    // The store never keeps a password: this changes only this Client.
    enviro->Set("V9PASSWD", v, e);
    SetPassword(StrPtr(v));
}

void Client::DefinePort(const char *v, Error *e)
{
    enviro->Set("V9PORT", v, e);
    SetPort(v);
}

void Client::DefineUser(const char *v, Error *e)
{
    enviro->Set("V9USER", v, e);
    SetUser(StrPtr(v));
}

// The value -2 means "follow another set": dialog and content follow output, and fnameSet follows
// content. Content must therefore be settled before fnameSet. For example (5, 7, -2, -2) ends as
// output 5, content 7, file names 7 and dialog 5.
void Client::SetTrans(int output, int content, int fnameSet, int dialog)
{
    charsetPending = false;
    if (dialog == -2)
        dialog = output;
    if (content == -2)
        content = output;
    if (fnameSet == -2)
        fnameSet = content;

    // The old dictionaries and converters are released before new ones are made. This must come
    // before the assignments below, since ClearTrans also zeroes the two character set fields.
    if (transActive)
        ClearTrans();

    if (!output && !content && !fnameSet && !dialog) {
        contentCharset = 0;
        GlobalCharSet::Set(0);
        return;
    }

    transActive = true;
    contentCharset = content;
    outputCharset = output;
    // Must precede GetCwd below, so that the directory is read under the new file name set.
    GlobalCharSet::Set(fnameSet);
    // The working directory reads differently under the new set.
    if (!cwdExplicit)
        cwd.Clear();
    enviro->LoadConfig(GetCwd());

    // Without a converter, translated keeps pointing at this Client, which means no translation.
    // When names and output use the same set, one dictionary serves both.
    if (output) {
        if (CharSetCvt *cvt = CharSetCvt::FindCvt(CharSetApi::UTF8, output)) {
            translated = new TransDict(this, cvt, &transError);
            if (fnameSet == output)
                fnames = translated;
        }
    }
    if (fnameSet && fnameSet != output) {
        if (CharSetCvt *cvt = CharSetCvt::FindCvt(CharSetApi::UTF8, fnameSet))
            fnames = new TransDict(this, cvt, &transError);
    }
    if (dialog) {
        dialogToLocal = CharSetCvt::FindCvt(CharSetApi::UTF8, dialog);
        dialogFromLocal = dialogToLocal ? dialogToLocal->ReverseCvt() : nullptr;
    }
}

// translated and fnames may be the same object, so fnames is deleted only when it differs, and
// before translated goes. Pointing both back at this Client is the untranslated state that
// SetTrans starts from.
void Client::ClearTrans()
{
    if (fnames != this && fnames != translated)
        delete fnames;
    if (translated != this)
        delete translated;
    translated = fnames = this;
    delete dialogToLocal;
    delete dialogFromLocal;
    dialogToLocal = dialogFromLocal = nullptr;
    transActive = false;
    contentCharset = 0;
    outputCharset = 0;
}

int Client::ContentCharset()
{
    StrPtr *set = GetVar("charset");
    return set ? atoi(set->Text()) : contentCharset;
}

// Finds the password for a user by trying tickets first and V9PASSWD after them. The key is the
// user's name, converted to UTF-8 and then lowered if the server ignores case, and must match the
// form used in the ticket file.
const StrPtr &Client::GetPasswordFor(const StrPtr *forUser, int flag)
{
    StrBuf key(forUser ? *forUser : GetUser());
    if (outputCharset) {
        // Tickets are kept under the UTF-8 name.
        if (CharSetCvt *cvt = CharSetCvt::FindCvt(outputCharset, CharSetApi::UTF8)) {
            int len = 0;
            if (char *utf8 = cvt->FastCvt(key.Text(), key.Length(), &len))
                key.Set(utf8, len);
            delete cvt;
        }
    }
    if (serverNocase)
        StrOps::Lower(key);

    // A hit replaces the password and records its server and user. A miss, or an empty address,
    // changes nothing.
    auto lookup = [&](const StrPtr &at) {
        if (!at.Length())
            return false;
        Tickets tickets(&GetTicketFile());
        const char *ticket = tickets.GetTicket(at, key);
        if (!ticket)
            return false;
        password.Set(ticket);
        ticketKey.Set(at);
        ticketUser.Set(key);
        return true;
    };

    // With flag set, a ticket for the server address is looked up even if a password is held, and
    // the port's ticket is tried only when none is.
    if (flag) {
        if (!lookup(serverAddress) && !password.Length())
            lookup(GetPort());
    } else if (password.Length()) {
        // The held password is already this server's ticket for this user, so neither the file nor
        // V9PASSWD is consulted.
        if (ticketKey == serverAddress && ticketUser == key)
            return password;
        lookup(serverAddress);
    } else {
        if (!lookup(serverAddress))
            lookup(GetPort());
    }

    if (!(flags & IgnorePasswdVar)) {
        if (const char *v = Lookup("V9PASSWD")) {
            // A stored password does not count against a server that asks
            // for more than that.
            int type = enviro->GetType("V9PASSWD");
            bool stored = enviro->IsSetBySetCommand("V9PASSWD") || type == ENV_ENVIROFILE ||
                          type == ENV_CONFIG;
            // At level 2 a stored password is skipped, while one from another source is used; at
            // level 1 both are used.
            if (!(securityLevel > 1 && stored)) {
                // A ticket or password already held stays first, and the variable becomes the
                // second choice, unless password2 is taken too.
                if (!password.Length())
                    password.Set(v);
                else if (!password2.Length())
                    password2.Set(v);
            }
        }
    }
    return password;
}
