// Git LFS locks request bodies (QB::LfsLocksRequest::Parse) and an answer
// built from what was read.  A body that is no JSON is a QbLfsException; one
// of the wrong shape picojson's std::runtime_error.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lfs/lfslocks.h"
#include "util/qbexception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QB::LfsLocksRequest request;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    try {
        request.Parse(in);
    } catch (const QB::QbLfsException &) {
    } catch (const std::runtime_error &) {
    }
    std::ostringstream text;
    request.ToString(text);
    for (int type = 0; type < 3; type++) {
        QB::LfsLocksResponse response;
        response.mType = type;
        response.mUser = request.mRef;
        response.AddLock(QB::LockObject(request.mForce, request.mPath, request.mRef, "owner"));
        response.AddLock(QB::LockObject("1", request.mPath, "", request.mRef));
        response.Serialize();
        response.ToString(text);
    }
    return 0;
}
