/*
 * Stores LFS objects once by their SHA-256 and lists them per repository through hard links.
 * LfsAddObject checks the names by way of LfsMemberPath, makes the directories, moves the file
 * into the store and then links it for the repository. It does not hash the file itself: the
 * caller must have compared the id first, for which Sha256OfFile gives the digest.
 */
#include "standin/lfsstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "standin/names.h"
#include "standin/scratch.h"
#include "support/digest.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// Needs a checked oid, since it is cut by position; LfsAddObject calls it only after LfsMemberPath
// accepted the id.
std::string StorePath(const std::string &root, const std::string &oid)
{
    return root + "/lfs/.objects/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" + oid;
}

// Every missing directory of path's parent below root (which exists).
bool MakeParents(const std::string &root, const std::string &path, std::string *why)
{
    // The search starts behind root's slash, and the last component has no slash after it. For
    // root "/srv" and path "/srv/lfs/a/b" this makes "/srv/lfs" and "/srv/lfs/a", but not "b".
    for (size_t at = root.size() + 1; (at = path.find('/', at)) != std::string::npos; at++) {
        const std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = SysWhy("cannot create", dir);
            return false;
        }
    }
    return true;
}

// lstat does not follow links, so a symbolic link does not pass for a stored object.
bool IsRegular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool IsLfsOid(const std::string &oid)
{
    return oid.size() == 64 && oid.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string LfsMemberPath(const std::string &root, const std::string &repo,
                          const std::string &oid)
{
    const std::string name = CheckedRepoName(repo);
    if (name.empty() || !IsLfsOid(oid))
        return std::string();
    return root + "/lfs/" + name + ".git/" + oid;
}

bool Sha256OfFile(const std::string &path, std::string *hex, int64_t *size, std::string *why)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Ok()) {
        *why = SysWhy("cannot open", path);
        return false;
    }
    SHA256Digester sha;
    std::unique_ptr<char[]> piece(new char[64 * 1024]);
    *size = 0;
    for (;;) {
        ssize_t n = read(fd.Get(), piece.get(), 64 * 1024);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = SysWhy("cannot read", path);
            return false;
        }
        if (n == 0)
            break;
        sha.Update(StrPtr(piece.get(), static_cast<int>(n)));
        *size += n;
    }
    StrBuf text;
    sha.Final(&text);
    hex->assign(text.Text(), static_cast<size_t>(text.Length()));
    return true;
}

bool LfsAddObject(const std::string &root, const std::string &repo, const std::string &oid,
                  const std::string &file, std::string *why)
{
    const std::string member = LfsMemberPath(root, repo, oid);
    if (member.empty()) {
        *why = "no LFS object " + oid + " of " + repo;
        return false;
    }
    const std::string stored = StorePath(root, oid);
    if (!MakeParents(root, stored, why) || !MakeParents(root, member, why))
        return false;
    // The bytes are the id's: a copy already stored is the same object.
    if (IsRegular(stored)) {
        // From here on the caller's file is used up, removed or renamed; the earlier failures
        // leave it in place.
        unlink(file.c_str());
    } else if (rename(file.c_str(), stored.c_str()) != 0) {
        *why = SysWhy("cannot store", stored);
        return false;
    }
    // The link comes last, so a repository never lists an object that is not stored yet. If it
    // fails, the stored object stays and a later call can link it.
    if (link(stored.c_str(), member.c_str()) != 0 && errno != EEXIST) {
        *why = SysWhy("cannot list", member);
        return false;
    }
    return true;
}

}  // namespace standin
