#include "util/qbutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "tests/util/debugcapture.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"

namespace {

using QB::StrVec;

TEST(QbUtils, SplitTable)
{
    struct Row {
        const char *text;
        const char *delims;
        StrVec want;
    } rows[] = {
        {"a//b/", "/", {"a", "b"}},
        {"", "/", {}},
        {"///", "/", {}},
        {"x=1;y=2&&z", "&;", {"x=1", "y=2", "z"}},
        {"/usr/bin/korvo", "/", {"usr", "bin", "korvo"}},
        {"plain", "/", {"plain"}},
        {"a b", "", {"a b"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(QB::Split(r.text, r.delims), r.want);
    }
    StrVec out{"keep"};
    QB::SplitAny("p;q", out, ";");
    EXPECT_EQ(out, (StrVec{"keep", "p", "q"}));
}

TEST(QbUtils, JoinAndEndsWith)
{
    EXPECT_EQ(QB::Join({}, ", "), "");
    EXPECT_EQ(QB::Join({"one"}, ", "), "one");
    EXPECT_EQ(QB::Join({"a", "", "c"}, " "), "a  c");
    EXPECT_TRUE(QB::EndsWith("repo.git", ".git"));
    EXPECT_FALSE(QB::EndsWith("git", ".git"));
    EXPECT_TRUE(QB::EndsWith("", ""));
    EXPECT_TRUE(QB::EndsWith("x", ""));
    EXPECT_FALSE(QB::EndsWith("agit", ".git"));
}

TEST(QbUtils, PathTable)
{
    EXPECT_EQ(QB::DirName("a/b/c"), "a/b");
    EXPECT_EQ(QB::DirName("a"), "a");
    EXPECT_EQ(QB::DirName("/a"), "");
    EXPECT_EQ(QB::JoinPath("a", "b"), "a/b");
    EXPECT_EQ(QB::JoinPath("a/", "b"), "a/b");
    EXPECT_EQ(QB::JoinPath("", "korvo.XXXXXX"), "/korvo.XXXXXX");
    EXPECT_EQ(QB::JoinPaths({}), "");
    EXPECT_EQ(QB::JoinPaths({"/var"}), "/var");
    EXPECT_EQ(QB::JoinPaths({"/var/", "cache", "repo.git"}), "/var/cache/repo.git");
}

TEST(QbUtils, GetCwdFollowsChdir)
{
    std::string before = QB::GetCwd();
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(QB::GetCwd(), "/");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(QB::GetCwd(), before);
}

struct UrlRow {
    const char *url;
    bool ok;
    const char *scheme, *user, *password, *host, *port, *path;
};

// Credentials are only taken from the authority, at its last '@'; host and
// port only from the authority; a ':' or '@' in the path stays path.
const UrlRow kUrlRows[] = {
    {"http://alice:s3cret@example.com:8080/x/y", true, "http", "alice", "s3cret", "example.com", "8080", "x/y"},
    {"https://example.com/depot/repo", true, "https", "", "", "example.com", "", "depot/repo"},
    {"v9qb://1666/repo", true, "v9qb", "", "", "1666", "", "repo"},
    {"v9qb://host:1666/depot/repo", true, "v9qb", "", "", "host", "1666", "depot/repo"},
    {"v9qb://bob@host:1666", true, "v9qb", "bob", "", "host", "1666", ""},
    {"https://host/a@b", true, "https", "", "", "host", "", "a@b"},
    {"https://host/a:b", true, "https", "", "", "host", "", "a:b"},
    {"https://u:p@ss:w@rd@host/r", true, "https", "u", "p@ss:w@rd", "host", "", "r"},
    {"https://u%40x:pw@host/r@x:y", true, "https", "u%40x", "pw", "host", "", "r@x:y"},
    {"https://:pw@host", true, "https", "", "pw", "host", "", ""},
    {"https://@host", true, "https", "", "", "host", "", ""},
    {"file:///srv/git", true, "file", "", "", "", "", "srv/git"},
    {"git@host:repo.git", false, "", "", "", "", "", ""},
    {"", false, "", "", "", "", "", ""},
};

TEST(QbUtils, ParseUrlTable)
{
    for (const UrlRow &r : kUrlRows) {
        SCOPED_TRACE(r.url);
        QB::UrlParts parts;
        parts.host = "untouched";
        parts.plainUrl = "plain";
        ASSERT_EQ(QB::ParseUrl(parts, r.url), r.ok);
        EXPECT_EQ(parts.plainUrl, "plain");
        if (!r.ok) {
            EXPECT_EQ(parts.host, "untouched");
            continue;
        }
        EXPECT_EQ(parts.scheme, r.scheme);
        EXPECT_EQ(parts.user, r.user);
        EXPECT_EQ(parts.password, r.password);
        EXPECT_EQ(parts.host, r.host);
        EXPECT_EQ(parts.port, r.port);
        EXPECT_EQ(parts.path, r.path);
    }
}

TEST(QbUtils, SplitHttpUrlCredentialsTable)
{
    struct Row {
        const char *url;
        bool ok;
        const char *plain;
    } rows[] = {
        {"https://user:password@example.com/repo.git", true, "https://example.com/repo.git"},
        {"http://token@example.com", true, "http://example.com"},
        {"https://u:p@ss@example.com/r", true, "https://example.com/r"},
        {"https://example.com/a@b", false, ""},
        {"https://example.com/repo.git", false, ""},
        {"ssh://git@example.com/repo.git", false, ""},
        {"example.com/repo", false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        QB::UrlParts parts;
        parts.host = "untouched";
        ASSERT_EQ(QB::SplitHttpUrlCredentials(parts, r.url), r.ok);
        EXPECT_EQ(parts.plainUrl, r.plain);
        EXPECT_EQ(parts.host, "untouched");
    }
}

TEST(QbUtils, MaskUrlCredentialsTable)
{
    struct Row {
        const char *text;
        const char *masked;
    } rows[] = {
        {"https://user:pw@host/r", "https://******@host/r"},
        {"https://u:p@ss@host/r", "https://******@host/r"},
        {"https://host/a@b", "https://host/a@b"},
        {"no url here", "no url here"},
        {"git clone https://a:b@h1/x https://c@h2/y", "git clone https://******@h1/x https://******@h2/y"},
        {"{\"git_url\":\"https://tok:x-oauth@github.com/o/r.git\"}",
         "{\"git_url\":\"https://******@github.com/o/r.git\"}"},
        {"tail://", "tail://"},
        {"x://@", "x://******@"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(QB::MaskUrlCredentials(r.text), r.masked);
    }
}

TEST(QbUtils, UrlDecodeAcceptsStrictEscapes)
{
    EXPECT_EQ(QB::UrlDecode("%2F"), "/");
    EXPECT_EQ(QB::UrlDecode("%2f"), "/");
    EXPECT_EQ(QB::UrlDecode("a+b"), "a+b");
    EXPECT_EQ(QB::UrlDecode("repo%20name%c3%a9"), "repo name\xc3\xa9");
    EXPECT_EQ(QB::UrlDecode(""), "");
    EXPECT_EQ(QB::UrlDecode("%25"), "%");
}

TEST(QbUtils, UrlDecodeRejectsLooseOrControlEscapes)
{
    const char *bad[] = {
        "100%",     // stray '%' at the end
        "%4",       // truncated
        "a%4 b",    // blank inside the escape
        "%zz", "%-1", "%+1", "% 1", "%x1", "%1g",
        "%00",      // decoded NUL
        "a%0Ab",    // decoded newline
        "%09", "%1f", "%7F",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        try {
            QB::UrlDecode(text);
            ADD_FAILURE() << "accepted";
        } catch (const QB::QbHttpException &e) {
            EXPECT_STREQ(e.what(), "stream decode failure");
            EXPECT_EQ(e.Code(), QB::HttpInternalServerError);
            EXPECT_EQ(e.File(), "util/qbutils");
        }
    }
}

TEST(QbUtils, HexByteAndEncoding)
{
    EXPECT_EQ(QB::HexByte(""), 0);
    EXPECT_EQ(QB::HexByte("2f"), 0x2f);
    EXPECT_EQ(QB::HexByte("1ff"), 0xff);
    EXPECT_THROW(QB::HexByte("zz"), QB::QbHttpException);
    EXPECT_EQ(QB::PercentEncodeByte(0xAB), "%ab");
    EXPECT_EQ(QB::UrlEncode("a.b"), "a%2eb");
    EXPECT_EQ(QB::UrlEncode("a~b_c-d"), "a~b_c-d");
    EXPECT_EQ(QB::UrlEncode("a b/\xff"), "a%20b%2f%ff");
    std::string all;
    for (int c = 0x20; c < 0x7f; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(QB::UrlDecode(QB::UrlEncode(all)), all);
}

// A field of a log line keeps its line and reads back as it was sent:
// what the log escapes, and tab and '%', as %xx; valid UTF-8 as it is.
TEST(QbUtils, LogSafeTextTable)
{
    const struct {
        std::string text, written;
    } cases[] = {
        {"refs/heads/caf\xc3\xa9", "refs/heads/caf\xc3\xa9"},
        {"100%\tdone\n", "100%25%09done%0a"},
        {"a\xc2\x9b" "2Jb\xc2\x85" "c", "a%c2%9b2Jb%c2%85c"},
        {"x\x9b\xc0\xaf\xed\xa0\x80\xf0\x9f", "x%9b%c0%af%ed%a0%80%f0%9f"},
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
    };
    auto decoded = [](const std::string &text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '%') {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        return out;
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QB::LogSafeText(c.text), c.written);
        EXPECT_EQ(decoded(c.written), c.text);
    }
}

TEST(QbUtils, RepoPathPatternMatchesRepositoryNames)
{
    std::regex pattern(QB::RepoPathPattern());
    EXPECT_TRUE(std::regex_match("graph/repo", pattern));
    EXPECT_TRUE(std::regex_match("g-1_x/sub/repo.git", pattern));
    EXPECT_FALSE(std::regex_match("1graph/repo", pattern));
    EXPECT_FALSE(std::regex_match("graph", pattern));
}

TEST(QbUtils, ShellQuotingKeepsHostileValuesOneWord)
{
    EXPECT_EQ(QB::ShellQuote(""), "''");
    EXPECT_EQ(QB::ShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(QB::ShellLine({"git", "init", "--bare"}), "'git' 'init' '--bare'");

    // Each hostile value must come back from the shell byte for byte.
    const char *hostile[] = {"a b", "$(touch pwned)", "`id`", "x;y", "'\"", "*", "a\nb", "--", "\\"};
    for (const char *value : hostile) {
        SCOPED_TRACE(value);
        std::string line = QB::ShellLine({"printf", "%s", value});
        FILE *p = popen(line.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(out, value);
    }
    EXPECT_NE(access("pwned", F_OK), 0);
}

TEST(QbUtils, UmaskAndUserIds)
{
    int old = QB::SetUmask(0002);
    EXPECT_EQ(QB::SetUmask(old), 0002);
    std::string ids = QB::DescribeUserIds();
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    EXPECT_EQ(ids.rfind("ruid=" + uid + ", euid=", 0), 0u) << ids;
    EXPECT_NE(ids.find("; rgid=" + gid + ", egid="), std::string::npos) << ids;
    EXPECT_EQ(ids.back(), '\n');

    setenv("KORVO_TEST_UNSET", "1", 1);
    EXPECT_EQ(QB::UnsetEnv("KORVO_TEST_UNSET"), 0);
    EXPECT_EQ(getenv("KORVO_TEST_UNSET"), nullptr);
}

TEST(QbUtils, Base64DecodeTextTable)
{
    struct Row {
        std::string text;
        std::string want;
    } rows[] = {
        {"YWxpY2U6czNjcmV0", "alice:s3cret"},
        {"dTpwOnc=", "u:p:w"},
        {"", ""},
        {std::string("YWJj\0ZGVm", 9), "abc"},   // input ends at its NUL
        {"YQBi", "a"},                          // result ends at its NUL
        {"not base64!", ""},                    // malformed gives nothing
        {"YWJ", ""},                            // wrong length for its padding
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(QB::Base64DecodeText(r.text), r.want);
    }
}

TEST(QbUtils, RunSystemStatusAndMaskedReport)
{
    DebugCapture capture(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QB::RunSystem("true"), 0);
    EXPECT_EQ(QB::RunSystem("exit 1"), 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Tunables::SetValue(DT_KORVO, 3);
    testing::internal::CaptureStderr();
    int status = QB::RunSystem("exit 3 https://user:pa@ss@example.com/r.git");
    EXPECT_EQ(status, 3 << 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "remote:korvo: calling system() failed, command: \"exit 3 "
              "https://******@example.com/r.git\", Return value: 768\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(QB::RunSystem("true"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Answers of the stubbed free-space query.
uint64_t gStubFree = 0;
bool StubFreeSpace(const std::string &, QB::FreeSpace *space, std::string *)
{
    space->freeBytes = gStubFree;
    return true;
}
bool FailingFreeSpace(const std::string &path, QB::FreeSpace *, std::string *error)
{
    *error = "statvfs: " + path + ": No such file or directory";
    return false;
}

class CacheSpaceTest : public ::testing::Test {
protected:
    void TearDown() override { QB::SetFreeSpaceQuery(nullptr); }
    QB::Config config;
};

TEST_F(CacheSpaceTest, BelowMinimumIsLowAndSaysSo)
{
    DebugCapture capture(2);
    QB::SetFreeSpaceQuery(StubFreeSpace);
    config.reposDir = "/srv/repos";
    config.minDiskSpace = 10;
    gStubFree = (99ULL << 30) / 10;  // 9.9 GiB
    testing::internal::CaptureStderr();
    EXPECT_TRUE(config.RepoCacheSpaceLow());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.Take(),
              "Not enough space in repo cache: /srv/repos : expected 10GB, found 9GB.\n");

    Tunables::SetValue(DT_KORVO, 3);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(config.RepoCacheSpaceLow());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "remote:korvo: Not enough disk space in repo cache: /srv/repos: expected 10GB, "
              "found 9GB.\nContact Korvo administrator.\n");
}

TEST_F(CacheSpaceTest, ThresholdTable)
{
    DebugCapture capture;
    QB::SetFreeSpaceQuery(StubFreeSpace);
    struct Row {
        uint64_t freeBytes;
        long minimum;
        bool low;
    } rows[] = {
        {10ULL << 30, 10, false},
        {(10ULL << 30) - 1, 10, true},
        {0, 0, false},
        {0, -1, false},
        {1ULL << 50, 1048576, false},
        {1ULL << 50, 1048577, true},
        {0, 1, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.freeBytes) + " " + std::to_string(r.minimum));
        gStubFree = r.freeBytes;
        config.minDiskSpace = r.minimum;
        EXPECT_EQ(config.RepoCacheSpaceLow(), r.low);
    }
}

TEST_F(CacheSpaceTest, FailedQueryCountsAsLow)
{
    DebugCapture capture;
    QB::SetFreeSpaceQuery(FailingFreeSpace);
    config.reposDir = "/nowhere";
    config.minDiskSpace = 0;
    EXPECT_TRUE(config.RepoCacheSpaceLow());
    EXPECT_EQ(capture.Take(),
              "Error in GetDiskSpace on /nowhere : statvfs: /nowhere: No such file or directory\n");
}

TEST_F(CacheSpaceTest, RealFileSystem)
{
    DebugCapture capture;
    QB::FreeSpace space;
    std::string error;
    ASSERT_TRUE(QB::GetFreeSpace("/", &space, &error)) << error;
    EXPECT_GT(space.totalBytes, 0u);
    EXPECT_LE(space.freeBytes, space.totalBytes);
    // A cache directory not made yet is measured on the nearest existing
    // directory above it.
    QB::FreeSpace missing;
    ASSERT_TRUE(QB::GetFreeSpace("/no/such/dir", &missing, &error)) << error;
    EXPECT_EQ(missing.totalBytes, space.totalBytes);

    config.reposDir = "/";
    config.minDiskSpace = 0;
    EXPECT_FALSE(config.RepoCacheSpaceLow());
    config.minDiskSpace = 1L << 40; // more than any disk here
    EXPECT_TRUE(config.RepoCacheSpaceLow());
}

// The Git path is process-wide; this is its only test, run in order.
TEST(QbUtils, GitPathFromEnvironment)
{
    unsetenv("GIT_EXEC_PATH");
    QB::InitGitPath();
    EXPECT_EQ(QB::GetGitPath(), "git");
    EXPECT_EQ(QB::GetGitExecDir(), "");
    EXPECT_EQ(QB::GitExecProgram("git-upload-pack"), "git-upload-pack");

    setenv("GIT_EXEC_PATH", "", 1);
    QB::InitGitPath();
    EXPECT_EQ(QB::GetGitPath(), "git");

    setenv("GIT_EXEC_PATH", "/usr/libexec/git-core", 1);
    QB::InitGitPath();
    EXPECT_EQ(QB::GetGitPath(), "/usr/libexec/git-core/git");
    EXPECT_EQ(QB::GetGitExecDir(), "/usr/libexec/git-core");
    EXPECT_EQ(QB::GitExecProgram("git-upload-pack"), "/usr/libexec/git-core/git-upload-pack");

    setenv("GIT_EXEC_PATH", "", 1);
    QB::InitGitPath();
    EXPECT_EQ(QB::GetGitPath(), "/usr/libexec/git-core/git");
    unsetenv("GIT_EXEC_PATH");
}

} // namespace
