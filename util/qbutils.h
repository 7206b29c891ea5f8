// Small helpers shared by the service and the remote helper: strings and
// paths, URLs and their escapes, process start-up values, the shell runner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QB {

using StrVec = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

// Strings and paths.
bool EndsWith(const std::string &text, const std::string &suffix);
std::string Join(const StrVec &items, const std::string &separator);
// The maximal runs of characters not in delimiters; never an empty piece.
StrVec Split(const std::string &text, const std::string &delimiters);
void SplitAny(const std::string &text, StrVec &out, const std::string &delimiters);
std::string DirName(const std::string &path);
// dir + "/" + name, without doubling a trailing "/"; an empty dir gives "/name".
std::string JoinPath(const std::string &dir, const std::string &name);
std::string JoinPaths(const StrVec &parts);
std::string GetCwd();

// URLs.
struct UrlParts {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::string port;
    std::string path;      // without its leading "/"
    std::string plainUrl;  // the URL without credentials (SplitHttpUrlCredentials)
};

// The user information of the URL whose "://" starts at schemeSep: it lies
// in the authority (up to the next "/") before the authority's last "@".
// Sets [*begin, *end) to it and returns true; false when the authority holds
// no "@".  Every parser and masker of URL credentials goes through this.
bool FindUrlUserInfo(const std::string &url, std::string::size_type schemeSep,
                     std::string::size_type *begin, std::string::size_type *end);
// The text with the user information of every URL in it written as "******".
std::string MaskUrlCredentials(const std::string &text);

bool ParseUrl(UrlParts &parts, const std::string &url);
bool SplitHttpUrlCredentials(UrlParts &parts, const std::string &url);

std::string PercentEncodeByte(unsigned char c);
std::string UrlEncode(const std::string &text);
// One field of a log line or of a message (a name as the client sent it):
// the bytes the log escapes (LogPlainLength), the line end among them, and
// tab and '%' as %xx, so that the field stays on its line and reads back as
// it was sent.
std::string LogSafeText(const std::string &text);
// Throws QbHttpException "stream decode failure" when no number can be read.
unsigned char HexByte(const std::string &hex);
// Decodes strict %XX escapes; a malformed escape, or one that decodes to NUL
// or another control byte, throws QbHttpException "stream decode failure".
std::string UrlDecode(const std::string &text);

// Standard base64 of text (up to its first NUL), cut at the first NUL of
// the result; malformed base64 gives an empty string.
std::string Base64DecodeText(const std::string &text);
// The same with every decoded byte kept, NUL included.
std::string Base64DecodeBytes(const std::string &text);

std::string RepoPathPattern();

// Process and start-up.
int SetUmask(int mask);
int UnsetEnv(const std::string &name);
std::string DescribeUserIds();

// Runs command through the shell and returns system()'s raw status.  On
// failure it reports on standard error (with URL credentials masked) when
// the korvo level is above 2.
int RunSystem(const char *command);

// Shell lines.  Every value that goes into a line for RunSystem is quoted
// here; only fixed syntax (redirections) is added around it by the caller.
std::string ShellQuote(const std::string &word);
std::string ShellLine(const StrVec &words);

void InitGitPath();
std::string GetGitPath();
std::string GetGitExecDir();
std::string GitExecProgram(const std::string &name);

// Free space of the file system holding a path.
struct FreeSpace {
    uint64_t freeBytes = 0;   // available to unprivileged users
    uint64_t totalBytes = 0;
};
// Fills *space, or returns false with the reason in *error.
using FreeSpaceQuery = bool (*)(const std::string &path, FreeSpace *space, std::string *error);
bool GetFreeSpace(const std::string &path, FreeSpace *space, std::string *error);
// Replaces the query used by Config::RepoCacheSpaceLow (tests); returns the
// previous one.  Null restores GetFreeSpace.
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query);

} // namespace QB
