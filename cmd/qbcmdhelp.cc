/*
 * Answers the help request with one fixed text, sent as an InfoReply like the output of the other
 * special commands. The command itself does no login and reads nothing from the server.
 */
#include "cmd/qbcmdhelp.h"

#include "cmd/qbcmdreply.h"
#include "support/debug.h"
#include "util/qblog.h"

namespace QB {

namespace {

// Adjacent literals join into one string, so each line carries its own newline. The syntax is
// repeated here by hand: a change to the form that @defaultbranch parses has to be made here too.
const char kHelp[] =
    "    Korvo Bridge special commands\n"
    "\n"
    "    Korvo Bridge provides special commands that you can use with git clone, git\n"
    "    fetch, git pull, or git push to retrieve additional information.\n"
    "\n"
    "    The commands are:\n"
    "        @help            Show this special command help.\n"
    "        @info            Show Korvo Bridge version information.\n"
    "        @list            Show repositories available to you, based on\n"
    "                         permissions.\n"
    "        @defaultbranch:depot/repo\n"
    "                         Show the default branch for the repo.\n"
    "                         Admin or create-repo permission is required.\n"
    "        @defaultbranch:depot/repo=\n"
    "                         Clear the default branch for the repo.\n"
    "                         Admin or create-repo permission is required.\n"
    "        @defaultbranch:depot/repo=branch\n"
    "                         Set the default branch for the repo.\n"
    "                         Admin or create-repo permission is required.\n"
    "\n"
    "    Use a special command in place of the repo while running a clone, fetch,\n"
    "    pull, or push. For example, to get version information, run:\n"
    "\n"
    "        git clone USER@SERVER:@info\n"
    "\n"
    "    Note: Because the special command is not a valid repo, the Git command\n"
    "    then fails, over SSH with the sentence:\n"
    "\n"
    "        fatal: Could not read from remote repository.\n"
    "\n"
    "    and over HTTP with the sentence:\n"
    "\n"
    "        fatal: repository '...' not found\n";

}  // namespace

int CmdHelp::operator()() {
    QB_TRACE_FUNCTION();
    // Above level 3 the text goes to the debug log as well. It is passed as the argument of "%s",
    // so a percent sign added to it would not be read as a format.
    if (KorvoLevel() > 3) DebugLog::Printf("%s", kHelp);
    InfoReply(*this, *mEnv).Write(kHelp);
    return 1;
}

}  // namespace QB
