/*
 * Checks how ServerLog writes its files "trace" and "log" under the server root. One test feeds
 * single fields to the escaping function; the other opens one log, forks writers that share it,
 * and reads both files back once the writers have ended.
 */
#include "standin/serverlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/standin/standin_fixture.h"

using standin::ServerLog;

namespace {

class ServerLogTest : public StandinRootTest {
protected:
    std::string Read(const char *name)
    {
        std::ifstream f(root + "/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

}  // namespace

TEST(ServerLogFields, EveryLineIsOneCommand)
{
    // The input is a std::string so that a case can hold a NUL byte: the length 5 keeps all of
    // "nul\0x".
    struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"plain", "plain"},
        {"two words", "two words"},
        {"tab\there", "tab\\there"},
        {"line\nend\r", "line\\nend\\r"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31m", "\\x1b[31m"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, ServerLog::TraceField(c.in)) << c.in;
}

TEST_F(ServerLogTest, WritersInSeveralProcessesKeepTheirLinesWhole)
{
    ServerLog log;
    std::string why;
    ASSERT_TRUE(log.Open(root, &why)) << why;
    const int kKids = 4, kLines = 200;
    const std::string arg(300, 'a');
    for (int k = 0; k < kKids; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; i++)
                log.Trace(k + 1, "ann", "cmd" + std::to_string(k), {arg, "x\ty"});
            // _exit skips the rest of the test in the child, and with it TearDown, which would
            // delete the root under the other writers.
            _exit(0);
        }
    }
    for (int k = 0; k < kKids; k++) {
        int status;
        wait(&status);
    }
    log.Log("multi\nline");
    std::istringstream trace(Read("trace"));
    std::string line;
    int n = 0;
    while (std::getline(trace, line)) {
        n++;
        ASSERT_EQ(1u, line.find("\tann\tcmd")) << line.substr(0, 40);
        // The prefix is 10 characters: one digit, a tab, "ann", a tab and "cmd0" make 1+1+3+1+4,
        // so kKids must stay below 10.
        EXPECT_EQ(std::string("\t") + arg + "\tx\\ty", line.substr(10)) << "line " << n;
    }
    EXPECT_EQ(kKids * kLines, n);
    std::string text = Read("log");
    EXPECT_NE(std::string::npos, text.find(": multi line\n")) << text;
    struct stat st;
    ASSERT_EQ(0, stat((root + "/trace").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}
