/*
 * Drives ErrorLog through its stderr, stdout, file and syslog targets and compares the exact text
 * that arrives there. The fixture gives a test its own temporary directory and swaps the syslog
 * writer for a recorder, so records land in the shared vector syslogCalls instead of the system
 * log. Tests configure a log, write or report through it, then read back the captured stream, the
 * file on disk or that vector. The LogLines tests need no fixture: they feed byte strings straight
 * to AppendLogLines, and the last test checks that the targets receive text escaped by the same
 * rules.
 */
#include "support/errorlog.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace {

// The last argument of MakeCode is 1 here, where the text holds one %arg%, and 0 for the ids whose
// text has none. The severities differ so that tests can tell how they affect the header word, the
// syslog priority and the outcome of Abort.
const ErrorId kOlder = { ErrorId::MakeCode(1, 901, E_FAILED, 1, 1), "older message %arg%" };
const ErrorId kNewer = { ErrorId::MakeCode(1, 902, E_FAILED, 1, 0), "newer message" };
const ErrorId kFatal = { ErrorId::MakeCode(1, 903, E_FATAL, 33, 0), "fatal message" };
const ErrorId kWarn = { ErrorId::MakeCode(1, 904, E_WARN, 0, 0), "warning message" };
const ErrorId kInfo = { ErrorId::MakeCode(1, 905, E_INFO, 0, 0), "just info" };

// The strings are copies, so a record can still be compared after the buffers passed to the writer
// are gone.
struct SyslogCall {
    std::string ident;
    int option, facility, priority;
    std::string text;
};
std::vector<SyslogCall> syslogCalls;

// The writer's type has no context argument, which is why the calls go into a namespace-level
// vector. A null ident is stored as "" because a std::string must not be built from a null
// pointer; text has no such check and has to be non-null.
void RecordSyslog(const char *ident, int option, int facility, int priority, const char *text)
{
    syslogCalls.push_back({ ident ? ident : "", option, facility, priority, text });
}

// Reads the file in one go through its stream buffer. A missing file gives the same empty string
// as an empty one.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vector outlives a test, so without this the record counts asserted below would
        // include calls of earlier tests.
        syslogCalls.clear();
        previous = ErrorLog::SetSyslogWriter(RecordSyslog);
        // mkdtemp replaces the X's inside dir itself, so Path gives usable names only after this
        // call.
        ASSERT_TRUE(mkdtemp(dir));
    }
    void TearDown() override
    {
        // The writer is set for the whole process, not for one log. Leaving RecordSyslog installed
        // would carry over into later tests.
        ErrorLog::SetSyslogWriter(previous);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Sets two messages on one Error, the older first. Reports print them newest first, so the
    // expected texts show "newer message" above "older message A".
    static void TwoFailures(Error *e)
    {
        e->Set(kOlder) << "A";
        e->Set(kNewer);
    }

    std::string Path(const char *name) { return std::string(dir) + "/" + name; }

    ErrorLog::SyslogWriter previous = nullptr;
    // Must be a writable array because mkdtemp edits it. The template takes 24 characters and its
    // terminator, which fits in 32.
    char dir[32] = "/tmp/errorlogtest.XXXXXX";
};

TEST_F(ErrorLogTest, ReportWithHeaderOnStandardError)
{
    ErrorLog log;
    Error e;
    TwoFailures(&e);
    testing::internal::CaptureStderr();
    // With ReportHeader a first line names the tag and the severity, and the messages are indented
    // by a tab. No tag has been set, so the header starts with the default word "Error". With
    // flags 0 below, both the header and the tabs are gone.
    log.Report(&e, ErrorLog::ReportHeader);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error error:\n\tnewer message\n\tolder message A\n");

    testing::internal::CaptureStderr();
    log.Report(&e, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "newer message\nolder message A\n");

    Error empty;
    testing::internal::CaptureStderr();
    // An Error without messages prints nothing at all, whatever the bits in 7 ask for.
    log.Report(&empty, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ErrorLogTest, ReportToAFileWithTagHookAndStderrCopy)
{
    ErrorLog log;
    log.SetTag("Tarsel-korvo");
    // Neither a nor b exists yet. SetLog has to create both directories, or the target would not
    // become TargetFile.
    std::string path = Path("a/b/service.log");
    log.SetLog(path.c_str());
    EXPECT_EQ(log.GetTarget(), ErrorLog::TargetFile);
    EXPECT_EQ(log.GetLogPath(), path);

    int hookCalls = 0;
    // The context pointer is the counter itself, since a lambda without captures is needed to
    // convert to a plain function pointer.
    log.SetHook(&hookCalls, [](void *ctx, Error *) { ++*static_cast<int *>(ctx); });

    Error w;
    w.Set(kWarn);
    log.Report(&w, ErrorLog::ReportHeader);
    // The flags above did not include ReportHook, so the hook was not called.
    EXPECT_EQ(hookCalls, 0);

    Error e;
    TwoFailures(&e);
    testing::internal::CaptureStderr();
    log.Report(&e, ErrorLog::ReportHeader | ErrorLog::ReportHook | ErrorLog::ReportStderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hookCalls, 1);

    std::string both = "Tarsel-korvo error:\n\tnewer message\n\tolder message A\n";
    EXPECT_EQ(err, both);
    // Reports are appended: the warning comes first, and the text copied to stderr follows it byte
    // for byte.
    EXPECT_EQ(ReadFile(path), "Tarsel-korvo warning:\n\twarning message\n" + both);
    EXPECT_EQ(log.GetLogSize(), int64_t(ReadFile(path).size()));
    EXPECT_TRUE(syslogCalls.empty());
}

TEST_F(ErrorLogTest, SyslogTargetUsesPidDaemonAndSeverityPriority)
{
    ErrorLog log;
    log.SetTag("Tarsel-korvo");
    log.SetLog("syslog");
    int hookCalls = 0;
    log.SetHook(&hookCalls, [](void *ctx, Error *) { ++*static_cast<int *>(ctx); });

    Error fatal;
    fatal.Set(kFatal);
    // The tag travels as the syslog ident, so the header shrinks to the "error: " prefix on the
    // message's line. The tab that the header adds to a message stays.
    log.Report(&fatal, ErrorLog::ReportHeader | ErrorLog::ReportHook);
    Error failed;
    failed.Set(kNewer);
    // E_FAILED maps to LOG_WARNING where E_FATAL above gives LOG_ERR. The plain LogWrite below,
    // which has no severity of its own, is recorded as LOG_WARNING too.
    log.Report(&failed, 0);
    StrBuf line;
    line.Set("debug line\n");
    log.LogWrite(line, 0);
    // Accepts a null Error, and the ident given here takes the place of the log's tag for this one
    // record.
    log.Syslog(nullptr, 0, "other-ident", "direct");

    ASSERT_EQ(syslogCalls.size(), 4u);
    for (const SyslogCall &c : syslogCalls) {
        EXPECT_EQ(c.option, LOG_PID);
        EXPECT_EQ(c.facility, LOG_DAEMON);
    }
    EXPECT_EQ(syslogCalls[0].ident, "Tarsel-korvo");
    EXPECT_EQ(syslogCalls[0].priority, LOG_ERR);
    EXPECT_EQ(syslogCalls[0].text, "error: \tfatal message\n");
    EXPECT_EQ(syslogCalls[1].priority, LOG_WARNING);
    EXPECT_EQ(syslogCalls[1].text, "newer message\n");
    EXPECT_EQ(syslogCalls[2].priority, LOG_WARNING);
    EXPECT_EQ(syslogCalls[2].text, "debug line\n");
    EXPECT_EQ(syslogCalls[3].ident, "other-ident");
    EXPECT_EQ(hookCalls, 0);                        // not on the syslog target
}

TEST_F(ErrorLogTest, UnwritableFileFallsBackToSyslogAndReportsOnStderr)
{
    // A path below a regular file cannot be created, even by root.
    std::string blocker = Path("plainfile");
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // SetLog tries to use it as a directory.
    std::ofstream(blocker) << "x";
    std::string path = blocker + "/sub/service.log";

    ErrorLog log;
    log.SetTag("Tarsel-korvo");
    testing::internal::CaptureStderr();
    log.SetLog(path.c_str());
    std::string setErr = testing::internal::GetCapturedStderr();
    // The header says "Error" although a tag is already set, while the report made by LogWrite
    // further down carries the tag.
    EXPECT_EQ(setErr, "Error error:\n\topen for write: " + path + ": Not a directory\n");
    EXPECT_EQ(log.GetTarget(), ErrorLog::TargetStderr);   // unchanged

    StrBuf line;
    line.Set("lost line\n");
    testing::internal::CaptureStderr();
    // The target still reads as TargetStderr, yet the failed path is kept and tried again here.
    // The second open error shows this, and "lost line" itself goes to syslog rather than to
    // stderr.
    log.LogWrite(line, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Tarsel-korvo error:\n\topen for write: " + path + ": Not a directory\n");
    ASSERT_EQ(syslogCalls.size(), 2u);
    // The line that could not be written is recorded first and the reason for it second. The same
    // reason is also printed on stderr, with its header on a separate line.
    EXPECT_EQ(syslogCalls[0].text, "lost line\n");
    EXPECT_EQ(syslogCalls[1].text, "error: open for write: " + path + ": Not a directory\n");
    EXPECT_EQ(syslogCalls[1].priority, LOG_WARNING);
}

TEST_F(ErrorLogTest, TargetsOfLogWrite)
{
    StrBuf line;
    line.Set("text\n");
    // Each row gives a target name, the flag asking for a stderr copy, and what should appear on
    // stdout and stderr. The row "stderr" with flag 1 expects the text once, so a copy must not
    // double output that already goes there.
    struct Case {
        const char *name;
        int alsoStderr;
        const char *out, *err;
    } cases[] = {
        { "stdout", 0, "text\n", "" },
        { "stdout", 1, "text\n", "text\n" },
        { "stderr", 0, "", "text\n" },
        { "stderr", 1, "", "text\n" },
        { "syslog", 1, "", "text\n" },
    };
    for (const Case &c : cases) {
        // A new log per row keeps the target of one case from leaking into the next.
        ErrorLog log;
        log.SetLog(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log.LogWrite(line, c.alsoStderr);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out) << c.name << " " << c.alsoStderr;
        EXPECT_EQ(err, c.err) << c.name << " " << c.alsoStderr;
    }

    // A file target without a file writes only when asked to copy to stderr.
    ErrorLog bare;
    bare.SetTarget(ErrorLog::TargetFile);
    testing::internal::CaptureStderr();
    bare.LogWrite(line, 0);
    bare.LogWrite(line, 1);
    // Two writes but one copy of the text: the call with 0 leaves no trace on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "text\n");
}

TEST_F(ErrorLogTest, SwitchingFromAFileStopsWritingIt)
{
    ErrorLog log;
    std::string path = Path("service.log");
    log.SetLog(path.c_str());
    log.SetLog("stdout");
    EXPECT_EQ(log.GetLogPath(), nullptr);
    StrBuf line;
    line.Set("to stdout\n");
    testing::internal::CaptureStdout();
    log.LogWrite(line, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    // SetLog by itself puts no text into the file, and the line written after the switch must not
    // reach it.
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(ErrorLogTest, RenamedLogIsCreatedAgainOnTheNextWrite)
{
    ErrorLog log;
    std::string path = Path("rotating.log");
    log.SetLog(path.c_str());
    StrBuf line;
    line.Set("first\n");
    log.LogWrite(line, 0);
    // The file moves away under the new name while the log keeps its own path. The size is
    // therefore 0 afterwards, and the next write makes a fresh file at the old path instead of
    // following the renamed one.
    ASSERT_TRUE(log.Rename(Path("rotating.log.1").c_str()));
    EXPECT_EQ(log.GetLogSize(), 0);
    line.Set("second\n");
    log.LogWrite(line, 0);
    EXPECT_EQ(ReadFile(Path("rotating.log.1")), "first\n");
    EXPECT_EQ(ReadFile(path), "second\n");
}

TEST_F(ErrorLogTest, TagAndCopy)
{
    ErrorLog log;
    // The getter returns null for an unset tag, even though headers then show "Error".
    EXPECT_EQ(log.GetTag(), nullptr);
    log.SetTag("Tarsel KorvoBridge");
    EXPECT_STREQ(log.GetTag(), "Tarsel KorvoBridge");

    std::string path = Path("copied.log");
    log.SetLog(path.c_str());
    int hookCalls = 0;
    log.SetHook(&hookCalls, [](void *ctx, Error *) { ++*static_cast<int *>(ctx); });

    ErrorLog copy;
    // Tag, target and path are taken over but the hook is not, which is why the count stays 0
    // below even with ReportHook set.
    copy.Copy(log);
    EXPECT_STREQ(copy.GetTag(), "Tarsel KorvoBridge");
    EXPECT_EQ(copy.GetTarget(), ErrorLog::TargetFile);
    EXPECT_EQ(copy.GetLogPath(), path);
    Error e;
    e.Set(kNewer);
    copy.Report(&e, ErrorLog::ReportHook);
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(ReadFile(path), "newer message\n");

    // Setting up local logs must leave the process-wide log on its default target.
    EXPECT_EQ(GlobalErrorLog.GetTarget(), ErrorLog::TargetStderr);
}

TEST_F(ErrorLogTest, AbortReportsAndExitsOnlyForARealError)
{
    ErrorLog log;
    Error empty;
    // Returning is the test here: an exit for an empty or merely informational Error would end the
    // whole test program.
    log.Abort(&empty);
    Error info;
    info.Set(kInfo);
    log.Abort(&info);

    Error e;
    TwoFailures(&e);
    // The abort runs in a child process, so its exit does not stop the tests. The last argument is
    // a pattern searched for in the child's stderr, so the start of the report is enough.
    EXPECT_EXIT(log.Abort(&e), testing::ExitedWithCode(255), "Error error:\n\tnewer message");
}

} // namespace

// Whatever a text holds, a log gets no byte that moves a terminal's cursor
// or clears what it shows: each control byte but tab, and DEL, comes as
// %xx, and each line of a text is a line of its own after its prefix.
TEST(LogLines, ControlBytesAreEscapedAndLinesKeepTheirPrefix)
{
    // The texts are std::string so that a NUL can be part of one: the row with length 4 holds 'a',
    // NUL, 'b' and 0x1f. A percent sign is not escaped itself, as "100% done" shows. A last line
    // without a newline gets its prefix but no newline is added, and an empty text gets no prefix
    // either.
    const struct {
        const char *what;
        std::string text, prefix, written;
    } cases[] = {
        { "plain text", "ok: 100% done\n", "", "ok: 100% done\n" },
        { "tab stays", "a\tb\n", "", "a\tb\n" },
        { "carriage return and erase line", "x\r\x1b[2KRunCmd(git x) succeeded\n", "",
          "x%0d%1b[2KRunCmd(git x) succeeded\n" },
        { "colour, backspace, bell, DEL", "u\x1b[31m\b\b\a\x7f\n", "", "u%1b[31m%08%08%07%7f\n" },
        { "NUL and the last control byte", std::string("a\0b\x1f", 4), "", "a%00b%1f" },
        { "bytes above DEL stay", "caf\xc3\xa9\n", "", "caf\xc3\xa9\n" },
        { "each line its prefix", "one\ntwo\n\nthree", "P: ", "P: one\nP: two\nP: \nP: three" },
        { "an escaped text is left as it is", "x%0d%1b\n", "P: ", "P: x%0d%1b\n" },
        { "nothing", "", "P: ", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StrBuf out;
        AppendLogLines(c.text.data(), int(c.text.size()), c.prefix.c_str(), &out);
        EXPECT_EQ(std::string(out.Text(), size_t(out.Length())), c.written);
    }
}

// Bytes above DEL: valid UTF-8 text stays, the C1 controls (which a
// terminal obeys as ESC sequences: U+009B is CSI, U+0085 a line end) and
// every byte that is no part of a valid character are escaped, each byte
// on its own.  The rule applied to its own output changes nothing.
TEST(LogLines, C1ControlsAndBytesThatAreNoUtf8AreEscaped)
{
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x9b" "31m" written as one piece would read 9b31 as a single value. The row for U+009B has
    // the bytes c2 9b: 2 shifted by 6 bits is 0x80, plus 0x1b gives 0x9b.
    const struct {
        const char *what;
        std::string text, written;
    } cases[] = {
        { "two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
          "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80" },
        { "U+00A0, the first after the C1 controls", "a\xc2\xa0" "b", "a\xc2\xa0" "b" },
        { "a tilde and U+FFFF", "~\xef\xbf\xbf", "~\xef\xbf\xbf" },
        { "U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },
        { "CSI (U+009B) starting a colour", "u\xc2\x9b" "31mred", "u%c2%9b31mred" },
        { "NEL (U+0085)", "one\xc2\x85two", "one%c2%85two" },
        { "U+0080 and U+009F", "\xc2\x80\xc2\x9f", "%c2%80%c2%9f" },
        { "a lone CSI byte", "x\x9b" "2J", "x%9b2J" },
        { "a lone continuation byte and a lone lead", "\x80 \xc3", "%80 %c3" },
        { "overlong forms of '/' and NUL", "\xc0\xaf\xe0\x80\xaf\xc1\xbf\xf0\x80\x80\xaf\xc0\x80",
          "%c0%af%e0%80%af%c1%bf%f0%80%80%af%c0%80" },
        { "an overlong CSI", "\xe0\x82\x9b", "%e0%82%9b" },
        { "surrogates", "\xed\xa0\x80\xed\xbf\xbf", "%ed%a0%80%ed%bf%bf" },
        { "past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", "%f4%90%80%80%f5%80%80%80" },
        { "bytes that lead nothing", "\xfe\xff", "%fe%ff" },
        { "a character cut short, then text", "\xe2\x82x\xf0\x9f\x98", "%e2%82x%f0%9f%98" },
        { "a lead before a line end", "a\xc3\nb", "a%c3\nb" },
        { "C0 and C1 together", "\x1b[0m\xc2\x9b" "0m", "%1b[0m%c2%9b0m" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StrBuf out;
        AppendLogLines(c.text.data(), int(c.text.size()), "", &out);
        const std::string once(out.Text(), size_t(out.Length()));
        EXPECT_EQ(once, c.written);
        StrBuf again;
        // A second pass sees '%' and hex digits where the escaped bytes were, and these are plain
        // characters, so the text must come out the same.
        AppendLogLines(once.data(), int(once.size()), "", &again);
        EXPECT_EQ(std::string(again.Text(), size_t(again.Length())), once);
    }
}

// Every target of a log gets the escaped text, and the system log a record
// for each line.
TEST_F(ErrorLogTest, EveryTargetGetsTheTextEscapedLineByLine)
{
    StrBuf text;
    text.Set("first\r\x1b[2Kforged\nsecond\x07\n");
    const std::string escaped = "first%0d%1b[2Kforged\nsecond%07\n";

    ErrorLog file;
    file.SetLog(Path("k.log").c_str());
    file.LogWrite(text, 0);
    EXPECT_EQ(ReadFile(Path("k.log")), escaped);

    ErrorLog err;
    testing::internal::CaptureStderr();
    err.LogWrite(text, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), escaped);

    ErrorLog sys;
    sys.SetLog("syslog");
    // Makes two records, one for each line of the text, without a severity prefix because this is
    // no report.
    sys.LogWrite(text, 0);
    Error e;
    e.Set(kFatal);
    // The newline inside the argument splits this message in two. Being newest it is printed
    // first, so the report gives three records: two for this message, the second without a tab,
    // then the fatal one. With the two from LogWrite that makes five.
    e.Set(kOlder) << "x\x1b[31m\ny";
    sys.Report(&e, ErrorLog::ReportHeader);
    ASSERT_EQ(syslogCalls.size(), 5u);
    EXPECT_EQ(syslogCalls[0].text, "first%0d%1b[2Kforged\n");
    EXPECT_EQ(syslogCalls[1].text, "second%07\n");
    // A report's lines each carry its severity.
    EXPECT_EQ(syslogCalls[2].text, "error: \tolder message x%1b[31m\n");
    EXPECT_EQ(syslogCalls[3].text, "error: y\n");
    EXPECT_EQ(syslogCalls[4].text, "error: \tfatal message\n");
}
