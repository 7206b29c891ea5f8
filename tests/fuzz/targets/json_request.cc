// JSON request bodies (QB::ParseJsonRequest): the mirror administration
// calls, and the reader every later JSON body goes through.  A malformed
// text is an exception its callers catch.
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "korvo/qbhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        QB::ParseJsonRequest(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const std::exception &) {
    }
    return 0;
}
