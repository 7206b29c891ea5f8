/*
 * Maps a repository name to a bare Git directory under the root's repos folder, creates and
 * removes such directories, and reads their refs through Git. FindRepo fills the GitRepo that the
 * other functions take, but checks the name and the depot only; whether the repository exists is
 * for RepoExists to say. ReadRefs and ReadPeeledRefs share one line parser, and only the second
 * asks Git for peeled ids.
 */
#include "standin/gitrepo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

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
    // "d/app" and "d/app.git" name the same repository. One suffix is cut, and a bare ".git" is
    // left as it is.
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
        // An empty why means the depot is absent; a filled one means the store could not tell.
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
    // Starts behind the depot's own folder and stops before the last part: for d/a/b.git only d/a
    // is made, and b.git is left to the rename. A folder that exists already is fine.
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
    // Puts the finished repository in place in one step. A rename onto a directory that is not
    // empty fails, so a repository made meanwhile by another session is not overwritten; that case
    // ends as success with created false.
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
    // A failed read can leave refs empty too, so its result must be tested first or a repository
    // with refs could be deleted.
    if (ReadRefs(git, r, &refs, &why) && refs.empty())
        RemoveTree(r.dir);
}

namespace {

// "ID NAME" lines in name order; a line "ID NAME^{}" gives what the ref of
// the line before it peels to.
void ParseRefLines(const std::string &out, std::map<std::string, RefValue> *refs)
{
    static const std::string kPeeled = "^{}";
    auto last = refs->end();
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        const size_t end = nl == std::string::npos ? out.size() : nl;
        const size_t a = out.find(' ', at);
        if (a != std::string::npos && a < end) {
            std::string name = out.substr(a + 1, end - a - 1);
            std::string id = out.substr(at, a - at);
            // After "1a refs/tags/v1", the line "2b refs/tags/v1^{}" stores 2b as the peeled id of
            // refs/tags/v1 and adds no entry. A line that does not match this way is entered as a
            // ref of its own.
            if (last != refs->end() && name.size() == last->first.size() + kPeeled.size() &&
                name.compare(0, last->first.size(), last->first) == 0 &&
                name.compare(last->first.size(), kPeeled.size(), kPeeled) == 0)
                last->second.peeled = std::move(id);
            else
                last = refs->emplace_hint(refs->end(), std::move(name),
                                          RefValue{std::move(id), ""});
        }
        at = end + 1;
    }
}

}  // namespace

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
    ParseRefLines(res.out, refs);
    return true;
}

bool ReadPeeledRefs(Git &git, const GitRepo &r, std::map<std::string, RefValue> *refs,
                    std::string *why)
{
    refs->clear();
    GitCall call;
    call.gitDir = r.dir;
    // show-ref takes a packed tag's peeled id from packed-refs and reads
    // the object of a loose ref only.
    call.args = {"show-ref", "--dereference"};
    GitResult res;
    if (!git.Run(call, &res, why)) {
        // Status 1 and nothing said: the repository has no refs.
        if (res.status != 1 || !res.out.empty() || !res.err.empty())
            return false;
        // Run reported a failure, so a reason it left must not reach the caller along with true.
        why->clear();
        return true;
    }
    ParseRefLines(res.out, refs);
    return true;
}

}  // namespace standin
