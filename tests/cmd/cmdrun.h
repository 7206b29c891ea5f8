// Runs a command with its standard output captured, as the front end would
// hand it on; the output is kept when the command throws too.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cmd/qbcmd.h"

namespace cmdtest {

inline int RunCaptured(QB::Cmd &cmd, std::string *out) {
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        status = cmd();
    } catch (...) {
        *out = testing::internal::GetCapturedStdout();
        throw;
    }
    *out = testing::internal::GetCapturedStdout();
    return status;
}

// The same with standard input read from the file input (a request body),
// standard input restored afterwards.
inline int RunWithInput(QB::Cmd &cmd, const std::string &input, std::string *out) {
    const int saved = dup(0);
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    struct Restore {
        int saved;
        ~Restore() {
            dup2(saved, 0);
            close(saved);
        }
    } restore{saved};
    return RunCaptured(cmd, out);
}

}  // namespace cmdtest
