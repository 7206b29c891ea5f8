/*
 * Asks the server for one repository by its full path and turns the answer into a yes or no.
 * Exists starts the run; OutputStat receives the records and leaves its verdict in the exists flag
 * and the inherited error state, which Exists reads once RunCommand has returned.
 */
#include "v9client/checkrepoexists.h"

#include "support/strdict.h"
#include "util/qblog.h"

namespace QB {

CheckRepoExists::CheckRepoExists(V9Config *config) : V9Client(config), exists(false) {}

CheckRepoExists::~CheckRepoExists() = default;

bool CheckRepoExists::Exists()
{
    FunctionTrace trace("bool QB::CheckRepoExists::Exists()");
    const std::string repo = RepoPath();
    gLog5 << "Exists: repo: " << repo << std::endl;
    StrVec args = {"-E", repo};
    if (!RunCommand("repos", args, nullptr))
        return false;
    if (mHasError) {
        gLog5 << "Exists: An error was generated in the repo exists check call: \"" << mErrorText
              << "\"cmd=\"repos " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    // On a fresh object, a run that sends no record leaves this at the constructor's false, so a
    // missing repository needs no error to be reported.
    return exists;
}

void CheckRepoExists::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::CheckRepoExists::OutputStat(StrDict*)");
    // Any record naming a repository counts; a missing one sends none.
    if (varList->GetVar("Repo")) {
        exists = true;
        gLog5 << "Repo exists is '" << exists << "' error is '" << mErrorText << "'" << std::endl;
        return;
    }
    // A record without the name counts as an error, so Exists answers false although the command
    // itself ran.
    mHasError = true;
    mErrorText = "Unable to check repo existence.";
    gLog5 << "Repo name not returned: " << *this << std::endl;
}

}  // namespace QB
