// The stand-in's commands: one table of rows per command family, each
// family in its own file (cmd_*.cc), all registered in families.cc.  Every
// row runs through one wrapper (Session::RunCommand, command.cc) that
// counts and traces the command, parses its options, turns a handler's
// error into a client-Message and sends exactly one "release".
// README.md says how to add a family.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rpc/rpcdispatch.h"
#include "standin/session.h"
#include "support/options.h"

class Error;

namespace standin {

class Command;

// Flags of a command row.
enum CommandFlags : unsigned {
    // Runs without a logged-in user (discover, info, login itself); every
    // other row needs a valid ticket or password (standin/auth.h).
    CMD_NO_LOGIN = 1,
    // Takes the long option --exists (Command::LongFlag(LO_EXISTS)).
    CMD_EXISTS_OPTION = 2,
};

// Operand counts (Options::OPT_*) that accept any number.
const int kAnyOperands =
    Options::OPT_NONE | Options::OPT_ONE | Options::OPT_TWO | Options::OPT_THREE | Options::OPT_MORE;

struct CommandRow {
    const char *func;  // the function the client calls: "user-" and the command
    // Fails through e, like any handler; the wrapper tells the client.
    void (*run)(Command &cmd, Error *e);
    const char *options;  // the option letters of Options ("s", "am:"), "" for none
    int operands;         // Options::OPT_* counts; 0 for any number
    const char *usage;    // the usage text after "Usage: ", e.g. "info [-s]"
    unsigned flags;       // CommandFlags
};

struct CommandFamily {
    const char *name;        // "info", "login", ...
    const CommandRow *rows;  // ended by a row with a null func
};

// The program's families, in registration order (families.cc).
const std::vector<const CommandFamily *> &ProgramFamilies();

// Function name -> row, built once before the server listens.
class CommandRegistry {
public:
    // Refuses a row that is not a "user-" command, a core row's name, and
    // a name registered twice (in this family or an earlier one).
    bool Add(const CommandFamily &family, std::string *why);
    const CommandRow *Find(const std::string &func) const;
    // The dispatch table of a serving RpcService: the session's core rows,
    // then one row per command; valid while the registry lives.
    const RpcDispatch *Table();
    int Count() const { return static_cast<int>(rows.size()); }

private:
    struct Entry {
        const CommandRow *row;
        const char *family;
    };
    std::map<std::string, Entry> rows;
    std::vector<RpcDispatch> table;
};

// What a handler gets: the session, the parsed options and the operands.
class Command {
public:
    Command(Session &session, const CommandRow &row, const std::string &name);
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    Session &GetSession() { return session; }
    Store &GetStore() { return session.GetStore(); }
    const std::string &Name() const { return name; }
    const std::string &User() const { return session.User(); }
    // A variable of the command's message (first occurrence), empty when absent.
    const std::string &Var(const std::string &var) const { return session.CommandVar(var); }

    // Parses the message's positional arguments with the row's option
    // letters; a usage error (with the row's usage text) goes to e.
    bool ParseOptions(Error *e);
    bool Flag(char c);
    // A long option the row takes (support/options.h codes).
    bool LongFlag(int code);
    // The n-th value of an option that takes one; dflt when it is absent.
    std::string Value(char c, int n = 0, const std::string &dflt = std::string());
    // The operands after the options.
    const std::vector<std::string> &Args() const { return args; }

    // Answers, as the session sends them.
    void Tagged(const Fields &fields) { session.SendTagged(fields); }
    void Message(Error &e) { session.SendMessage(e); }
    // One tagged record to a client in tagged mode, else one "name: value"
    // message per field.
    void TaggedOrLines(const Fields &fields);
    // A form as TaggedOrLines sends it; a client that asked for form
    // definitions as text ("specstring") gets the record with "specdef"
    // and "specFormatted".
    void TaggedForm(Fields fields, const std::string &specdef);

private:
    Session &session;
    const CommandRow &row;
    std::string name;
    std::vector<std::string> raw;  // the arguments as received
    Options options;
    std::vector<std::string> args;
};

}  // namespace standin
