// Puts a Git LFS object into a stand-in's store for a repository, as a
// push would have left it (the id is taken as given).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "standin/lfsstore.h"

namespace standin_test {

inline void HoldLfsObject(const std::string &root, const std::string &repo,
                          const std::string &oid, const std::string &content)
{
    const std::string file = root + "/lfs-object.tmp";
    std::ofstream(file, std::ios::binary) << content;
    std::string why;
    EXPECT_TRUE(standin::LfsAddObject(root, repo, oid, file, &why)) << why;
}

}  // namespace standin_test
