/*
 * Checks the serve options, listens on a loopback port and gives each accepted connection to a
 * Session. ParseServeArgs fills the options, and Start turns them into the command table, the log,
 * the endpoint and the settings that sessions share; Run or ServeOne follows once Start has
 * succeeded. Run waits, accepts, then forks a child or starts a thread, and Reap collects those
 * that have finished. The atomic stopping flag ends the loop and also reaches the sessions through
 * a pointer in the settings.
 */
#include "standin/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/tunable.h"

namespace standin {

namespace {

// Only digits pass, so signs and blanks are refused. Nine digits at most keep atoi within a 32-bit
// int (999999999 fits). On failure out is left as it was.
bool ParseInt(const std::string &s, int lo, int hi, int *out)
{
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int v = atoi(s.c_str());
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Compares text only and resolves no names. In the numeric form, value is -1 while a part has no
// digits yet, which is how "127..0.1" and "127.0.0." are refused.
bool IsLoopbackHost(const std::string &h)
{
    if (h == "localhost" || h == "::1" || h == "[::1]")
        return true;
    // 127.0.0.0/8, written as four numbers.
    int parts = 0, value = -1;
    if (h.compare(0, 4, "127.") != 0)
        return false;
    for (size_t i = 0; i <= h.size(); i++) {
        if (i == h.size() || h[i] == '.') {
            if (value < 0 || value > 255)
                return false;
            parts++;
            value = -1;
        } else if (h[i] >= '0' && h[i] <= '9') {
            value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
            // Checked after each digit, so a long run of digits cannot overflow value.
            if (value > 255)
                return false;
        } else {
            return false;
        }
    }
    return parts == 4;
}

}  // namespace

bool LoopbackPort(const std::string &text, std::string *out, std::string *why)
{
    std::string prefix = "tcp", rest = text;
    size_t colon = text.find(':');
    // After a leading bracket the first colon belongs to an IPv6 address, not to a prefix. An
    // unknown prefix stays in rest and is refused below as part of the host.
    if (colon != std::string::npos && text[0] != '[') {
        std::string p = text.substr(0, colon);
        if (p == "tcp" || p == "tcp4" || p == "tcp6") {
            prefix = p;
            rest = text.substr(colon + 1);
        } else if (p == "ssl" || p == "ssl4" || p == "ssl6") {
            prefix = p;
            rest = text.substr(colon + 1);
        } else if (p == "rsh") {
            *why = p + ": ports are not served by this build of the stand-in";
            return false;
        }
    }
    std::string host, num = rest;
    // The last colon is the one before the port, so "[::1]:1666" splits into "[::1]" and "1666".
    size_t last = rest.rfind(':');
    if (last != std::string::npos) {
        host = rest.substr(0, last);
        num = rest.substr(last + 1);
    }
    int n;
    if (!ParseInt(num, 0, 65535, &n)) {
        *why = "invalid port '" + text + "': a number from 0 to 65535, or tcp:127.0.0.1:N";
        return false;
    }
    if (host.empty())
        host = prefix == "tcp6" || prefix == "ssl6" ? "[::1]" : "127.0.0.1";
    if (!IsLoopbackHost(host)) {
        *why = "the stand-in listens on loopback addresses only, not '" + host + "'";
        return false;
    }
    // The brackets keep the address's own colons apart from the one before the port.
    if (host == "::1")
        host = "[::1]";
    *out = prefix + ":" + host + ":" + std::to_string(n);
    return true;
}

// Options that are not given keep the defaults already in out; on failure out may be partly
// filled. The first argument that is no option is the root, and a second one is an error.
bool ParseServeArgs(const std::vector<std::string> &args, ServeOptions *out, std::string *why)
{
    bool havePort = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Moves i onto the value, so the loop does not take it for an argument of its own. A value
        // that starts with a dash is accepted as it stands.
        auto value = [&](std::string *v) {
            if (i + 1 >= args.size()) {
                *why = "option " + a + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--port") {
            if (!value(&v) || !LoopbackPort(v, &out->port, why))
                return false;
            havePort = true;
        } else if (a == "--threads") {
            out->threads = true;
        } else if (a == "--server-level") {
            if (!value(&v))
                return false;
            if (!ParseInt(v, 1, 99, &out->serverLevel)) {
                *why = "invalid server level '" + v + "': 1 to 99";
                return false;
            }
        } else if (a == "--security") {
            if (!value(&v))
                return false;
            if (!ParseInt(v, 0, 9, &out->security)) {
                *why = "invalid security level '" + v + "': 0 to 9";
                return false;
            }
        } else if (a == "--unicode") {
            out->unicode = true;
        } else if (a == "--nocase") {
            out->nocase = true;
        } else if (a == "--reply-timeout") {
            int s;
            if (!value(&v))
                return false;
            if (!ParseInt(v, 1, 86400, &s)) {
                *why = "invalid reply time-out '" + v + "': 1 to 86400 seconds";
                return false;
            }
            // The upper limit keeps the product within an int: 86400 * 1000 is 86400000.
            out->replyTimeoutMs = s * 1000;
        } else if (a == "--stdio") {
            out->stdio = true;
        } else if (a.compare(0, 1, "-") == 0) {
            *why = "unknown option " + a;
            return false;
        } else if (out->root.empty()) {
            out->root = a;
        } else {
            *why = "unexpected argument '" + a + "'";
            return false;
        }
    }
    if (out->stdio && havePort) {
        *why = "--stdio and --port exclude each other";
        return false;
    }
    if (out->root.empty() || (!havePort && !out->stdio)) {
        *why = "usage: v9d-standin serve DIR (--port PORT | --stdio) [--threads]"
               " [--server-level N] [--security N] [--unicode] [--nocase]"
               " [--reply-timeout SECONDS]";
        return false;
    }
    // Read standard input, write standard output: pipes or one socket.
    if (out->stdio)
        out->port = "jsh:v9d-standin";
    return true;
}

Server::Server(const ServeOptions &o) : options(o) {}

// Stop comes first: sessions on threads see the flag and end, which lets the joins in Reap return.
// A saved time-out of 0 means that Start did not change the tunable, so there is nothing to
// restore.
Server::~Server()
{
    Stop();
    Reap(true);
    if (savedHandshakeTimeout)
        Tunables::SetValue(TUNE_SSL_CLIENT_TIMEOUT, savedHandshakeTimeout);
}

bool Server::Start(std::string *why)
{
    for (const CommandFamily *f : ProgramFamilies())
        if (!commands.Add(*f, why))
            return false;
    for (const CommandFamily *f : extra)
        if (!commands.Add(*f, why))
            return false;
    {
        // This Store lives only for the check. Each session opens its own in Serve, so this one is
        // not carried across the fork in Run.
        Store check;
        if (!check.Open(options.root, why) || !check.Check(why))
            return false;
    }
    if (!log.Open(options.root, why))
        return false;
    // A client that goes away mid-reply must not take the server with it.
    signal(SIGPIPE, SIG_IGN);

    Error e;
    if (options.port.compare(0, 3, "ssl") == 0) {
        if (!PrepareCredentials(why))
            return false;
        // The handshake waits for the longer of this and the transport's
        // limit: the reply time-out bounds it too.
        int seconds = (options.replyTimeoutMs + 999) / 1000;
        // The seconds are rounded up, so 1500 ms gives 2. The tunable is only ever lowered here,
        // and a value that was set explicitly is respected.
        if (!Tunables::IsSet(TUNE_SSL_CLIENT_TIMEOUT) &&
            Tunables::Value(TUNE_SSL_CLIENT_TIMEOUT) > seconds) {
            savedHandshakeTimeout = Tunables::Value(TUNE_SSL_CLIENT_TIMEOUT);
            Tunables::SetValue(TUNE_SSL_CLIENT_TIMEOUT, seconds);
        }
    }
    // Listen is skipped when this has failed, so the message below tells of the first error.
    service.SetEndpoint(options.port.c_str(), &e);
    service.AddDispatchTable(commands.Table());
    if (!e.Test())
        service.Listen(&e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        *why = std::string("cannot listen on ") + options.port + ": " + text.Text();
        return false;
    }
    StrPtr *addr = service.GetListenAddress(NAF_PORT);
    std::string a = addr ? std::string(addr->Text(), static_cast<size_t>(addr->Length())) : "";
    // Searched from the right because an IPv6 address has colons too: "[::1]:1666" gives 1666. An
    // address without a colon leaves the port at 0.
    size_t colon = a.rfind(':');
    port = colon == std::string::npos ? 0 : atoi(a.c_str() + colon + 1);

    // info reports it, and it must not depend on where a session runs.
    char *abs = realpath(options.root.c_str(), nullptr);
    // realpath allocates the result, hence the free; when it fails, the path is used as given and
    // free gets a null pointer, which does nothing.
    settings.root = abs ? abs : options.root;
    free(abs);
    settings.serverLevel = options.serverLevel;
    settings.security = options.security;
    settings.unicode = options.unicode;
    settings.nocase = options.nocase;
    // The settings point into this Server (commands, stopping, log), so it has to outlive its
    // sessions; the Reap(true) in the destructor joins the threads before the members go.
    settings.commands = &commands;
    settings.stopping = &stopping;
    settings.replyTimeoutMs = options.replyTimeoutMs;
    settings.startTime = time(nullptr);
    settings.serverAddress = a;
    settings.log = &log;
    log.Log(options.stdio ? std::string("serving standard input and output")
                          : "listening on " + a + (options.threads ? " (threads)" : ""));
    return true;
}

// Serves in this process, without fork or thread, and returns when the session has ended. A
// connection that could not be set up also gives false.
bool Server::ServeOne()
{
    Session s(&service, settings, ++sessions);
    s.SetBreak(&s);
    Error e;
    s.Connect(&e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        log.Log(std::string("no connection: ") + text.Text());
        return false;
    }
    bool ok = s.Serve();
    log.Log("stopped");
    return ok;
}

// The TLS key and certificate live in DIR/ssl (0700), made on first use.
bool Server::PrepareCredentials(std::string *why)
{
    std::string dir = options.root + "/ssl";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The environment tells the credentials code which directory to use, so this has to precede
    // the CredentialsTool call. An earlier value is overwritten.
    setenv("V9SSLDIR", dir.c_str(), 1);
    struct stat st;
    // An existing key is kept, so the server shows clients the same identity after a restart.
    if (stat((dir + "/privatekey.txt").c_str(), &st) == 0)
        return true;
    Error e;
    RpcService::CredentialsTool(1, &e);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        *why = "cannot make the TLS credentials in " + dir + ": " + text.Text();
        return false;
    }
    log.Log("made TLS credentials in " + dir);
    return true;
}

// With all set, children get SIGTERM and are waited for, and threads are joined however long they
// take. Otherwise WNOHANG and the done flags keep this from blocking, so the accept loop can call
// it on every pass.
void Server::Reap(bool all)
{
    // The index advances only when nothing was erased, since erase moves the next entry into the
    // same place.
    for (size_t i = 0; i < children.size();) {
        int status;
        if (all)
            kill(children[i], SIGTERM);
        pid_t r = waitpid(children[i], &status, all ? 0 : WNOHANG);
        if (r == children[i] || (r < 0 && errno != EINTR)) {
            children.erase(children.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    for (size_t i = 0; i < workers.size();) {
        // The thread sets done as its last step, so a join on a finished worker returns almost at
        // once.
        if (all || workers[i].done->load()) {
            workers[i].thread.join();
            workers.erase(workers.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

// Waits until a connection can be accepted or Stop: not every endpoint's
// accept asks the break callback.
bool Server::WaitForConnection()
{
    NetEndPoint *ep = service.GetEndpoint();
    int fd = ep ? ep->GetFd() : -1;
    while (!stopping) {
        // Without a descriptor there is nothing to poll, and the accept itself has to wait.
        if (fd < 0)
            return true;
        struct pollfd p = {fd, POLLIN, 0};
        // The slices of 100 ms let an idle server notice Stop and collect finished sessions.
        int n = poll(&p, 1, 100);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true;  // the accept reports it
        Reap(false);
    }
    return false;
}

void Server::Run()
{
    while (!stopping) {
        if (!WaitForConnection())
            break;
        // On the heap, because in thread mode the session lives on after this pass of the loop.
        Session *s = new Session(&service, settings, ++sessions);
        s->SetBreak(s);
        Error e;
        s->Connect(&e);
        if (e.Test()) {
            delete s;
            // While stopping, a failed accept is expected and not worth a line.
            if (!stopping) {
                StrBuf text;
                e.Fmt(&text);
                log.Log(std::string("accept failed: ") + text.Text());
            }
            Reap(false);
            continue;
        }
        if (options.threads) {
            // The flag is owned jointly by the thread and its Worker entry. The session belongs to
            // the thread, which deletes it before setting the flag; this loop must not touch s
            // after the start.
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers.push_back({std::thread([s, done]() {
                                   s->Serve();
                                   delete s;
                                   done->store(true);
                               }),
                               done});
        } else {
            pid_t pid = fork();
            // The child resets the signals so that the SIGTERM from Reap ends it instead of
            // running an inherited handler. It leaves by _exit because returning would run ~Server
            // on a copy of children and send SIGTERM to its siblings.
            if (pid == 0) {
                signal(SIGTERM, SIG_DFL);
                signal(SIGINT, SIG_DFL);
                service.Unlisten();
                s->Serve();
                _exit(0);
            }
            if (pid < 0)
                log.Log("fork failed; connection dropped");
            else
                children.push_back(pid);
            // The child has the connection now; this copy only closes.
            s->Disconnect();
            delete s;
        }
        Reap(false);
    }
    // Listening ends before the wait, so no new client is taken on while the last sessions finish.
    service.Unlisten();
    log.Log("stopping");
    Reap(true);
    log.Log("stopped");
}

}  // namespace standin
