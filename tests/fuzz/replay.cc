// Replays saved inputs through one fuzz target, for the ordinary test run:
// each argument is an input file or a folder of them.  A missing or empty
// folder fails, since every target keeps seeds.  Each input is handed over
// in a block of exactly its size, so a read past its end is caught.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool Run(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    return true;
}

// The files of a folder, in name order; false when there are none.
bool ListFolder(const std::string &dir, std::vector<std::string> *files) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (struct dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(path);
    }
    closedir(d);
    std::sort(files->begin(), files->end());
    return !files->empty();
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    // libFuzzer always tries the empty input first; so does the replay.
    uint8_t none = 0;
    LLVMFuzzerTestOneInput(&none, 0);

    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        struct stat st;
        std::vector<std::string> files;
        if (stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back(arg);
        } else if (!ListFolder(arg, &files)) {
            fprintf(stderr, "replay: no inputs in %s (every target keeps seeds there)\n",
                    arg.c_str());
            return 1;
        }
        for (const std::string &f : files) {
            if (!Run(f)) return 1;
            ++replayed;
        }
    }
    fprintf(stderr, "replay: %d inputs passed\n", replayed);
    return 0;
}
