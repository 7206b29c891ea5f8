// Git's pre-receive and post-receive input (old id, new id, ref a line), as
// the hooks read it, and the hand-over file written from it read back the
// way the pack receive reads it.
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/qbcmdprereceive.h"
#include "support/debug.h"
#include "v9client/receivepack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::ostringstream handOver;
    const QB::HookRefUpdateList updates = QB::ReadHookUpdates(in, &handOver);
    std::istringstream back(handOver.str());
    const auto refs = QB::ReadHookRefs(back);
    if (refs.size() > updates.size()) __builtin_trap();
    return 0;
}
