/*
 * Fetches public SSH keys with "pubkeys" as pairs of key and user. SshKeys and GetSshKey differ
 * only in the arguments they give to Query; the records arrive in OutputStat, which appends to
 * mKeys. Both return a reference to that one list, so it lives no longer than the object.
 */
#include "v9client/syncsshkeys.h"

#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/syncsshkeys";

}  // namespace

SyncSshKeys::SyncSshKeys(V9Config *config) : V9Client(config) {}

SyncSshKeys::~SyncSshKeys() = default;

const SshKeysList &SyncSshKeys::SshKeys()
{
    QB_TRACE_FUNCTION();
    gLog3 << "SshKeys: lookup keys" << std::endl;
    // The line is passed on so that the exception points to this lookup and not to the shared
    // Query.
    Query({}, __LINE__);
    return mKeys;
}

const SshKeysList &SyncSshKeys::GetSshKey(const std::string &type, const std::string &key)
{
    QB_TRACE_FUNCTION();
    gLog3 << "SshKey: lookup one key" << std::endl;
    Query({"-t", type, "-k", key}, __LINE__);
    return mKeys;
}

void SyncSshKeys::Query(const StrVec &args, int line)
{
    RunCommand("pubkeys", args, nullptr);
    if (!mHasError)
        return;
    const std::string text =
        "SshKeys: An error was generated in the public keys call.\ncmd=\"pubkeys\": " + mErrorText;
    gLog3 << text << std::endl;
    // Keys may have arrived before the error; throwing keeps a partial list from passing as
    // complete.
    throw QbV9Exception(V9OtherError, text, kSource, line);
}

void SyncSshKeys::OutputStat(StrDict *varList)
{
    const StrPtr *key = varList->GetVar("key");
    if (!key)
        return;
    const StrPtr *user = varList->GetVar("user");
    std::string keyText(key->Text(), static_cast<size_t>(key->Length()));
    std::string userName = user ? std::string(user->Text(), static_cast<size_t>(user->Length()))
                                : std::string();
    gLog3 << "SyncSshKeys: key is " << LogSafeText(keyText) << std::endl;
    if (user)
        gLog3 << "SyncSshKeys: user is " << LogSafeText(userName) << std::endl;
    // Moves both strings, so the logging has to come before it.
    mKeys.emplace_back(std::move(keyText), std::move(userName));
}

}  // namespace QB
