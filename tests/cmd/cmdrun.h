// Runs a command with its standard output captured, as the front end would
// hand it on; the output is kept when the command throws too.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace cmdtest
