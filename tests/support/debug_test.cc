/*
 * Checks how printf-style debug text is gathered into lines and where finished lines go. Printf
 * formats into the buffer of the calling thread's current configuration; once the text ends in a
 * newline, the line goes to a callback, an error log or standard output. With no configuration
 * set, text is written to standard output at once. The fixture installs a configuration whose
 * callback stores lines, and tests clear the callback to reach the other outputs. A configuration
 * must outlive its use as the current one or detach itself when destroyed.
 */
#include "support/debug.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/errorlog.h"
#include "support/strbuf.h"
#include "support/tunable.h"

namespace {

// Collects finished lines through the config's callback.
struct Lines {
    std::vector<std::string> lines;
    // The callback gets its object through the context pointer. The text is copied by length,
    // because the configuration's buffer is emptied for the next line.
    static void Take(void *ctx, StrBuf *line)
    {
        static_cast<Lines *>(ctx)->lines.emplace_back(line->Text(), line->Length());
    }
};

// Counts reservations, which is one per formatting pass.
class CountingConfig : public V9DebugConfig {
public:
    // Counts the call, then lets the base class do the real work, so buffer growth behaves as
    // usual.
    int Reserve(int n) override
    {
        ++reserves;
        return V9DebugConfig::Reserve(n);
    }
    int reserves = 0;
};

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.callback = Lines::Take;
        config.context = &out;
        V9DebugConfig::SetCurrent(&config);
    }
    // Detaches the configuration before the fixture's members are destroyed. DT_TIME is reset
    // because it is a global setting and would add time prefixes to the lines of later tests.
    void TearDown() override
    {
        V9DebugConfig::SetCurrent(nullptr);
        Tunables::SetValue(DT_TIME, 0);
    }

    CountingConfig config;
    Lines out;
};

TEST_F(DebugLogTest, PiecesWithoutNewlineJoinTheNextLine)
{
    DebugLog::Printf("abc %d", 1);
    DebugLog::Printf("%s", "-def");
    // Nothing is delivered while the text lacks its newline; the pieces wait in the
    // configuration's buffer.
    EXPECT_TRUE(out.lines.empty());
    DebugLog::Printf(" end\n");
    DebugLog::Printf("second\n");
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], "abc 1-def end\n");
    EXPECT_EQ(out.lines[1], "second\n");
    EXPECT_EQ(config.Buffer()->Length(), 0);
}

TEST_F(DebugLogTest, LongLinesAreFormattedTwiceOnlyTheFirstTime)
{
    std::string longText(200, 'x');
    DebugLog::Printf("%s\n", longText.c_str());
    // The text is 201 characters with its newline. The first pass finds the space too small, and
    // the second formats again after the buffer has grown. The recorded high-water mark lets the
    // next line of that length fit at once, hence a single reservation below.
    EXPECT_EQ(config.reserves, 2);
    EXPECT_GE(config.highWater, 201);

    config.reserves = 0;
    DebugLog::Printf("%s\n", longText.c_str());
    EXPECT_EQ(config.reserves, 1);

    // A long piece after a short one lands at the right offset.
    std::string huge(100000, 'y');
    DebugLog::Printf("head:");
    DebugLog::Printf("%s|\n", huge.c_str());
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0], longText + "\n");
    EXPECT_EQ(out.lines[1], longText + "\n");
    EXPECT_EQ(out.lines[2], "head:" + huge + "|\n");
}

TEST_F(DebugLogTest, ErrnoIsPreserved)
{
    // The callback clobbers errno the way a failing write would.
    config.callback = [](void *, StrBuf *) { errno = EIO; };
    errno = EACCES;
    DebugLog::Printf("line\n");
    EXPECT_EQ(errno, EACCES);

    // Repeats the check for the path without a configuration, where the text is written directly.
    // errno is compared before the capture ends, since the capture's own file calls could change
    // it.
    V9DebugConfig::SetCurrent(nullptr);
    testing::internal::CaptureStdout();
    errno = ENOENT;
    DebugLog::Printf("plain %s", "text");
    EXPECT_EQ(errno, ENOENT);
    testing::internal::GetCapturedStdout();
}

TEST_F(DebugLogTest, WithoutAConfigurationTextGoesStraightToStdout)
{
    V9DebugConfig::SetCurrent(nullptr);
    testing::internal::CaptureStdout();
    DebugLog::Printf("no newline %d", 7);
    fflush(stdout);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "no newline 7");
}

TEST_F(DebugLogTest, WithoutLogOrCallbackLinesGoToStdoutWithTheTimePrefix)
{
    config.callback = nullptr;
    testing::internal::CaptureStdout();
    DebugLog::Printf("plain\n");
    Tunables::SetValue(DT_TIME, 1);
    DebugLog::Printf("stamped\n");
    fflush(stdout);
    std::string text = testing::internal::GetCapturedStdout();
    // The prefix holds date, time, nine digits of fraction and the process id. Only the second
    // line has it, so DT_TIME takes effect between two calls without a new configuration.
    std::regex expected("plain\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\d{9} pid " +
                        std::to_string(getpid()) + ": stamped\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(DebugLogTest, LinesGoToTheConfiguredErrorLog)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array.
    // The "sub" directory isn't created here; the log has to make it when it opens the file.
    char dir[] = "/tmp/debugtest.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/sub/debug.log";
    ErrorLog log;
    log.SetLog(path.c_str());
    config.callback = nullptr;
    config.log = &log;
    DebugLog::Printf("one ");
    DebugLog::Printf("line\n");
    DebugLog::Printf("two\n");
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "one line\ntwo\n");
    // The log is a local and dies before the fixture's configuration does, so the pointer is
    // cleared first. The file and directories then go from the inside out, as rmdir removes only
    // empty directories.
    config.log = nullptr;
    unlink(path.c_str());
    rmdir((std::string(dir) + "/sub").c_str());
    rmdir(dir);
}

TEST_F(DebugLogTest, ThreadsCollectTheirOwnLines)
{
    Lines other;
    std::thread t([&] {
        EXPECT_EQ(V9DebugConfig::Current(), nullptr);       // nothing inherited
        // This configuration lives on the thread's own stack and is the current one for this
        // thread alone.
        V9DebugConfig mine;
        mine.callback = Lines::Take;
        mine.context = &other;
        V9DebugConfig::SetCurrent(&mine);
        DebugLog::Printf("thread ");
        DebugLog::Printf("line\n");
    });
    // Half a line may be pending here while the other thread writes a whole one; with a shared
    // buffer the two would mix.
    DebugLog::Printf("main ");
    t.join();
    DebugLog::Printf("line\n");
    ASSERT_EQ(other.lines.size(), 1u);
    EXPECT_EQ(other.lines[0], "thread line\n");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "main line\n");
}

TEST_F(DebugLogTest, CloneCopiesTheLogAndDestructionDetaches)
{
    ErrorLog log;
    log.SetTag("Tarsel-korvo");
    log.SetLog("syslog");
    // The configuration only borrows this log, in contrast to the clone, which gets a copy of its
    // own with the same tag and target and is marked as owner. The callback isn't carried over.
    config.log = &log;

    V9DebugConfig *clone = V9DebugConfig::CloneCurrent();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->ownsLog, 1);
    ASSERT_NE(clone->log, nullptr);
    EXPECT_NE(clone->log, &log);
    EXPECT_STREQ(clone->log->GetTag(), "Tarsel-korvo");
    EXPECT_EQ(clone->log->GetTarget(), ErrorLog::TargetSyslog);
    EXPECT_EQ(clone->callback, nullptr);
    delete clone;                                   // deletes its own log
    config.log = nullptr;

    {
        // Leaving the block destroys the current configuration. Its destructor clears the thread's
        // pointer, so later calls don't reach a dead object.
        V9DebugConfig scoped;
        V9DebugConfig::SetCurrent(&scoped);
    }
    EXPECT_EQ(V9DebugConfig::Current(), nullptr);
    EXPECT_EQ(V9DebugConfig::CloneCurrent(), nullptr);
}

} // namespace

// A line of several lines leaves each with the time prefix, and escaped,
// whether it goes to a callback, a log or standard output.
TEST_F(DebugLogTest, EachLineOfATextIsALineOfItsOwnAndEscaped)
{
    DebugLog::Printf("a\x1b[2K\rb\nc\n");
    ASSERT_EQ(out.lines.size(), 1u);
    // Escape and carriage return become % and two hex digits, while the inner newline stays. The
    // callback still receives both lines in one call, because delivery follows the Printf call
    // that ends in a newline.
    EXPECT_EQ(out.lines[0], "a%1b[2K%0db\nc\n");

    config.callback = nullptr;
    Tunables::SetValue(DT_TIME, 1);
    testing::internal::CaptureStdout();
    DebugLog::Printf("one\ntwo\x7f\n");
    fflush(stdout);
    const std::string text = testing::internal::GetCapturedStdout();
    const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\d{9} pid " +
                              std::to_string(getpid()) + ": ";
    // Here the prefix appears before each of the two lines, and the delete character comes out as
    // %7f.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "one\n" + stamp + "two%7f\n"))) << text;
}
