// Helpers of the diff tests: input files in a private directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/filesys.h"
#include "support/strbuf.h"
#include "tests/files/filetest.h"

namespace difftest {

// Every line gets an LF, the last one too, so a text without a final line end cannot be built
// here; an empty list gives an empty text.
inline std::string Join(const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines) s += l + "\n";
    return s;
}

class DiffFiles : public ::testing::Test {
protected:
    std::string Put(const std::string &name, const std::string &data) {
        std::string p = dir / name;
        filetest::Spit(p, data);
        return p;
    }
    // Only sets the path and opens nothing itself; the caller owns the object.
    std::unique_ptr<FileSys> File(const std::string &path, FileSysType type = FTYPE_BINARY) {
        std::unique_ptr<FileSys> f(FileSys::Create(type));
        f->Set(StrPtr(path.c_str()));
        return f;
    }
    filetest::TempDir dir;
};

}  // namespace difftest
