// The main of every test program: GoogleTest's, run with a HOME of its own.
// The client library writes what it learns of a server (its charset, by
// port) into $HOME/.v9enviro; with the account's own home, every test's
// new port grew that file, and every later client read it whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const char *tmp = getenv("TMPDIR");
    std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-test-home.XXXXXX";
    if (!mkdtemp(&home[0])) {
        perror("mkdtemp");
        return 1;
    }
    setenv("HOME", home.c_str(), 1);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
