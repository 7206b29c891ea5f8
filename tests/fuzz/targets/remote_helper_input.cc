// What reaches the remote helper from outside: Git's fetch and push batch
// lines and its option lines on its standard input, and the server's
// show-ref rows (here one "name=value" field a line, rows separated by
// empty lines).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "remote-v9qb/fetch.h"
#include "remote-v9qb/helper.h"
#include "remote-v9qb/options.h"
#include "remote-v9qb/push.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "util/gitref.h"
#include "v9client/packobjects.h"

namespace {

// Traps unless each listed name passes GitRefNameFault. A row's id may be empty but otherwise has
// to be a SHA-1, while a peeled row must have one. The head may be empty, else it is a full name
// starting with "refs/".
void CheckListed(const QB::ShowRef &showRef)
{
    for (const auto &row : showRef.Rows())
        if (!QB::GitRefNameFault(row.first).empty() || (!row.second.empty() && !QB::IsSha1(row.second)))
            __builtin_trap();
    for (const auto &row : showRef.PeeledRows())
        if (!QB::GitRefNameFault(row.first).empty() || !QB::IsSha1(row.second))
            __builtin_trap();
    const std::string &head = showRef.HeadRef();
    if (!head.empty() && (head.compare(0, 5, "refs/") != 0 || !QB::GitRefNameFault(head).empty()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The helper's log lines go nowhere.
    static V9DebugConfig quiet;
    quiet.callback = [](void *, StrBuf *) {};
    V9DebugConfig::SetCurrent(&quiet);
    const std::string text(reinterpret_cast<const char *>(data), size);

    std::istringstream batch(text);
    std::string first;
    std::getline(batch, first);
    // The first line is already taken off the stream, so it is passed beside the stream, which
    // stands at the second line.
    for (const auto &want : ReadFetchBatch(batch, first))
        if (want.first.empty() || want.second.empty())
            __builtin_trap();

    std::istringstream lines(text);
    std::string line;
    PushOptions options;
    while (std::getline(lines, line)) {
        PushRef ref;
        // The destination must appear verbatim in the line it was parsed from; an empty one
        // passes, as find returns 0 for it.
        if (ParsePushLine(line, &ref) && line.find(ref.destination) == std::string::npos)
            __builtin_trap();
        // The same line is also tried as an option, and options carries over from line to line, so
        // the leases checked below come from the whole input.
        const std::string answer = AnswerOption(line, &options);
        if (answer != "ok" && answer != "unsupported" && answer.compare(0, 6, "error ") != 0)
            __builtin_trap();
    }
    for (const auto &lease : options.leases)
        if (!QB::GitRefNameFault(lease.first).empty() || !QB::IsSha1(lease.second) ||
            lease.second.find_first_of("ABCDEF") != std::string::npos)
            __builtin_trap();

    static QB::Config config;
    V9Config settings(&config, "", "//d/r");
    QB::ShowRef showRef(&settings);
    StrBufDict row;
    std::istringstream rows(text);
    while (std::getline(rows, line)) {
        if (line.empty()) {
            // An empty line ends a row; without the Clear its fields would carry into the next
            // one.
            showRef.OutputStat(&row);
            row.Clear();
            continue;
        }
        // Split at the first '=': "a=b=c" gives name "a" and value "b=c".
        std::string::size_type eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        row.SetVar(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    }
    // The last row need not have an empty line after it, so it is handed over here, even with no
    // fields.
    showRef.OutputStat(&row);
    CheckListed(showRef);
    return 0;
}
