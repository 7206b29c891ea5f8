// Has the server write one Git LFS object of the depot into a local file:
// "graph lfs-fetch".  The conversation admits exactly the file's own
// directory, so the server can write nothing else, and names the file by
// its absolute path.
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class CmdV9Config;

class LfsFetch : public V9Client {
public:
    // config is not owned and must outlive the object.
    explicit LfsFetch(const CmdV9Config *config);
    explicit LfsFetch(V9Config *config);
    ~LfsFetch() override;

    // True when the run recorded no error: the object is at path, whose
    // directory must exist.  Throws QbV9Exception "Unable to fetch LFS
    // object." followed by a blank and the server's text when the server
    // reported an error (V9NotFound when its error says the object is
    // missing, else V9OtherError) or oid is no object id.
    bool Fetch(const std::string &oid, const std::string &path);
};

}  // namespace QB
