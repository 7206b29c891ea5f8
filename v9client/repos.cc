/*
 * Lists repositories by running "repos" with a name filter or an upstream URL. The command's
 * records arrive in OutputStat, which appends to mNames and, once mCollectUpstream is set, to
 * mMirrored too; the public methods run the command and then hand out what was collected. Whether
 * a URL matched is judged by the names that came in, while a server error is only logged.
 */
#include "v9client/repos.h"

#include "support/strdict.h"
#include "mirror/urlmask.h"
#include "util/qblog.h"

namespace QB {

namespace {

// Copies by length, so a zero byte inside the value does not cut it short. The pointer is used
// unchecked: callers test what GetVar returned first.
std::string Text(const StrPtr *p)
{
    return std::string(p->Text(), static_cast<size_t>(p->Length()));
}

// A URL filter for the log; Join of "-M" and a URL is one too.
std::string Shown(const std::string &text)
{
    return LogSafeText(MaskUrlCredentials(UrlForDisplay(text)));
}

}  // namespace

Repos::Repos(V9Config *config) : V9Client(config), mCollectUpstream(false) {}

Repos::~Repos() = default;

void Repos::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::Repos::OutputStat(StrDict*)");
    gLog5 << "Repo " << RepoPath() << " spec: " << std::endl;
    StrPtr *repo = varList->GetVar("Repo");
    // Stays "None" for a record without MirroredFrom, so that the repository is still listed.
    std::string from = "None";
    if (mCollectUpstream) {
        if (StrPtr *mirrored = varList->GetVar("MirroredFrom"))
            from = Text(mirrored);
    }
    // A record without "Repo" goes into neither list. While upstreams are collected, a name and
    // its pair are added together, which lets GetMirroredRepoFromList test mNames and return
    // mMirrored.
    if (!repo)
        return;
    const std::string name = Text(repo);
    mNames.push_back(name);
    if (mCollectUpstream)
        mMirrored.emplace_back(name, from);
    gLog5 << "repo: " << name << std::endl;
}

StrVec Repos::GetList(const std::string &nameFilter)
{
    FunctionTrace trace("virtual QB::StrVec QB::Repos::GetList(const string&)");
    gLog5 << "GetList: nameFilter: " << nameFilter << std::endl;
    const StrVec args = {"-e", nameFilter};
    RunCommand("repos", args, nullptr);
    if (mHasError)
        gLog1 << "Repos: An error was generated in the GetList() call: \"" << mErrorText
              << "\"cmd=\"repos " << Shown(Join(args, " ")) << "\"" << std::endl;
    StrVec names;
    // The swap leaves mNames empty, so the next GetList does not return these names again.
    names.swap(mNames);
    return names;
}

StrVec Repos::GetMirroredRepoList(const std::string &sshUrl, const std::string &httpUrl)
{
    FunctionTrace trace(
        "virtual QB::StrVec QB::Repos::GetMirroredRepoList(const string&, const string&)");
    // The result is returned as a copy and stays in mNames, so names of an earlier call must go
    // first.
    mNames.clear();
    // The URLs come from a webhook's payload or the settings: shown without
    // credentials and as one line.
    gLog3 << "GetMirroredRepoList(): sshUrl is: " << Shown(sshUrl) << ", httpUrl is: "
          << Shown(httpUrl) << std::endl;
    if (!httpUrl.empty()) {
        const StrVec args = {"-M", httpUrl};
        RunCommand("repos", args, nullptr);
        // Tests the names, not mHasError: an HTTP query that brought no name, failed or not, goes
        // on to the SSH URL. mNames is still empty then, so the two results never mix.
        if (!mNames.empty()) {
            gLog3 << "GetMirroredRepoList() matched httpUrl \"" << Shown(httpUrl) << "\"" << std::endl;
            return mNames;
        }
        gLog3 << "GetMirroredRepoList() no repos matched with httpUrl" << " cmd=\"repos "
              << Shown(Join(args, " ")) << "\"" << std::endl;
    }
    const StrVec args = {"-M", sshUrl};
    RunCommand("repos", args, nullptr);
    if (!mNames.empty()) {
        gLog3 << "GetMirroredRepoList() matched sshUrl \"" << Shown(sshUrl) << "\"" << std::endl;
        return mNames;
    }
    gLog1 << "GetMirroredRepoList() no repos matched with sshUrl" << " cmd=\"repos "
          << Shown(Join(args, " ")) << "\"" << std::endl;
    if (mHasError)
        gLog1 << "Repos: An error was generated in the GetMirroredRepoList() call: \""
              << mErrorText << "\"";
    return mNames;
}

MirroredFromTupleList Repos::GetMirroredRepoFromList(const std::string &url)
{
    FunctionTrace trace(
        "virtual QB::MirroredFromTupleList QB::Repos::GetMirroredRepoFromList(const string&)");
    mNames.clear();
    mMirrored.clear();
    // Set before RunCommand because OutputStat reads it for each record; otherwise names would be
    // found but the returned list would stay empty.
    mCollectUpstream = true;
    gLog3 << "GetMirroredRepoListWithFrom(): url is: " << Shown(url) << std::endl;
    // The list was cleared above, so this returns an empty one and not the previous result.
    if (url.empty())
        return mMirrored;
    const StrVec args = {"-M", url};
    RunCommand("repos", args, nullptr);
    if (!mNames.empty()) {
        gLog3 << "GetMirroredRepoListWithFrom() matched url \"" << Shown(url) << "\"" << std::endl;
        return mMirrored;
    }
    gLog3 << "GetMirroredRepoList() no repos matched with httpUrl" << " cmd=\"repos "
          << Shown(Join(args, " ")) << "\"" << std::endl;
    if (mHasError)
        gLog1 << "Repos: An error was generated in the GetMirroredRepoList() call: \""
              << mErrorText << "\"";
    return mMirrored;
}

}  // namespace QB
