// The mirror settings file, the mirror log and their locks.
#include "mirror/mirrorconfig.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "tests/mirror/mirrortest.h"
#include "tests/util/debugcapture.h"

namespace {

using mirrortest::Cache;
using mirrortest::OwnGroup;
using mirrortest::ReadText;
using mirrortest::WriteText;
namespace bip = boost::interprocess;


QB::MirrorConfig Sample(const std::string &repo) {
    QB::MirrorConfig r = mirrortest::SampleRecord(repo, "//depot/repo.git");
    r.excludedBranches = "wip:private/x";
    return r;
}

void ExpectSameSettings(const QB::MirrorConfig &want, const QB::MirrorConfig &got) {
    EXPECT_EQ(got.upstreamUrl, want.upstreamUrl);
    EXPECT_EQ(got.downstreamRepo, want.downstreamRepo);
    EXPECT_EQ(got.secretToken, want.secretToken);
    EXPECT_EQ(got.excludedBranches, want.excludedBranches);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.hideFetchUrl, want.hideFetchUrl);
}

TEST(MirrorConfigFile, WritesTheEightLineFormat) {
    QB::MirrorConfig r = Sample("x");
    r.excludedBranches = "a\"b\\c\nd\x01/é";
    std::ostringstream out;
    QB::WriteMirrorConfigJson(out, r);
    EXPECT_EQ(out.str(),
              "{\n"
              "  \"upstream_url\": \"https://alice:s3cret@github.com/o/r.git\",\n"
              "  \"downstream_repo\": \"//depot/repo.git\",\n"
              "  \"secret_token\": \"0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00\",\n"
              "  \"excluded_branches\": \"a\\\"b\\\\c\\nd\\u0001/é\",\n"
              "  \"hide_fetch_url\": \"false\",\n"
              "  \"status\": \"enabled\"\n"
              "}\n");
}

TEST(MirrorConfigFile, RoundTripsEveryValue) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    QB::MirrorConfig r = Sample(cache.repo);
    r.excludedBranches = "quo\"te:back\\slash:tab\tline\nctl\x1f:ünï";
    ASSERT_TRUE(QB::WriteMirrorConfig(r, OwnGroup()));
    const QB::MirrorConfig got = QB::readMirrorConfig(cache.repo);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.repoName, cache.repo);
    EXPECT_EQ(got.fetchUrl, r.upstreamUrl);
    ExpectSameSettings(r, got);

    // A rewrite replaces the whole text, also when it gets shorter.
    QB::MirrorConfig shorter = Sample(cache.repo);
    shorter.excludedBranches.clear();
    shorter.status = "disabled";
    ASSERT_TRUE(QB::WriteMirrorConfig(shorter, OwnGroup()));
    std::ostringstream want;
    QB::WriteMirrorConfigJson(want, shorter);
    EXPECT_EQ(ReadText(cache.repo + "/.mirror.config"), want.str());
    ExpectSameSettings(shorter, QB::readMirrorConfig(cache.repo));
}

TEST(MirrorConfigFile, ANewFileIsTheOwnersOnly) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    // As root the file can be given any group: take one that is not ours,
    // so the test shows the group is set rather than inherited.
    std::string group = OwnGroup();
    if (geteuid() == 0)
        for (const char *candidate : {"daemon", "adm", "nogroup", "users"})
            if (const struct group *g = getgrnam(candidate))
                if (g->gr_gid != getegid()) {
                    group = candidate;
                    break;
                }
    const mode_t saved = umask(0);
    const bool written = QB::WriteMirrorConfig(Sample(cache.repo), group);
    umask(saved);
    ASSERT_TRUE(written);
    struct stat st;
    ASSERT_EQ(stat((cache.repo + "/.mirror.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, getgrnam(group.c_str())->gr_gid);
    // Nothing else is left beside it.
    int entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(cache.repo)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(MirrorConfigFile, RefusesWhatCouldNotBeReadBack) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string path = cache.repo + "/.mirror.config";
    // Unknown group: nothing is created.
    EXPECT_FALSE(QB::WriteMirrorConfig(Sample(cache.repo), "no-such-group-korvo"));
    EXPECT_FALSE(std::filesystem::exists(path));
    // A directory that is not there.
    EXPECT_FALSE(QB::WriteMirrorConfig(Sample(cache.repo + "/missing"), OwnGroup()));
    EXPECT_FALSE(QB::WriteMirrorConfig(Sample(""), OwnGroup()));

    // A value the JSON reader would refuse leaves the stored file as it was.
    ASSERT_TRUE(QB::WriteMirrorConfig(Sample(cache.repo), OwnGroup()));
    const std::string before = ReadText(path);
    QB::MirrorConfig bad = Sample(cache.repo);
    bad.upstreamUrl = "https://host/\xff";
    EXPECT_FALSE(QB::WriteMirrorConfig(bad, OwnGroup()));
    EXPECT_EQ(ReadText(path), before);
}

TEST(MirrorConfigFile, ReadsWhatTheFileHolds) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string path = cache.repo + "/.mirror.config";
    struct Case {
        const char *text;
        bool found;
        const char *status;
        const char *excluded;
        const char *hide;
    };
    const Case cases[] = {
        // Optional keys may be missing; order and unknown keys do not matter.
        {R"({"status":"enabled","secret_token":"t","downstream_repo":"//d/r",
             "upstream_url":"u","other":1})",
         true, "enabled", "", ""},
        // Numbers and literals read as their text.
        {R"({"upstream_url":"u","downstream_repo":"//d/r","secret_token":7,
             "excluded_branches":"","hide_fetch_url":true,"status":"disabled"})",
         true, "disabled", "", "true"},
        // Without "status" the record is incomplete.
        {R"({"upstream_url":"u","downstream_repo":"//d/r","secret_token":"t",
             "excluded_branches":"x"})",
         false, "", "x", ""},
        {"not json", false, "", "", ""},
        {R"({"upstream_url":"u")", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        WriteText(path, c.text);
        const QB::MirrorConfig got = QB::readMirrorConfig(cache.repo);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.excludedBranches, c.excluded);
        EXPECT_EQ(got.hideFetchUrl, c.hide);
        if (c.found || std::string(c.excluded) == "x") {
            EXPECT_EQ(got.upstreamUrl, "u");
            EXPECT_EQ(got.fetchUrl, "u");
        }
    }

    // A file far larger than any settings file is refused, not read.
    WriteText(path, "{\"upstream_url\": \"" + std::string(2 << 20, 'a') + "\"}");
    EXPECT_FALSE(QB::readMirrorConfig(cache.repo).found);
}

TEST(MirrorConfigFile, RepoNameComesFromTheDirectory) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    ASSERT_TRUE(QB::WriteMirrorConfig(Sample(cache.repo), OwnGroup()));
    EXPECT_EQ(QB::readMirrorConfig("./" + cache.repo).repoName, cache.repo);

    ASSERT_EQ(chdir(cache.repo.c_str()), 0);
    const QB::MirrorConfig here = QB::readMirrorConfig(".");
    EXPECT_TRUE(here.found);
    EXPECT_EQ(here.repoName, ".");
    ASSERT_EQ(chdir(cache.root.c_str()), 0);
}

TEST(MirrorConfigFile, FailuresAreLoggedWithoutSecrets) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string path = cache.repo + "/.mirror.config";
    {
        DebugCapture log(4);
        EXPECT_FALSE(QB::readMirrorConfig(cache.repo).found);
        const std::string lines = log.Take();
        EXPECT_NE(lines.find("Error: readMirrorConfig: Exception:" + path + " : "),
                  std::string::npos)
            << lines;
    }
    WriteText(path,
              "{\n  \"upstream_url\": \"https://alice:s3cret@github.com/o/r.git\",\n"
              "  \"downstream_repo\": \"//depot/repo.git\",\n"
              "  \"secret_token\": \"0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00\"\n}\n");
    DebugCapture log(4);
    const QB::MirrorConfig got = QB::readMirrorConfig(cache.repo);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.secretToken, "0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00");
    const std::string lines = log.Take();
    EXPECT_NE(lines.find("Error: mrrorConfigFromPtree: JSON Exception " + path + " : "),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Dump mirrorConfig: " + path), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"downstream_repo\": \"//depot/repo.git\""), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("0b1f7d0e"), std::string::npos) << lines;
}

// A file written by hand may break its lines anywhere: the token stays out
// of the log whatever the layout.
TEST(MirrorConfigFile, DumpsMaskTheTokenInEveryLayout) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string path = cache.repo + "/.mirror.config";
    const char *const texts[] = {
        "{\"upstream_url\": \"u\", \"downstream_repo\": \"d\",\n \"secret_token\":\n  \"TOKEN-1\"\n}\n",
        "{\"secret_token\"\n:\n\"TOKEN-1\", \"upstream_url\": \"u\"}",
        "{\"upstream_url\": \"u\", \"secret_token\": \"TOK\\\"EN-1\", \"downstream_repo\": \"d\"}",
        "{\"secret_token\": 1234567, \"upstream_url\": \"u\"}",
        "{\"upstream_url\": \"u\", \"secret_token\": \"TOKEN-1",
    };
    for (const char *text : texts) {
        WriteText(path, text);
        DebugCapture log(4);
        EXPECT_FALSE(QB::readMirrorConfig(cache.repo).found) << text;
        const std::string lines = log.Take();
        EXPECT_NE(lines.find("Dump mirrorConfig: " + path), std::string::npos) << lines;
        EXPECT_EQ(lines.find("TOKEN-1"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("EN-1"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("1234567"), std::string::npos) << lines;
        EXPECT_NE(lines.find("\"upstream_url\": \"u\""), std::string::npos) << lines;
    }
}

TEST(MirrorLog, LineFormat) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    const ptime when(date(2024, boost::gregorian::Mar, 5), hours(7) + minutes(8) + seconds(9));
    EXPECT_EQ(QB::MirrorLogLine(when, "sent request"), "2024-Mar-05 07:08:09  sent request");
}

TEST(MirrorLog, AppendsToAnExistingLogOnly) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    EXPECT_THROW(QB::writeMirrorLog(cache.repo, "lost"), bip::interprocess_exception);
    EXPECT_FALSE(std::filesystem::exists(cache.repo + "/.mirror.log"));

    cache.Touch(".mirror.log");
    QB::writeMirrorLog(cache.repo, "one");
    QB::writeMirrorLog(cache.repo, "two");
    const std::string text = ReadText(cache.repo + "/.mirror.log");
    ASSERT_EQ(text.size(), 2 * (20 + 2) + 4 + 4) << text;
    EXPECT_EQ(text.substr(20, 6), "  one\n");
    EXPECT_EQ(text.substr(text.size() - 6), "  two\n");
}

// Processes that append at once each get whole lines of their own.
TEST(MirrorLocks, LogLinesOfSeveralProcessesStayWhole) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    cache.Touch(".mirror.log");
    const int kWriters = 4, kLines = 50;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(mirrortest::Spawn([&cache, w] {
            const std::string filler(300, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i)
                QB::writeMirrorLog(cache.repo, std::to_string(w) + ":" + filler);
            return 0;
        }));
    for (pid_t pid : writers) EXPECT_EQ(mirrortest::WaitExit(pid), 0);

    std::istringstream lines(ReadText(cache.repo + "/.mirror.log"));
    std::string line;
    int count[kWriters] = {};
    while (std::getline(lines, line)) {
        ASSERT_GT(line.size(), 22u);
        const std::string message = line.substr(22);
        const int w = message[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << line;
        EXPECT_EQ(message, std::to_string(w) + ":" + std::string(300, static_cast<char>('a' + w)));
        ++count[w];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(count[w], kLines);
}

// A rewrite waits for a reader's shared lock, and a read waits for a
// writer's exclusive lock; the waiting side then sees a complete file.
TEST(MirrorLocks, ReadersAndWritersWaitForEachOther) {
    Cache cache;
    ASSERT_FALSE(cache.root.empty());
    const std::string path = cache.repo + "/.mirror.config";
    ASSERT_TRUE(QB::WriteMirrorConfig(Sample(cache.repo), OwnGroup()));
    const std::string before = ReadText(path);

    QB::MirrorConfig changed = Sample(cache.repo);
    changed.status = "disabled";
    {
        bip::file_lock lock(path.c_str());
        lock.lock_sharable();
        const pid_t writer = mirrortest::Spawn(
            [&] { return QB::WriteMirrorConfig(changed, OwnGroup()) ? 0 : 1; });
        ASSERT_TRUE(mirrortest::WaitUntilBlockedOnLock(writer));
        // (Closing this read's descriptor lets the writer go on.)
        EXPECT_EQ(ReadText(path), before);
        lock.unlock_sharable();
        EXPECT_EQ(mirrortest::WaitExit(writer), 0);
    }
    EXPECT_EQ(QB::readMirrorConfig(cache.repo).status, "disabled");

    {
        // Written through the locked descriptor itself: closing any other
        // descriptor of the file would drop this process's lock.
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock exclusive = {};
        exclusive.l_type = F_WRLCK;
        exclusive.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLKW, &exclusive), 0);
        const pid_t reader = mirrortest::Spawn([&] {
            const QB::MirrorConfig got = QB::readMirrorConfig(cache.repo);
            return got.found && got.status == "enabled" ? 0 : 1;
        });
        ASSERT_TRUE(mirrortest::WaitUntilBlockedOnLock(reader));
        // Half a file first, the rest later: the reader only sees the end.
        std::ostringstream json;
        QB::WriteMirrorConfigJson(json, Sample(cache.repo));
        const std::string text = json.str();
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), 40, 0), 40);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
        EXPECT_EQ(mirrortest::WaitExit(reader), 0);
    }
}

}  // namespace
