/*
 * Keeps one repository's spec as a field map, answers questions from it and writes it back with
 * another default branch. GetInfo runs "repo -o", whose records reach OutputStat and fill mSpec;
 * the getters read that map without a server call. SetDefaultBranch sends the whole map as the
 * form, so GetInfo has to come first or the form holds little but the branch.
 */
#include "v9client/repoinfo.h"

#include "util/qblog.h"
#include "v9client/spectext.h"

namespace QB {

RepoInfo::RepoInfo(V9Config *config) : V9Client(config) {}

RepoInfo::~RepoInfo() = default;

// An absent field and a field with an empty value both give an empty string.
std::string RepoInfo::Field(const char *name) const
{
    auto it = mSpec.find(name);
    return it == mSpec.end() ? std::string() : it->second;
}

std::string RepoInfo::GetDefaultBranch()
{
    FunctionTrace trace("virtual std::__cxx11::string QB::RepoInfo::GetDefaultBranch()");
    return Field("DefaultBranch");
}

std::string RepoInfo::GetMirroredFrom()
{
    FunctionTrace trace("virtual std::__cxx11::string QB::RepoInfo::GetMirroredFrom()");
    return Field("MirroredFrom");
}

std::string RepoInfo::GetOptions()
{
    FunctionTrace trace("virtual std::__cxx11::string QB::RepoInfo::GetOptions()");
    return Field("Options");
}

bool RepoInfo::GetInfo()
{
    FunctionTrace trace("virtual bool QB::RepoInfo::GetInfo()");
    const std::string repo = RepoPath();
    gLog5 << "GetInfo: repo: " << repo << std::endl;
    StrVec args = {"-o", repo};
    RunCommand("repo", args, nullptr);
    if (mHasError) {
        gLog1 << "RepoInfo: An error was generated in the GetInfo() call: \"" << mErrorText
              << "\"cmd=\"repo " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    return true;
}

void RepoInfo::ClearInfo()
{
    // OutputStat only adds or replaces fields, so one that the server no longer sends stays cached
    // until this call.
    mSpec.clear();
}

bool RepoInfo::SetDefaultBranch(const std::string &branch)
{
    FunctionTrace trace("virtual bool QB::RepoInfo::SetDefaultBranch(const string&)");
    gLog3 << "RepoInfo::SetDefaultBranch(repo='" << RepoPath() << "', defaultBranch='" << branch
          << "')" << std::endl;
    mSpec["DefaultBranch"] = branch;
    StrVec args = {"-i"};
    std::string why;
    // A branch such as "main\nOptions: x" makes this false. The reason then goes into mHasError
    // and mErrorText, so the check below reports a refused form and a server error alike.
    if (FormatSpecText(mSpec, &mInputText, &why)) {
        RunCommand("repo", args, nullptr);
    } else {
        // A branch name that would add fields of its own is not sent.
        mInputText.clear();
        mHasError = true;
        mErrorText = why;
    }
    if (mHasError) {
        gLog1 << "RepoInfo: An error was generated in the SetDefaultBranch() call: \""
              << mErrorText << "\"\ncmd=\"repo " << Join(args, " ") << "\"\nDefaultBranch=\""
              << branch << "\"" << std::endl;
        return false;
    }
    return true;
}

void RepoInfo::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::RepoInfo::OutputStat(StrDict*)");
    StoreSpecRecord(varList, mSpec, RepoPath());
}

}  // namespace QB
