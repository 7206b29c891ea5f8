#include "util/qbfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/util/debugcapture.h"
#include "util/qbexception.h"

namespace {

namespace fs = std::filesystem;

// A private scratch directory, removed with everything in it.
class Scratch {
public:
    explicit Scratch(const std::string &under = "/tmp") {
        std::string tmpl = under + "/qbfiles-test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char *made = mkdtemp(buf.data());
        if (made) path = made;
    }
    ~Scratch() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    std::string path;
};

void WriteFileText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Bytes that differ from block to block, so a repeated or dropped block
// shows up in the comparison.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return text;
}

mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Sets the process umask for one test.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved(umask(mask)) {}
    ~UmaskGuard() { umask(saved); }

private:
    mode_t saved;
};

// Sets or unsets an environment variable for one test.
class EnvGuard {
public:
    EnvGuard(const char *name, const char *value) : name(name) {
        const char *old = getenv(name);
        had = old != nullptr;
        if (had) saved = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), saved.c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::string name;
    std::string saved;
    bool had = false;
};

TEST(QbFiles, ExistenceTests) {
    Scratch s;
    ASSERT_FALSE(s.path.empty());
    WriteFileText(s / "file", "x");
    ASSERT_EQ(symlink((s / "file").c_str(), (s / "link").c_str()), 0);
    ASSERT_EQ(symlink(s.path.c_str(), (s / "dirlink").c_str()), 0);

    struct Row {
        std::string path;
        bool isDir;
        bool isFile;
    } rows[] = {
        {s.path, true, false},         {s / "file", false, true},
        {s / "missing", false, false}, {s / "link", false, true},  // the tests follow links
        {s / "dirlink", true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(QB::IsDir(r.path.c_str()), r.isDir);
        EXPECT_EQ(QB::IsFile(r.path.c_str()), r.isFile);
    }
    EXPECT_TRUE(QB::HasModeBits(s.path.c_str(), S_IFDIR));
    EXPECT_FALSE(QB::HasModeBits((s / "missing").c_str(), ~0));
}

TEST(QbFiles, ChangeDirThrowsOnFailure) {
    Scratch s;
    std::string before = QB::GetCwd();
    EXPECT_TRUE(QB::ChangeDir(s.path.c_str()));
    EXPECT_EQ(QB::GetCwd(), fs::canonical(s.path).string());
    EXPECT_TRUE(QB::ChangeDir(before.c_str()));

    std::string missing = s / "missing";
    try {
        QB::ChangeDir(missing.c_str());
        FAIL() << "no exception";
    } catch (const QB::QbGeneralException &e) {
        std::string what = e.what();
        EXPECT_NE(what.find("chdir"), std::string::npos) << what;
        EXPECT_NE(what.find(missing), std::string::npos) << what;
        EXPECT_NE(what.find(strerror(ENOENT)), std::string::npos) << what;
    }
    EXPECT_EQ(QB::GetCwd(), before);
}

TEST(QbFiles, CopyFileSizesAroundTheBlock) {
    Scratch s;
    UmaskGuard mask(002);
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537),
                        size_t(3 * 65536 + 5)}) {
        SCOPED_TRACE(size);
        std::string text = Pattern(size);
        WriteFileText(s / "src", text);
        // A longer old target must not leave a tail behind.
        WriteFileText(s / "dst", std::string(size + 70000, 'z'));
        ASSERT_TRUE(QB::CopyFile(s / "src", s / "dst"));
        EXPECT_EQ(ReadFileText(s / "dst"), text);
    }
    // A new target is 0660 less the umask.
    ASSERT_TRUE(QB::CopyFile(s / "src", s / "fresh"));
    EXPECT_EQ(ModeOf(s / "fresh") & 07777, 0660u);
}

TEST(QbFiles, CopyFileFailures) {
    Scratch s;
    errno = 0;
    EXPECT_FALSE(QB::CopyFile(s / "missing", s / "dst"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(s / "dst"));

    WriteFileText(s / "src", "abc");
    errno = 0;
    EXPECT_FALSE(QB::CopyFile(s / "src", s / "no/such/dir/dst"));
    EXPECT_EQ(errno, ENOENT);

    // Reading a directory fails after the target was opened: the
    // half-made target does not stay.
    fs::create_directory(s / "adir");
    errno = 0;
    EXPECT_FALSE(QB::CopyFile(s / "adir", s / "dst"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(fs::exists(s / "dst"));
    EXPECT_EQ(ReadFileText(s / "src"), "abc");

    // Onto itself, directly or through a hard link: refused, not emptied.
    ASSERT_EQ(link((s / "src").c_str(), (s / "hard").c_str()), 0);
    for (const char *target : {"src", "hard"}) {
        SCOPED_TRACE(target);
        errno = 0;
        EXPECT_FALSE(QB::CopyFile(s / "src", s / target));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ReadFileText(s / "src"), "abc");
    }
}

// A directory on another file system than the scratch directory, if any.
std::string OtherFileSystem(const std::string &here) {
    struct stat a, b;
    if (stat(here.c_str(), &a) != 0) return "";
    for (const char *candidate : {"/dev/shm", "/run", "/tmp", "/var/tmp"}) {
        if (stat(candidate, &b) == 0 && S_ISDIR(b.st_mode) && b.st_dev != a.st_dev &&
            access(candidate, W_OK) == 0)
            return candidate;
    }
    return "";
}

TEST(QbFiles, MoveFile) {
    Scratch s;
    std::string text = Pattern(65537);
    WriteFileText(s / "a", text);
    ASSERT_TRUE(QB::MoveFile(s / "a", s / "b"));
    EXPECT_FALSE(fs::exists(s / "a"));
    EXPECT_EQ(ReadFileText(s / "b"), text);

    errno = 0;
    EXPECT_FALSE(QB::MoveFile(s / "missing", s / "c"));
    EXPECT_EQ(errno, ENOENT);

    std::string other = OtherFileSystem(s.path);
    if (other.empty()) GTEST_SKIP() << "no second writable file system";
    Scratch far(other);
    ASSERT_FALSE(far.path.empty());
    ASSERT_TRUE(QB::MoveFile(s / "b", far / "moved"));
    EXPECT_FALSE(fs::exists(s / "b"));
    EXPECT_EQ(ReadFileText(far / "moved"), text);

    // A copy that cannot be made leaves the source where it was.
    WriteFileText(s / "keep", "keep");
    EXPECT_FALSE(QB::MoveFile(s / "keep", far / "no/such/dir"));
    EXPECT_EQ(ReadFileText(s / "keep"), "keep");
}

TEST(QbFiles, MkDirChains) {
    Scratch s;
    DebugCapture capture(6);
    bool ok = false;
    std::string made = QB::MkDir({s.path, "a", "b"}, &ok, 0755);
    EXPECT_TRUE(ok);
    EXPECT_EQ(made, s / "a/b");
    EXPECT_TRUE(QB::IsDir((s / "a/b").c_str()));
    std::string log = capture.Take();
    EXPECT_NE(log.find("In MkDir, dirpath: '" + s / "a" + "'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("already exists skip MkDir(): " + s.path), std::string::npos) << log;

    // Existing levels are fine.
    ok = false;
    EXPECT_EQ(QB::MkDir({s.path, "a", "b"}, &ok, 0755), s / "a/b");
    EXPECT_TRUE(ok);

    // A file in the way fails that level and every one below, but the
    // full path still comes back.
    WriteFileText(s / "f", "");
    ok = true;
    EXPECT_EQ(QB::MkDir({s.path, "f", "g"}, &ok, 0755), s / "f/g");
    EXPECT_FALSE(ok);
    EXPECT_NE(capture.Take().find("\tMkDir failed: errno  is "), std::string::npos);

    ok = false;
    EXPECT_EQ(QB::MkDir({}, &ok, 0755), "");
    EXPECT_TRUE(ok);
}

TEST(QbFiles, MakeDirectory) {
    Scratch s;
    EXPECT_TRUE(QB::MakeDirectory(s / "x/y/z", 0700, true));
    EXPECT_TRUE(QB::IsDir((s / "x/y/z").c_str()));
    EXPECT_EQ(ModeOf(s / "x/y") & 07777, 0700u);
    EXPECT_TRUE(QB::MakeDirectory(s / "x/y/z", 0700, true));  // again: nothing to do

    // Without parents only the last level may be missing.
    EXPECT_FALSE(QB::MakeDirectory(s / "p/q", 0700, false));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(QB::MakeDirectory(s / "p", 0700, false));
    EXPECT_FALSE(QB::MakeDirectory(s / "p", 0700, false));
    EXPECT_EQ(errno, EEXIST);

    // A relative chain is made from the working directory.
    std::string before = QB::GetCwd();
    ASSERT_TRUE(QB::ChangeDir(s.path.c_str()));
    EXPECT_TRUE(QB::MakeDirectory(std::string("r1/r2"), 0755, true));
    QB::ChangeDir(before.c_str());
    EXPECT_TRUE(QB::IsDir((s / "r1/r2").c_str()));

    // Slashes only: the root exists; nothing at all is no directory.
    EXPECT_TRUE(QB::MakeDirectory("///", 0755, true));
    EXPECT_FALSE(QB::MakeDirectory("", 0755, true));
}

TEST(QbFiles, MakeTempDir) {
    Scratch s;
    UmaskGuard mask(0);
    {
        EnvGuard env("TMPDIR", s.path.c_str());
        std::string made = QB::MakeTempDir(0700);
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(QB::DirName(made), s.path);
        std::string name = made.substr(s.path.size() + 1);
        EXPECT_EQ(name.size(), 12u);
        EXPECT_EQ(name.compare(0, 6, "korvo."), 0) << name;
        EXPECT_EQ(ModeOf(made) & 07777, 0700u);
        EXPECT_NE(QB::MakeTempDir(0700), made);
    }

    std::string before = QB::GetCwd();
    ASSERT_TRUE(QB::ChangeDir(s.path.c_str()));
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty TMPDIR" : "no TMPDIR");
        EnvGuard env("TMPDIR", value);
        std::string made = QB::MakeTempDir(0700);
        EXPECT_EQ(made.compare(0, 8, "./korvo."), 0) << made;
        EXPECT_EQ(ModeOf(made) & 07777, 0700u);
    }
    QB::ChangeDir(before.c_str());

    DebugCapture capture;
    EnvGuard env("TMPDIR", (s / "missing").c_str());
    EXPECT_EQ(QB::MakeTempDir(0700), "");
    EXPECT_EQ(capture.Take(), "failed to create temp dir, error=" + std::to_string(ENOENT) + "\n");
}

// Some file systems give no entry types; the fallback must not follow
// links either.
TEST(QbFiles, EntryTypeWithoutDirentType) {
    Scratch s;
    fs::create_directory(s / "d");
    WriteFileText(s / "f", "");
    ASSERT_EQ(symlink((s / "d").c_str(), (s / "dl").c_str()), 0);
    ASSERT_EQ(symlink((s / "f").c_str(), (s / "fl").c_str()), 0);
    struct Row {
        const char *name;
        bool isDir;
        bool isFile;
    } rows[] = {{"d", true, false},
                {"f", false, true},
                {"dl", false, false},
                {"fl", false, false},
                {"missing", false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        dirent ent{};
        ent.d_type = DT_UNKNOWN;
        strncpy(ent.d_name, r.name, sizeof ent.d_name - 1);
        QB::DirEntry entry;
        entry.isDir = entry.isFile = true;
        QB::GetEntryType(entry, &ent, s.path);
        EXPECT_EQ(entry.isDir, r.isDir);
        EXPECT_EQ(entry.isFile, r.isFile);
    }
}

std::set<std::string> Names(const std::vector<QB::DirEntry> &entries) {
    std::set<std::string> out;
    for (const QB::DirEntry &e : entries)
        out.insert(e.dir + "|" + e.name + (e.isDir ? "/" : "") + (e.isFile ? "" : "?"));
    return out;
}

TEST(QbFiles, ListDirSuffixAndDepth) {
    Scratch s;
    fs::create_directories(s / "sub/deeper");
    WriteFileText(s / "a.pack", "");
    WriteFileText(s / "a.idx", "");
    WriteFileText(s / "sub/b.pack", "");
    WriteFileText(s / "sub/deeper/c.pack", "");
    ASSERT_EQ(symlink((s / "sub").c_str(), (s / "link.pack").c_str()), 0);

    auto all = QB::ListDir(s.path, "", 0);
    EXPECT_EQ(Names(all), (std::set<std::string>{s.path + "|./?", s.path + "|../?",
                                                 s.path + "|a.pack", s.path + "|a.idx",
                                                 s.path + "|sub/?", s.path + "|link.pack?"}));

    // A suffix filters names but not the descent; a link is never entered.
    auto packs = QB::ListDir(s.path, ".pack", -1);
    EXPECT_EQ(Names(packs),
              (std::set<std::string>{s.path + "|a.pack", s.path + "|link.pack?",
                                     s.path + "/sub|b.pack", s.path + "/sub/deeper|c.pack"}));
    EXPECT_EQ(Names(QB::ListDir(s.path, ".pack", 1)),
              (std::set<std::string>{s.path + "|a.pack", s.path + "|link.pack?",
                                     s.path + "/sub|b.pack"}));

    // A sub-directory's listing follows right after its own entry.
    auto tree = QB::ListDir(s.path, "", -1);
    auto sub = std::find_if(tree.begin(), tree.end(),
                            [](const QB::DirEntry &e) { return e.name == "sub"; });
    ASSERT_NE(sub, tree.end());
    ASSERT_NE(sub + 1, tree.end());
    EXPECT_EQ((sub + 1)->dir, s.path + "/sub");

    EXPECT_TRUE(QB::ListDir(s / "missing", "", -1).empty());
}

TEST(QbFiles, FindPackFile) {
    Scratch s;
    DebugCapture capture(3);
    EXPECT_EQ(QB::FindPackFile(s.path), "");
    WriteFileText(s / "pack-1.idx", "");
    WriteFileText(s / "pack-1.pack", "");
    EXPECT_EQ(QB::FindPackFile(s.path), s / "pack-1.pack");
    EXPECT_EQ(capture.Take(), "packfile = ''\npackfile = '" + s / "pack-1.pack" + "'\n");
}

TEST(QbFiles, RemoveDirModes) {
    Scratch s;
    auto plant = [&] {
        fs::create_directories(s / "t/sub/deep");
        WriteFileText(s / "t/f1", "1");
        WriteFileText(s / "t/sub/f2", "2");
        WriteFileText(s / "t/sub/deep/f3", "3");
    };

    plant();
    DebugCapture capture;
    EXPECT_FALSE(QB::RemoveDir(s / "t", false, false));  // plain rmdir of a full directory
    EXPECT_TRUE(fs::exists(s / "t/f1"));

    EXPECT_FALSE(QB::RemoveDir(s / "t", false, true));  // files go, the sub-directory stays
    EXPECT_FALSE(fs::exists(s / "t/f1"));
    EXPECT_TRUE(fs::exists(s / "t/sub/f2"));

    // Each removal is a trace of the most detailed levels.
    EXPECT_EQ(capture.Take(), "");
    Tunables::SetValue(DT_KORVO, 5);
    EXPECT_TRUE(QB::RemoveDir(s / "t", true, true));
    EXPECT_FALSE(fs::exists(s / "t"));
    std::string log = capture.Take();
    EXPECT_NE(log.find("unlink(" + s / "t/sub/deep/f3" + ")\n"), std::string::npos) << log;
    EXPECT_NE(log.find("rmdir(" + s / "t" + ")\n"), std::string::npos) << log;

    fs::create_directory(s / "empty");
    EXPECT_TRUE(QB::RemoveDir(s / "empty", false, false));
    EXPECT_FALSE(QB::RemoveDir(s / "missing", true, true));
}

TEST(QbFiles, RemoveDirLeavesLinkTargetsAlone) {
    Scratch s;
    fs::create_directories(s / "outside/inner");
    WriteFileText(s / "outside/precious", "keep");
    WriteFileText(s / "outside/inner/also", "keep");
    fs::create_directories(s / "t/sub");
    WriteFileText(s / "t/sub/f", "");
    ASSERT_EQ(symlink((s / "outside").c_str(), (s / "t/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((s / "outside/precious").c_str(), (s / "t/filelink").c_str()), 0);
    ASSERT_EQ(symlink((s / "gone").c_str(), (s / "t/dangling").c_str()), 0);

    DebugCapture capture;
    EXPECT_TRUE(QB::RemoveDir(s / "t", true, true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s / "t")));
    EXPECT_EQ(ReadFileText(s / "outside/precious"), "keep");
    EXPECT_EQ(ReadFileText(s / "outside/inner/also"), "keep");
}

TEST(QbFiles, DescriptorLoops) {
    int in[2], a[2], b[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);

    ASSERT_EQ(QB::WriteString(in[1], "0123456789"), 10);
    close(in[1]);
    std::vector<char> buffer(4096, 'x');
    EXPECT_EQ(QB::TeeBlock(in[0], a[1], b[1], 4096, buffer.data()), 10);
    EXPECT_EQ(QB::TeeBlock(in[0], a[1], b[1], 4096, buffer.data()), 0);
    close(a[1]);
    close(b[1]);
    for (int fd : {a[0], b[0]}) {
        char got[32];
        int n = 0;
        EXPECT_EQ(QB::ReadFull(fd, sizeof got, got, &n), 0);  // the end came first
        EXPECT_EQ(std::string(got, n), "0123456789");
        close(fd);
    }
    close(in[0]);

    // A failing read is a failure, never a count.
    EXPECT_EQ(QB::TeeBlock(-1, 1, 2, 16, buffer.data()), -1);
    int n = 5;
    EXPECT_LT(QB::ReadFull(-1, 4, buffer.data(), &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_LT(QB::WriteFull(-1, 4, "abcd"), 0);
}

// Test double of the server conversation: records what it is handed.
struct PushLog {
    int conversations = 0;
    std::vector<std::pair<std::string, std::string>> pushed;
    std::set<std::string> refuse;  // Push answers false
    std::string reject;            // Push throws, as on a server error
};

class FakePusher : public QB::LfsObjectPusher {
public:
    explicit FakePusher(PushLog *log) : log(log) {}
    bool Push(const std::string &oid, const std::string &path) override {
        if (oid == log->reject)
            throw QB::QbV9Exception(QB::V9OtherError, "Unable to push LFS object: rejected", "test",
                                    __LINE__);
        log->pushed.emplace_back(oid, path);
        return log->refuse.count(oid) == 0;
    }

private:
    PushLog *log;
};

QB::LfsPusherFactory FactoryFor(PushLog *log) {
    return [log](QB::CmdV9Config *) {
        ++log->conversations;
        return std::make_unique<FakePusher>(log);
    };
}

std::string Oid(char fill) {
    return std::string(64, fill);
}

class LfsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(s.path.empty());
        before = QB::GetCwd();
        fs::create_directories(s / "ab/cd");
        fs::create_directories(s / "ab/ce");
        WriteFileText(s / "ab/cd/" + Oid('a'), "1");
        WriteFileText(s / "ab/cd/" + Oid('b'), "2");
        WriteFileText(s / "ab/ce/" + Oid('c'), "3");
        QB::ChangeDir(s.path.c_str());
    }
    void TearDown() override { QB::ChangeDir(before.c_str()); }

    std::set<std::string> Pushed() const {
        std::set<std::string> out;
        for (const auto &p : log.pushed) out.insert(p.first + " " + p.second);
        return out;
    }

    Scratch s;
    std::string before;
    PushLog log;
};

TEST_F(LfsWalk, PushesEveryObjectByItsName) {
    EXPECT_EQ(QB::LfsPushFromGitLfsDir(".", nullptr, FactoryFor(&log)), 3);
    EXPECT_EQ(Pushed(), (std::set<std::string>{Oid('a') + " ./ab/cd/" + Oid('a'),
                                               Oid('b') + " ./ab/cd/" + Oid('b'),
                                               Oid('c') + " ./ab/ce/" + Oid('c')}));
    EXPECT_EQ(log.conversations, 4);  // one per directory level
}

TEST_F(LfsWalk, BadNamesAreSkipped) {
    WriteFileText(s / Oid('d'), "top");                    // a valid id at the top
    WriteFileText(s / "ab/cd/" + Oid('A'), "upper");       // upper case
    WriteFileText(s / "ab/cd/" + Oid('e') + "0", "long");  // 65 digits
    WriteFileText(s / "ab/cd/x", "short");
    WriteFileText(s / "ab/cd/" + Oid('f').replace(10, 1, "g"), "not hex");
    fs::create_directories(s / "abc/de");  // not a two-character level
    WriteFileText(s / "abc/de/" + Oid('1'), "");
    ASSERT_EQ(symlink((s / "ab").c_str(), (s / "zz").c_str()), 0);  // a linked level

    DebugCapture capture;
    EXPECT_EQ(QB::LfsPushFromGitLfsDir(".", nullptr, FactoryFor(&log)), 4);
    EXPECT_EQ(Pushed(), (std::set<std::string>{
                            Oid('a') + " ./ab/cd/" + Oid('a'), Oid('b') + " ./ab/cd/" + Oid('b'),
                            Oid('c') + " ./ab/ce/" + Oid('c'), Oid('d') + " ./" + Oid('d')}));
    std::string lines = capture.Take();
    EXPECT_NE(lines.find("skipping ./ab/cd/x: not an LFS object id\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("skipping ./ab/cd/" + Oid('A')), std::string::npos) << lines;
}

TEST_F(LfsWalk, FailuresAndServerErrors) {
    log.refuse.insert(Oid('a'));
    DebugCapture capture;
    EXPECT_EQ(QB::LfsPushFromGitLfsDir(".", nullptr, FactoryFor(&log)), -1);
    EXPECT_EQ(log.pushed.size(), 3u);  // the others are still tried
    EXPECT_NE(
        capture.Take().find("LfsPushFromGitLfsDir: failed to lfs-push lfs  " + Oid('a') + "\n"),
        std::string::npos);

    // A refused object stops no other, and each failure is counted.
    for (const char first : {'a', 'c'}) {
        log = PushLog();
        log.reject = Oid(first);
        log.refuse.insert(Oid('b'));
        EXPECT_EQ(QB::LfsPushFromGitLfsDir(".", nullptr, FactoryFor(&log)), -2) << first;
        std::set<std::string> tried;
        for (const auto &p : log.pushed) tried.insert(p.first);
        tried.insert(log.reject);
        EXPECT_EQ(tried, (std::set<std::string>{Oid('a'), Oid('b'), Oid('c')})) << first;
    }

    log = PushLog();
    EXPECT_EQ(QB::LfsPushFromGitLfsDir("missing", nullptr, FactoryFor(&log)), 0);
    EXPECT_EQ(log.conversations, 0);
}

TEST_F(LfsWalk, InstalledFactory) {
    QB::LfsPusherFactory previous = QB::SetLfsPusherFactory(nullptr);
    EXPECT_THROW(QB::LfsPushFromGitLfsDir(".", nullptr), QB::QbV9Exception);
    QB::SetLfsPusherFactory(FactoryFor(&log));
    EXPECT_EQ(QB::LfsPushFromGitLfsDir(".", nullptr), 3);
    QB::SetLfsPusherFactory(previous);
}

}  // namespace
