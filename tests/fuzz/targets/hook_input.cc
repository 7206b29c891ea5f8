// Git's pre-receive and post-receive input (old id, new id, ref a line), as
// the hooks read it, the hand-over file written from it read back the way
// the pack receive reads it, and the refusal rules over what was read, with
// receive settings taken from the same bytes.
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/qbcmdprereceive.h"
#include "cmd/qbreceiverules.h"
#include "support/debug.h"
#include "v9client/receivepack.h"

namespace {

// Objects by their first digit: 'c' commits, 't' trees, '0'-'3' missing.
class Objects : public QB::ReceiveObjects {
public:
    std::string TypeOf(const std::string &id) override {
        if (id.empty() || (id[0] >= '0' && id[0] <= '3')) return std::string();
        return id[0] == 't' ? "tree" : "commit";
    }
    bool IsAncestor(const std::string &a, const std::string &b) override { return a < b; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::istringstream in(text);
    std::ostringstream handOver;
    QB::StrVec funny;
    const QB::HookRefUpdateList updates = QB::ReadHookUpdates(in, &handOver, &funny);
    std::istringstream back(handOver.str());
    const auto refs = QB::ReadHookRefs(back);
    if (refs.size() > updates.size()) __builtin_trap();
    for (const std::string &ref : funny)
        if (ref.empty()) __builtin_trap();

    const QB::ReceiveSettings settings = QB::ParseReceiveSettings(text);
    Objects objects;
    for (const QB::HookRefUpdate &u : updates) {
        const std::string why = QB::ReceiveRefusal(u, settings, "refs/heads/main", objects);
        if (QB::IsFunnyRefName(u.refName) && why.empty()) __builtin_trap();
    }
    return 0;
}
