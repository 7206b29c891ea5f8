/*
 * Checks how the JSON configuration is loaded and how the program names and describes itself. The
 * configuration tests start from one complete tree, remove or alter single keys, write the result
 * to a temporary file and load it, comparing either the fields or the exact code and message of
 * the exception. The identity tests compare usage and version output with golden files. The
 * program name is shared by the whole process, so tests that change it put the old one back.
 */
#include "util/qbconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "util/qbexception.h"

namespace {

namespace pt = boost::property_tree;

// Gives each test a directory of its own with the path of a config file in it; the file exists
// only once a test calls Write.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qbconfig.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/korvo.json";
    }
    void TearDown() override
    {
        // The result is ignored, since a test may not have written the file. A file with mode 0
        // can still be removed, as that depends on the directory's permissions.
        unlink(path.c_str());
        chmod(dir.c_str(), 0700);
        rmdir(dir.c_str());
    }

    // Every key of the file, with values that differ from all defaults.
    static pt::ptree Full()
    {
        // Levels come once as an array and once as an object, as both forms are accepted. The
        // unknown key "ignored" must not disturb loading.
        std::istringstream in(R"({
          "korvo": {
            "log": {"path": "/var/log/korvo.log", "levels": ["korvo=5", "rpc=3"]},
            "reposDir": "/srv/repos",
            "v9User": "svc",
            "v9Port": "ssl:127.0.0.1:1666",
            "v9TicketsFile": "/srv/tickets",
            "v9TrustFile": "/srv/trust",
            "authKeysFile": "/home/git/.ssh/authorized_keys",
            "gitExecPath": "/usr/libexec/git-core",
            "envPath": "/usr/bin:/bin",
            "authGroup": "git",
            "serverId": "korvo-1",
            "minDiskSpace": 25,
            "ignored": {"x": 1}
          },
          "v9qb": {"log": {"path": "/var/log/v9qb.log", "levels": {"a": "1", "b": "net=2"}}}
        })");
        pt::ptree tree;
        // The property tree keeps each value as text, so the number 25 is written back as "25" in
        // quotes.
        pt::read_json(in, tree);
        return tree;
    }

    void Write(const std::string &text)
    {
        // Replaces earlier contents, so a test can write several configs in turn. The stream
        // closes on return, which flushes the text before Load reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    void Write(const pt::ptree &tree)
    {
        std::ostringstream text;
        pt::write_json(text, tree);
        Write(text.str());
    }

    // Loads and returns the exception's code and message (code -1: loaded).
    std::pair<int, std::string> LoadError(const char *file)
    {
        // Only QbConfigException is turned into a result; another exception type escapes and fails
        // the test. The source name and status 500 are checked here for each failure.
        try {
            QB::Config::Load(file);
        } catch (const QB::QbConfigException &e) {
            EXPECT_EQ(e.File(), "util/qbconfig");
            EXPECT_EQ(e.HttpStatus(), 500);
            return {e.Code(), e.what()};
        }
        return {-1, ""};
    }

    std::string dir;
    std::string path;
};

TEST_F(ConfigTest, FullFileFillsEveryField)
{
    Write(Full());
    QB::Config c = QB::Config::Load(path.c_str());
    EXPECT_EQ(c.logPath, "/var/log/korvo.log");
    EXPECT_EQ(c.logLevels, (QB::StrVec{"korvo=5", "rpc=3"}));
    EXPECT_EQ(c.reposDir, "/srv/repos");
    EXPECT_EQ(c.v9User, "svc");
    EXPECT_EQ(c.v9Port, "ssl:127.0.0.1:1666");
    EXPECT_EQ(c.v9TicketsFile, "/srv/tickets");
    EXPECT_EQ(c.v9TrustFile, "/srv/trust");
    EXPECT_EQ(c.authKeysFile, "/home/git/.ssh/authorized_keys");
    EXPECT_EQ(c.gitExecPath, "/usr/libexec/git-core");
    EXPECT_EQ(c.envPath, "/usr/bin:/bin");
    EXPECT_EQ(c.authGroup, "git");
    EXPECT_EQ(c.serverId, "korvo-1");
    EXPECT_EQ(c.minDiskSpace, 25);
    EXPECT_EQ(c.helperLogPath, "/var/log/v9qb.log");
    // An object of levels gives its values in order, keys ignored.
    EXPECT_EQ(c.helperLogLevels, (QB::StrVec{"1", "net=2"}));
}

TEST_F(ConfigTest, OptionalKeysTakeTheirDefaults)
{
    // Each key is erased from a complete tree, so the surrounding objects stay present and only
    // the default is at work.
    pt::ptree tree = Full();
    tree.get_child("korvo.log").erase("path");
    tree.get_child("korvo").erase("v9User");
    tree.get_child("korvo").erase("minDiskSpace");
    tree.get_child("v9qb.log").erase("path");
    // An empty tree is written as an empty string, so the required key is present but yields no
    // levels.
    tree.put_child("korvo.log.levels", pt::ptree());
    Write(tree);
    QB::Config c = QB::Config::Load(path.c_str());
    // The tilde is kept as it is; loading does not expand it.
    EXPECT_EQ(c.logPath, "~/korvo.log");
    EXPECT_TRUE(c.logLevels.empty());
    EXPECT_EQ(c.v9User, "korvo-user");
    EXPECT_EQ(c.minDiskSpace, 10);
    EXPECT_EQ(c.helperLogPath, "~/v9qb.log");
}

TEST_F(ConfigTest, MinDiskSpaceValues)
{
    // The whole text must be one integer, with a sign and surrounding spaces allowed. " 7 " gives
    // 7 and "-1" stays -1, while "5GB", "1.5", an object or a value too large for a long falls
    // back to 10.
    struct Row {
        const char *json;
        long want;
    } rows[] = {
        {"\"abc\"", 10}, {"\"5GB\"", 10}, {"\" 7 \"", 7}, {"25", 25}, {"\"-1\"", -1},
        {"\"+3\"", 3},   {"\"\"", 10},    {"\"1.5\"", 10}, {"{}", 10},
        {"\"99999999999999999999999\"", 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        std::ostringstream text;
        pt::write_json(text, Full());
        std::string json = text.str();
        // Searches for the quoted form, since that is how write_json prints the number.
        std::string::size_type at = json.find("\"minDiskSpace\": \"25\"");
        // Stops here if the printed form changes; replace with npos would throw.
        ASSERT_NE(at, std::string::npos);
        // 20 is the length of the matched text: 14 for the quoted key, 2 for the colon and space,
        // 4 for "25". Raw JSON is spliced in so that a bare number or an object reaches the
        // loader.
        json.replace(at, 20, std::string("\"minDiskSpace\": ") + r.json);
        Write(json);
        EXPECT_EQ(QB::Config::Load(path.c_str()).minDiskSpace, r.want);
    }
}

TEST_F(ConfigTest, PresentRequiredKeysAcceptAnyValue)
{
    pt::ptree tree = Full();
    // An empty string counts as present, so no missing-key error is raised.
    tree.put("korvo.reposDir", "");
    // Puts an object where a string is expected. The node has children but no text of its own, so
    // it reads as empty.
    tree.put_child("korvo.serverId", Full().get_child("korvo.log"));
    Write(tree);
    QB::Config c = QB::Config::Load(path.c_str());
    EXPECT_EQ(c.reposDir, "");
    EXPECT_EQ(c.serverId, "");
}

TEST_F(ConfigTest, MissingRequiredKeyIsNamedInReadingOrder)
{
    // The key to erase, the object holding it, and the name expected in the message. Levels are
    // reported by their bare key, without the path, for both programs.
    struct Row {
        const char *parent;
        const char *key;
        const char *named;
    } rows[] = {
        {"korvo", "log", "korvo.log"},
        {"korvo.log", "levels", "levels"},
        {"korvo", "reposDir", "korvo.reposDir"},
        {"korvo", "v9Port", "korvo.v9Port"},
        {"korvo", "v9TicketsFile", "korvo.v9TicketsFile"},
        {"korvo", "v9TrustFile", "korvo.v9TrustFile"},
        {"korvo", "authKeysFile", "korvo.authKeysFile"},
        {"korvo", "gitExecPath", "korvo.gitExecPath"},
        {"korvo", "envPath", "korvo.envPath"},
        {"korvo", "authGroup", "korvo.authGroup"},
        {"korvo", "serverId", "korvo.serverId"},
        {"v9qb", "log", "v9qb.log"},
        {"v9qb.log", "levels", "levels"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.parent) + "." + r.key);
        pt::ptree tree = Full();
        // Each round erases from a fresh tree, so exactly one key is missing.
        tree.get_child(r.parent).erase(r.key);
        Write(tree);
        auto [code, message] = LoadError(path.c_str());
        EXPECT_EQ(code, QB::ConfigMissingKey);
        EXPECT_EQ(message, "Config file " + path + " missing key: No such node (" + r.named + ")");
    }

    // With several keys missing the first one read is reported.
    pt::ptree tree = Full();
    // Both are absent, but reposDir is read before v9Port and so is the one named.
    tree.get_child("korvo").erase("reposDir");
    tree.get_child("korvo").erase("v9Port");
    Write(tree);
    EXPECT_EQ(LoadError(path.c_str()).second,
              "Config file " + path + " missing key: No such node (korvo.reposDir)");

    // With nothing present, the first lookup of all, korvo.log, fails.
    Write("{}");
    EXPECT_EQ(LoadError(path.c_str()).second,
              "Config file " + path + " missing key: No such node (korvo.log)");
}

TEST_F(ConfigTest, FileErrors)
{
    // A null path stands for the environment variable not being set and has its own code.
    auto [code, message] = LoadError(nullptr);
    EXPECT_EQ(code, QB::ConfigEnvironmentNotSet);
    EXPECT_EQ(message, "KORVO_CONFIG not set");

    std::string missing = dir + "/absent.json";
    std::tie(code, message) = LoadError(missing.c_str());
    EXPECT_EQ(code, QB::ConfigFileMissing);
    EXPECT_EQ(message, "Could not open config file: " + missing);

    // On Linux a directory can be opened for reading, yet it must give the same error as an absent
    // file.
    std::tie(code, message) = LoadError(dir.c_str());
    EXPECT_EQ(code, QB::ConfigFileMissing);
    EXPECT_EQ(message, "Could not open config file: " + dir);

    if (geteuid() != 0) {  // root reads any file
        Write(Full());
        chmod(path.c_str(), 0);
        std::tie(code, message) = LoadError(path.c_str());
        EXPECT_EQ(code, QB::ConfigFileMissing);
        EXPECT_EQ(message, "Could not open config file: " + path);
    }
}

TEST_F(ConfigTest, ParseErrorsNameReaderTextAndLine)
{
    struct Row {
        const char *text;
        const char *reader;
        int line;
    } rows[] = {
        {"{\n \"korvo\": {\n  \"log\": {\n", "expected key string", 4},
        {"", "expected value", 1},
        {"{} x", "garbage after data", 1},
        {"{\n\"a\": 1,\n}", "expected key string", 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Write(r.text);
        auto [code, message] = LoadError(path.c_str());
        EXPECT_EQ(code, QB::ConfigParseError);
        EXPECT_EQ(message, std::string("Parse error: ") + r.reader + " in config file " + path +
                               " at line " + std::to_string(r.line) + ".");
    }

    // Too deep for the recursive reader: refused before it runs.
    Write("{\n\"korvo\": " + std::string(100000, '['));
    auto [code, message] = LoadError(path.c_str());
    EXPECT_EQ(code, QB::ConfigParseError);
    EXPECT_EQ(message, "Parse error: nesting deeper than 64 levels in config file " + path +
                           " at line 2.");
}

// A file that cannot be opened gives an empty string, which then shows up as a mismatch with the
// expected text.
std::string ReadFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ProgramIdentity, NameFromArgv0)
{
    // Saved because the name is global to the process and later tests would see the change.
    std::string before = QB::ProgramName();
    struct Row {
        const char *argv0;
        const char *want;
    } rows[] = {
        {"korvo", "korvo"},
        {"/usr/local/bin/korvo", "korvo"},
        {"./bin//git-remote-v9qb", "git-remote-v9qb"},
        {"/", "git-remote-v9qb"},  // nothing to take: name unchanged
        {"", "git-remote-v9qb"},
    };
    // The order of the rows matters: the last two leave the name as the third row set it.
    for (const Row &r : rows) {
        QB::SetProgramName(r.argv0);
        EXPECT_EQ(QB::ProgramName(), r.want) << r.argv0;
    }
    QB::SetProgramName(before);
}

TEST(ProgramIdentity, UsageTextMatchesGolden)
{
    std::string before = QB::ProgramName();
    QB::SetProgramName("/usr/bin/korvo");
    std::string golden = ReadFile(std::string(KORVO_TEST_DATA) + "/usage.txt");

    // Both streams are captured to show that usage goes to standard error and nothing to standard
    // output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QB::PrintUsage(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, golden);

    // Usage line plus the 59 lines of help.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 60);

    // Reading the captured text ended the first capture, so a new one is needed.
    testing::internal::CaptureStderr();
    QB::PrintUsage("-Z");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown option '-Z'\n" + golden);
    QB::SetProgramName(before);
}

TEST(ProgramIdentity, VersionBannerMatchesGolden)
{
    std::string golden = ReadFile(std::string(KORVO_TEST_DATA) + "/version.txt");
    const std::string marker = "@OPENSSL_VERSION@";
    // The golden file holds a marker where the banner shows the text of the OpenSSL library in
    // use, so the test does not depend on its version. The marker must be there, as replace throws
    // on npos.
    golden.replace(golden.find(marker), marker.size(), OpenSSL_version(OPENSSL_VERSION));
    EXPECT_EQ(QB::VersionString(), golden);
}

} // namespace
