// A key record of the server made into an authorized-keys line
// (QB::AuthorizedKeysLine).  Input: the user name, a 0xff byte, the key text.
// A line that is made must be one line whose quoted command sshd reads
// back as the forced command of that very user.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/qbauthorizedkeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string::size_type sep = input.find('\xff');
    if (sep == std::string::npos) return 0;
    const std::string user = input.substr(0, sep), key = input.substr(sep + 1);
    const QB::ForcedCommandSettings settings = {"/etc/korvo.json", "/usr/lib/git-core",
                                                "/usr/bin:/bin"};
    std::string line, why;
    if (!QB::AuthorizedKeysLine(settings, key, user, &line, &why)) return 0;
    if (line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) abort();
    // sshd's reading of command="...": only \" is an escape.
    std::string command;
    size_t i = 9;
    for (; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') i++;
        command += line[i];
    }
    if (command != QB::ForcedCommand(settings, user)) abort();
    if (line.compare(i, std::string::npos,
                     "\"," + std::string(QB::kAuthorizedKeyOptions) + " " + key) != 0)
        abort();
    return 0;
}
