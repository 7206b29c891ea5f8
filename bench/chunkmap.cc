// Chunker and chunk-map throughput, next to b3sum on one thread over the
// same file. Usage: bench_chunkmap [megabytes, default 256]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "client/chunker.h"
#include "client/chunkmap.h"
#include "files/filesys.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/runcmd.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The kernel keeps ru_maxrss as a high-water mark that never falls, so the difference of two
// readings shows only growth past the earlier peak, not memory in use.
long MaxRssKb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// OnChunk drops the bytes and only counts, so the chunker figure holds no hashing and can be set
// against the map build.
struct Counter : cdc_ft::fastcdc::Chunker64 {
    long chunks = 0;
    void OnChunk(const uint8_t *, size_t) override { ++chunks; }
};

// MB here means 10^6 bytes, as in the size main computes: 256 MB in 0.5 s prints 512.0 MB/s.
void Report(const char *what, double seconds, int64_t bytes) {
    printf("%-28s %8.3f s %9.1f MB/s\n", what, seconds, double(bytes) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char **argv) {
    // atoll gives 0 for text that is not a number, so such an argument ends in the usage message
    // too.
    int64_t megabytes = argc > 1 ? atoll(argv[1]) : 256;
    if (megabytes <= 0) {
        fprintf(stderr, "usage: %s [megabytes]\n", argv[0]);
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/chunkmap-bench.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    std::string path = dir + "/data";
    int64_t size = megabytes * 1000 * 1000;

    // Random data written in blocks, so the file never sits in memory.
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) {
            perror(path.c_str());
            return 1;
        }
        // The fixed seed gives the same bytes on every run, so chunk counts and map sizes can be
        // compared between runs.
        std::mt19937_64 gen(1);
        std::string block(1 << 20, '\0');
        for (int64_t left = size; left > 0;) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = gen();
                memcpy(&block[i], &v, 8);
            }
            // The last block is cut to fit: 256,000,000 bytes are 244 full blocks and a final one
            // of 147,456 bytes.
            size_t n = left < int64_t(block.size()) ? size_t(left) : block.size();
            fwrite(block.data(), 1, n, f);
            left -= int64_t(n);
        }
        fclose(f);
    }
    printf("file: %lld bytes\n", (long long)size);

    StrBuf name(path.c_str());
    Error e;
    // Read after the data file is written, so the memory used to generate it is already part of
    // the baseline.
    long rssBefore = MaxRssKb();

    // Chunker alone, fed the 64 KiB reads that the map build uses.
    {
        std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
        f->Set(name);
        f->Open(FOM_READ, &e);
        std::unique_ptr<char[]> block(new char[65536]);
        Counter chunker;
        auto start = Clock::now();
        int n;
        while ((n = f->Read(block.get(), 65536, &e)) > 0)
            chunker.Process(reinterpret_cast<const uint8_t *>(block.get()), size_t(n));
        // The end of input must be signalled before the count is read, since the last bytes need
        // not end on a cut.
        chunker.Finalize();
        Report("chunker", Seconds(start), size);
        printf("  chunks: %ld (average %lld bytes)\n", chunker.chunks,
               chunker.chunks ? (long long)(size / chunker.chunks) : 0LL);
        f->Close(&e);
    }

    // Map build: chunker, a BLAKE3 of every chunk and the trailing digest.
    int64_t mapBytes = 0;
    {
        ChunkMap map;
        auto start = Clock::now();
        map.CreateFromFile(name, &e);
        Report("map build", Seconds(start), size);
        mapBytes = map.GetBuffer()->Length();
    }

    // The same with the file's MD5 from the same pass (the file send).
    {
        std::unique_ptr<FileSys> f = FileSys::CreateUPtr(FTYPE_BINARY);
        f->Set(name);
        f->Open(FOM_READ, &e);
        MD5 md5;
        ChunkMap map;
        auto start = Clock::now();
        // The file was opened before the clock started, while CreateFromFile above gets only a
        // name and so opens the file inside its timed span.
        map.Create(f.get(), &e, &md5);
        Report("map build + MD5", Seconds(start), size);
        f->Close(&e);
    }

    {
        RunCommandIo child;
        RunArgv args;
        args.AddArg("b3sum");
        args.AddArg("--num-threads");
        args.AddArg("1");
        args.AddArg(name);
        StrBuf input, output;
        // The time covers starting the process as well as hashing, which weighs more the smaller
        // the file is.
        auto start = Clock::now();
        int status = child.Run(args, input, &output, &e);
        double t = Seconds(start);
        if (status == 0 && !e.Test())
            Report("b3sum --num-threads 1", t, size);
        else
            printf("b3sum --num-threads 1: not run (status %d)\n", status);
    }

    // RUSAGE_SELF leaves out child processes, so b3sum's memory is not in this growth.
    printf("map: %lld bytes; peak memory growth %ld KiB\n", (long long)mapBytes,
           MaxRssKb() - rssBefore);
    if (e.Test()) {
        StrBuf text;
        e.Fmt(&text);
        fprintf(stderr, "%s", text.Text());
    }
    // rmdir removes only an empty directory, so the data file has to go first.
    unlink(path.c_str());
    rmdir(dir.c_str());
    return e.Test() ? 1 : 0;
}
