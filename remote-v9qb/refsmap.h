// The helper's two views of one repository's refs, loaded on first use and
// reloaded after they were marked stale: the depot's (the server's
// "graph show-ref") and the local repository's (Git's show-ref).
#pragma once

#include <string>

#include "util/qbconfig.h"
#include "util/qbutils.h"
#include "util/reftable.h"

namespace QB {

class LoggedCout;

class RefsMap {
public:
    // Ref name to id, sorted by name.
    using Map = RefTable;

    RefsMap(const Config *config, const UrlParts &url);
    virtual ~RefsMap();
    RefsMap(const RefsMap &) = delete;
    RefsMap &operator=(const RefsMap &) = delete;

    // Refills mRefs and sets mLoaded.
    virtual void Load() = 0;

    // Loads the map when it is not loaded, then returns it.
    const Map &GetMap();
    void MarkStale() { mLoaded = false; }
    // Marks it stale and gives its storage back at once.
    void Release()
    {
        mRefs.clear();
        mPeeled.clear();
        mLoaded = false;
    }
    bool IsLoaded() const { return mLoaded; }

    // The ref the depot's HEAD names; empty when none (always for the
    // local map).
    const std::string &HeadRef() const { return mHeadRef; }
    // What the depot's annotated tags finally name, by tag name, as the
    // last load learned it (GetMap first); always empty for the local map.
    const Map &Peeled() const { return mPeeled; }
    // The repository name without its leading "//".
    const std::string &RepoPath() const { return mRepoPath; }
    const UrlParts &Url() const { return mUrl; }

protected:
    const Config *mConfig;  // not owned
    Map mRefs;              // ref name to id; an id may be empty
    Map mPeeled;            // annotated tag's name to the id it peels to
    bool mLoaded;
    UrlParts mUrl;
    std::string mRepoPath;
    std::string mHeadRef;
};

}  // namespace QB

class OrvanRefsMap : public QB::RefsMap {
public:
    using RefsMap::RefsMap;
    void Load() override;
};

class LocalRefsMap : public QB::RefsMap {
public:
    using RefsMap::RefsMap;
    void Load() override;
};

// The local repository (GIT_DIR) is bare: one of the service's caches
// rather than a user's clone with a work tree.
bool LocalRepositoryIsBare();

// Git runs the helper for the service's sync before a push
// (QB::kSyncForPush is "1").
bool SyncForPush();

// The answer to "list" and "list for-push", in the order Git's servers
// list refs: for "list" only, "@<head> HEAD" first when the depot names
// one (in a bare repository the local HEAD is pointed at it first, for
// either list); then one "id name" line per ref with an id, in name order,
// for "list" each annotated tag followed by "id name^{}" with what it
// peels to (what Git's tag following needs); then the empty line.  An
// empty answer to "list" (not forPush, nor in the sync before a push),
// for a repository the depot does not have, ends the helper with status 1
// instead.
void DoList(QB::LoggedCout &out, QB::Config &config, QB::RefsMap &serverRefs,
            bool forPush = false);
