/*
 * Builds a list of depot paths from one of two sources: the server spec, whose rows arrive in
 * OutputStat during RunCommand, or names handed in by the caller. Both end in Accept, which keeps
 * a name or reports it and goes on, so one bad name does not stop the others. PollReposReturn
 * starts from an empty list, while PollReposArgsReturn adds to what is there.
 */
#include "v9client/pollrepos.h"

#include <iostream>

#include "korvo/qbenv.h"
#include "support/strdict.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

std::string Text(const StrPtr *p)
{
    return std::string(p->Text(), static_cast<size_t>(p->Length()));
}

}  // namespace

// The separator is a comma and a blank together: "//a/x, //b/y" gives two names, but "//a/x,//b/y"
// stays one. The result is never empty: an empty list gives one empty piece, which Accept then
// reports as invalid.
StrVec SplitRepoNameList(const std::string &list)
{
    const std::string separator = ", ";
    StrVec pieces;
    size_t start = 0;
    for (size_t at; (at = list.find(separator, start)) != std::string::npos;
         start = at + separator.size())
        pieces.push_back(list.substr(start, at - start));
    pieces.push_back(list.substr(start));
    return pieces;
}

// Matched by hand: std::regex recurses per character, and these names come
// from the server and the command line.
bool IsDepotPath(const std::string &name)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The size test guards name[2]; compare itself accepts a shorter string.
    if (name.compare(0, 2, "//") != 0 || name.size() < 3 || !letter(name[2]))
        return false;
    size_t i = 3;
    // For "//depot-1/x" the scan stops at index 9, the slash, and the name passes. "//depot" runs
    // to its end without a slash and is refused.
    while (i < name.size() && (letter(name[i]) || digit(name[i]) || name[i] == '-' || name[i] == '_'))
        i++;
    // ".*": anything but a line end.
    return i < name.size() && name[i] == '/' && name.find_first_of("\r\n", i) == std::string::npos;
}

PollRepos::PollRepos(V9Config *config) : V9Client(config) {}

PollRepos::~PollRepos() = default;

const PollReposList &PollRepos::PollReposReturn()
{
    FunctionTrace trace("const PollReposList& QB::PollRepos::PollReposReturn()");
    gLog3 << "PollReposList: lookup repos to poll" << std::endl;
    mPollReposList.clear();
    const std::string serverId = ServerId();
    if (!serverId.empty() && serverId != "none")
        RunCommand("server", {"-o", "--exists", serverId}, nullptr);
    if (mHasError) {
        const std::string message =
            "PollRepos: An error was generated in the server call.\ncmd=\"server\": " + mErrorText;
        gLog3 << message << std::endl;
        throw QbV9Exception(V9OtherError, message, "v9client/pollrepos", __LINE__);
    }
    return mPollReposList;
}

const PollReposList &PollRepos::PollReposArgsReturn(StrVec names)
{
    FunctionTrace trace("const PollReposList& QB::PollRepos::PollReposArgsReturn(QB::StrVec)");
    for (const std::string &name : names)
        Accept(name);
    return mPollReposList;
}

void PollRepos::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::PollRepos::OutputStat(StrDict*)");
    const StrPtr field("UpdateCachedRepos");
    StrVec names;
    // The fields are numbered from 0 and the first missing number ends the list. ExternalAddress
    // is read only when no numbered field was found.
    for (int i = 0;; i++) {
        StrPtr *value = varList->GetVar(field, i);
        if (!value)
            break;
        names.push_back(Text(value));
    }
    if (!names.empty()) {
        gLog5 << "PollRepos: repoNameList is";
        for (const std::string &name : names)
            gLog5 << " " << name;
        gLog5 << std::endl;
    } else if (StrPtr *external = varList->GetVar("ExternalAddress")) {
        const std::string list = Text(external);
        gLog5 << "PollRepos: repoNameList is " << list << std::endl;
        names = SplitRepoNameList(list);
    }
    for (const std::string &name : names)
        Accept(name);
}

void PollRepos::Accept(const std::string &name)
{
    gLog5 << "PollRepos: repo is " << name << std::endl;
    // Only what sync-repo takes: a name it refuses would end the poll.
    if (IsDepotPath(name) && IsValidRepoName(name, false)) {
        mPollReposList.push_back(name);
        return;
    }
    // The name comes from the server: no control byte of it reaches the
    // administrator's terminal or starts a log line of its own.
    const std::string message = "Invalid repository name: " + LogSafeText(name) +
                                "\nPlease specify a name in the format //depot-name/path/to/repo";
    gLog1 << message << std::endl;
    std::cout << message << std::endl;
}

}  // namespace QB
