// The mirror settings file (".mirror.config"), as another process or an
// administrator may have left it: the reader's parse step, and the masking
// of its text for the log.  A record it accepts must survive being written
// and read again.
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "mirror/mirrorconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    (void)QB::MaskConfigText(text);
    QB::MirrorConfig record;
    try {
        record = QB::MirrorConfigFromText(text, "depot/repo.git", "fuzz/.mirror.config");
    } catch (const std::exception &) {
        return 0;
    }
    if (!record.found) return 0;
    std::ostringstream again;
    QB::WriteMirrorConfigJson(again, record);
    QB::MirrorConfig copy;
    try {
        copy = QB::MirrorConfigFromText(again.str(), "depot/repo.git", "fuzz/.mirror.config");
    } catch (const std::exception &) {
        abort();
    }
    if (!copy.found || copy.upstreamUrl != record.upstreamUrl ||
        copy.downstreamRepo != record.downstreamRepo || copy.secretToken != record.secretToken ||
        copy.excludedBranches != record.excludedBranches || copy.status != record.status ||
        copy.hideFetchUrl != record.hideFetchUrl)
        abort();
    return 0;
}
