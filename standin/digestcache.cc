/*
 * Remembers MD5 digests in a text list under the root directory, so a file whose stamp is
 * unchanged need not be digested again. A caller takes StampOf and WallClockNs before digesting
 * and StampOf after, and passes the results to KeepDigest; KeptDigest later compares path and
 * stamp. Each lookup reads the whole list and each change replaces it whole. Failures are silent:
 * an unreadable list counts as empty, and a failed write leaves the old list in place.
 */
#include "standin/digestcache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "standin/scratch.h"

namespace standin {

namespace {

// One line a file: "MD5 dev ino size mtime ctime PATH-IN-HEX ." -- the
// closing dot shows that the line is whole.
const char kListName[] = "digests";
// A list longer than this is not ours: it is ignored, and replaced.
const size_t kMostListBytes = 1 << 20;

struct Entry {
    std::string md5;
    FileStamp stamp;
    std::string path;
};

// Hex keeps spaces and newlines in a path from breaking the list's format: "a b" is written as
// 612062.
std::string Hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Unhex(const std::string &hex, std::string *out)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Takes upper-case letters only, so KeepDigest drops a digest written with lower-case ones.
bool IsMd5(const std::string &s)
{
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool Decimal(const std::string &s, uint64_t *out)
{
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        // Dividing back exposes a wrap past 64 bits: 18446744073709551616 has the allowed 20
        // digits, but its last step wraps to 0, and 0 / 10 is not v.
        if (next / 10 != v)
            return false;
        v = next;
    }
    *out = v;
    return true;
}

bool ParseLine(const std::string &line, Entry *e)
{
    std::vector<std::string> f;
    size_t at = 0;
    // The <= lets a trailing space yield an empty last field, and two spaces in a row yield one
    // between them, so either spoils the count of eight.
    while (at <= line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos)
            sp = line.size();
        f.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    if (f.size() != 8 || f[7] != "." || !IsMd5(f[0]) || !Unhex(f[6], &e->path))
        return false;
    uint64_t v[5];
    // Size and the two times are signed in FileStamp, so they must fit INT64_MAX; device and inode
    // may use all 64 bits.
    for (int i = 0; i < 5; i++)
        if (!Decimal(f[1 + i], &v[i]) || (i >= 2 && v[i] > static_cast<uint64_t>(INT64_MAX)))
            return false;
    e->md5 = f[0];
    e->stamp.dev = v[0];
    e->stamp.ino = v[1];
    e->stamp.size = static_cast<int64_t>(v[2]);
    e->stamp.mtimeNs = static_cast<int64_t>(v[3]);
    e->stamp.ctimeNs = static_cast<int64_t>(v[4]);
    return true;
}

std::string FormatLine(const Entry &e)
{
    return e.md5 + " " + std::to_string(e.stamp.dev) + " " + std::to_string(e.stamp.ino) + " " +
           std::to_string(e.stamp.size) + " " + std::to_string(e.stamp.mtimeNs) + " " +
           std::to_string(e.stamp.ctimeNs) + " " + Hex(e.path) + " .\n";
}

std::vector<Entry> ReadList(const std::string &root)
{
    std::vector<Entry> out;
    Fd fd(open((root + "/" + kListName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.Ok() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMostListBytes)
        return out;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!text.empty() && !ReadAt(fd.Get(), &text[0], text.size(), 0))
        return out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;  // a line without its end is not whole
        Entry e;
        // A line that does not parse is skipped alone; the others still count.
        if (ParseLine(text.substr(at, nl - at), &e))
            out.push_back(e);
        at = nl + 1;
    }
    return out;
}

// Replaces the list: a new file beside it, then a rename over it.
void WriteList(const std::string &root, const std::vector<Entry> &entries)
{
    std::string text;
    for (const Entry &e : entries)
        text += FormatLine(e);
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within one file system.
    std::string tmp = root + "/" + kListName + ".XXXXXX";
    int raw = mkstemp(&tmp[0]);
    if (raw < 0)
        return;
    Fd fd(raw);
    fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
    // fsync comes before the rename, so that a crash does not leave the list's name on data that
    // never reached the disk.
    bool ok = WriteAt(fd.Get(), text.data(), text.size(), 0) && fsync(fd.Get()) == 0;
    fd.Close();
    if (!ok || rename(tmp.c_str(), (root + "/" + kListName).c_str()) != 0)
        unlink(tmp.c_str());
}

}  // namespace

bool StampOf(int fd, FileStamp *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<int64_t>(st.st_size);
    out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

int64_t WallClockNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string KeptDigest(const std::string &root, const std::string &path, const FileStamp &stamp)
{
    for (const Entry &e : ReadList(root))
        if (e.path == path && e.stamp == stamp)
            return e.md5;
    return std::string();
}

void KeepDigest(const std::string &root, const std::string &path, const FileStamp &before,
                const FileStamp &after, int64_t began, const std::string &md5)
{
    // The margin is 2 seconds and equality fails: for a digest begun at 10 s, a change at 8 s is
    // refused and one at 7.9 s passes.
    if (before != after || !IsMd5(md5) || path.empty() || before.ctimeNs >= began - kSettledNs ||
        before.mtimeNs >= began - kSettledNs)
        return;
    std::vector<Entry> entries;
    for (Entry &e : ReadList(root))
        if (e.path != path)
            entries.push_back(std::move(e));
    // Makes room for the entry added next: 256 held become 255, then 256 again. New entries go to
    // the end, so the front is the oldest.
    while (entries.size() >= kKeptDigests)
        entries.erase(entries.begin());
    entries.push_back({md5, before, path});
    WriteList(root, entries);
}

void ForgetDigest(const std::string &root, const std::string &path)
{
    std::vector<Entry> entries = ReadList(root), kept;
    for (Entry &e : entries)
        if (e.path != path)
            kept.push_back(std::move(e));
    // Equal sizes mean path was not listed, so the list file is left untouched.
    if (kept.size() != entries.size())
        WriteList(root, kept);
}

}  // namespace standin
