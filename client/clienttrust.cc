// "trust": the one command the library runs itself.  It keeps the trust
// file, where the client records the TLS key fingerprints of the servers
// it accepted, keyed by the server's address (and, when its certificate
// vouches for it, by its host name).
#include <vector>

#include "client/client.h"
#include "client/clientsecret.h"
#include "client/clientuser.h"
#include "files/tickets.h"
#include "net/netsslcredentials.h"
#include "net/nettransport.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/options.h"
#include "support/tunable.h"

namespace {

// How trust entries are keyed. The numbers are compared with the value of
// TUNE_SSL_CLIENT_TRUST_NAME, so they cannot be reordered without changing what a setting means.
enum TrustName { BY_ADDRESS = 0, ALSO_BY_NAME = 1, BY_NAME_ONLY = 2 };

}  // namespace

// Trust entries are kept through the Tickets class, with the fingerprint in the place of a ticket.
// The fourth argument is 0 here to store and 1 in RemoveTrust to delete.
void Client::AddTrust(const StrPtr &key, const StrPtr &user, const StrPtr &fingerprint,
                      Error *e)
{
    Tickets trust(&GetTrustFile());
    trust.UpdateTicket(key, user, fingerprint, 0, e);
}

void Client::RemoveTrust(const StrPtr &key, const StrPtr &user, Error *e)
{
    Tickets trust(&GetTrustFile());
    trust.UpdateTicket(key, user, StrPtr::Empty, 1, e);
}

// Prints through a console ClientUser of its own, so it does not depend on the one GetUi returns.
// Any error the caller had in e is gone afterwards.
void Client::TrustHelp(Error *e)
{
    ClientUser console;
    Error help;
    help.Set(MsgCommand::TrustHelp);
    console.Message(&help);
    e->Clear();
}

// Works in stages: options, the server's keys, listing, the check against the trust file, then
// installing, removing or asking. Bad options and failed updates of the trust file stay in e,
// while a refusal, such as answering no, leaves e clear and is only counted.
void Client::RunTrust(Error *e)
{
    ClientUser *ui = GetUi();
    // This helper and the next let the command run without a ClientUser; it is then silent.
    auto write = [ui](const StrPtr &text) {
        if (ui)
            ui->TryOutputText(text.Text(), text.Length());
    };
    auto tell = [ui](Error *m) {
        if (ui)
            ui->Message(m);
    };

    std::vector<StrPtr> words;
    for (int i = 0; i < args.Count(); i++)
        words.push_back(*args.Get(i));
    int argc = static_cast<int>(words.size());
    StrPtr *argv = words.data();
    static const int longOpts[] = {LO_YES, LO_NO,          LO_DELETE, LO_FORCE,
                                   LO_STATUS, LO_REPLACEMENT, LO_VALUE,  0};
    Options opts;
    opts.ParseLong(argc, argv, "hyndflri:", longOpts, Options::OPT_NONE, MsgCommand::TrustUsage,
                   e);
    if (e->Test())
        return;
    bool yes = opts.GetValue('y', 0, 0), no = opts.GetValue('n', 0, 0);
    bool del = opts.GetValue('d', 0, 0), list = opts.GetValue('l', 0, 0);
    bool help = opts.GetValue('h', 0, 0), force = opts.GetValue('f', 0, 0);
    bool replacement = opts.GetValue('r', 0, 0);
    StrPtr *install = opts.GetValue('i', 0, 0);
    // Adding the flags counts the options that exclude each other: -y -d makes 2 and is refused,
    // and -i -l is refused although the count is only 1. -f and -r modify other options and are
    // not counted.
    int exclusive = yes + no + del + list + help;
    if (exclusive > 1 || (install && exclusive)) {
        e->Set(MsgSupp::TooManyOptions);
        e->Set(MsgCommand::TrustUsage);
        return;
    }

    if (help) {
        Error h;
        h.Set(MsgCommand::TrustHelp);
        tell(&h);
        return;
    }

    StrBuf fingerprint;
    GetPeerFingerprint(fingerprint);
    NetSslCredentials *creds = GetPeerCredentials();
    // With no fingerprint or credentials there is nothing to trust. The user gets a message, and e
    // is not set.
    if (!fingerprint.Length() || !creds) {
        Error only;
        only.Set(MsgCommand::TrustOnlySsl);
        tell(&only);
        return;
    }

    int byName = Tunables::Value(TUNE_SSL_CLIENT_TRUST_NAME);
    StrBuf addressKey = CopyOf(GetPeerAddress(NAF_PORT));
    StrBuf hostKey;
    StrPtr *named = GetPeerAddress(NAF_PORT | NAF_CONFIGURED);
    // A self-signed certificate gives no host key: with ALSO_BY_NAME the address alone is used,
    // and with BY_NAME_ONLY the command ends with an error.
    if (byName != BY_ADDRESS) {
        if (!creds->IsSelfSigned() && named && named->Length()) {
            hostKey.Set(*named);
            // The name counts only when the certificate is made out to it.
            StrBuf host = CopyOf(GetPeerAddress(NAF_CONFIGURED));
            StrBuf address = CopyOf(GetPeerAddress(0));
            Error subject;
            // The result goes into a local Error because a name that does not fit is not an error
            // of the command.
            creds->ValidateSubject(&host, &address, &subject);
            if (subject.Test())
                hostKey.Clear();
        } else if (byName == BY_NAME_ONLY) {
            e->Set(MsgCommand::TrustSelfSignedByName);
            return;
        }
    }

    StrBuf label("'");
    label << GetPort() << "' (" << (hostKey.Length() ? hostKey : addressKey) << ")";
    // -r works on a separate set of entries; this field decides which set is listed, added to or
    // removed from.
    StrPtr userField(replacement ? Tickets::ReplacementKey : Tickets::TrustedKey);

    // Comes before CheckKnownHost, so an unknown or changed key does not get in the way of
    // listing.
    if (list) {
        StrBuf out;
        Tickets trust(&GetTrustFile());
        trust.ListUser(userField, out);
        write(out);
        return;
    }

    // The verdict is read from e: clear means known, and the two ids tell a server not yet
    // recorded from one whose key has changed. The flags are taken now because showVerdict clears
    // e.
    CheckKnownHost(e, &GetTrustFile());
    bool unknown = e->CheckId(MsgRpc::HostKeyUnknown);
    bool mismatch = e->CheckId(MsgRpc::HostKeyChanged);
    bool known = !e->Test();

    StrBuf notKnown("The fingerprint of the server of your V9PORT setting\n");
    notKnown << label << " is not known.\n"
             << "That fingerprint is " << fingerprint << "\n";

    // When both keys are in use the address is written first, and a failure there skips the host
    // name. The success line is held back if a write failed.
    auto add = [&](const StrPtr &value, Error *err) {
        if (byName != BY_NAME_ONLY)
            AddTrust(addressKey, userField, value, err);
        if (!err->Test() && hostKey.Length())
            AddTrust(hostKey, userField, value, err);
        if (!err->Test()) {
            StrBuf done("Added trust for V9PORT ");
            done << label << "\n";
            write(done);
        }
    };
    auto remove = [&](Error *err) {
        RemoveTrust(addressKey, userField, err);
        if (!err->Test() && hostKey.Length())
            RemoveTrust(hostKey, userField, err);
        if (!err->Test()) {
            StrBuf done("Removed trust for V9PORT ");
            done << label << "\n";
            write(done);
        }
    };
    // What the check found is shown, and the command goes on.
    auto showVerdict = [&]() {
        if (unknown)
            write(notKnown);
        else if (!known)
            tell(e);
        e->Clear();
    };

    // -i stores the fingerprint given on the command line, not the one the server presented, so
    // neither the prompt nor the -f rule below applies.
    if (install) {
        showVerdict();
        StrBuf value(*install);
        add(value, e);
        return;
    }

    // For a known server only -d changes anything; -y, -n and -f get the same reply as no option.
    if (known) {
        if (del) {
            remove(e);
        } else {
            StrBuf already("Trust already established.\n");
            write(already);
        }
        return;
    }

    showVerdict();
    // A changed key means an older entry is still in the file, so -d has to work here too.
    if (del) {
        remove(e);
        return;
    }
    if (no) {
        CountError();
        return;
    }
    // -y alone does not accept a changed key. With -f alone the prompt below still has to be
    // answered.
    if (mismatch && !force) {
        StrBuf hint("Can't trust mismatched V9PORT key without the '-f' force option.\n");
        write(hint);
        CountError();
        return;
    }
    if (!yes) {
        StrBuf answer;
        Error asked;
        if (ui)
            ui->Prompt(StrPtr("Are you sure you want to establish trust (yes/no)? "), answer, 0,
                       &asked);
        else
            asked.Set(MsgPlain::NoUserInput);
        // Only "y" or "yes" accepts. An empty line, end of input or a missing ClientUser counts as
        // a refusal.
        if (asked.Test() || !(answer == "y" || answer == "yes")) {
            CountError();
            return;
        }
    }
    add(fingerprint, e);
    if (e->Test())
        CountError();
}
