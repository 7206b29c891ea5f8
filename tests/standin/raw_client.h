// Clients for the stand-in's tests: a raw RPC client that records what the
// server sent during one command, a plain socket for clients that
// misbehave on purpose, and the real program started on port 0.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpcdispatch.h"
#include "rpc/rpcservice.h"
#include "rpc/rpctransport.h"
#include "net/nettransport.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace standin_test {

using Vars = std::map<std::string, std::string>;

inline std::string Str(const StrPtr *p)
{
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

inline Vars Received(Rpc *rpc)
{
    Vars v;
    StrPtr name, value;
    for (int i = 0; rpc->GetVarAt(i, name, value); i++)
        v.emplace(Str(&name), Str(&value));
    return v;
}

// The password raw clients present when the server challenges them, and
// that the fixtures give their users.
const char kTestPassword[] = "secret";

// The client side: remembers what the server sent during one command.
class RawRpc : public Rpc {
public:
    using Rpc::Rpc;
    Vars serverProtocol;
    std::vector<Vars> tagged;
    std::vector<std::string> messages;  // formatted
    std::vector<int> codes;             // subsystem * 1000 + code
    std::vector<std::string> calls;     // every function, in order
    std::vector<Vars> prompts;          // the variables of each client-Prompt
    bool released = false;
    int releases = 0;
    std::string promptAnswer;
    std::string inputData;
    bool answer = true;
    // What it answers a login challenge with.
    std::string password = kTestPassword;
    std::string ticket;  // taken before the password
    std::string daddr;   // sent instead of the real server address, when set
    bool answerCrypto = true;
    std::vector<Vars> cryptos;  // the challenges received
};

inline RawRpc *Raw(Rpc *rpc)
{
    return static_cast<RawRpc *>(rpc);
}

inline void CProtocol(Rpc *rpc, Error *)
{
    Raw(rpc)->serverProtocol = Received(rpc);
}
inline void CTagged(Rpc *rpc, Error *)
{
    Vars v = Received(rpc);
    v.erase("func");
    Raw(rpc)->tagged.push_back(v);
    Raw(rpc)->calls.push_back("client-FstatInfo");
}
inline void CMessage(Rpc *rpc, Error *)
{
    Error e;
    ASSERT_TRUE(e.UnMarshall(rpc));
    StrBuf text;
    e.Fmt(&text);
    auto *r = Raw(rpc);
    r->messages.push_back(Str(&text));
    ErrorId *id = e.GetId(0);
    r->codes.push_back(id ? id->SubSystem() * 1000 + id->SubCode() : -1);
    r->calls.push_back("client-Message");
}
inline void CRelease(Rpc *rpc, Error *)
{
    Raw(rpc)->released = true;
    Raw(rpc)->releases++;
    Raw(rpc)->calls.push_back("release");
    rpc->SetEndDispatch(1);
}
inline void CAnswer(Rpc *rpc, const std::string &data)
{
    auto *r = Raw(rpc);
    if (!r->answer)
        return;
    std::string confirm = Str(rpc->GetVar("confirm"));
    rpc->CopyVars();
    rpc->SetVar(StrPtr("data"), StrPtr(data.c_str(), static_cast<int>(data.size())));
    rpc->Invoke(confirm.c_str());
}
inline void CPrompt(Rpc *rpc, Error *)
{
    Raw(rpc)->prompts.push_back(Received(rpc));
    Raw(rpc)->calls.push_back("client-Prompt");
    CAnswer(rpc, Raw(rpc)->promptAnswer);
}
inline void CInput(Rpc *rpc, Error *)
{
    Raw(rpc)->calls.push_back("client-InputData");
    CAnswer(rpc, Raw(rpc)->inputData);
}
inline std::string Md5(const std::string &s)
{
    MD5 md5;
    md5.Update(s.data(), s.size());
    StrBuf out;
    md5.Final(&out);
    return Str(&out);
}

inline bool IsHex32(const std::string &s)
{
    StrBuf b;
    b.Set(StrPtr(s.data(), static_cast<int>(s.size())));
    return StrOps::IsHex32(b);
}

inline StrPtr View(const std::string &s)
{
    return StrPtr(s.data(), static_cast<int>(s.size()));
}

inline int ServerLevel(Rpc *rpc)
{
    const Vars &p = Raw(rpc)->serverProtocol;
    auto it = p.find("server2");
    if (it == p.end())
        it = p.find("server");
    return it == p.end() ? 0 : atoi(it->second.c_str());
}

// The address a client binds its answers to: the server's, with the port.
inline std::string DestinationAddress(Rpc *rpc)
{
    RawRpc *r = Raw(rpc);
    return r->daddr.empty() ? Str(rpc->GetPeerAddress(NAF_PORT)) : r->daddr;
}

// client-Crypto, computed as the client library does it: MD5(token + the
// secret's digest), bound to the address above level 28; a second token
// for the password beside a ticket.
inline void CCrypto(Rpc *rpc, Error *)
{
    RawRpc *r = Raw(rpc);
    Vars v = Received(rpc);
    r->cryptos.push_back(v);
    r->calls.push_back("client-Crypto");
    if (!r->answerCrypto)
        return;
    std::string daddr = DestinationAddress(rpc);
    if (!daddr.empty())
        rpc->SetVar(StrPtr("daddr"), View(daddr));
    auto answer = [&](const std::string &secret) {
        std::string a = Md5(v["token"] + (IsHex32(secret) ? secret : Md5(secret)));
        return ServerLevel(rpc) > 28 && !daddr.empty() ? Md5(a + daddr) : a;
    };
    std::string first = r->ticket.empty() ? r->password : r->ticket;
    rpc->SetVar(StrPtr("token"), View(first.empty() ? std::string() : answer(first)));
    if (!r->ticket.empty() && !r->password.empty() && r->password != r->ticket)
        rpc->SetVar(StrPtr("token2"), View(answer(r->password)));
    rpc->CopyVars();
    rpc->Invoke(v["confirm"].c_str());
}

inline void COther(Rpc *rpc, Error *)
{
    Raw(rpc)->calls.push_back(Str(rpc->GetVar("func")));
}

const RpcDispatch kClientTable[] = {
    {"protocol", CProtocol},      {"client-FstatInfo", CTagged}, {"client-Message", CMessage},
    {"release", CRelease},        {"client-Prompt", CPrompt},    {"client-InputData", CInput},
    {"client-Crypto", CCrypto},   {"funcHandler", COther},       {nullptr, nullptr},
};

class RawClient {
public:
    RawClient(int port, bool tag = true, const char *prefix = "tcp")
        : RawClient(std::string(prefix) + ":127.0.0.1:" + std::to_string(port), tag)
    {
    }
    // make, when given, builds the Rpc: a RawRpc with state of its own.
    RawClient(const std::string &addr, bool tag, RawRpc *(*make)(RpcService *) = nullptr)
    {
        Error e;
        service.SetEndpoint(addr.c_str(), &e);
        service.AddDispatchTable(kClientTable);
        if (tag)
            service.SetProtocolV("tag");
        rpc = make ? make(&service) : new RawRpc(&service);
        if (!e.Test())
            rpc->Connect(&e);
        if (!e.Test())
            rpc->DoHandshake(&e);
        StrBuf text;
        e.Fmt(&text);
        connectError = Str(&text);
    }
    ~RawClient()
    {
        rpc->Disconnect();
        delete rpc;
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void Clear()
    {
        rpc->tagged.clear();
        rpc->messages.clear();
        rpc->codes.clear();
        rpc->calls.clear();
        rpc->prompts.clear();
        rpc->released = false;
        rpc->releases = 0;
    }
    // Sends one command without waiting for it.
    void Send(const std::string &cmd, const std::vector<std::string> &args = {})
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        rpc->SetVar(StrPtr("user"), StrPtr(user.c_str(), static_cast<int>(user.size())));
        rpc->SetVar("client", "ann-ws");
        rpc->SetVar("host", "wshost");
        rpc->SetArgv(static_cast<int>(argv.size()), argv.data());
        rpc->Invoke(("user-" + cmd).c_str());
    }
    // Reads until the next release or a failure.
    void Wait() { rpc->Dispatch(Rpc::DISPATCH_PLAIN, service.GetDispatcher()); }
    // Sends one command and reads until its release or a failure.
    void Run(const std::string &cmd, const std::vector<std::string> &args = {})
    {
        Clear();
        Send(cmd, args);
        Wait();
    }
    void Release2()
    {
        rpc->InvokeRelease2();
        rpc->Disconnect();
    }
    bool Failed() { return rpc->GetRecvError()->Test() || rpc->GetSendError()->Test(); }

    RpcService service;
    RawRpc *rpc;
    std::string connectError;
    std::string user = "ann";  // the "user" of each command
};

// One RPC message, framed: each pair is a variable (an empty name is a
// positional argument).
inline std::string Frame(const std::vector<std::pair<std::string, std::string>> &vars)
{
    RpcSendBuffer b;
    for (const auto &v : vars)
        b.SetVar(StrPtr(v.first.c_str(), static_cast<int>(v.first.size())),
                 StrPtr(v.second.data(), static_cast<int>(v.second.size())));
    char header[RpcTransport::HeaderSize];
    RpcTransport::MakeHeader(static_cast<unsigned>(b.Length()), header);
    return std::string(header, sizeof header) + std::string(b.Body().Text(), b.Body().Length());
}

// A protocol message as a client sends it.
inline std::string ProtocolFrame()
{
    return Frame({{"tag", ""}, {"sndbuf", "2000"}, {"rcvbuf", "2000"}, {"func", "protocol"}});
}

// A plain socket to a loopback port, for clients that misbehave.
class Socket {
public:
    explicit Socket(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool Ok() const { return fd >= 0; }
    bool Write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void HalfClose() { shutdown(fd, SHUT_WR); }
    // Reads until the server closes (or fails), waiting at most limitS.
    // False when it was still open at the limit.
    bool ReadToEnd(std::string *out, int limitS = 30)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return true;
            if (out)
                out->append(buf, static_cast<size_t>(n));
        }
        return false;
    }
    // Whether the server has closed, waiting at most ms.
    bool ClosedWithin(int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    int fd;
};

// The functions of the frames in bytes, in order.
inline std::vector<std::string> Functions(const std::string &bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at + RpcTransport::HeaderSize <= bytes.size()) {
        const unsigned char *h = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        size_t length = h[1] | h[2] << 8 | h[3] << 16 | static_cast<size_t>(h[4]) << 24;
        if (at + RpcTransport::HeaderSize + length > bytes.size())
            break;
        RpcRecvBuffer b;
        b.GetBuffer()->Set(StrPtr(bytes.data() + at + RpcTransport::HeaderSize,
                                  static_cast<int>(length)));
        Error e;
        b.Parse(&e);
        out.push_back(e.Test() ? "?" : Str(b.GetVar("func")));
        at += RpcTransport::HeaderSize + length;
    }
    return out;
}

// Waits, at most limitS seconds, until done() holds.
template <typename F>
bool WaitUntil(F done, int limitS = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The real program serving a root on port 0; SIGTERM on Stop.
class Program {
public:
    explicit Program(const std::vector<std::string> &args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string prog = std::string(KORVO_BINARY_DIR) + "/v9d-standin";
            std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        stdoutFd = out[0];
        std::string line;
        char ch;
        while (read(stdoutFd, &ch, 1) == 1 && ch != '\n')
            line += ch;
        port = atoi(line.c_str());
    }
    ~Program()
    {
        if (pid > 0 && !Stop()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stdoutFd >= 0)
            close(stdoutFd);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // SIGTERM, then waits at most limitS for the exit; false if it is still
    // running then.
    bool Stop(int limitS = 30)
    {
        if (pid <= 0)
            return true;
        kill(pid, SIGTERM);
        bool gone = WaitUntil(
            [this]() {
                int st;
                pid_t r = waitpid(pid, &st, WNOHANG);
                if (r == pid)
                    status = st;
                return r == pid || r < 0;
            },
            limitS);
        if (gone)
            pid = -1;
        return gone;
    }
    // What it wrote to standard output after the port line (after Stop).
    std::string RestOfStdout()
    {
        std::string rest;
        char buf[4096];
        ssize_t n;
        while ((n = read(stdoutFd, buf, sizeof buf)) > 0)
            rest.append(buf, static_cast<size_t>(n));
        return rest;
    }

    pid_t pid = -1;
    int port = 0;
    int status = -1;
    int stdoutFd = -1;
};

}  // namespace standin_test
