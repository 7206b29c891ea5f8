// Digests kept between sessions: found only for the very file they were
// taken from, never kept for a file that changed during or just before,
// and the list survives damage and concurrent writers whole.
#include "standin/digestcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/standin/standin_fixture.h"
#include "util/qbfiles.h"

namespace {

using standin::FileStamp;

// Two well-formed digests that differ, so a test can tell a replaced entry from the one before it.
const std::string kSum = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOther = "FEDCBA9876543210FEDCBA9876543210";

class DigestCacheTest : public StandinRootTest {
protected:
    // A stamp as if the file had last changed an hour ago; the same for
    // the same inode.
    FileStamp Settled(uint64_t ino = 7)
    {
        FileStamp st;
        st.dev = 1;
        st.ino = ino;
        st.size = 5 << 20;
        st.mtimeNs = hourAgo;
        // The change time differs from the modification time, so the two fields cannot stand in
        // for each other unnoticed.
        st.ctimeNs = st.mtimeNs + 5;
        return st;
    }
    // Taken once for each test object. If Settled read the clock itself, two calls for the same
    // inode would give different stamps, and lookups that should succeed would fail.
    const int64_t hourAgo = standin::WallClockNs() - 3600 * 1000000000LL;
    std::string List()
    {
        // A missing list reads as an empty string, the same as an empty one.
        std::ifstream f(root + "/digests");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        // Matching by prefix also picks up any file whose name begins like the list's, so a
        // temporary left beside it would show.
        for (const QB::DirEntry &d : QB::ListDir(root, "", 0))
            if (d.name.compare(0, 7, "digests") == 0)
                out.push_back(d.name);
        return out;
    }
};

TEST_F(DigestCacheTest, FoundOnlyForTheSameFileWithTheSameTimes)
{
    const FileStamp kept = Settled();
    // The same stamp before and after says that the file held still while it was digested. The
    // path has a space and a line end in it, which a list made of lines must store without
    // breaking an entry.
    standin::KeepDigest(root, "/srv/a b\nc", kept, kept, standin::WallClockNs(), kSum);
    EXPECT_EQ(kSum, standin::KeptDigest(root, "/srv/a b\nc", kept));

    struct Case {
        const char *name;
        std::function<void(FileStamp &)> change;
    } cases[] = {
        {"another device", [](FileStamp &s) { s.dev++; }},
        {"another inode", [](FileStamp &s) { s.ino++; }},
        {"another size", [](FileStamp &s) { s.size--; }},
        {"another modification time", [](FileStamp &s) { s.mtimeNs++; }},
        {"another change time", [](FileStamp &s) { s.ctimeNs++; }},
    };
    // Each case changes one field of a fresh copy by one unit, so every field of the stamp has to
    // take part in the comparison by itself.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileStamp now = kept;
        c.change(now);
        EXPECT_EQ("", standin::KeptDigest(root, "/srv/a b\nc", now));
    }
    // This path is the kept one up to its line end; it would match if the entry were cut there.
    EXPECT_EQ("", standin::KeptDigest(root, "/srv/a b", kept)) << "another path";

    standin::ForgetDigest(root, "/srv/a b\nc");
    EXPECT_EQ("", standin::KeptDigest(root, "/srv/a b\nc", kept));
}

TEST_F(DigestCacheTest, NotKeptForAFileThatChangedDuringOrJustBefore)
{
    const int64_t now = standin::WallClockNs();
    struct Case {
        const char *name;
        std::function<void(FileStamp &before, FileStamp &after)> change;
    } cases[] = {
        {"changed while digested", [](FileStamp &, FileStamp &a) { a.ctimeNs++; }},
        {"grew while digested", [](FileStamp &, FileStamp &a) { a.size++; }},
        {"changed a moment before",
         [now](FileStamp &b, FileStamp &a) { b.ctimeNs = a.ctimeNs = now - 1000000; }},
        {"modification time in the future",
         [now](FileStamp &b, FileStamp &a) { b.mtimeNs = a.mtimeNs = now + 1000000000; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileStamp before = Settled(), after = before;
        c.change(before, after);
        // In the first two cases the stamps differ from each other. In the last two they are
        // equal, so only their closeness to now can refuse them: one change lies a millisecond
        // back, the other time a second ahead.
        standin::KeepDigest(root, "/srv/f", before, after, now, kSum);
        // Both stamps are tried, because an entry wrongly kept could be filed under either.
        EXPECT_EQ("", standin::KeptDigest(root, "/srv/f", before));
        EXPECT_EQ("", standin::KeptDigest(root, "/srv/f", after));
    }
    const FileStamp st = Settled();
    // The file is settled this time, so the refusal can come only from the malformed digest.
    standin::KeepDigest(root, "/srv/f", st, st, now, "not a digest");
    EXPECT_EQ("", standin::KeptDigest(root, "/srv/f", st));
}

TEST_F(DigestCacheTest, ANewDigestReplacesTheOldAndTheOldestGoFirst)
{
    const int64_t now = standin::WallClockNs();
    FileStamp st = Settled();
    standin::KeepDigest(root, "/srv/f", st, st, now, kSum);
    standin::KeepDigest(root, "/srv/f", st, st, now, kOther);
    EXPECT_EQ(kOther, standin::KeptDigest(root, "/srv/f", st));

    // With "/srv/f" already in the list, this loop brings it to one entry more than it may hold,
    // which pushes out the first one kept.
    for (size_t i = 0; i < standin::kKeptDigests; i++) {
        FileStamp other = Settled(100 + i);
        standin::KeepDigest(root, "/srv/n" + std::to_string(i), other, other, now, kSum);
    }
    EXPECT_EQ("", standin::KeptDigest(root, "/srv/f", st)) << "the oldest went";
    // Rebuilds the stamp of the loop's last round, inode 100 + kKeptDigests - 1; any other inode
    // would find nothing.
    FileStamp last = Settled(100 + standin::kKeptDigests - 1);
    EXPECT_EQ(kSum, standin::KeptDigest(
                        root, "/srv/n" + std::to_string(standin::kKeptDigests - 1), last));
    EXPECT_EQ(std::vector<std::string>{"digests"}, Names()) << "no temporary left";
    struct stat info;
    ASSERT_EQ(0, stat((root + "/digests").c_str(), &info));
    EXPECT_EQ(0600, static_cast<int>(info.st_mode & 0777));
}

// A damaged list finds nothing, and the next digest kept replaces it.
TEST_F(DigestCacheTest, ADamagedListIsIgnoredAndReplaced)
{
    const FileStamp st = Settled();
    standin::KeepDigest(root, "/srv/ab", st, st, standin::WallClockNs(), kSum);
    const std::string whole = List();
    ASSERT_FALSE(whole.empty());
    // An entry ends in a space, a dot and a line end, so dropping three characters removes exactly
    // that ending. The path is stored as hex digits, two for each byte: the 13 covers the space
    // and the 12 digits of "/srv/a".
    const std::string damaged[] = {
        whole.substr(0, whole.size() - 1),  // no line end
        whole.substr(0, whole.size() - 3) + "\n",  // no closing dot
        // Cut within the path: "/srv/a" is a name too.
        whole.substr(0, whole.find(" 2f73") + 13) + "\n",
        "garbage\n" + std::string(2 << 20, 'x'),
    };
    for (const std::string &text : damaged) {
        // The unnamed stream closes at the end of the statement, so the damaged text is in the
        // file before the lookups read it.
        std::ofstream(root + "/digests", std::ios::trunc) << text;
        EXPECT_EQ("", standin::KeptDigest(root, "/srv/ab", st));
        EXPECT_EQ("", standin::KeptDigest(root, "/srv/a", st));
    }
    standin::KeepDigest(root, "/srv/ab", st, st, standin::WallClockNs(), kSum);
    // The clock was read again for this second keep, yet the bytes are equal: the moment of
    // keeping leaves no mark in the list.
    EXPECT_EQ(whole, List());
}

// Sessions keep digests at the same time: a writer may lose another's
// entry, but every reader sees a whole list and no temporary stays.
TEST_F(DigestCacheTest, ConcurrentWritersLeaveAWholeList)
{
    const int64_t now = standin::WallClockNs();
    std::vector<std::thread> writers;
    // Four writers, each with a path of its own and 50 different stamps. The thread number is
    // captured by value, as the loop goes on changing it while the threads run.
    for (int t = 0; t < 4; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                FileStamp st = Settled(1000 * t + i);
                standin::KeepDigest(root, "/srv/t" + std::to_string(t), st, st, now, kSum);
            }
        });
    for (std::thread &w : writers)
        w.join();
    std::istringstream lines(List());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(" .", line.substr(line.size() - 2)) << line;
        count++;
    }
    // Each path has at most one entry, hence no more than four lines. Writers may overwrite each
    // other's work, so one line is all that is certain.
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 4);
    EXPECT_EQ(std::vector<std::string>{"digests"}, Names());
}

TEST_F(DigestCacheTest, StampOfARealFileFollowsItsChanges)
{
    const std::string path = base + "/file";
    std::ofstream(path) << "one";
    // The descriptor stays on the same inode, because the file is later truncated and rewritten in
    // place rather than replaced.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileStamp a, b;
    ASSERT_TRUE(standin::StampOf(fd, &a));
    EXPECT_EQ(3, a.size);
    // The same size with the old times set back: the change time still moves.
    const timespec old = {static_cast<time_t>(a.mtimeNs / 1000000000), a.mtimeNs % 1000000000};
    const timespec times[2] = {old, old};
    // File times may advance in coarse steps; the pause makes sure that the second change falls
    // into a later one.
    usleep(20000);
    std::ofstream(path, std::ios::trunc) << "two";
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    ASSERT_TRUE(standin::StampOf(fd, &b));
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.mtimeNs, b.mtimeNs);
    EXPECT_NE(a.ctimeNs, b.ctimeNs);
    close(fd);
    int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(standin::StampOf(dir, &a)) << "a directory has no stamp";
    close(dir);
}

}  // namespace
