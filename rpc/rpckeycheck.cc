/*
 * Decides whether the key shown by a peer is acceptable for the host being contacted.
 * CheckKnownHost looks up the fingerprint in the trust file, first under the peer's address and
 * then under the configured one, and turns to the certificate chain only if neither name has a
 * deciding entry. The outcome is reported through e.
 */
#include <string.h>

#include "files/tickets.h"
#include "net/netsslcredentials.h"
#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

const char kTrusted[] = "**++**";
const char kReplacement[] = "++++++";

enum Verdict { NO_ENTRY, TRUSTED, CHANGED };

// The trust entries of one server name; each access reads the file afresh.
Verdict CheckName(const StrPtr &name, const StrBuf &fp, const StrPtr *trustFile, Error *e)
{
    bool mismatch = false;
    {
        Tickets t(trustFile);
        const char *v = t.GetTicket(name, StrPtr(kTrusted));
        if (v && fp == v)
            return TRUSTED;
        // Only remembered here, because the new key may still match the replacement entry below.
        mismatch = v != nullptr;
    }
    {
        Tickets t(trustFile);
        const char *v = t.GetTicket(name, StrPtr(kReplacement));
        if (v && fp == v) {
            // A key accepted in advance replaces the old one now.
            Tickets update(trustFile);
            update.UpdateTicket(name, StrPtr(kTrusted), fp, 0, e);
            // The replacement entry is dropped only after the key is stored as trusted, so a
            // failed write does not lose it.
            if (!e->Test()) {
                Tickets drop(trustFile);
                drop.UpdateTicket(name, StrPtr(kReplacement), StrPtr(kReplacement), 1, e);
            }
            return TRUSTED;
        }
    }
    if (mismatch) {
        e->Set(MsgRpc::HostKeyChanged) << name << fp;
        return CHANGED;
    }
    return NO_ENTRY;
}

}  // namespace

void Rpc::CheckKnownHost(Error *e, const StrPtr *trustFile)
{
    StrBuf fp;
    GetPeerFingerprint(fp);
    if (!fp.Length())
        return;

    StrBuf noFile;
    if (!trustFile)
        trustFile = &noFile;
    NetSslCredentials *creds = GetPeerCredentials();
    int validate = Tunables::Value(TUNE_SSL_CLIENT_CERT_VALIDATE);
    StrPtr *a = GetPeerAddress(NAF_PORT);
    StrBuf addr;
    if (a)
        addr.Set(*a);
    if (Tunables::DebugLevel(DT_RPC) >= 1)
        DebugLog::Printf("%sChecking host %s pubkey %s\n", Prefix(), addr.Text(), fp.Text());

    Verdict v = CheckName(addr, fp, trustFile, e);
    // CHANGED ends the check as well, so a match under the configured name cannot override a
    // changed key.
    if (v != NO_ENTRY)
        return;
    StrPtr *c = GetPeerAddress(NAF_PORT | NAF_CONFIGURED);
    StrBuf configured;
    if (c)
        configured.Set(*c);
    v = CheckName(configured, fp, trustFile, e);
    if (v != NO_ENTRY)
        return;

    // Setting the tunable to 0 skips the chain, and a self-signed certificate is left to the trust
    // file alone.
    if (creds && validate && !creds->IsSelfSigned()) {
        StrBuf peer, host;
        if (StrPtr *p = GetPeerAddress(0))
            peer.Set(*p);
        if (StrPtr *h = GetPeerAddress(NAF_CONFIGURED))
            host.Set(*h);
        if (Tunables::DebugLevel(DT_RPC) >= 1)
            DebugLog::Printf("%sChecking host %s/%s cert chain\n", Prefix(), peer.Text(),
                             host.Text());
        creds->ValidateChain(validate != 1, e);
        // A fatal chain error is reported as it stands; a lesser one, or a subject mismatch, goes
        // on to HostKeyUnknown.
        if (e->IsFatal())
            return;
        if (!e->Test()) {
            creds->ValidateSubject(&host, &peer, e);
            if (!e->Test())
                return;
        }
    }
    e->Set(MsgRpc::HostKeyUnknown) << addr << fp;
}
