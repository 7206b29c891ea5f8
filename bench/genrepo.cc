// A synthetic history as a git fast-import stream on standard output: text
// files added a hundred per commit, then commits that each edit a few of
// them, and large binary files rewritten a few times along the way.  The
// same arguments always give the same repository.  Nothing is held whole in
// memory: every file is regenerated from its number and version.
//
//   bench_genrepo COMMITS FILES BINARIES BINARY_MIB | git fast-import
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int kVersions = 3;         // writes of each binary file
const int kAddsPerCommit = 100;  // text files added by each early commit
const int64_t kEpoch = 1600000000;

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t Hash(uint64_t a, uint64_t b, uint64_t c = 0) {
    return Mix(Mix(Mix(a) ^ b) ^ c);
}

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t Next() { return s = Mix(s); }
};

std::string Line(uint64_t seed) {
    static const char *words[] = {"int",   "return", "if",    "else", "count", "value", "next",
                                  "const", "buffer", "size",  "for",  "while", "{",     "}",
                                  "(",     ")",      ";",     "=",    "+",     "list",  "node"};
    Rng r(seed);
    std::string l;
    int n = 2 + static_cast<int>(r.Next() % 10);
    for (int i = 0; i < n; ++i) {
        l += words[r.Next() % (sizeof words / sizeof *words)];
        l += ' ';
    }
    l += std::to_string(r.Next() % 100000);
    l += '\n';
    return l;
}

// Text file f at version v: its own lines, with one line rewritten by each
// version after the first.
std::string TextFile(int f, int v) {
    int lines = 20 + static_cast<int>(Hash(f, 1) % 180);
    std::vector<uint64_t> seeds(lines);
    for (int j = 0; j < lines; ++j) seeds[j] = Hash(f, 2, j);
    for (int u = 1; u <= v; ++u) seeds[Hash(f, 3, u) % lines] = Hash(f, 4, u);
    std::string text;
    for (uint64_t s : seeds) text += Line(s);
    return text;
}

std::string TextPath(int f) {
    char p[64];
    snprintf(p, sizeof p, "src/d%03d/f%05d.txt", f / kAddsPerCommit, f);
    return p;
}

void Inline(const std::string &path, const std::string &data) {
    printf("M 100644 inline %s\ndata %zu\n", path.c_str(), data.size());
    fwrite(data.data(), 1, data.size(), stdout);
    putchar('\n');
}

// Random bytes (nothing to compress), written a block at a time.
void InlineBinary(int b, int k, int64_t mib) {
    int64_t size = mib * (1 << 20) + static_cast<int64_t>(Hash(b, 5, k) % (1 << 20));
    printf("M 100644 inline assets/blob%02d.bin\ndata %lld\n", b, static_cast<long long>(size));
    Rng r(Hash(b, 6, k));
    std::vector<uint64_t> block(1 << 14);
    for (int64_t left = size; left > 0;) {
        for (uint64_t &w : block) w = r.Next();
        size_t n = left < static_cast<int64_t>(block.size() * 8) ? static_cast<size_t>(left) : block.size() * 8;
        fwrite(block.data(), 1, n, stdout);
        left -= static_cast<int64_t>(n);
    }
    putchar('\n');
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bench_genrepo COMMITS FILES BINARIES BINARY_MIB\n");
        return 2;
    }
    int commits = atoi(argv[1]), files = atoi(argv[2]), binaries = atoi(argv[3]);
    int64_t mib = atoll(argv[4]);
    int adds = (files + kAddsPerCommit - 1) / kAddsPerCommit;
    if (commits < adds || files < 1 || binaries < 0 || mib < 1) {
        fprintf(stderr, "bench_genrepo: need COMMITS >= FILES/%d, FILES >= 1, BINARY_MIB >= 1\n", kAddsPerCommit);
        return 2;
    }

    std::vector<int> version(files, 0);
    int added = 0;
    // Binary writes spread evenly over the history.
    std::vector<int> binaryAt;
    for (int i = 0; i < binaries * kVersions; ++i)
        binaryAt.push_back(static_cast<int>(static_cast<int64_t>(i) * commits / (binaries * kVersions)));
    size_t nextBinary = 0;

    for (int c = 0; c < commits; ++c) {
        std::string message;
        printf("commit refs/heads/main\n");
        long long when = kEpoch + 600LL * c;
        printf("author Bench Author <author@example.com> %lld +0000\n", when);
        printf("committer Bench Author <author@example.com> %lld +0000\n", when);
        if (c < adds) {
            int upto = added + kAddsPerCommit < files ? added + kAddsPerCommit : files;
            message = "Add files " + std::to_string(added) + " to " + std::to_string(upto - 1) + "\n";
            printf("data %zu\n%s", message.size(), message.c_str());
            for (; added < upto; ++added) Inline(TextPath(added), TextFile(added, 0));
        } else {
            Rng r(Hash(c, 7));
            int edits = 1 + static_cast<int>(r.Next() % 3);
            message = "Edit " + std::to_string(edits) + " files\n";
            printf("data %zu\n%s", message.size(), message.c_str());
            for (int i = 0; i < edits; ++i) {
                int f = static_cast<int>(r.Next() % files);
                Inline(TextPath(f), TextFile(f, ++version[f]));
            }
        }
        while (nextBinary < binaryAt.size() && binaryAt[nextBinary] == c) {
            int i = static_cast<int>(nextBinary++);
            InlineBinary(i % binaries, i / binaries, mib);
        }
        putchar('\n');
        if (ferror(stdout)) {
            perror("bench_genrepo");
            return 1;
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
