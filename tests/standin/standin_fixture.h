// A fresh server root in a private temporary folder for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "standin/store.h"

class StandinRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/standin-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        root = base + "/root";
        std::string why;
        ASSERT_TRUE(standin::Store::Init(root, &why)) << why;
    }
    void TearDown() override
    {
        // base is still empty when mkdtemp failed, and then there is nothing to remove.
        if (!base.empty()) {
            std::string cmd = "rm -rf '" + base + "'";
            (void)system(cmd.c_str());
        }
    }

    std::string base;
    std::string root;
};
