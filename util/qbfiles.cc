/*
 * Wraps POSIX file, directory and descriptor calls, and walks a git-lfs object directory to hand
 * its objects to a server connection. The directory walks share ReadEntries, which closes a
 * directory before its caller recurses or deletes, and they classify entries without following
 * links, whereas IsDir and IsFile do follow them. Ordinary failures come back as false, an empty
 * string or a count, while ChangeDir and the LFS push can throw. The installed pusher factory is
 * the state kept between calls, and it must be set before the two-argument push finds objects to
 * send.
 */
#include "util/qbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/debug.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

// Given to exceptions as their throw site, which is kept without the file extension.
const char kFilesSource[] = "util/qbfiles";
const int kCopyBlock = 65536;
const mode_t kCreateMode = 0660;
const size_t kLfsOidLength = 64;

// Writes *mode only on success, so callers test the result before the bits. With follow false a
// symbolic link reports itself, not its target.
bool StatMode(const char *path, mode_t *mode, bool follow) {
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return false;
    *mode = st.st_mode;
    return true;
}

bool IsDotOrDotDot(const std::string &name) {
    return name == "." || name == "..";
}

// The entries of one directory, read up front so that no descriptor stays
// open while the caller recurses or removes.
bool ReadEntries(const std::string &dir, std::vector<DirEntry> *entries, std::vector<bool> *links) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent *ent = readdir(d)) {
        DirEntry entry;
        entry.name = ent->d_name;
        entry.dir = dir;
        GetEntryType(entry, ent, dir);
        // links runs parallel to entries, one flag under the same index. RemoveDir needs it
        // because a link is neither isDir nor isFile.
        if (links) {
            bool link = ent->d_type == DT_LNK;
            // Some file systems do not report a type in d_type, and then lstat decides.
            mode_t mode;
            if (ent->d_type == DT_UNKNOWN)
                link = StatMode(JoinPath(dir, entry.name).c_str(), &mode, false) && S_ISLNK(mode);
            links->push_back(link);
        }
        entries->push_back(std::move(entry));
    }
    int saved = errno;
    closedir(d);
    errno = saved;
    return true;
}

bool IsLfsOid(const std::string &name) {
    // Length is checked first, so an object id with ".tmp" added, 68 characters, is refused at
    // once.
    if (name.size() != kLfsOidLength) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Holds an empty factory until SetLfsPusherFactory fills it. As a function-local static it exists
// even when a static initialiser elsewhere installs one.
LfsPusherFactory &InstalledFactory() {
    static LfsPusherFactory factory;
    return factory;
}

}  // namespace

// True when at least one bit of mask is set, not necessarily all: mode 0744 with mask 0111 leaves
// 0100, which passes.
bool HasModeBits(const char *path, int mask) {
    mode_t mode;
    return StatMode(path, &mode, true) && (mode & static_cast<mode_t>(mask)) != 0;
}

bool IsDir(const char *path) {
    mode_t mode;
    return StatMode(path, &mode, true) && S_ISDIR(mode);
}

bool IsFile(const char *path) {
    mode_t mode;
    return StatMode(path, &mode, true) && S_ISREG(mode);
}

// The outcome is true or an exception; false is never returned.
bool ChangeDir(const char *path) {
    if (chdir(path) == 0) return true;
    Error e;
    e.SysError("chdir", path);
    StrBuf text;
    e.Fmt(&text);
    throw QbGeneralException(GeneralTerminating, std::string(text.Text(), text.Length()),
                             kFilesSource, __LINE__);
}

bool RemoveFile(const std::string &path) {
    // Logged before the call, so that errno on return is still the one unlink set.
    LogAt(4, "unlink(%s)\n", path.c_str());
    return unlink(path.c_str()) == 0;
}

bool ChangeMode(const std::string &path, const int &mode) {
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool CopyFile(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // Truncating the target would empty a source that is the same file.
    struct stat src, dst;
    // Device and inode together identify a file, so a second name for it through a hard or
    // symbolic link is caught too. A target that does not exist fails stat and is created below.
    if (fstat(in, &src) == 0 && stat(to.c_str(), &dst) == 0 && src.st_dev == dst.st_dev &&
        src.st_ino == dst.st_ino) {
        close(in);
        errno = EINVAL;
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    if (out < 0) {
        int saved = errno;
        close(in);
        errno = saved;
        return false;
    }

    std::vector<char> block(kCopyBlock);
    int failure = 0;
    for (;;) {
        ssize_t n = read(in, block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        // write may take only part of a block: if 40000 of 65536 bytes go out, the next round
        // offers the remaining 25536 from offset 40000.
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(out, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write of 0 bytes sets no errno, so EIO stands for it; with failure left at 0
                // the copy would count as complete.
                failure = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        if (failure) break;
    }

    close(in);
    // A failed close of the target can be the first sign of a lost write.
    if (close(out) != 0 && !failure) failure = errno;
    if (!failure) return true;
    // A partial copy is of no use to anyone.
    unlink(to.c_str());
    // close and unlink may have changed errno since the failure was recorded.
    errno = failure;
    return false;
}

bool MoveFile(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // Only a move between file systems falls back to copying; another rename failure is final and
    // leaves its errno for the caller.
    if (errno != EXDEV) return false;
    errno = 0;
    if (!CopyFile(from, to)) return false;
    // The source goes only after the copy is complete and closed. If this unlink fails the result
    // is false, although the target is whole.
    return RemoveFile(from);
}

// Returns length when the buffer is full, 0 when the input ended first and -1 on an error. *got
// counts the bytes that arrived in each case, so a short last block is not lost.
int ReadFull(int fd, int length, void *buffer, int *got) {
    *got = 0;
    char *p = static_cast<char *>(buffer);
    while (*got < length) {
        ssize_t n = read(fd, p + *got, static_cast<size_t>(length - *got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<int>(n);
        *got += static_cast<int>(n);
    }
    return length;
}

// A failure returns write's own 0 or -1, not the bytes already written, so callers compare the
// result with length.
int WriteFull(int fd, int length, const void *data) {
    const char *p = static_cast<const char *>(data);
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, p + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<int>(n);
        done += static_cast<int>(n);
    }
    return length;
}

int WriteString(int fd, const std::string &text) {
    return WriteFull(fd, static_cast<int>(text.size()), text.data());
}

int TeeBlock(int from, int to1, int to2, int length, void *buffer) {
    memset(buffer, 0, static_cast<size_t>(length));
    int n = 0;
    // A failed read is a failure even when some bytes came first: they
    // were not passed on, so no count may claim otherwise.
    if (ReadFull(from, length, buffer, &n) < 0) return -1;
    // ReadFull also returns 0 after a short last block, so n decides: with length 100 and 30 bytes
    // left, 30 are passed on and the next call returns 0.
    if (n == 0) return 0;
    // to1 gets the whole block before to2 gets any of it, so after -1 the two outputs may differ.
    if (WriteFull(to1, n, buffer) != n || WriteFull(to2, n, buffer) != n) return -1;
    return n;
}

void GetEntryType(DirEntry &entry, const dirent *ent, const std::string &dir) {
    // Cleared first, so that an entry whose lstat fails is left as neither kind.
    entry.isDir = false;
    entry.isFile = false;
    if (ent->d_type != DT_UNKNOWN) {
        entry.isDir = ent->d_type == DT_DIR;
        entry.isFile = ent->d_type == DT_REG;
        return;
    }
    mode_t mode;
    if (!StatMode(JoinPath(dir, ent->d_name).c_str(), &mode, false)) return;
    entry.isDir = S_ISDIR(mode);
    entry.isFile = S_ISREG(mode);
}

std::vector<DirEntry> ListDir(const std::string &dir, const std::string &suffix, int depth) {
    std::vector<DirEntry> entries;
    std::vector<DirEntry> result;
    if (!ReadEntries(dir, &entries, nullptr)) return result;
    for (DirEntry &entry : entries) {
        // Worked out, like sub, before the entry is moved into the result, after which its name
        // can no longer be relied on.
        bool descend = depth != 0 && entry.isDir && !IsDotOrDotDot(entry.name);
        std::string sub = dir + "/" + entry.name;
        if (suffix.empty() || EndsWith(entry.name, suffix)) result.push_back(std::move(entry));
        if (descend) {
            // Depth counts the levels still to enter: 1 lists dir and its direct sub-directories,
            // whose calls get 0 and stop. A negative depth only moves further from 0. The suffix
            // filters what is returned, not which directories are entered.
            std::vector<DirEntry> below = ListDir(sub, suffix, depth - 1);
            result.insert(result.end(), std::make_move_iterator(below.begin()),
                          std::make_move_iterator(below.end()));
        }
    }
    return result;
}

std::string FindPackFile(const std::string &dir) {
    // With several packs the choice follows readdir's order, which is not sorted.
    std::vector<DirEntry> packs = ListDir(dir, ".pack", 0);
    std::string path = packs.empty() ? std::string() : JoinPath(dir, packs.front().name);
    if (KorvoLevel() > 2) DebugLog::Printf("packfile = '%s'\n", path.c_str());
    return path;
}

bool RemoveDir(const std::string &path, bool recurse, bool removeContents) {
    std::vector<DirEntry> entries;
    std::vector<bool> links;
    // recurse has no effect unless removeContents is set. When the directory cannot be read, rmdir
    // is still tried.
    if (removeContents && ReadEntries(path, &entries, &links)) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const DirEntry &entry = entries[i];
            std::string full = JoinPath(path, entry.name);
            if (entry.isFile || links[i])
                RemoveFile(full);
            else if (entry.isDir && recurse && !IsDotOrDotDot(entry.name))
                RemoveDir(full, true, true);
        }
    }
    // Failures inside are not returned directly: whatever could not be removed keeps the directory
    // non-empty, and rmdir then fails.
    LogAt(4, "rmdir(%s)\n", path.c_str());
    return rmdir(path.c_str()) == 0;
}

std::string MkDir(const StrVec &components, bool *ok, int mode) {
    *ok = true;
    std::string path;
    for (size_t i = 0; i < components.size(); ++i) {
        // The first component is taken as it is, so a leading slash on it keeps the path absolute:
        // "/srv" and "git" give /srv, then /srv/git.
        path = i == 0 ? components[i] : JoinPath(path, components[i]);
        gLog5 << "In MkDir, dirpath: '" << path << "'\n";
        mode_t existing;
        if (StatMode(path.c_str(), &existing, true) && S_ISDIR(existing)) {
            gLog5 << "In MkDir , dirpath component: '" << path
                  << "' already exists skip MkDir(): " << path << "\n";
            continue;
        }
        if (MakeDirectory(path, mode, false)) continue;
        if (errno == EEXIST) {
            gLog3 << "\tMkDir directory already exists. OK. \n";
            continue;
        }
        // Saved before the logging can change it. The loop still goes on to the deeper levels, and
        // *ok stays false whatever they give.
        int failure = errno;
        gLog3 << "\tMkDir failed: errno  is " << failure << "\n";
        *ok = false;
    }
    return path;
}

bool MakeDirectory(const char *path, int mode, bool parents) {
    // MkDir calls this single-level form for each component and reads the errno it leaves, so the
    // two functions do not recurse without end.
    if (!parents) {
        errno = 0;
        return mkdir(path, static_cast<mode_t>(mode)) == 0;
    }
    StrVec components = Split(path, "/");
    // Nothing but slashes (or nothing at all): there is no level to make.
    if (components.empty()) return IsDir(path);
    // Puts the leading slash back on the first component; without it the chain would be made below
    // the working directory.
    if (path[0] == '/') components[0].insert(0, "/");
    bool ok = false;
    MkDir(components, &ok, mode);
    return ok;
}

bool MakeDirectory(const std::string &path, int mode, bool parents) {
    return MakeDirectory(path.c_str(), mode, parents);
}

std::string MakeTempDirFromTemplate(char *pathTemplate, int /*mode*/) {
    // mkdtemp writes the chosen name over the trailing XXXXXX in the caller's buffer, so the
    // buffer must be writable; mode is ignored.
    const char *made = mkdtemp(pathTemplate);
    return made ? std::string(made) : std::string();
}

std::string MakeTempDirFromTemplate(const std::string &pathTemplate, int mode) {
    std::vector<char> buffer(pathTemplate.begin(), pathTemplate.end());
    buffer.push_back('\0');
    return MakeTempDirFromTemplate(buffer.data(), mode);
}

std::string TempDirBase() {
    // An empty TMPDIR means no choice was made, as for the C library.
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : ".";
}

std::string MakeTempDir(int mode) {
    std::string made = MakeTempDirFromTemplate(JoinPath(TempDirBase(), "korvo.XXXXXX"), mode);
    if (made.empty()) {
        // The caller names the folder and the reason.
        const int failure = errno;
        LogFailure("failed to create temp dir, error=%d\n", failure);
        errno = failure;
    }
    return made;
}

LfsObjectPusher::~LfsObjectPusher() = default;

// Nothing here locks, so the factory has to be installed before other threads push. The returned
// one lets a caller restore it later.
LfsPusherFactory SetLfsPusherFactory(LfsPusherFactory factory) {
    LfsPusherFactory previous = std::move(InstalledFactory());
    InstalledFactory() = std::move(factory);
    return previous;
}

int LfsPushFromGitLfsDir(const std::string &dir, CmdV9Config *config) {
    return LfsPushFromGitLfsDir(dir, config, InstalledFactory());
}

namespace {

struct LfsPushTally {
    int pushed = 0;
    int failed = 0;
};

void PushLfsObjects(const std::string &dir, CmdV9Config *config, const LfsPusherFactory &factory,
                    LfsPushTally *tally) {
    std::vector<DirEntry> entries;
    // A directory that cannot be opened adds nothing to the tally and asks for no connection, so a
    // missing top directory gives 0.
    if (!ReadEntries(dir, &entries, nullptr)) return;

    // Each directory gets its own pusher, and the parent's stays alive while its sub-directories
    // are walked.
    std::unique_ptr<LfsObjectPusher> pusher;
    if (factory) pusher = factory(config);
    if (!pusher)
        throw QbV9Exception(V9OtherError, "Unable to push LFS object: no server connection",
                            kFilesSource, __LINE__);

    for (const DirEntry &entry : entries) {
        if (entry.isFile) {
            // The object id is the file's own name; anything else in the
            // tree is not an object and must not reach the depot.
            if (!IsLfsOid(entry.name)) {
                LogFailure("LfsPushFromGitLfsDir: skipping %s: not an LFS object id\n",
                           JoinPath(dir, entry.name).c_str());
                continue;
            }
            bool pushed = false;
            try {
                // pushed stays false when Push throws, so a refused object is counted as failed
                // below, like one whose command could not run.
                pushed = pusher->Push(entry.name, JoinPath(dir, entry.name));
            } catch (const QbRuntimeException &e) {
                // The depot refused this object: the others still go.
                LogFailure("LfsPushFromGitLfsDir: %s: %s\n", entry.name.c_str(), e.what());
            }
            if (pushed) {
                ++tally->pushed;
            } else {
                LogFailure("LfsPushFromGitLfsDir: failed to lfs-push lfs  %s\n",
                           entry.name.c_str());
                ++tally->failed;
            }
        } else if (entry.isDir && entry.name.size() == 2 && !IsDotOrDotDot(entry.name)) {
            // The length test alone would admit "..", and the walk would climb out of the tree.
            PushLfsObjects(JoinPath(dir, entry.name), config, factory, tally);
        }
    }
}

}  // namespace

int LfsPushFromGitLfsDir(const std::string &dir, CmdV9Config *config,
                         const LfsPusherFactory &factory) {
    LfsPushTally tally;
    PushLfsObjects(dir, config, factory, &tally);
    // One failure hides the number pushed: 5 pushed and 2 failed gives -2. A result of 0 means
    // that nothing was pushed and nothing failed.
    return tally.failed > 0 ? -tally.failed : tally.pushed;
}

}  // namespace QB
