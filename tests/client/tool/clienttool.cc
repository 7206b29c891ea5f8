// korvo-client-tool: what the tests need of a command-line client, since
// the service has no login command of its own.
//
//   korvo-client-tool login -p PORT -u USER [--tickets FILE] [--trust FILE]
//       logs USER in with the password read from the first line of standard
//       input; the ticket the server issues goes into the ticket file.
//   korvo-client-tool trust -p PORT [--trust FILE]
//       records the TLS server's key fingerprint ("trust -y").
//
// Files not named come from the usual settings (V9TICKETS, V9TRUST, ...).
// Every wait for the server ends after net.maxwait seconds, 60 unless the
// usual settings set it ("net.maxwait=120" in the enviro file, 0: no limit).
// Exit status: 0 done, 1 the server or the files refused, or the server did
// not answer in time, 2 usage.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"
#include "util/qbconfig.h"

namespace {

const char kUsage[] =
    "usage: korvo-client-tool login -p PORT -u USER [--tickets FILE] [--trust FILE]\n"
    "       korvo-client-tool trust -p PORT [--trust FILE]\n";

// Console output, with every prompt answered by the one line of input.
class ToolUser : public ClientUser {
public:
    void Prompt(const StrPtr &, StrBuf &rsp, int, int, Error *e) override
    {
        if (!read) {
            read = true;
            if (!std::getline(std::cin, answer))
                answer.clear();
            if (!answer.empty() && answer.back() == '\r')
                answer.pop_back();
        }
        rsp.Set(answer.c_str());
        (void)e;
    }

private:
    bool read = false;
    std::string answer;
};

// A wait for the server that ran out is told as what was waited for; any
// other failure as the library words it.
void Report(ToolUser &ui, Error &e, const std::string &port)
{
    if (!e.CheckIds(MsgRpc::MaxWait)) {
        ui.HandleError(&e);
        return;
    }
    StrPtr *operation = e.GetDict()->GetVar("operation");
    StrPtr *seconds = e.GetDict()->GetVar("seconds");
    const bool connecting = operation && std::string(operation->Text()) == "connect";
    fprintf(stderr, "Timed out after %s s waiting for the server at %s to %s.\n",
            seconds ? seconds->Text() : "?", port.c_str(),
            connecting ? "accept the connection" : "answer");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string verb = argv[1], port, user, tickets, trust;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        std::string *into = a == "-p"          ? &port
                            : a == "-u"        ? &user
                            : a == "--tickets" ? &tickets
                            : a == "--trust"   ? &trust
                                               : nullptr;
        if (!into || i + 1 >= argc) {
            fputs(kUsage, stderr);
            return 2;
        }
        *into = argv[++i];
    }
    if ((verb != "login" && verb != "trust") || port.empty() ||
        (verb == "login" && user.empty()) || (verb == "trust" && !tickets.empty())) {
        fputs(kUsage, stderr);
        return 2;
    }

    // korvo's own limit; the settings the library reads may change it.
    QB::ApplyLevels({});
    ToolUser ui;
    ClientApi api;
    api.SetPort(port.c_str());
    if (!user.empty())
        api.SetUser(user.c_str());
    if (!tickets.empty())
        api.SetTicketFile(tickets.c_str());
    if (!trust.empty())
        api.SetTrustFile(trust.c_str());
    // The password comes from standard input only.
    api.IgnorePasswdVar();
    api.SetProg("korvo-client-tool");

    Error e;
    api.Init(&e);
    if (e.Test()) {
        Report(ui, e, port);
        return 1;
    }
    char yes[] = "-y";
    char *trustArgs[] = {yes};
    if (verb == "trust")
        api.SetArgv(1, trustArgs);
    else
        api.SetArgv(0, nullptr);
    api.Run(verb.c_str(), &ui);
    int failed = api.Final(&e);
    if (e.Test())
        Report(ui, e, port);
    return failed ? 1 : 0;
}
