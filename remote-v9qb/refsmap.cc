#include "remote-v9qb/refsmap.h"

#include "remote-v9qb/callgit.h"
#include "remote-v9qb/helper.h"
#include "util/qblog.h"
#include "v9client/packobjects.h"

namespace QB {

RefsMap::RefsMap(const Config *config, const UrlParts &url)
    : mConfig(config), mLoaded(false), mUrl(url), mRepoPath(url.path)
{
}

RefsMap::~RefsMap() = default;

const RefsMap::Map &RefsMap::GetMap()
{
    if (!mLoaded)
        Load();
    return mRefs;
}

}  // namespace QB

void OrvanRefsMap::Load()
{
    QB::FunctionTrace trace("virtual void OrvanRefsMap::Load()");
    mRefs.clear();
    mLoaded = false;
    V9Config settings(mConfig, "", "//" + mRepoPath);
    QB::ShowRef showRef(&settings);
    const QB::RefList rows = showRef.Refs();
    mHeadRef = showRef.HeadRef();
    for (const auto &row : rows)
        mRefs[row.first] = row.second;
    mLoaded = true;
}

void LocalRefsMap::Load()
{
    QB::FunctionTrace trace("virtual void LocalRefsMap::Load()");
    mRefs.clear();
    mLoaded = false;
    for (const std::string &line : QB::CallGit({"show-ref"}, "")) {
        QB::StrVec pieces = QB::Split(line, " ");
        if (pieces.size() != 2)
            break;
        mRefs[pieces[1]] = pieces[0];
    }
    mLoaded = true;
}

void DoList(QB::LoggedCout &out, QB::Config &, QB::RefsMap &serverRefs)
{
    QB::FunctionTrace trace("void DoList(QB::LoggedCout&, QB::Config&, QB::RefsMap&)");
    try {
        for (const auto &ref : serverRefs.GetMap()) {
            if (!ref.second.empty())
                out << ref.second << " " << ref.first << "\n";
            QB::gLog3 << "    '" << ref.second << "' '" << ref.first << "'" << std::endl;
        }
        const std::string head = serverRefs.HeadRef();
        if (!head.empty()) {
            QB::CallGit({"symbolic-ref", "HEAD", head}, "");
            out << "@" << head << " HEAD\n";
            QB::gLog3 << "headRef='" << head << "'" << std::endl;
        }
        out << std::endl;
    } catch (...) {
        if (QB::KorvoLevel() > 2)
            out.LogCompleteLines();
        out.Flush();
        throw;
    }
}
