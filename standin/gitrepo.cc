#include "standin/gitrepo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "standin/gitrun.h"
#include "standin/messages.h"
#include "standin/names.h"
#include "standin/scratch.h"
#include "standin/store.h"
#include "support/error.h"

namespace standin {

bool FindRepo(Store &store, const std::string &repo, GitRepo *out, Error *e)
{
    std::string name = repo;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".git") == 0)
        name.resize(name.size() - 4);
    std::string path = CheckedRepoName(name);
    if (path.empty()) {
        e->Set(MsgStandin::BadRepoName) << repo.c_str();
        return false;
    }
    out->name = name;
    out->depot = path.substr(0, path.find('/'));
    out->dir = store.Root() + "/repos/" + path + ".git";
    std::string type, why;
    if (!store.DepotExists(out->depot, &type, &why)) {
        if (why.empty())
            e->Set(MsgStandin::NoSuchDepot) << out->depot.c_str();
        else
            e->Set(MsgStandin::ServerFile) << why.c_str();
        return false;
    }
    if (type != "graph") {
        e->Set(MsgStandin::NotGraphDepot) << out->depot.c_str();
        return false;
    }
    return true;
}

bool RepoExists(const GitRepo &r)
{
    struct stat st;
    return stat((r.dir + "/HEAD").c_str(), &st) == 0;
}

bool CreateRepo(Git &git, const std::string &root, const GitRepo &r, bool *created, std::string *why)
{
    *created = false;
    if (RepoExists(r))
        return true;
    // The folders on the way (nested names), inside the depot's folder.
    std::string depotDir = root + "/repos/" + r.depot;
    for (size_t at = depotDir.size() + 1; (at = r.dir.find('/', at)) != std::string::npos; at++) {
        std::string dir = r.dir.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = SysWhy("cannot create", dir);
            return false;
        }
    }
    ScratchDir scratch;
    if (!scratch.Make(root, "newrepo", why))
        return false;
    std::string made = scratch.File("repo.git");
    GitCall call;
    call.args = {"init", "--bare", "--quiet", "--", made};
    GitResult res;
    if (!git.Run(call, &res, why))
        return false;
    if (rename(made.c_str(), r.dir.c_str()) == 0) {
        *created = true;
        return true;
    }
    if (RepoExists(r))
        return true;  // another session made it first
    *why = SysWhy("cannot create", r.dir);
    return false;
}

void RemoveIfEmpty(Git &git, const GitRepo &r)
{
    std::map<std::string, RefValue> refs;
    std::string why;
    if (ReadRefs(git, r, &refs, &why) && refs.empty())
        RemoveTree(r.dir);
}

bool ReadRefs(Git &git, const GitRepo &r, std::map<std::string, RefValue> *refs, std::string *why)
{
    refs->clear();
    GitCall call;
    call.gitDir = r.dir;
    // Names and ids only: asking the type of what each ref names reads
    // one object per ref.
    call.args = {"for-each-ref", "--format=%(objectname) %(refname)"};
    GitResult res;
    if (!git.Run(call, &res, why))
        return false;
    size_t at = 0;
    while (at < res.out.size()) {
        size_t nl = res.out.find('\n', at);
        const size_t end = nl == std::string::npos ? res.out.size() : nl;
        const size_t a = res.out.find(' ', at);
        if (a != std::string::npos && a < end)
            refs->emplace_hint(refs->end(), res.out.substr(a + 1, end - a - 1),
                               RefValue{res.out.substr(at, a - at)});
        at = end + 1;
    }
    return true;
}

}  // namespace standin
