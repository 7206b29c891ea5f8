// Test commands that move files between the stand-in and a client:
// "send" writes a server file to the client, "take" takes one from it.
#pragma once

#include <cstdlib>
#include <string>

#include "standin/command.h"
#include "standin/transfer.h"

namespace standin_test {

// send LOCAL CLIENTPATH [delta] [rw] [noclobber]
inline void TSend(standin::Command &cmd, Error *e)
{
    standin::FileToClient f;
    f.local = cmd.Args()[0];
    f.path = cmd.Args()[1];
    // Options may come in any order after the two paths; unknown words are ignored.
    for (size_t i = 2; i < cmd.Args().size(); i++) {
        const std::string &a = cmd.Args()[i];
        // |= keeps a flag once it is set: in "delta rw" the second word would otherwise clear
        // delta.
        f.delta |= a == "delta";
        f.noclobber |= a == "noclobber";
        if (a == "rw")
            f.perms = "rw";
    }
    standin::SendResult r;
    // The tagged result goes out only on success, so tests take an empty tagged list as a refusal.
    if (standin::SendToClient(cmd.GetSession(), f, e, &r))
        cmd.Tagged({{"size", std::to_string(r.size)},
                    {"digest", r.digest},
                    {"status", r.status},
                    {"chunks", std::to_string(r.chunksSent)}});
}

// take CLIENTPATH LOCAL [base=PATH] [max=N]
inline void TTake(standin::Command &cmd, Error *e)
{
    standin::FileFromClient f;
    f.path = cmd.Args()[0];
    f.local = cmd.Args()[1];
    for (size_t i = 2; i < cmd.Args().size(); i++) {
        const std::string &a = cmd.Args()[i];
        if (a.compare(0, 5, "base=") == 0)
            f.base = a.substr(5);
        // The offset 4 skips "max=": "max=299999" gives a limit of 299999. Without the option
        // maxSize keeps its default.
        if (a.compare(0, 4, "max=") == 0)
            f.maxSize = atoll(a.c_str() + 4);
    }
    standin::TakeResult r;
    if (standin::TakeFromClient(cmd.GetSession(), f, e, &r))
        cmd.Tagged({{"size", std::to_string(r.size)},
                    {"digest", r.digest},
                    {"delta", r.delta ? "yes" : "no"},
                    {"chunks", std::to_string(r.chunksReceived)}});
}

// The row of nulls ends the table.
const standin::CommandRow kTransferRows[] = {
    {"user-send", TSend, "", 0, "send local path [delta] [rw] [noclobber]", 0},
    {"user-take", TTake, "", 0, "take path local [base=PATH] [max=N]", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};
// A fixture adds this to its families before it starts the server. Being const at namespace scope,
// it has internal linkage, so several test files can include this header.
const standin::CommandFamily kTransferFamily = {"transfer", kTransferRows};

}  // namespace standin_test
