/*
 * Answers one key lookup for sshd by turning the server's record of the key into an
 * authorized-keys line on standard output. The command checks its arguments, asks the server
 * through a SyncSshKeys query, formats the result with the forced-command settings from the
 * configuration and prints the first line. When the lookup throws, the request is renamed for the
 * log by a fingerprint of the key before the exception goes on.
 */
#include "cmd/qbcmdgetsshkey.h"

#include <iostream>

#include "cmd/qbauthorizedkeys.h"
#include "korvo/qbenv.h"
#include "support/digest.h"
#include "support/strops.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/syncsshkeys.h"

namespace QB {

std::string SshKeyLookupName(const std::string &type, const std::string &key) {
    // sshd passes a key type of its own; anything longer is no type.
    const size_t kLongestType = 64;
    const std::string shownType =
        type.size() > kLongestType ? type.substr(0, kLongestType) + "..." : type;
    // An empty result counts as undecodable, and the name then says so in place of a fingerprint.
    const std::string bytes = Base64DecodeBytes(key);
    std::string fingerprint = "that is no base64";
    if (!bytes.empty()) {
        SHA256Digester digester;
        digester.Update(StrPtr(bytes.data(), static_cast<int>(bytes.size())));
        SHA256Value digest;
        digester.Final(&digest);
        StrBuf text;
        StrOps::Base64EncodeUnpadded(digest.data, SHA256Value::Size, text);
        fingerprint = "SHA256:" + std::string(text.Text(), static_cast<size_t>(text.Length()));
    }
    return "SSH key lookup of " + shownType + " key " + fingerprint;
}

int CmdGetSshKey::operator()() {
    QB_TRACE_FUNCTION();
    // Checked before the try block, because both the query and the handler index mArgs[0] and
    // mArgs[1].
    if (mEnv->mArgs.size() != 2)
        throw QbSshException(SshBadRequest, "Usage: korvo get-ssh-key type key\n",
                             "cmd/qbcmdgetsshkey", __LINE__);
    try {
        GetKeyLine();
    } catch (...) {
        // sshd's lookup is nobody's request of a repository: the line of
        // the failure that ends it names the key looked up.
        SetLoggedRequestName(SshKeyLookupName(mEnv->mArgs[0], mEnv->mArgs[1]));
        throw;
    }
    return 0;
}

void CmdGetSshKey::GetKeyLine() {
    const ForcedCommandSettings settings = ForcedCommandSettings::FromConfig(*mConfig);
    SshKeysList keys;
    {
        SyncSshKeys query(GetV9Config());
        keys = query.GetSshKey(mEnv->mArgs[0], mEnv->mArgs[1]);
    }
    const std::vector<std::string> lines = AuthorizedKeysLines(settings, keys);
    // With no lines nothing is printed, and the command still returns 0.
    if (!lines.empty())
        std::cout << lines.front() << std::endl;
}

}  // namespace QB
