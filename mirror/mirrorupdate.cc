// The plain update, without excluded branches or LFS objects: enough for a
// fetch by hand.
#include "mirror/mirrorupdate.h"

#include <fstream>

#include "cmd/qbcmd.h"
#include "mirror/urlmask.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

bool RunInto(Cmd &cmd, const StrVec &args, const std::string &logFile) {
    int status = -1;
    const std::string output = cmd.RunCmd(GetGitPath(), args, true, &status);
    std::ofstream(logFile, std::ios::trunc) << MaskUrlCredentials(output);
    return status == 0;
}

}  // namespace

bool MirrorUpdate(Cmd &cmd, const std::string &repoName, const std::string &upstreamUrl,
                  const std::string &pushUrl, const std::string &excludedBranches) {
    (void)excludedBranches;
    const std::string back = GetCwd();
    if (!ChangeDir(repoName.c_str())) return false;
    bool ok = false;
    try {
        ok = RunInto(cmd, {"fetch", "upstream"}, "fetch_log") &&
             RunInto(cmd, {"push", "--mirror", "--", pushUrl}, "push_log");
    } catch (...) {
        ok = false;
    }
    if (!ok)
        gLog1 << "mirror update of " << repoName << " from " << UrlForDisplay(upstreamUrl)
              << " failed" << std::endl;
    ChangeDir(back.c_str());
    return ok;
}

}  // namespace QB
