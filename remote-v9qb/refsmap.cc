#include "remote-v9qb/refsmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <iterator>
#include <sstream>

#include "remote-v9qb/callgit.h"
#include "remote-v9qb/helper.h"
#include "util/qbfiles.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"
#include "v9client/checkrepoexists.h"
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
    mPeeled.clear();
    mLoaded = false;
    V9Config settings(mConfig, "", "//" + mRepoPath);
    QB::ShowRef showRef(&settings);
    // Each row goes into the map as it arrives: no list of them all
    // beside it at the helper's peak.
    showRef.ListInto(&mRefs, &mPeeled);
    mHeadRef = showRef.HeadRef();
    mRefs.ShrinkToFit();
    mPeeled.ShrinkToFit();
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
        mRefs.Add(pieces[1], pieces[0]);
    }
    mRefs.ShrinkToFit();
    mLoaded = true;
}

bool LocalRepositoryIsBare()
{
    // Asked once per repository: the answer cannot change under the helper.
    static std::string askedFor;
    static bool bare = false;
    const std::string key = gGitDir + '\n' + QB::GetCwd();
    if (askedFor != key) {
        const QB::StrVec lines = QB::CallGit({"rev-parse", "--is-bare-repository"}, "");
        bare = !lines.empty() && lines[0] == "true";
        askedFor = key;
    }
    return bare;
}

bool SyncForPush()
{
    const char *value = getenv(QB::kSyncForPush);
    return value && std::string(value) == "1";
}

namespace {

// HEAD of the local repository already names ref (read from its file, so
// that the common case costs no Git command).  Only a plain file holding
// exactly that one line counts; a symbolic link, a second line or anything
// else odd is left to Git.
bool HeadNames(const std::string &ref)
{
    const std::string path = QB::JoinPath(gGitDir, "HEAD");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == "ref: " + ref + "\n";
}

// An empty answer to "list": a repository the depot does not have ends the
// helper, as Git's own transports do, instead of cloning an empty one.
void CheckRepositoryExists(QB::Config &config, QB::RefsMap &serverRefs)
{
    // The check adds the "//" itself: given it twice it asks for a name
    // no depot can have, and every repository seems missing.
    V9Config settings(&config, "", serverRefs.RepoPath());
    QB::CheckRepoExists check(&settings);
    if (check.Exists())
        return;
    const char *url[] = {gRemoteUrl.c_str()};
    throw QB::HelperExit(1, "fatal: repository '" + LoggableCommandLine(1, url) +
                                "' not found\n");
}

}  // namespace

void DoList(QB::LoggedCout &out, QB::Config &config, QB::RefsMap &serverRefs, bool forPush)
{
    QB::FunctionTrace trace("void DoList(QB::LoggedCout&, QB::Config&, QB::RefsMap&)");
    try {
        const QB::RefsMap::Map &refs = serverRefs.GetMap();
        const std::string head = serverRefs.HeadRef();
        if (!head.empty()) {
            // Only a bare repository (a service cache) follows the depot's
            // HEAD: in a work tree HEAD is the user's checked-out branch,
            // and Git sets it itself at clone time from the line below.
            if (!HeadNames(head) && LocalRepositoryIsBare())
                QB::CallGit({"symbolic-ref", "HEAD", head}, "");
            // Not for a push: as with Git's own receive-pack, HEAD is no
            // ref to push to (a mirror push would delete it).
            if (!forPush)
                out << "@" << head << " HEAD\n";
            QB::gLog3 << "headRef='" << head << "'" << std::endl;
        }
        bool announced = false;
        const bool logged = QB::gLog3.Enabled();
        // Both tables are in name order: one pass over each.  Git's
        // receive-pack lists no peeled ids, nor does the list for a push
        // (a mirror push would take them for refs to delete).
        static const QB::RefsMap::Map none;
        const QB::RefsMap::Map &peeled = forPush ? none : serverRefs.Peeled();
        auto tag = peeled.begin();
        for (const auto &ref : refs) {
            if (!ref.second.empty()) {
                out << std::string(ref.second) + " " + std::string(ref.first) + "\n";
                announced = true;
                while (tag != peeled.end() && tag->first < ref.first)
                    ++tag;
                if (tag != peeled.end() && tag->first == ref.first)
                    out << std::string(tag->second) + " " + std::string(ref.first) + "^{}\n";
            }
            if (logged)
                QB::gLog3 << "    '" << ref.second << "' '" << ref.first << "'" << std::endl;
        }
        // A push may create the repository; a fetch or clone needs it.  The
        // service's sync before a push (kSyncForPush in its environment)
        // fetches into its cache what may not exist yet.
        if (!announced && head.empty() && !forPush && !SyncForPush())
            CheckRepositoryExists(config, serverRefs);
        out << std::endl;
    } catch (...) {
        if (QB::KorvoLevel() > 2)
            out.LogCompleteLines();
        out.Flush();
        throw;
    }
}
