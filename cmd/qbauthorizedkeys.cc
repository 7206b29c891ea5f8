/*
 * Turns pairs of SSH key and user into sshd authorized-keys lines that force a korvo command for
 * that user. Settings are checked once in FromConfig, while each key and user name is checked by
 * UnusableKeyReason before a line is built. ForcedCommand quotes the values for the shell, and
 * AuthorizedKeysLine then quotes the whole command for sshd, so the two layers must stay in that
 * order. AuthorizedKeysLines goes over the list twice, first to learn who holds each key and then
 * to write lines for keys with a single holder.
 */
#include "cmd/qbauthorizedkeys.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "support/debug.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbutils.h"

namespace QB {

namespace {

bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Types such as ssh-ed25519, ecdsa-sha2-nistp256, sk-ssh-ed25519@openssh.com.
bool IsTypeChar(char c)
{
    return IsAlnum(c) || c == '@' || c == '.' || c == '_' || c == '+' || c == '-';
}

bool IsBase64Char(char c)
{
    return IsAlnum(c) || c == '+' || c == '/';
}

// NUL counts too, since code that handles the line as a C string would stop there.
bool EndsLine(char c)
{
    return c == '\n' || c == '\r' || c == '\0';
}

// sshd would read anything but a lone "type base64 [comment]" as options
// of its own or as further lines.
std::string KeyTextProblem(const std::string &key)
{
    if (key.empty())
        return "the key text is empty";
    for (char c : key) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters; this way a UTF-8 comment passes.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return "the key text holds a control character";
    }
    // Refuses a leading blank, a '#', which would make the line a comment, and a leading quote.
    if (!IsAlnum(key[0]))
        return "the key text does not start with a key type";
    size_t i = 0;
    const size_t n = key.size();
    while (i < n && IsTypeChar(key[i]))
        i++;
    // An option such as command="x" fails here, because '=' is no type character.
    if (i == n || !IsBlank(key[i]))
        return "the key type is not followed by key data";
    while (i < n && IsBlank(key[i]))
        i++;
    const size_t data = i;
    while (i < n && IsBase64Char(key[i]))
        i++;
    // Base64 ends in at most two '='; a third stays at key[i] and fails the test below.
    for (int pad = 0; pad < 2 && i < n && key[i] == '='; pad++)
        i++;
    // For "no-pty ssh-ed25519 AAAA" the type scan takes "no-pty", the data scan stops at the '-'
    // after "ssh", and the text is refused. Whatever follows a blank after the data is the comment
    // and is not looked at further.
    if (i == data || (i < n && !IsBlank(key[i])))
        return "the key data is not base64";
    return std::string();
}

// What sshd compares: the type and the key data, not the comment.
std::string KeyIdentity(const std::string &key)
{
    // Expects a key that KeyTextProblem accepts. A run of blanks becomes one space, so
    // "ssh-ed25519  AAAA bob" and "ssh-ed25519 AAAA" both give "ssh-ed25519 AAAA".
    size_t i = 0;
    const size_t n = key.size();
    while (i < n && IsTypeChar(key[i]))
        i++;
    const size_t typeEnd = i;
    while (i < n && IsBlank(key[i]))
        i++;
    size_t end = i;
    while (end < n && !IsBlank(key[end]))
        end++;
    return key.substr(0, typeEnd) + " " + key.substr(i, end - i);
}

// A line end inside a setting would split the entry, and sshd would read the rest as a line of its
// own. The exception stops the run before any line is made with these settings.
void CheckSetting(const char *name, const std::string &value)
{
    for (char c : value)
        if (EndsLine(c))
            throw QbGeneralException(GeneralTerminating,
                                     std::string(name) +
                                         " holds a line end, which an authorized-keys line "
                                         "cannot hold.",
                                     "cmd/qbauthorizedkeys", __LINE__);
}

}  // namespace

// AuthorizedKeysLine joins this to the command with a comma and ends it with a space, so it must
// hold no blank and no comma at either end.
const char kAuthorizedKeyOptions[] =
    "restrict,no-pty,no-port-forwarding,no-X11-forwarding,no-agent-forwarding,no-user-rc";

ForcedCommandSettings ForcedCommandSettings::FromConfig(const Config &config)
{
    ForcedCommandSettings s;
    // getenv gives null for an unset variable, which must not reach std::string; unset is treated
    // like empty.
    const char *korvoConfig = getenv("KORVO_CONFIG");
    s.korvoConfig = korvoConfig ? korvoConfig : "";
    s.gitExecPath = config.gitExecPath;
    s.envPath = config.envPath;
    CheckSetting("KORVO_CONFIG", s.korvoConfig);
    CheckSetting("korvo.gitExecPath", s.gitExecPath);
    CheckSetting("korvo.envPath", s.envPath);
    return s;
}

std::string ForcedCommand(const ForcedCommandSettings &settings, const std::string &user)
{
    // The exports come before exec, so korvo starts with these values and PATH already applies
    // when the shell looks korvo up. exec replaces the shell with korvo.
    return "export KORVO_CONFIG=" + ShellQuote(settings.korvoConfig) +
           "; export GIT_EXEC_PATH=" + ShellQuote(settings.gitExecPath) +
           "; export PATH=" + ShellQuote(settings.envPath) +
           "; exec korvo --user=" + ShellQuote(user);
}

std::string UnusableKeyReason(const std::string &key, const std::string &user)
{
    if (user.empty())
        return "no user is bound to the key";
    for (char c : user)
        if (EndsLine(c))
            return "the user name holds a line end or NUL";
    return KeyTextProblem(key);
}

// On false, *line is left as it was and *why holds the reason; on true, *why is empty.
bool AuthorizedKeysLine(const ForcedCommandSettings &settings, const std::string &key,
                        const std::string &user, std::string *line, std::string *why)
{
    *why = UnusableKeyReason(key, user);
    if (!why->empty())
        return false;
    // Within sshd's double-quoted option only \" is an escape; a backslash
    // before any other character stays as it is.
    std::string command;
    // This escapes the finished command, so a '"' in a user name or a path cannot end sshd's
    // option early: a"b is written a\"b.
    for (char c : ForcedCommand(settings, user)) {
        if (c == '"')
            command += '\\';
        command += c;
    }
    *line = "command=\"" + command + "\"," + kAuthorizedKeyOptions + " " + key;
    return true;
}

std::vector<std::string> AuthorizedKeysLines(const ForcedCommandSettings &settings,
                                             const SshKeysList &keys)
{
    // sshd takes the first line of a key, so a key that two users hold
    // would log one of them in as the other: such a key serves no one.
    std::map<std::string, std::vector<std::string>> holders;
    for (const auto &pair : keys) {
        // Unusable pairs get no line, so they must not count as holders and cost another user a
        // key.
        if (!UnusableKeyReason(pair.first, pair.second).empty())
            continue;
        std::vector<std::string> &users = holders[KeyIdentity(pair.first)];
        // The same user listed twice with one key remains a single holder; only different names
        // make a conflict.
        if (std::find(users.begin(), users.end(), pair.second) == users.end())
            users.push_back(pair.second);
    }
    std::set<std::string> reported;
    std::vector<std::string> lines;
    for (const auto &pair : keys) {
        std::string line, why;
        if (AuthorizedKeysLine(settings, pair.first, pair.second, &line, &why)) {
            const std::string identity = KeyIdentity(pair.first);
            // The entry exists already, because this pair passed the same check in the first loop.
            const std::vector<std::string> &users = holders[identity];
            if (users.size() == 1) {
                lines.push_back(line);
                continue;
            }
            // Later pairs with a shared key are skipped silently, as the first one has logged all
            // holders.
            if (!reported.insert(identity).second)
                continue;
            std::string names;
            for (const std::string &user : users)
                names += (names.empty() ? "'" : ", '") + LogSafeText(user) + "'";
            DebugLog::Printf("skipping the SSH key '%s': it is held by more than one user: %s\n",
                             LogSafeText(identity).c_str(), names.c_str());
            continue;
        }
        DebugLog::Printf("skipping the SSH key '%s' of user '%s': %s\n",
                         LogSafeText(pair.first).c_str(), LogSafeText(pair.second).c_str(),
                         why.c_str());
    }
    return lines;
}

}  // namespace QB
