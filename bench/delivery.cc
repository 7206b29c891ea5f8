// A file delivered by the stand-in through the client's file handlers
// (client-OpenFile, WriteFile, CloseFile) into a client folder, next to a
// raw loopback copy of the same file into the same folder.  The receiving
// side runs as a process of its own, so its peak memory is its own.
//
//   bench_delivery standin|raw MiB   -> MB/s and the receiver's peak KiB
//
// The server side (the stand-in in this process, thread mode, or a plain
// sender) reads the file from a scratch folder under TMPDIR; the receiver
// writes it beside it.  A copy that arrives with the wrong size fails.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "client/client.h"
#include "client/clientuser.h"
#include "standin/server.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "tests/standin/transfer_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kBlock = 64 * 1024;

[[noreturn]] void Fail(const std::string &why)
{
    fprintf(stderr, "bench_delivery: %s\n", why.c_str());
    exit(1);
}

// Incompressible bytes, written a MiB at a time.
void MakeFile(const std::string &path, int64_t mib)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        Fail("cannot create " + path);
    std::vector<uint64_t> block((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t i = 0; i < mib; i++) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (write(fd, block.data(), 1 << 20) != 1 << 20)
            Fail("cannot write " + path);
    }
    close(fd);
}

int64_t SizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// This program again, with args.
pid_t Spawn(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed");
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; its peak memory in KiB.
long Reap(pid_t pid)
{
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("the receiver failed");
    return ru.ru_maxrss;
}

class Scratch {
public:
    Scratch()
    {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-delivery.XXXXXX";
        if (!mkdtemp(&path[0]))
            Fail("mkdtemp failed");
    }
    ~Scratch()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "bench_delivery: could not remove %s\n", path.c_str());
    }
    std::string path;
};

// --- the receivers ---

class Quiet : public ClientUser {
public:
    void OutputStat(StrDict *) override {}
    void HandleError(Error *e) override { Note(e); }
    void Message(Error *e) override
    {
        if (e->IsError())
            Note(e);
    }
    void Note(Error *e)
    {
        StrBuf t;
        e->Fmt(&t);
        errors += t.Text();
    }
    std::string errors;
};

// The client library, asking the stand-in on PORT to send LOCAL to PATH.
int ClientReceive(const std::string &port, std::string local, std::string path)
{
    Client c;
    c.SetPort(("tcp:127.0.0.1:" + port).c_str());
    c.SetProtocolV("tag");
    Error e;
    c.Init(&e);
    if (e.Test())
        return 1;
    char *argv[] = {&local[0], &path[0]};
    c.SetArgv(2, argv);
    Quiet ui;
    c.Run("send", &ui);
    c.Final(&e);
    if (!ui.errors.empty())
        fprintf(stderr, "bench_delivery: %s\n", ui.errors.c_str());
    return ui.errors.empty() && !e.Test() ? 0 : 1;
}

// A plain socket into a file.
int RawReceive(const std::string &port, const std::string &path)
{
    int s = bench::ConnectLoopback(static_cast<uint16_t>(atoi(port.c_str())));
    if (s < 0)
        return 1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 1;
    std::vector<char> buf(kBlock);
    ssize_t n;
    while ((n = read(s, buf.data(), buf.size())) > 0)
        if (write(fd, buf.data(), static_cast<size_t>(n)) != n)
            return 1;
    return close(fd) == 0 && n == 0 ? 0 : 1;
}

// --- the senders; each returns seconds and the receiver's peak ---

double StandinSend(const Scratch &dir, const std::string &file, const std::string &copy,
                   long *peak)
{
    std::string why, root = dir.path + "/root";
    if (!standin::Store::Init(root, &why))
        Fail("stand-in root: " + why);
    standin::ServeOptions o;
    o.root = root;
    o.port = "tcp:127.0.0.1:0";
    o.threads = true;
    standin::Server server(o);
    server.AddCommands(standin_test::kTransferFamily);
    if (!server.Start(&why))
        Fail("stand-in: " + why);
    std::thread loop([&] { server.Run(); });
    Clock::time_point start = Clock::now();
    pid_t pid = Spawn({"bench_delivery", "client", std::to_string(server.Port()), file, copy});
    *peak = Reap(pid);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.Stop();
    loop.join();
    return seconds;
}

double RawSend(const std::string &file, const std::string &copy, long *peak)
{
    uint16_t port = 0;
    int listener = bench::ListenLoopback(&port);
    if (listener < 0)
        Fail("raw listen failed");
    Clock::time_point start = Clock::now();
    pid_t pid = Spawn({"bench_delivery", "rawclient", std::to_string(port), copy});
    int s = accept(listener, nullptr, nullptr);
    int fd = open(file.c_str(), O_RDONLY);
    if (s < 0 || fd < 0)
        Fail("raw accept or open failed");
    std::vector<char> buf(kBlock);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        for (ssize_t done = 0; done < n;) {
            ssize_t k = write(s, buf.data() + done, static_cast<size_t>(n - done));
            if (k <= 0)
                Fail("raw write failed");
            done += k;
        }
    close(fd);
    close(s);
    close(listener);
    *peak = Reap(pid);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Usage()
{
    fprintf(stderr, "usage: bench_delivery standin|raw MiB\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && !strcmp(argv[1], "client"))
        return ClientReceive(argv[2], argv[3], argv[4]);
    if (argc == 4 && !strcmp(argv[1], "rawclient"))
        return RawReceive(argv[2], argv[3]);
    if (argc != 3)
        return Usage();
    std::string mode = argv[1];
    int64_t mib = atoll(argv[2]);
    if (mib <= 0 || (mode != "standin" && mode != "raw"))
        return Usage();

    // The receiver's environment: no settings of a user's own.
    Scratch dir;
    for (const char *v : {"V9PORT", "V9USER", "V9CLIENT", "V9CONFIG", "V9ENVIRO", "V9TICKETS",
                          "V9TRUST", "V9CHARSET", "V9CLIENTPATH", "V9EXTENSIONS", "V9PASSWD"})
        unsetenv(v);
    std::string home = dir.path + "/home", client = dir.path + "/client";
    mkdir(home.c_str(), 0700);
    mkdir(client.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    const std::string file = dir.path + "/file", copy = client + "/file";
    MakeFile(file, mib);

    long peak = 0;
    double seconds = mode == "raw" ? RawSend(file, copy, &peak) : StandinSend(dir, file, copy, &peak);
    if (SizeOf(copy) != mib << 20)
        Fail("the copy has the wrong size");
    printf("%.1f %ld\n", double(mib << 20) / 1e6 / seconds, peak);
    return 0;
}
