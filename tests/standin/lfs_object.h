// What the tests of Git LFS objects share: an object put into a stand-in's
// store for a repository, as a push would have left it (the id is taken as
// given), an object's id, test bytes, and counts of files and words.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "standin/lfsstore.h"
#include "support/digest.h"
#include "support/strbuf.h"
#include "util/qbfiles.h"

namespace standin_test {

inline std::string Sha256(const std::string &data)
{
    SHA256Digester sha;
    sha.Update(StrPtr(data.data(), static_cast<int>(data.size())));
    StrBuf hex;
    sha.Final(&hex);
    return hex.Text();
}

// size bytes of every value, different for each seed.
inline std::string Bytes(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(i * 31 + i / 997 + seed);
    return s;
}

// How often what stands in text.
inline size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Regular files anywhere below dir.
inline int FilesBelow(const std::string &dir)
{
    int n = 0;
    for (const QB::DirEntry &entry : QB::ListDir(dir, "", -1))
        n += entry.isFile ? 1 : 0;
    return n;
}

inline void HoldLfsObject(const std::string &root, const std::string &repo,
                          const std::string &oid, const std::string &content)
{
    const std::string file = root + "/lfs-object.tmp";
    std::ofstream(file, std::ios::binary) << content;
    std::string why;
    EXPECT_TRUE(standin::LfsAddObject(root, repo, oid, file, &why)) << why;
}

}  // namespace standin_test
