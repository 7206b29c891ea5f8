// The pre-receive hook's file of ref updates, as the pack receive reads it
// (a line a record), and the repository spec text made from what was read.
#include <cstdint>
#include <sstream>
#include <string>

#include "v9client/receivepack.h"
#include "v9client/spectext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    QB::StrMap fields;
    for (const auto &ref : QB::ReadHookRefs(in)) fields[std::string(ref.first)] = std::string(ref.second);
    std::string text, why;
    QB::FormatSpecText(fields, &text, &why);
    return 0;
}
