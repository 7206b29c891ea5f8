// graph lfs-fetch and graph lfs-push: one Git LFS object between the
// client's file handlers and the depot's store (lfsstore.h).
//
//   graph lfs-fetch -u USER -n REPO -o FILE -r OID
//   graph lfs-push -u USER -n REPO -i FILE -r OID
//
// USER (the session's user when empty) needs read permission for a fetch
// and write permission (create, for a repository that does not exist yet)
// for a push; naming another user needs admin on the depot.  A pushed file
// enters the store only when it arrived whole and its SHA-256 is OID.
#include <sys/stat.h>

#include <string>

#include "standin/command.h"
#include "standin/gitrepo.h"
#include "standin/lfsstore.h"
#include "standin/messages.h"
#include "standin/repoaccess.h"
#include "standin/scratch.h"
#include "standin/session.h"
#include "standin/store.h"
#include "standin/transfer.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

// The repository and user of a transfer, checked in the order every -u
// command keeps: the repository's depot, acting for USER, USER's right.
bool Admitted(Command &cmd, const LfsArgs &a, const char *usage, bool push, GitRepo *r,
              Error *e)
{
    if (!a.complete) {
        e->Set(MsgServer::Usage) << usage;
        return false;
    }
    if (!IsLfsOid(a.oid)) {
        e->Set(MsgStandin::BadOption) << "object id" << a.oid.c_str();
        return false;
    }
    if (a.file.empty() || a.file.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        e->Set(MsgStandin::BadOption) << "file" << a.file.c_str();
        return false;
    }
    if (!FindRepo(cmd.GetStore(), a.repo, r, e))
        return false;
    const std::string user = a.user.empty() ? cmd.User() : a.user;
    if (!MayActFor(cmd, user, r->depot, e))
        return false;
    const RepoRight right = !push ? RIGHT_READ : RepoExists(*r) ? RIGHT_WRITE : RIGHT_CREATE;
    return NeedRepoRight(cmd, user, r->name, right, e);
}

}  // namespace

void GraphLfsFetch(Command &cmd, const LfsArgs &a, Error *e)
{
    GitRepo r;
    if (!Admitted(cmd, a, "graph lfs-fetch -u user -n repo -o file -r oid", false, &r, e))
        return;
    const std::string member = LfsMemberPath(cmd.GetStore().Root(), r.name, a.oid);
    struct stat st;
    if (lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        e->Set(MsgStandin::UnknownObject) << a.oid.c_str() << r.name.c_str();
        return;
    }
    FileToClient f;
    f.local = member;
    f.path = a.file;
    if (!SendToClient(cmd.GetSession(), f, e))
        return;
    cmd.GetSession().Log("lfs-fetch " + r.name + " " + a.oid + ": " +
                         std::to_string(static_cast<long long>(st.st_size)) + " bytes");
}

void GraphLfsPush(Command &cmd, const LfsArgs &a, Error *e)
{
    GitRepo r;
    if (!Admitted(cmd, a, "graph lfs-push -u user -n repo -i file -r oid", true, &r, e))
        return;
    Store &store = cmd.GetStore();
    ScratchDir work;
    std::string why;
    if (!work.Make(store.Root(), "lfs-push", &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    FileFromClient f;
    f.path = a.file;
    f.local = work.File("object");
    if (!TakeFromClient(cmd.GetSession(), f, e))
        return;
    std::string sha;
    int64_t size = 0;
    if (!Sha256OfFile(f.local, &sha, &size, &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    if (sha != a.oid) {
        e->Set(MsgStandin::FileDamaged)
            << a.file.c_str() << ("its SHA-256 is " + sha + ", not the object id " + a.oid).c_str();
        return;
    }
    if (!LfsAddObject(store.Root(), r.name, a.oid, f.local, &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    cmd.GetSession().Log("lfs-push " + r.name + " " + a.oid + ": " +
                         std::to_string(static_cast<long long>(size)) + " bytes");
}

}  // namespace standin
