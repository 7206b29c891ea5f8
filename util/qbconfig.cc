#include "util/qbconfig.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "net/netportparser.h"
#include "support/error.h"
#include "support/ident.h"
#include "support/strbuf.h"
#include "support/tunable.h"
#include "util/qbexception.h"
#include "util/qbjson.h"

namespace QB {

namespace {

const char kConfigSource[] = "util/qbconfig";

std::string &ProgramNameValue()
{
    static std::string name = "korvo-bridge";
    return name;
}

// A decimal long with optional surrounding white space and '+'; anything
// else, including a number out of range, is not a whole number.
bool ParseWholeNumber(const std::string &text, long *out)
{
    const char *const blanks = " \t\n\r\f\v";
    std::string::size_type start = text.find_first_not_of(blanks);
    if (start == std::string::npos)
        return false;
    std::string::size_type end = text.find_last_not_of(blanks) + 1;
    if (text[start] == '+' && start + 1 < end && text[start + 1] != '-')
        ++start;
    int64_t value;
    if (!StrPtr::ParseDecimal(StrPtr(text.data() + start, int(end - start)), LONG_MIN, LONG_MAX,
                              &value))
        return false;
    *out = static_cast<long>(value);
    return true;
}

const VersionIdent kVersionIdent = {"@(#)KORVO/LINUX26X86_64/2026.1/2972966", "2026/06/10"};

const char *const kHelpLines[] = {
    "",
    "KORVO_CONFIG variable with the path to configuration file must be set.",
    "",
    "options:",
    "    -h | --help                       Show this help message.",
    "    -V | --version                    Show version and copyright infomation.",
    "    -M | --mirrorhooks [-n] [args]    Add/remove/list mirrored repos.",
    "      arguments:",
    "           add                        Add new mirrored repo to V9.",
    "                                      To mirror repos with restricted access",
    "                                      please supply access token or credentials",
    "                                      in mirror URL.",
    "           remove                     Disable mirroring for an existing",
    "                                      mirrored V9 repo.",
    "           list                       List all mirrored repos in V9.",
    "           setremote                  Change the remote url for a repo or set of repos",
    "                                      mirrored by a Korvo instance.",
    "                                      The first argument is matched against the remote url for all",
    "                                      repos mirrored by this Korvo instance.",
    "                                      The second argument replaces the first argument in the remote url",
    "                                      for all matched repos.",
    "                                      This allows upating the remote url for a specific repo or",
    "                                      for a set of repos matching the first argument pattern.",
    "           -n                         Dry run - only supported by 'setremote'.",
    "           fetch                      Update the mirror by fetching from the configured upstream_url.",
    "",
    "      examples:",
    "           --mirrorhooks add repo/repoA https://github.com/example/repoA.git",
    "           --mirrorhooks add repo/repoB https://gitlab-ci-token:PASSWORD@gitlab.example.com/group/repoB.git",
    "           --mirrorhooks remove repo/repoA",
    "           --mirrorhooks setremote https://github.com https://gitlab.com",
    "           --mirrorhooks setremote https://github.com/example/repoA.git https://gitlab.com/example/repoA.git",
    "           --mirrorhooks setremote https://github.com/example/repoA.git https://USER:PASSWORD@gitlab.com/example/repoA.git",
    "           --mirrorhooks fetch repo/repoA",
    "           --mirrorhooks list",
    "",
    "commands:",
    "   sync-ssh-keys                      Force update of v9 pubkeys from V9.",
    "                                      This command must be run from OS account",
    "                                      of user used for SSH authentication",
    "                                      (usually 'git').",
    "",
    "   get-ssh-key type key      Verify this type + key exists in v9 pubkeys.",
    "                                      If the pubkey exists, display the ssh authorized_keys formated string",
    "                                      for ssh invocation of Korvo. If the key does not exist display nothing.",
    "                                      A root owned wrapper of this command may be used to configure sshd_config",
    "                                      for the AuthorizedKeysCommand.",
    "",
    "   poll-repos  [ repo ... ]           Update graph repos from the V9 server.",
    "                                      This command will apply updates from V9",
    "                                      to each repo specified in an array of one per line list",
    "                                      as the value in the 'UpdateCachedRepos' field of a Korvo",
    "                                      instance's server spec. The server name of each KorvoBridge is",
    "                                      recorded in KORVO_CONFIG file under korvo.serverId field.",
    "                                      The repo cache directory need not exist.",
    "                                      Optional repo name arguments may be passed causing only",
    "                                      those named repos to be polled while those in the server spec are not polled.",
    "",
    "   show-config                        Print out configuration items and their values from KORVO_CONFIG.",
};

// A text, a number or a literal of the file: no array or object, not even
// an empty one (which the tree reads as "").
bool IsText(const JsonContainers &containers, const boost::property_tree::ptree &node)
{
    return node.empty() && !IsJsonContainer(containers, node);
}

// One "levels" entry as Tunables::ApplyDebugSetting takes it: a bare level,
// or name=value settings separated by commas.  Empty when it is fine.  A
// number outside a setting's range would be clamped without a word (-1 for
// net.maxwait is no limit at all): refused, with the range.
std::string CheckLevel(const std::string &entry)
{
    if (entry.find('=') == std::string::npos) {
        if (!Tunables::CheckValue(entry.c_str()))
            return "not a level: \"" + entry + "\"";
        // A bare level sets every category as it is, unclamped.
        const TunableEntry *category = Tunables::GetEntry(0);
        long level;
        if (!ParseWholeNumber(entry, &level) || level < category->minVal ||
            level > category->maxVal)
            return "a level must be " + std::to_string(category->minVal) + " to " +
                   std::to_string(category->maxVal) + ", not \"" + entry + "\"";
        return "";
    }
    for (const std::string &item : Split(entry, ",")) {
        const std::string::size_type eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        const int kind = Tunables::IsKnown(name.c_str());
        if (kind == 0)
            return "unknown setting \"" + name + "\"";
        if (kind != 1)
            continue;
        if (!Tunables::CheckValue(value.c_str()))
            return "\"" + name + "\" needs a number, not \"" + value + "\"";
        Error range;
        Tunables::Validate(name.c_str(), value.c_str(), &range);
        if (range.Test()) {
            const TunableEntry *t = Tunables::GetEntry(Tunables::GetIndex(name.c_str()));
            return "\"" + name + "\" must be " + std::to_string(t->minVal) + " to " +
                   std::to_string(t->maxVal) + ", not \"" + value + "\"";
        }
    }
    return "";
}

std::string AccountName()
{
    const struct passwd *account = getpwuid(geteuid());
    return account ? account->pw_name : "uid " + std::to_string(geteuid());
}

bool IsExecutableFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Why path cannot be used as mode asks (access(2) bits), or "".
std::string AccessProblem(const std::string &path, int mode, const char *kind)
{
    if (path.empty())
        return "is empty";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return path + ": " + strerror(errno);
    const bool isDir = S_ISDIR(st.st_mode);
    if (std::string(kind) == "folder" ? !isDir : isDir)
        return path + " is not a " + kind;
    const struct {
        int bit;
        const char *verb;
    } kNeeds[] = {{R_OK, "read"}, {W_OK, "write"}, {X_OK, "enter"}};
    for (const auto &need : kNeeds)
        if ((mode & need.bit) && access(path.c_str(), need.bit) != 0)
            return path + ": the account " + AccountName() + " cannot " + need.verb + " it";
    return "";
}

// Why no new file can take the place of path, or "": the ticket file's
// writer and sync-ssh-keys write a new file beside it and rename it over.
std::string ReplaceProblem(const std::string &path)
{
    if (path.empty())
        return "is empty";
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string why = AccessProblem(folder, W_OK | X_OK, "folder");
    return why.empty() ? "" : "the folder " + why;
}

// Why text is no server address korvo can connect to, or "".
std::string PortProblem(const std::string &text)
{
    if (text.empty())
        return "is empty";
    NetPortParser parser(text.c_str());
    if (parser.IsJsh() || parser.IsRsh())
        return "";
    Error e;
    const std::string port = parser.Port().Text();
    if (!parser.CheckValid(&e) || port.empty())
        return "\"" + text + "\" names no port";
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        const int number = parser.PortNumber();
        if (number < 1 || number > 65535 || port.size() > 5)
            return "\"" + text + "\": " + port + " is not a port number (1 to 65535)";
        return "";
    }
    if (!getservbyname(port.c_str(), "tcp"))
        return "\"" + text + "\": \"" + port + "\" is not a port";
    return "";
}

std::string CacheProblem(const Config &config)
{
    return AccessProblem(config.reposDir, W_OK | X_OK, "folder");
}

std::string ServerProblem(const Config &config)
{
    return PortProblem(config.v9Port);
}

// The login reads the file and writes a new one in its folder, which it
// leaves readable by its owner alone: a file the account cannot write is
// what the login makes.
std::string TicketsProblem(const Config &config)
{
    const std::string why = AccessProblem(config.v9TicketsFile, R_OK, "file");
    return why.empty() ? ReplaceProblem(config.v9TicketsFile) : why;
}

std::string TrustProblem(const Config &config)
{
    if (!NetPortParser(config.v9Port.c_str()).IsSsl())
        return "";
    return AccessProblem(config.v9TrustFile, R_OK, "file");
}

std::string KeysFileProblem(const Config &config)
{
    return ReplaceProblem(config.authKeysFile);
}

std::string GitExecProblem(const Config &config)
{
    StrVec missing;
    for (const char *program : {"git-http-backend", "git-upload-pack", "git-receive-pack"})
        if (config.gitExecPath.empty() || !IsExecutableFile(JoinPath(config.gitExecPath, program)))
            missing.push_back(program);
    if (missing.empty())
        return "";
    return "\"" + config.gitExecPath + "\" has no " + Join(missing, ", ") +
           " (Git's exec folder is what git --exec-path prints)";
}

std::string SearchPathProblem(const Config &config)
{
    StrVec missing;
    for (const char *program : {"korvo", "git", "git-remote-v9qb"}) {
        bool found = false;
        for (const std::string &dir : Split(config.envPath, ":"))
            found = found || IsExecutableFile(JoinPath(dir, program));
        if (!found)
            missing.push_back(program);
    }
    if (missing.empty())
        return "";
    return "\"" + config.envPath + "\" finds no " + Join(missing, ", ");
}

// A mirror's cache folder is given this group (chown, which takes only a
// group the account is in).
std::string GroupProblem(const Config &config)
{
    const std::string &name = config.authGroup;
    if (name.empty())
        return "is empty (it names the group of the mirror files)";
    const struct group *found = getgrnam(name.c_str());
    if (!found)
        return "\"" + name + "\" names no group";
    const gid_t gid = found->gr_gid;
    if (geteuid() == 0 || getegid() == gid)
        return "";
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (gid_t member : groups)
            if (member == gid)
                return "";
    return "the account " + AccountName() + " is not in the group \"" + name + "\"";
}

// Every server command but a user's login runs as this account.
std::string AccountProblem(const Config &config)
{
    return config.v9User.empty() ? "is empty (it names the service account on the server)" : "";
}

enum class Kind { Text, Gigabytes };

// What each key of the korvo section may hold: its kind, checked as the
// file loads, and what its value and this host must offer for it, checked
// by "korvo test".  In the order of the sample configuration.
const struct KeyRule {
    const char *name;  // below "korvo."
    Kind kind;
    std::string (*hostProblem)(const Config &);  // null: any value of its kind
} kKeyRules[] = {
    {"reposDir", Kind::Text, CacheProblem},
    {"v9Port", Kind::Text, ServerProblem},
    {"v9User", Kind::Text, AccountProblem},
    {"v9TicketsFile", Kind::Text, TicketsProblem},
    {"v9TrustFile", Kind::Text, TrustProblem},
    {"authKeysFile", Kind::Text, KeysFileProblem},
    {"gitExecPath", Kind::Text, GitExecProblem},
    {"envPath", Kind::Text, SearchPathProblem},
    {"authGroup", Kind::Text, GroupProblem},
    {"serverId", Kind::Text, nullptr},
    {"minDiskSpace", Kind::Gigabytes, nullptr},
};

// Why a value of the file is not of its key's kind, or "".
std::string KindProblem(Kind kind, const boost::property_tree::ptree &value,
                        const JsonContainers &containers)
{
    if (kind == Kind::Text)
        return IsText(containers, value) ? "" : "must be a text";
    long space;
    if (!IsText(containers, value) || !ParseWholeNumber(value.data(), &space))
        return "must be a whole number of gigabytes, not \"" + value.data() + "\"";
    if (space < 0)
        return "must be 0 or more gigabytes, not \"" + value.data() + "\"";
    return "";
}

// What "korvo test" reports beyond a missing key: keys that no part of the
// service reads, and values that are not of their key's kind (the loader
// itself is lenient about those, as the service always was).
void CheckKinds(const boost::property_tree::ptree &tree, const JsonContainers &containers,
                Config *config)
{
    auto bad = [&](const std::string &key, const std::string &why) {
        config->badValues.push_back(key + ": " + why);
    };
    auto checkLog = [&](const std::string &prefix, const boost::property_tree::ptree &log) {
        for (const auto &child : log) {
            const std::string key = prefix + "." + child.first;
            if (child.first == "path") {
                if (!IsText(containers, child.second))
                    bad(key, "must be a text");
            } else if (child.first == "levels") {
                for (const auto &level : child.second) {
                    if (!level.first.empty() || !IsText(containers, level.second)) {
                        bad(key, "must be a list of texts");
                        break;
                    }
                    const std::string why = CheckLevel(level.second.data());
                    if (!why.empty())
                        bad(key, why);
                }
                if (child.second.empty() && !child.second.data().empty())
                    bad(key, "must be a list of texts");
            } else {
                config->unknownKeys.push_back(key);
            }
        }
    };
    for (const auto &section : tree) {
        if (section.first == "korvo") {
            for (const auto &child : section.second) {
                const std::string key = "korvo." + child.first;
                const KeyRule *rule = nullptr;
                for (const KeyRule &candidate : kKeyRules)
                    if (child.first == candidate.name)
                        rule = &candidate;
                if (rule) {
                    const std::string why = KindProblem(rule->kind, child.second, containers);
                    if (!why.empty())
                        bad(key, why);
                } else if (child.first == "log") {
                    checkLog(key, child.second);
                } else {
                    config->unknownKeys.push_back(key);
                }
            }
        } else if (section.first == "v9qb") {
            for (const auto &child : section.second) {
                if (child.first == "log")
                    checkLog("v9qb.log", child.second);
                else
                    config->unknownKeys.push_back("v9qb." + child.first);
            }
        } else {
            config->unknownKeys.push_back(section.first);
        }
    }
}

} // namespace

LogSection ReadLogSection(const boost::property_tree::ptree &section,
                          const std::string &defaultPath)
{
    LogSection out;
    out.path = section.get<std::string>("path", defaultPath);
    for (const auto &child : section.get_child("levels"))
        out.levels.push_back(child.second.data());
    return out;
}

Config Config::Load(const char *path)
{
    if (!path)
        throw QbConfigException(ConfigEnvironmentNotSet, "KORVO_CONFIG not set", kConfigSource,
                                __LINE__);
    const std::string file = path;

    // A directory opens as a stream on Linux but cannot be read: refuse it
    // here with the "cannot open" message rather than as a parse error.
    struct stat st;
    std::ifstream in;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
        in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw QbConfigException(ConfigFileMissing, "Could not open config file: " + file,
                                kConfigSource, __LINE__);

    boost::property_tree::ptree tree;
    JsonContainers containers;
    try {
        std::ostringstream text;
        text << in.rdbuf();
        ReadJson(text.str(), file, &tree, &containers);
    } catch (const boost::property_tree::json_parser_error &e) {
        throw QbConfigException(ConfigParseError,
                                "Parse error: " + e.message() + " in config file " + file +
                                    " at line " + std::to_string(e.line()) + ".",
                                kConfigSource, __LINE__);
    }

    Config config;
    try {
        LogSection korvoLog = ReadLogSection(tree.get_child("korvo.log"), "~/korvo.log");
        config.logPath = std::move(korvoLog.path);
        config.logLevels = std::move(korvoLog.levels);
        config.reposDir = tree.get<std::string>("korvo.reposDir");
        config.v9User = tree.get<std::string>("korvo.v9User", "korvo-user");
        config.v9Port = tree.get<std::string>("korvo.v9Port");
        config.v9TicketsFile = tree.get<std::string>("korvo.v9TicketsFile");
        config.v9TrustFile = tree.get<std::string>("korvo.v9TrustFile");
        config.authKeysFile = tree.get<std::string>("korvo.authKeysFile");
        config.gitExecPath = tree.get<std::string>("korvo.gitExecPath");
        config.envPath = tree.get<std::string>("korvo.envPath");
        config.authGroup = tree.get<std::string>("korvo.authGroup");
        config.serverId = tree.get<std::string>("korvo.serverId");
        long space = 10;
        if (auto text = tree.get_optional<std::string>("korvo.minDiskSpace")) {
            if (!ParseWholeNumber(*text, &space))
                space = 10;
        }
        config.minDiskSpace = space;
        LogSection helperLog = ReadLogSection(tree.get_child("v9qb.log"), "~/v9qb.log");
        config.helperLogPath = std::move(helperLog.path);
        config.helperLogLevels = std::move(helperLog.levels);
        CheckKinds(tree, containers, &config);
    } catch (const boost::property_tree::ptree_bad_path &e) {
        throw QbConfigException(ConfigMissingKey,
                                "Config file " + file + " missing key: " + e.what(),
                                kConfigSource, __LINE__);
    }
    return config;
}

StrVec DeploymentProblems(const Config &config)
{
    StrVec problems;
    for (const KeyRule &rule : kKeyRules) {
        const std::string why = rule.hostProblem ? rule.hostProblem(config) : "";
        if (!why.empty())
            problems.push_back(std::string("korvo.") + rule.name + ": " + why);
    }
    return problems;
}

void ApplyLevels(const StrVec &levels)
{
    // A server that stops answering would otherwise hold the request, and
    // the Git client behind it, for ever.
    if (!Tunables::IsSet(TUNE_NET_MAXWAIT))
        Tunables::SetValue(TUNE_NET_MAXWAIT, kDefaultMaxWait);
    // The configuration says what holds: the client library's settings
    // files (the account's ~/.v9enviro), read at every connection, set
    // only what it leaves open.
    for (const std::string &setting : levels) {
        Tunables::ApplyDebugSetting(setting.c_str());
        Tunables::Pin(setting.c_str());
    }
}

WaitLimit MaxWaitOf(const StrVec &levels, const std::string &section)
{
    WaitLimit limit{kDefaultMaxWait, std::string()};
    int value = 0;
    bool configured = false;
    for (const std::string &setting : levels)
        if (Tunables::Sets(setting.c_str(), TUNE_NET_MAXWAIT, &value))
            configured = true;
    StrBuf file;
    if (configured) {
        limit.seconds = value;
        limit.source = section;
    } else if (Tunables::FileSetting(TUNE_NET_MAXWAIT, &value, &file)) {
        limit.seconds = value;
        limit.source = std::string(file.Text(), static_cast<size_t>(file.Length()));
    }
    return limit;
}

std::string ProgramName()
{
    return ProgramNameValue();
}

void SetProgramName(const std::string &argv0)
{
    StrVec pieces = Split(argv0, "/");
    if (!pieces.empty())
        ProgramNameValue() = pieces.back();
}

std::string VersionString()
{
    StrBuf banner;
    kVersionIdent.Format(&banner, 0);
    return std::string(banner.Text(), banner.Length());
}

void PrintUsage(const char *badOption)
{
    std::string text;
    if (badOption) {
        text += "unknown option '";
        text += badOption;
        text += "'\n";
    }
    text += "usage: " + ProgramName() + " command [options...] [arguments...]\n";
    for (const char *line : kHelpLines) {
        text += line;
        text += "\n";
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

} // namespace QB
