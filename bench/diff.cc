// The built-in diff against GNU diff (default and --minimal): time and size
// of the edit script (deleted plus inserted lines) on large files with
// scattered edits, totally different files and many small pairs.
// Prints figures; asserts nothing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "files/filesys.h"
#include "support/error.h"

// POSIX leaves this declaration to the program; Gnu passes it on so that diff runs in the same
// environment as the benchmark.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Set once in main before any case runs; Ours and Gnu put their output files here, and main
// removes the whole tree at the end.
std::string dir;

struct Pair {
    std::string a, b;
};

// Totals over all pairs of a case: ms adds up the timed spans, script the changed lines that
// CountChanged finds.
struct Figures {
    double ms = 0;
    long long script = 0;
};

std::string Word(std::mt19937 &rng) {
    static const char *words[] = {"alpha", "beta", "gamma", "delta", "return", "if", "{", "}", "int", "x", "y",
                                  "=", "+", "count", "next", "(", ")", ";", "0", "1"};
    return words[rng() % (sizeof words / sizeof *words)];
}

// Two to nine words from a list of twenty, then a number below 1000, so lines look alike and short
// ones can repeat, as in source code.
std::string Line(std::mt19937 &rng) {
    std::string l;
    for (int n = 2 + static_cast<int>(rng() % 8); n > 0; n--) l += Word(rng) + " ";
    return l + std::to_string(rng() % 1000) + "\n";
}

void Write(const std::string &path, const std::vector<std::string> &lines) {
    FILE *f = fopen(path.c_str(), "wb");
    for (auto &l : lines) fputs(l.c_str(), f);
    fclose(f);
}

// Replaces, inserts or deletes about one line in every `every`.
std::vector<std::string> Scatter(std::mt19937 &rng, const std::vector<std::string> &a, int every) {
    std::vector<std::string> b;
    // Insertions and deletions are equally likely, so the length stays near that of a; the extra
    // room, 200 lines for 20000 at 1 in 100, makes a reallocation unlikely.
    b.reserve(a.size() + a.size() / every);
    for (auto &l : a) {
        if (rng() % every) {
            b.push_back(l);
            continue;
        }
        // A replacement costs two script lines, an insertion or deletion one, so an edit averages
        // 4/3: 20000 lines at 1 in 20 give about 1000 edits and a script near 1333 lines.
        switch (rng() % 3) {
        case 0:
            b.push_back(Line(rng));
            break;
        case 1:
            b.push_back(l);
            b.push_back(Line(rng));
            break;
        default:
            break;
        }
    }
    return b;
}

// Normal diff output marks deleted lines with < and inserted ones with >; hunk headers such as 3c3
// and the --- separator are not counted.
long long CountChanged(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    long long n = 0;
    char line[65536];
    bool start = true;
    while (fgets(line, sizeof line, f)) {
        if (start && (line[0] == '<' || line[0] == '>')) n++;
        size_t len = strlen(line);
        // fgets splits a line longer than the buffer, and only a piece that follows a newline may
        // count, or a later piece that happens to begin with < would add a false change.
        start = len && line[len - 1] == '\n';
    }
    fclose(f);
    return n;
}

// Both write normal output to a file, timed with the writing.
Figures Ours(const std::vector<Pair> &pairs) {
    Figures f;
    std::string out = dir + "/ours.out";
    double ms = 0;
    for (auto &p : pairs) {
        auto t0 = Clock::now();
        std::unique_ptr<FileSys> fa(FileSys::Create(FTYPE_BINARY)), fb(FileSys::Create(FTYPE_BINARY));
        fa->Set(StrPtr(p.a.c_str()));
        fb->Set(StrPtr(p.b.c_str()));
        DiffFlags flags("");
        Error e;
        {
            // The inner scope destroys the Diff before the clock is read, so its teardown is part
            // of the time.
            Diff d;
            d.SetInput(fa.get(), fb.get(), flags, &e);
            d.SetOutput(out.c_str(), &e);
            d.DiffWithFlags(flags);
            // The output must be closed before CountChanged opens the same path, so that the count
            // sees the complete script.
            d.CloseOutput(&e);
        }
        ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (e.Test()) {
            fprintf(stderr, "diff failed\n");
            exit(1);
        }
        f.script += CountChanged(out);
    }
    f.ms = ms;
    return f;
}

Figures Gnu(const std::vector<Pair> &pairs, bool minimal) {
    Figures f;
    std::string out = dir + "/gnu.out";
    double ms = 0;
    for (auto &p : pairs) {
        std::vector<std::string> args = {"diff"};
        if (minimal) args.push_back("--minimal");
        args.push_back(p.a);
        args.push_back(p.b);
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change between here and the
        // spawn.
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 of the child is opened on the output file, truncated each time, so no shell
        // is needed and no earlier pair's output remains.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto t0 = Clock::now();
        pid_t pid;
        if (posix_spawnp(&pid, "diff", &fa, nullptr, argv.data(), environ) != 0) {
            fprintf(stderr, "cannot run diff\n");
            exit(1);
        }
        int status;
        // Waiting ends the timed span and also guarantees that diff has finished writing before
        // its output is counted. Each pair pays for one process start, so the 1000 small pairs
        // include 1000 of them here and none in Ours.
        waitpid(pid, &status, 0);
        ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        posix_spawn_file_actions_destroy(&fa);
        f.script += CountChanged(out);
    }
    f.ms = ms;
    return f;
}

void Report(const char *name, const std::vector<Pair> &pairs) {
    Figures ours = Ours(pairs), gnu = Gnu(pairs, false), minimal = Gnu(pairs, true);
    printf("%-34s %10.1f ms %9lld lines | %10.1f ms %9lld lines | %10.1f ms %9lld lines\n", name, ours.ms,
           ours.script, gnu.ms, gnu.script, minimal.ms, minimal.script);
    // Shows each case as soon as it is done, even when standard output is a pipe or a file.
    fflush(stdout);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/diffbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    // One generator runs through all cases in order, so adding or moving a case changes the data
    // of those after it.
    std::mt19937 rng(1);
    printf("%-34s %27s | %27s | %27s\n", "case", "built-in", "GNU diff", "GNU diff --minimal");

    for (int lines : {20000, 200000}) {
        std::vector<std::string> a;
        for (int i = 0; i < lines; i++) a.push_back(Line(rng));
        std::vector<Pair> one = {{dir + "/big.a", dir + "/big.b"}};
        Write(one[0].a, a);
        for (int every : {1000, 100, 20}) {
            // Only the second file is rewritten; each edit rate is applied afresh to the same a,
            // so edits do not pile up.
            Write(one[0].b, Scatter(rng, a, every));
            std::string name = std::to_string(lines) + " lines, 1 edit in " + std::to_string(every);
            Report(name.c_str(), one);
        }
    }

    for (int lines : {2000, 20000, 100000}) {
        std::vector<std::string> a, b;
        for (int i = 0; i < lines; i++) {
            // The differing first letters rule out any common line, so every correct script has
            // the same size: 2000 lines each give 4000.
            a.push_back("a" + std::to_string(rng()) + "\n");
            b.push_back("b" + std::to_string(rng()) + "\n");
        }
        std::vector<Pair> one = {{dir + "/diff.a", dir + "/diff.b"}};
        Write(one[0].a, a);
        Write(one[0].b, b);
        std::string name = "different, " + std::to_string(lines) + " lines each";
        Report(name.c_str(), one);
    }

    {
        std::vector<Pair> pairs;
        for (int i = 0; i < 1000; i++) {
            std::vector<std::string> a;
            for (int k = 0; k < 60; k++) a.push_back(Line(rng));
            Pair p = {dir + "/s" + std::to_string(i) + ".a", dir + "/s" + std::to_string(i) + ".b"};
            Write(p.a, a);
            // At 1 in 10, a 60-line file gets about six edits.
            Write(p.b, Scatter(rng, a, 10));
            pairs.push_back(p);
        }
        Report("1000 pairs of 60 lines", pairs);
    }

    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
