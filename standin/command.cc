/*
 * Carries a command from the client's call to its handler and answers for the outcome. Every
 * registered row dispatches to one entry function, which hands the called name to the session;
 * RunCommand then finds the row, checks the login, parses the options, holds at a barrier if a
 * fault asks for one, and calls the handler. The dispatch table is built from the rows registered
 * by then, so families are added before it is handed out.
 */
#include "standin/command.h"

#include "rpc/rpcbuffer.h"
#include "standin/auth.h"
#include "standin/barrier.h"
#include "standin/messages.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace standin {

// The dispatch row of every command: the session decides when it runs.
void SessionCommandEntry(Rpc *rpc, Error *)
{
    Session *s = Session::Of(rpc);
    if (!s->Arrived())
        return;
    StrPtr *func = rpc->GetVar("func");
    s->OnCommand(func ? std::string(func->Text(), static_cast<size_t>(func->Length())) : "");
}

// Enters the rows one at a time and stops at the first it refuses, with the family's earlier rows
// already entered and the reason in why.
bool CommandRegistry::Add(const CommandFamily &family, std::string *why)
{
    for (const CommandRow *r = family.rows; r && r->func; r++) {
        std::string func = r->func;
        if (Session::IsCoreName(func)) {
            *why = "family " + std::string(family.name) + ": " + func +
                   " is a core row and cannot be replaced";
            return false;
        }
        // The prefix is 5 characters long, so a bare "user-" is refused and "user-x" passes.
        // ParseOptions relies on this when it steps over the prefix with func + 5.
        if (func.size() <= 5 || func.compare(0, 5, "user-") != 0 || !r->run) {
            *why = "family " + std::string(family.name) + ": " + func +
                   " is not a command row (\"user-\" and a name, with a handler)";
            return false;
        }
        auto had = rows.find(func);
        if (had != rows.end()) {
            *why = "command " + func + " is registered twice (families " + had->second.family +
                   " and " + family.name + ")";
            return false;
        }
        // Only pointers are stored, so the family's rows and its name must outlive the registry.
        rows[func] = {r, family.name};
    }
    // Makes the next Table call build afresh with the new rows; a pointer from an earlier call is
    // no longer good after this.
    table.clear();
    return true;
}

const CommandRow *CommandRegistry::Find(const std::string &func) const
{
    auto it = rows.find(func);
    return it == rows.end() ? nullptr : it->second.row;
}

const RpcDispatch *CommandRegistry::Table()
{
    if (table.empty()) {
        for (const RpcDispatch *r = Session::CoreTable(); r->name; r++)
            table.push_back(*r);
        for (const auto &kv : rows)
            table.push_back({kv.second.row->func, SessionCommandEntry});
        table.push_back({nullptr, nullptr});
    }
    return table.data();
}

Command::Command(Session &s, const CommandRow &r, const std::string &n)
    : session(s), row(r), name(n)
{
}

bool Command::ParseOptions(Error *e)
{
    raw.clear();
    for (int i = 0; i < session.GetArgc(); i++) {
        const StrPtr *a = session.GetArgi(i);
        raw.emplace_back(a->Text(), static_cast<size_t>(a->Length()));
    }
    // Options keeps views into these.
    std::vector<StrPtr> views;
    // Starts only when raw is complete: growing raw could move its strings and leave earlier views
    // pointing at freed memory.
    for (const std::string &a : raw)
        views.emplace_back(a.c_str(), static_cast<int>(a.size()));
    int argc = static_cast<int>(views.size());
    StrPtr *argv = views.data();
    static const int kExists[] = {LO_EXISTS, 0};
    const int *longOptions = (row.flags & CMD_EXISTS_OPTION) ? kExists : nullptr;
    options.ParseLong(argc, argv, row.options ? row.options : "", longOptions,
                      row.operands ? row.operands : kAnyOperands, MsgServer::Usage, e);
    // A row without usage text falls back to its command name: "user-info" plus 5 is "info".
    if (e->Test()) {
        *e << (row.usage ? row.usage : row.func + 5);
        return false;
    }
    args.clear();
    for (int i = 0; argv && i < argc; i++)
        args.emplace_back(argv[i].Text(), static_cast<size_t>(argv[i].Length()));
    return true;
}

void Command::TaggedOrLines(const Fields &fields)
{
    if (session.Tagged()) {
        session.SendTagged(fields);
        return;
    }
    for (const auto &kv : fields) {
        Error line;
        line.Set(MsgServer::InfoField) << kv.first.c_str() << kv.second.c_str();
        session.SendMessage(line);
    }
}

// Takes fields by value, so the two additions stay out of the caller's copy. They need both tagged
// mode and "specstring"; otherwise the record goes out as given.
void Command::TaggedForm(Fields fields, const std::string &specdef)
{
    if (session.Tagged() && session.ProtocolVars().count("specstring")) {
        fields.push_back({"specdef", specdef});
        fields.push_back({"specFormatted", ""});
    }
    TaggedOrLines(fields);
}

bool Command::Flag(char c)
{
    return options.GetValue(c, 0, 0) != nullptr;
}

bool Command::LongFlag(int code)
{
    return options.GetValue(code, 0, 0) != nullptr;
}

// Counts from 0, so n = 1 asks for the second value. An option given with an empty value yields
// the empty string, not dflt.
std::string Command::Value(char c, int n, const std::string &dflt)
{
    StrPtr *v = options.GetValue(c, 0, n);
    return v ? std::string(v->Text(), static_cast<size_t>(v->Length())) : dflt;
}

// The barrier faults hold the command before it runs: what the client
// asked for has arrived, nothing of the answer has gone.
void Session::HoldAtBarrier(Command &cmd)
{
    const std::vector<std::string> &args = cmd.Args();
    std::string kind;
    int n = 0;
    // A fault count of 0 switches its barrier off; any other value is the number of arrivals to
    // wait for. The operands can be looked at here only because RunCommand has parsed the options
    // by now.
    if (faults.barrierCheckPermission && cmd.Name() == "check-permission") {
        kind = "check-permission";
        n = faults.barrierCheckPermission;
    } else if (faults.barrierShowRef && cmd.Name() == "graph" && !args.empty() &&
               args[0] == "show-ref") {
        kind = "show-ref";
        n = faults.barrierShowRef;
    } else if (faults.barrierPackObjects && cmd.Name() == "graph" && !args.empty() &&
               args[0] == "pack-objects") {
        kind = "pack-objects";
        n = faults.barrierPackObjects;
    } else {
        return;
    }
    const int waitS = faults.barrierWaitS > 0 ? faults.barrierWaitS : 50;
    BarrierOutcome outcome;
    std::string why;
    if (!MeetAtBarrier(settings.root, kind, n, waitS, &outcome, &why)) {
        Log("barrier " + kind + " failed: " + why);
        return;
    }
    if (!outcome.waited)
        return;
    const std::string who =
        "barrier " + kind + ": arrival " + std::to_string(outcome.arrival) + " of " + std::to_string(n);
    if (outcome.met)
        Log(who + " went on with all " + std::to_string(n) + " come");
    else
        Log(who + " went on after " + std::to_string(waitS) + " s with only " +
            std::to_string(outcome.arrived) + " come");
}

// The wrapper every command runs through.  Whatever the handler does, the
// client gets its error as a client-Message and exactly one release.
void Session::RunCommand(const std::string &func)
{
    const CommandRow *row = settings.commands ? settings.commands->Find(func) : nullptr;
    std::string name = func.compare(0, 5, "user-") == 0 ? func.substr(5) : func;
    running = true;
    // Paired with the Arm at the end: the session's time-out is off while a handler works, and
    // Conversation::Dispatch arms it again for its own waits.
    Disarm();
    BeginCommand(name);
    Error e;
    if (!row) {
        e.Set(MsgServer::UnknownCommand);
    } else {
        Command cmd(*this, *row, name);
        // Who the user is comes before what the command says.
        if (((row->flags & CMD_NO_LOGIN) || CheckLogin(cmd, &e)) && cmd.ParseOptions(&e)) {
            if (faults.commandWarning) {
                Error warning;
                warning.Set(MsgStandin::FaultWarning) << "command-warning";
                SendMessage(warning);
            }
            HoldAtBarrier(cmd);
            // This fault takes the handler's place, so the command itself does nothing, while the
            // warning above leaves e alone and lets the handler run.
            if (faults.reposError && name == "repos")
                e.Set(MsgStandin::FaultError) << "repos-error";
            else
                row->run(cmd, &e);
        }
    }
    // A handler may leave a half-built message behind.
    GetSendBuffer()->Clear();
    // A session that ended under the command ("release2", a dropped or
    // flooded connection) owes its client nothing more.
    if (!ended) {
        if (e.Test())
            SendMessage(e);
        Release();
    }
    running = false;
    // A wait that timed out asks for the end through EndAfterCommand; acting on it only here lets
    // the error and the release go out first.
    if (endAfter)
        End();
    Arm();
}

}  // namespace standin
