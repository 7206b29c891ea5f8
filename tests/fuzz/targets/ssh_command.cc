// An SSH request: sshd runs the forced command "korvo --user=NAME" with the
// client's command in SSH_ORIGINAL_COMMAND (QB::Env::Parse).  Input: the
// user name, a newline, the command.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvo/qbenv.h"
#include "util/qbexception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string::size_type newline = input.find('\n');
    if (newline == std::string::npos) return 0;
    std::string user = "--user=" + input.substr(0, newline);
    // The environment cannot carry a NUL byte: the command ends at one.
    setenv("SSH_ORIGINAL_COMMAND", input.c_str() + newline + 1, 1);
    unsetenv("REQUEST_METHOD");
    char program[] = "korvo";
    char *argv[] = {program, &user[0], nullptr};
    try {
        QB::Env env = QB::Env::Parse(2, argv);
    } catch (const QB::QbRuntimeException &) {
    }
    return 0;
}
