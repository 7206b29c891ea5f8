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
// Exit status: 0 done, 1 the server or the files refused, 2 usage.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "support/error.h"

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
        ui.HandleError(&e);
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
        ui.HandleError(&e);
    return failed ? 1 : 0;
}
