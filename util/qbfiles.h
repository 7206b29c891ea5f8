// File and directory helpers of the service and the remote helper: tests,
// copy and move, directory chains and listings, private temporary
// directories, raw descriptor loops and the upload of a git-lfs object
// directory.  Paths are std::string; results report failure and errno is
// left as the failing call set it.
#pragma once

#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/qbutils.h"

namespace QB {

class CmdV9Config;

// Tests and single operations.  The tests follow symbolic links.
bool HasModeBits(const char *path, int mask);
bool IsDir(const char *path);
bool IsFile(const char *path);
// chdir; a failure throws QbGeneralException with "chdir: <path>: <reason>",
// so the caller can still answer its request.
bool ChangeDir(const char *path);
bool RemoveFile(const std::string &path);
bool ChangeMode(const std::string &path, const int &mode);
// Copies in 64 KiB blocks; the target is created 0660 (less umask) or
// truncated.  On failure errno is that of the first failing call.
bool CopyFile(const std::string &from, const std::string &to);
// rename, or copy and unlink across file systems.
bool MoveFile(const std::string &from, const std::string &to);

// Raw descriptor loops: the full length, or the failing call's result.
int ReadFull(int fd, int length, void *buffer, int *got);
int WriteFull(int fd, int length, const void *data);
int WriteString(int fd, const std::string &text);
// One block from `from` to both `to1` and `to2`; the bytes read, 0 at the
// end, -1 when a write fails.
int TeeBlock(int from, int to1, int to2, int length, void *buffer);

// Directories.
struct DirEntry {
    std::string name;
    std::string dir;  // the directory it was listed from
    bool isDir = false;
    bool isFile = false;
};

// Classifies an entry without following symbolic links: a link, device or
// unreadable entry is neither a directory nor a file, so no walk ever
// leaves the tree through a link.
void GetEntryType(DirEntry &entry, const dirent *ent, const std::string &dir);
// Entries in directory order ("." and ".." included) whose names end with
// suffix; each sub-directory's own listing follows it while depth is not 0
// (a negative depth walks the whole tree).
std::vector<DirEntry> ListDir(const std::string &dir, const std::string &suffix, int depth);
// dir/<first *.pack entry>, or empty.
std::string FindPackFile(const std::string &dir);
// With removeContents, unlinks the files and symbolic links inside (a link
// is removed itself, never what it points at) and, with recurse, removes
// sub-directories the same way; then rmdir.
bool RemoveDir(const std::string &path, bool recurse, bool removeContents);
// Creates each level of the joined components that is missing and returns
// the full path; *ok turns false when a level could not be made.
std::string MkDir(const StrVec &components, bool *ok, int mode);
bool MakeDirectory(const char *path, int mode, bool parents);
bool MakeDirectory(const std::string &path, int mode, bool parents);
// mkdtemp: the created path (mode 0700), or empty.
std::string MakeTempDirFromTemplate(char *pathTemplate, int mode);
std::string MakeTempDirFromTemplate(const std::string &pathTemplate, int mode);
// A new private directory "korvo.XXXXXX" under TMPDIR (when set and not
// empty) or ".".  The directory is always 0700; the caller removes it.
// Empty with errno set when it cannot be made.
std::string MakeTempDir(int mode);
// Where MakeTempDir makes its directories.
std::string TempDirBase();

// Git LFS uploads.  One object of this interface stands for one server
// conversation that hands objects to the depot; the server command wrapper
// implements it.  Push returns false when the command could not run and
// throws QbV9Exception when the server rejected the object.
class LfsObjectPusher {
public:
    virtual ~LfsObjectPusher();
    virtual bool Push(const std::string &oid, const std::string &path) = 0;
};

using LfsPusherFactory = std::function<std::unique_ptr<LfsObjectPusher>(CmdV9Config *config)>;

// The factory that the two-argument LfsPushFromGitLfsDir uses; the program
// that links the server wrappers installs it at start-up.  Returns the
// previous one.
LfsPusherFactory SetLfsPusherFactory(LfsPusherFactory factory);

// Pushes every object file below a git-lfs object directory (objects lie
// as xx/yy/<oid>; the walk enters only two-character sub-directories).  A
// file counts as an object only when its name is a 64-digit lower-case hex
// id; other files are skipped with a log line.  Returns the number pushed,
// or minus the number of objects that failed or that the server refused
// (every object is still tried).  Without a factory (no server connection)
// QbV9Exception is thrown.
int LfsPushFromGitLfsDir(const std::string &dir, CmdV9Config *config);
int LfsPushFromGitLfsDir(const std::string &dir, CmdV9Config *config,
                         const LfsPusherFactory &factory);

}  // namespace QB
