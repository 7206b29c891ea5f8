/*
 * Small helpers for text, paths, URLs, encodings, shell commands, the location of Git and the free
 * space of the repository cache. Most work on their arguments alone. The exceptions share three
 * values kept in function-local statics: Git's directory, Git's path and the free-space query.
 * InitGitPath fills the first two from the environment and has to run before the getters and
 * GitExecProgram can reflect it; until then the Git path is plain "git". Failures are reported
 * differently: a bad percent escape throws an HTTP exception, while bad Base64 gives an empty
 * string.
 */
#include "util/qbutils.h"

#include "support/runcmd.h"
#include "support/strbuf.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "files/filesys.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/strbuf.h"
#include "support/strops.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kUtilsSource[] = "util/qbutils";

// A static inside a function is made at the first call, so it is ready even for code that runs
// during static initialization.
std::string &GitExecDirValue()
{
    static std::string value;
    return value;
}

std::string &GitPathValue()
{
    static std::string value = "git";
    return value;
}

[[noreturn]] void ThrowDecodeFailure(int line)
{
    throw QbHttpException(HttpInternalServerError, "stream decode failure", kUtilsSource, line);
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

FreeSpaceQuery &CurrentFreeSpaceQuery()
{
    static FreeSpaceQuery query = GetFreeSpace;
    return query;
}

} // namespace

bool EndsWith(const std::string &text, const std::string &suffix)
{
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the text. An empty suffix matches.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Join(const StrVec &items, const std::string &separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

// Appends to out without clearing it. Each character of delimiters separates on its own and a run
// of them counts as one, so no empty items arise: "a//b/" split at "/" gives "a" and "b".
void SplitAny(const std::string &text, StrVec &out, const std::string &delimiters)
{
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type start = text.find_first_not_of(delimiters, pos);
        if (start == std::string::npos)
            break;
        std::string::size_type stop = text.find_first_of(delimiters, start);
        if (stop == std::string::npos)
            stop = text.size();
        out.push_back(text.substr(start, stop - start));
        pos = stop;
    }
}

StrVec Split(const std::string &text, const std::string &delimiters)
{
    StrVec out;
    SplitAny(text, out, delimiters);
    return out;
}

std::string DirName(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    // "a/b" gives "a", "a/b/" gives "a/b" and "/a" gives an empty string. A path without a slash
    // comes back whole, not as ".".
    return slash == std::string::npos ? path : path.substr(0, slash);
}

// Looks only at the end of dir: "a/" and "b" give "a/b", but a slash at the start of name is kept
// as a second one. An empty dir gives "/name".
std::string JoinPath(const std::string &dir, const std::string &name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string JoinPaths(const StrVec &parts)
{
    if (parts.empty())
        return std::string();
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        out = JoinPath(out, parts[i]);
    return out;
}

std::string GetCwd()
{
    char buf[4096];
    if (getcwd(buf, sizeof buf))
        return buf;
    // Reached when the fixed buffer was too small or getcwd failed otherwise. With a null buffer
    // the C library allocates the space, which has to be freed here.
    char *dynamic = getcwd(nullptr, 0);
    if (!dynamic)
        throw std::runtime_error(std::string("getcwd: ") + strerror(errno));
    std::string out(dynamic);
    free(dynamic);
    return out;
}

bool FindUrlUserInfo(const std::string &url, std::string::size_type schemeSep,
                     std::string::size_type *begin, std::string::size_type *end)
{
    // A schemeSep of npos wraps around to 2 here, which is why the next test looks at schemeSep
    // itself.
    std::string::size_type start = schemeSep + 3;
    if (schemeSep == std::string::npos || start > url.size())
        return false;
    std::string::size_type authEnd = url.find('/', start);
    if (authEnd == std::string::npos)
        authEnd = url.size();
    if (authEnd == start)
        return false;
    // Searching backwards from the end of the authority finds its last '@', so a password with an
    // '@' in it is covered whole, and one in the path is ignored. The search can run past start to
    // the left, hence the test below.
    std::string::size_type at = url.rfind('@', authEnd - 1);
    if (at == std::string::npos || at < start)
        return false;
    *begin = start;
    *end = at;
    return true;
}

std::string MaskUrlCredentials(const std::string &text)
{
    static const std::string kMask = "******";
    std::string out = text;
    std::string::size_type pos = 0;
    while ((pos = out.find("://", pos)) != std::string::npos) {
        std::string::size_type b, e;
        if (FindUrlUserInfo(out, pos, &b, &e)) {
            out.replace(b, e - b, kMask);
            // Goes on behind the mask and the '@', in the changed text: with b = 8 that is 8 + 6 +
            // 1 = 15, where the host begins. Further URLs in the same text are masked too.
            pos = b + kMask.size() + 1;
        } else {
            pos += 3;
        }
    }
    return out;
}

bool ParseUrl(UrlParts &parts, const std::string &url)
{
    std::string::size_type c = url.find("://");
    if (c == std::string::npos)
        return false;

    std::string user, password;
    std::string::size_type hostStart = c + 3;
    std::string::size_type b, e;
    if (FindUrlUserInfo(url, c, &b, &e)) {
        std::string creds = url.substr(b, e - b);
        // The first colon divides, so a password may contain further ones.
        std::string::size_type colon = creds.find(':');
        if (colon == std::string::npos) {
            user = creds;
        } else {
            user = creds.substr(0, colon);
            password = creds.substr(colon + 1);
        }
        hostStart = e + 1;
    }

    // Host and port come from the authority only; a ':' in the path is data.
    std::string rest = url.substr(hostStart);
    std::string::size_type slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    std::string::size_type colon = authority.find(':');

    parts.scheme = url.substr(0, c);
    parts.user = user;
    parts.password = password;
    parts.host = authority.substr(0, colon);
    parts.port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    parts.path = path;
    return true;
}

bool SplitHttpUrlCredentials(UrlParts &parts, const std::string &url)
{
    std::string::size_type c = url.find("://");
    if (c == std::string::npos)
        return false;
    std::string scheme = url.substr(0, c);
    if (scheme.find("http") == std::string::npos)
        return false;
    std::string::size_type b, e;
    if (!FindUrlUserInfo(url, c, &b, &e))
        return false;
    parts.plainUrl = scheme + "://" + url.substr(e + 1);
    return true;
}

std::string PercentEncodeByte(unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "%";
    out += digits[c >> 4];
    out += digits[c & 0xf];
    return out;
}

std::string UrlEncode(const std::string &text)
{
    std::string out;
    // The bytes must be unsigned: PercentEncodeByte uses the upper four bits as an index. A
    // multi-byte character becomes one escape for each byte, a space becomes "%20", and '.' and
    // '/' are encoded as well.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '~';
        if (plain)
            out += static_cast<char>(c);
        else
            out += PercentEncodeByte(c);
    }
    return out;
}

// '%' itself is encoded, so that an escape in the output can be told from the same characters in
// the input: a literal "%41" comes out as "%2541".
std::string LogSafeText(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // One character is at most four bytes.
        const int plain = c == '\t' || c == '%'
                              ? 0
                              : LogPlainLength(text.data() + i,
                                               static_cast<int>(std::min<size_t>(text.size() - i, 4)));
        if (plain == 0) {
            out += PercentEncodeByte(c);
            ++i;
        } else {
            // A character of several bytes is copied whole; where LogPlainLength gives 0, one byte
            // is encoded and the next is tried afresh.
            out.append(text, i, static_cast<size_t>(plain));
            i += static_cast<size_t>(plain);
        }
    }
    return out;
}

// Looser than UrlDecode needs: an empty string gives 0, reading stops at the first character that
// is no hex digit ("4g" gives 4), and only the low eight bits stay ("1ff" gives 0xff). UrlDecode
// therefore checks both digits before it calls this.
unsigned char HexByte(const std::string &hex)
{
    if (hex.empty())
        return 0;
    std::istringstream in(hex);
    int value = 0;
    in >> std::hex >> value;
    if (in.fail())
        ThrowDecodeFailure(__LINE__);
    return static_cast<unsigned char>(value & 0xff);
}

std::string UrlDecode(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '+' is copied as it is, not turned into a space.
        if (c != '%') {
            out += c;
            continue;
        }
        // Only a full %XX escape is decoded; anything looser could smuggle
        // bytes past the checks made on the decoded text.
        if (i + 2 >= text.size())
            ThrowDecodeFailure(__LINE__);
        if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2]))
            ThrowDecodeFailure(__LINE__);
        unsigned char byte = HexByte(text.substr(i + 1, 2));
        // An escaped control character or DEL is refused, so "%0a" and "%00" throw. Bytes from
        // 0x80 up pass, since UTF-8 text needs them.
        if (byte < 0x20 || byte == 0x7f)
            ThrowDecodeFailure(__LINE__);
        out += static_cast<char>(byte);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return out;
}

std::string Base64DecodeBytes(const std::string &text)
{
    std::string in(text.c_str());  // up to the first NUL
    if (in.empty())
        return std::string();
    StrBuf out;
    if (StrOps::Base64Decode(StrPtr(in.c_str(), static_cast<int>(in.size())), out))
        return std::string();  // malformed: what was decoded is not the text
    // The length is given explicitly, so NUL bytes among the decoded ones are kept.
    // Base64DecodeText is the variant that cuts at the first of them.
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

std::string Base64DecodeText(const std::string &text)
{
    const std::string bytes = Base64DecodeBytes(text);
    return bytes.substr(0, bytes.find('\0'));
}

std::string RepoPathPattern()
{
    // The pattern has no anchors: whether it must cover the whole text depends on how the caller
    // matches it.
    return "[a-zA-Z][a-zA-Z0-9-_]*/.*";
}

int SetUmask(int mask)
{
    // umask returns the mask that was in force before, which a caller needs to put it back.
    return static_cast<int>(umask(static_cast<mode_t>(mask)));
}

int UnsetEnv(const std::string &name)
{
    return unsetenv(name.c_str());
}

std::string DescribeUserIds()
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    std::ostringstream out;
    out << "ruid=" << ruid << ", euid=" << euid << ", suid=" << suid << "; "
        << "rgid=" << rgid << ", egid=" << egid << ", sgid=" << sgid << "\n";
    return out.str();
}

int RunSystem(const char *command)
{
    if (!command)
        return -1;
    // The shell gets the command as it stands, so words that come from data have to go through
    // ShellQuote or ShellLine first. The result is the raw wait status, not the exit code: on
    // Linux an exit with 1 gives 256.
    int status = system(command);
    if (status == 0)
        return 0;
    if (KorvoLevel() > 2) {
        // A Git client shows this to its user: never the credentials.
        std::string line = "remote:korvo: calling system() failed, command: \"" +
                           MaskUrlCredentials(command) +
                           "\", Return value: " + std::to_string(status) + "\n";
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
    return status;
}

std::string ShellQuote(const std::string &word)
{
    StrBuf out;
    ShellQuoteAppend(out, word.data(), static_cast<int>(word.size()));
    return std::string(out.Text(), out.Length());
}

std::string ShellLine(const StrVec &words)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            out += ' ';
        // Each word is quoted by itself, so a space inside one does not split it, while the spaces
        // added here do separate.
        out += ShellQuote(words[i]);
    }
    return out;
}

// Without GIT_EXEC_PATH, or with an empty one, both values stay as they are.
void InitGitPath()
{
    const char *dir = getenv("GIT_EXEC_PATH");
    if (!dir || !*dir)
        return;
    GitExecDirValue() = dir;
    GitPathValue() = JoinPath(dir, "git");
}

std::string GetGitPath()
{
    return GitPathValue();
}

std::string GetGitExecDir()
{
    return GitExecDirValue();
}

std::string GitExecProgram(const std::string &name)
{
    const std::string &dir = GitExecDirValue();
    // With no directory known the bare name comes back, and finding the program is left to whoever
    // runs it.
    return dir.empty() ? name : JoinPath(dir, name);
}

bool GetFreeSpace(const std::string &path, FreeSpace *space, std::string *error)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_EMPTY));
    f->Set(StrPtr(path.c_str()));
    DiskSpaceInfo info;
    Error e;
    f->GetDiskSpace(&info, &e);
    // Anything milder than E_FAILED, such as a warning, counts as success. *error is written only
    // on failure and *space only on success.
    if (e.GetSeverity() >= E_FAILED) {
        StrBuf text;
        e.Fmt(&text);
        *error = text.Text();
        return false;
    }
    space->freeBytes = info.freeBytes;
    space->totalBytes = info.totalBytes;
    return true;
}

// Null brings back GetFreeSpace. The previous query is returned so that a caller can restore it
// later.
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query)
{
    FreeSpaceQuery previous = CurrentFreeSpaceQuery();
    CurrentFreeSpaceQuery() = query ? query : GetFreeSpace;
    return previous;
}

bool Config::RepoCacheSpaceLow() const
{
    FreeSpace space;
    std::string error;
    if (!CurrentFreeSpaceQuery()(reposDir, &space, &error)) {
        LogFailure("Error in GetDiskSpace on %s : %s\n", reposDir.c_str(), error.c_str());
        // Space that cannot be measured counts as low.
        return true;
    }
    // The shift by 30 gives whole units of 2^30 bytes, rounded down: 10.9 free counts as 10, which
    // is enough for a minDiskSpace of 10 but not of 11.
    long long freeGb = static_cast<long long>(space.freeBytes >> 30);
    if (freeGb >= minDiskSpace)
        return false;
    LogFailure("Not enough space in repo cache: %s : expected %ldGB, found %lldGB.", reposDir.c_str(),
               minDiskSpace, freeGb);
    if (KorvoLevel() > 2) {
        std::string text = "remote:korvo: Not enough disk space in repo cache: " + reposDir +
                           ": expected " + std::to_string(minDiskSpace) + "GB, found " +
                           std::to_string(freeGb) + "GB.\nContact Korvo administrator.\n";
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
    return true;
}

} // namespace QB
