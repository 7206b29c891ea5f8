// The fixture of handler tests that work on files: the handlers run
// in-process (handlerharness.h) in a clean environment (clienttest.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"

namespace clienttest {

// Handlers run against files of a workspace of the test's own: a clean
// environment, umask 022, a recording ClientUser and the directory ws.
class WorkspaceTest : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        savedMask = umask(022);
        c.SetServerLevel(60);
        c.SetXfiles(7);
        c.SetHandlerUi(&ui);
        ws = base + "/ws";
        ASSERT_EQ(0, mkdir(ws.c_str(), 0755));
    }
    void TearDown() override
    {
        umask(savedMask);
        CleanEnvTest::TearDown();
    }

    mode_t savedMask = 022;
    HarnessClient c;
    Recorder ui;
    std::string ws;
};

}  // namespace clienttest
