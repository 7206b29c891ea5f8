#include "cmd/qbcmdgetsshkey.h"

#include <iostream>

#include "cmd/qbauthorizedkeys.h"
#include "korvo/qbenv.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/syncsshkeys.h"

namespace QB {

int CmdGetSshKey::operator()() {
    QB_TRACE_FUNCTION();
    if (mEnv->mArgs.size() != 2)
        throw QbSshException(SshBadRequest, "Usage: korvo get-ssh-key type key\n",
                             "cmd/qbcmdgetsshkey", __LINE__);
    const ForcedCommandSettings settings = ForcedCommandSettings::FromConfig(*mConfig);
    SshKeysList keys;
    {
        SyncSshKeys query(GetV9Config());
        keys = query.GetSshKey(mEnv->mArgs[0], mEnv->mArgs[1]);
    }
    const std::vector<std::string> lines = AuthorizedKeysLines(settings, keys);
    if (!lines.empty())
        std::cout << lines.front() << std::endl;
    return 0;
}

}  // namespace QB
