// Hands one local file to the depot's LFS object store: "graph lfs-push".
// The server reads the file through the client's file handlers, so each
// call admits exactly the file's own directory to the conversation and
// names the file by its absolute path.
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class CmdV9Config;

class LfsPush : public V9Client {
public:
    // config is not owned and must outlive the object.
    explicit LfsPush(const CmdV9Config *config);
    explicit LfsPush(V9Config *config);
    ~LfsPush() override;

    // True when the server took path as the object oid, for the request
    // user (the service account when there is none).  Throws QbV9Exception
    // V9OtherError "Unable to push LFS object: " followed by the server's
    // text when the server reported an error or oid is no object id.
    bool Push(const std::string &oid, const std::string &path);
};

// Makes this wrapper the one LfsPushFromGitLfsDir hands objects to.  The
// program calls it once at start-up.
void InstallLfsPusherFactory();

// path made absolute against the working directory (an absolute path is
// kept); empty when the working directory cannot be read.
std::string AbsoluteLocalPath(const std::string &path);

// The directory part of an absolute path ("/" for "/x").
std::string ParentDir(const std::string &path);

}  // namespace QB
