// A push's command list as the client sends it, read the way the service
// reads it on its way to receive-pack: plain or as a gzip body, in pieces
// of any size.  The first byte chooses the piece size and the encoding.
// Whatever the pieces, the outcome is the same, the kept names stay within
// their bounds, and the check written for the hook reads back as written.
#include <cstdint>
#include <string>

#include "cmd/qbpushcommands.h"
#include "cmd/qbreceiverules.h"

namespace {

struct Outcome {
    bool done, complete, atomic;
    size_t commands, refusedCount;
    QB::StrVec refused;
    bool operator==(const Outcome &o) const {
        return done == o.done && complete == o.complete && atomic == o.atomic &&
               commands == o.commands && refusedCount == o.refusedCount && refused == o.refused;
    }
};

Outcome Read(const uint8_t *data, size_t size, size_t piece, bool gzip) {
    QB::PushStreamReader reader(gzip);
    for (size_t at = 0; at < size && !reader.Done(); at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        reader.Feed(reinterpret_cast<const char *>(data) + at, n);
    }
    reader.End();
    const QB::PushCommandScanner &s = reader.Scanner();
    return {s.Done(), s.Complete(), s.Atomic(), s.Commands(), s.RefusedCount(), s.Refused()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool gzip = data[0] & 0x80;
    const size_t piece = 1 + (data[0] & 0x7f) * 13;
    const Outcome whole = Read(data + 1, size - 1, size, gzip);
    const Outcome pieces = Read(data + 1, size - 1, piece, gzip);
    if (!(whole == pieces)) __builtin_trap();
    if (!whole.done) __builtin_trap();
    if (whole.refused.size() > QB::PushCommandScanner::kMaxRefused ||
        whole.refused.size() > whole.refusedCount || whole.refusedCount > whole.commands)
        __builtin_trap();
    for (const std::string &name : whole.refused)
        if (name.size() > QB::PushCommandScanner::kMaxRefusedBytes ||
            (name.size() < QB::PushCommandScanner::kMaxRefusedBytes && !QB::IsFunnyRefName(name)))
            __builtin_trap();

    QB::PushStreamReader reader(gzip);
    reader.Feed(reinterpret_cast<const char *>(data) + 1, size - 1);
    reader.End();
    const std::string text = QB::PushCheckText(reader.Scanner());
    if (text.size() > 4096) __builtin_trap();
    QB::PushCheck check;
    if (QB::ParsePushCheck(text, &check) != whole.complete) __builtin_trap();
    if (whole.complete && (check.funny != whole.refused || check.atomic != whole.atomic))
        __builtin_trap();
    // The hook reads any bytes as a check, or refuses them.
    QB::ParsePushCheck(std::string(reinterpret_cast<const char *>(data), size), &check);
    return 0;
}
