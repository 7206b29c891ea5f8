// Git LFS batch requests (QB::LfsBatchRequest::Parse) and the answer
// written back for what was read.  A malformed request is a QbLfsException,
// one beyond the body limits a QbHttpException.
#include <cstdint>
#include <sstream>
#include <string>

#include "lfs/lfsbatch.h"
#include "util/qbexception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QB::LfsBatchRequest request;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    try {
        request.Parse(in);
    } catch (const QB::QbLfsException &) {
    } catch (const QB::QbHttpException &) {
    }
    std::ostringstream text;
    request.ToString(text);
    QB::LfsBatchResponse response;
    for (const QB::LfsObject &o : request.Objects())
        response.AddObject(QB::ResponseObject(o.mOid, request.GetSize(o.mOid), 0, ""));
    response.Serialize();
    return 0;
}
