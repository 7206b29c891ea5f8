// Family "keys": the SSH public keys the service writes into sshd's
// authorized-keys file, or looks one up for sshd's AuthorizedKeysCommand.
//
//   pubkeys                   every key: records of "user" and "key"
//   pubkeys -t TYPE -k KEY    the keys whose type and base64 data are these
//
// With the fault switch pubkeys-user-from-comment a record's user is the
// key's comment instead (\xHH and \\ decoded, so that a test can send any
// name a real server might hold), and a key without a comment has none.
#include <cctype>

#include "standin/command.h"
#include "standin/messages.h"
#include "standin/session.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

namespace standin {

namespace {

std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                   isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            char byte;
            StrOps::HexDecode(text.c_str() + i + 2, &byte, 1);
            out += byte;
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The record of a stored "type base64 [comment]" key.
Fields KeyRecord(const KeyRec &k, bool userFromComment)
{
    if (!userFromComment)
        return {{"user", k.user}, {"key", k.key}};
    const size_t data = k.key.find(' ');
    const size_t comment = data == std::string::npos ? data : k.key.find(' ', data + 1);
    if (comment == std::string::npos)
        return {{"key", k.key}};
    return {{"user", Unescape(k.key.substr(comment + 1))}, {"key", k.key}};
}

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
        cmd.Tagged(KeyRecord(k, cmd.GetSession().GetFaults().pubkeysUserFromComment != 0));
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
