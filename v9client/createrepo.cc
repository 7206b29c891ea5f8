/*
 * Reads, writes and deletes repository specs through the server's "repo" command. The methods
 * share mSpec, which is cleared before a run and filled by OutputStat during it; afterwards
 * mHasError decides the result. Create is an exchange of two runs: the server's form comes in
 * first, the caller's fields are laid over it, and the merged text goes back by way of mInputText.
 */
#include "v9client/createrepo.h"

#include "util/qblog.h"
#include "v9client/spectext.h"

namespace QB {

CreateRepo::CreateRepo(V9Config *config) : V9Client(config) {}

CreateRepo::~CreateRepo() = default;

bool CreateRepo::DeleteRepo(std::string repoName)
{
    // An empty name ends the call before any command runs. Unlike Create, a deletion does not fall
    // back to the request's repository.
    if (repoName.empty())
        return false;
    FunctionTrace trace("bool QB::CreateRepo::DeleteRepo(std::__cxx11::string)");
    gLog5 << "DeleteRepo: " << repoName << std::endl;
    mSpec.clear();
    StrVec args = {"-d", repoName};
    int level = 0;
    RunCommand("repo", args, &level);
    if (!mHasError)
        return true;
    gLog1 << "CreateRepo: An error was generated in the DeleteRepo() call: \"" << mErrorText
          << "\"cmd=\"repo " << Join(args, " ") << "\"" << std::endl;
    return false;
}

bool CreateRepo::ReadRepo(StrMap &fields, std::string repoName, int *serverLevel)
{
    if (repoName.empty())
        return false;
    FunctionTrace trace("bool QB::CreateRepo::ReadRepo(QB::StrMap&, std::__cxx11::string, int*)");
    gLog5 << "ReadRepo: " << repoName << std::endl;
    mSpec.clear();
    StrVec args = {"-o", repoName};
    RunCommand("repo", args, serverLevel);
    if (mHasError) {
        gLog1 << "CreateRepo: An error was generated in the ReadRepo() call: \"" << mErrorText
              << "\"cmd=\"repo " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    // Reached only after a run without errors, so a failed read leaves the caller's map as it was.
    // The old contents are replaced, not merged.
    fields = mSpec;
    return true;
}

bool CreateRepo::Create(const StrMap &fields, std::string repoName, int *serverLevel)
{
    FunctionTrace trace("bool QB::CreateRepo::Create(const StrMap&, std::__cxx11::string, int*)");
    const std::string target = repoName.empty() ? RepoPath() : repoName;
    gLog5 << "Create: repo_: " << target << std::endl;
    mSpec.clear();
    // This form supplies the values of the fields the caller leaves out; without it the spec sent
    // below would hold the caller's fields alone.
    StrVec args = {"-o", target};
    RunCommand("repo", args, serverLevel);
    if (mHasError) {
        gLog1 << "CreateRepo: An error was generated in the Create() call: \"" << mErrorText
              << "\"cmd=\"repo " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    // The caller's value wins, and a field the form lacks is added. A form with Owner=a and
    // Description=x, given Description=y, is sent as Owner=a and Description=y.
    for (const auto &field : fields)
        mSpec[field.first] = field.second;

    std::string why;
    // The text has to be ready in mInputText before the "-i" run. When formatting fails, nothing
    // is sent, and the reason goes into the error state so that callers find it where they find a
    // server error.
    if (!FormatSpecText(mSpec, &mInputText, &why)) {
        mInputText.clear();
        mHasError = true;
        mErrorText = why;
        gLog1 << "CreateRepo: An error was generated in the Create() call: \"" << mErrorText
              << "\"" << std::endl;
        return false;
    }
    args = {"-i", "-f"};
    RunCommand("repo", args, serverLevel);
    if (mHasError) {
        gLog1 << "CreateRepo: An error was generated in the Create() call: \"" << mErrorText
              << "\"\ncmd=\"repo " << Join(args, " ") << "\"\n" << std::endl;
        return false;
    }
    return true;
}

void CreateRepo::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::CreateRepo::OutputStat(StrDict*)");
    StoreSpecRecord(varList, mSpec, RepoPath());
}

}  // namespace QB
