// Family "keys": the SSH public keys the service writes into sshd's
// authorized-keys file, or looks one up for sshd's AuthorizedKeysCommand.
//
//   pubkeys                   every key: records of "user" and "key"
//   pubkeys -t TYPE -k KEY    the keys whose type and base64 data are these
#include "standin/command.h"
#include "standin/messages.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

void Pubkeys(Command &cmd, Error *e)
{
    const bool one = cmd.Flag('t') || cmd.Flag('k');
    if (one && !(cmd.Flag('t') && cmd.Flag('k'))) {
        e->Set(MsgServer::Usage) << "pubkeys [-t type -k key]";
        return;
    }
    std::string why;
    std::vector<KeyRec> keys = cmd.GetStore().AllKeys(&why);
    if (!why.empty()) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    // Stored keys are "type base64 [comment]" (checked when they were added).
    const std::string wanted = cmd.Value('t') + " " + cmd.Value('k');
    for (const KeyRec &k : keys) {
        if (one && k.key.compare(0, wanted.size(), wanted) != 0)
            continue;
        if (one && k.key.size() > wanted.size() && k.key[wanted.size()] != ' ')
            continue;
        cmd.Tagged({{"user", k.user}, {"key", k.key}});
    }
}

const CommandRow kRows[] = {
    {"user-pubkeys", Pubkeys, "t:k:", Options::OPT_NONE, "pubkeys [-t type -k key]", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kKeysFamily;
const CommandFamily kKeysFamily = {"keys", kRows};

}  // namespace standin
