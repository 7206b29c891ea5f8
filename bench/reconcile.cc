// The add pass of a reconcile run over a generated workspace, against
// find | xargs md5sum on the same tree.
//   bench_reconcile make DIR FILES   writes the tree (FILES files, 100 a folder)
//   bench_reconcile scan DIR         one add pass with sizes and digests
//   bench_reconcile reference DIR    find DIR -type f | xargs md5sum
// Each run prints its elapsed seconds as its last line.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "client/client.h"
#include "client/clientservice.h"
#include "client/clientuser.h"
#include "rpc/rpcbuffer.h"
#include "support/error.h"

namespace {

// Answers are counted and dropped instead of sent.
class ScanClient : public Client {
public:
    void InvokeMaybeDuplex(const char *) override
    {
        answers++;
        GetSendBuffer()->Clear();
    }
    int answers = 0;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Make(const std::string &dir, long files)
{
    std::mt19937 rng(7);
    if (mkdir(dir.c_str(), 0700) != 0) {
        perror(dir.c_str());
        return 1;
    }
    std::string line;
    for (long i = 0; i < files; i++) {
        std::string sub = dir + "/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10);
        if (i % 100 == 0) {
            mkdir((dir + "/d" + std::to_string(i / 1000)).c_str(), 0700);
            mkdir(sub.c_str(), 0700);
        }
        std::string path = sub + "/f" + std::to_string(i) + ".txt";
        FILE *f = fopen(path.c_str(), "w");
        if (!f) {
            perror(path.c_str());
            return 1;
        }
        // Text of 0.5 to 8 KiB.
        long size = 512 + rng() % 7680;
        for (long n = 0; n < size; n += static_cast<long>(line.size())) {
            line = "line " + std::to_string(rng()) + " of file " + std::to_string(i) + "\n";
            fputs(line.c_str(), f);
        }
        fclose(f);
    }
    return 0;
}

int Scan(const std::string &dir)
{
    ScanClient client;
    ClientUser ui;
    client.SetClientPath(dir.c_str());
    client.SetIdleUi(&ui);
    const std::string view = dir + "/...";
    client.SetVar("dir", dir.c_str());
    client.SetVar("confirm", "client-Ack");
    client.SetVar("traverse", "");
    client.SetVar("sendFileSize", "");
    client.SetVar("sendDigest", "");
    client.SetVar("mapTable0", view.c_str());
    Error e;
    client.Loopback(&e);
    auto start = std::chrono::steady_clock::now();
    clientReconcileAdd(&client, &e);
    double took = Seconds(start);
    clientReconcileFlush(&client, &e);
    if (e.Test() || client.GetErrors() || !client.answers) {
        fprintf(stderr, "scan failed (%d errors)\n", client.GetErrors());
        return 1;
    }
    printf("%.3f\n", took);
    return 0;
}

int Reference(const std::string &dir)
{
    std::string cmd = "find '" + dir + "' -type f -print0 | xargs -0 md5sum > /dev/null";
    auto start = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0)
        return 1;
    printf("%.3f\n", Seconds(start));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string what = argc > 2 ? argv[1] : "";
    if (what == "make" && argc == 4)
        return Make(argv[2], atol(argv[3]));
    if (what == "scan" && argc == 3)
        return Scan(argv[2]);
    if (what == "reference" && argc == 3)
        return Reference(argv[2]);
    fprintf(stderr, "usage: bench_reconcile make DIR FILES | scan DIR | reference DIR\n");
    return 2;
}
