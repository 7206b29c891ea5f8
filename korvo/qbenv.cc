/*
 * Turns the process's arguments and captured environment into one Env that says who asks for what
 * on which repository. Env::Parse tries the request forms in a fixed order and the first match
 * wins: SSH forced command, hook flag, administrator commands, mirror forms, then the CGI parsers
 * or getopt. The SSH, CGI and getopt paths fill a RequestFields that ApplyRequestFields copies in,
 * while the other forms set the Env members directly. Repository names are judged by
 * RepoNameAcceptable, as bare names or with a leading "//" depending on the form. Parsing relies
 * on the snapshot the constructor takes, so the Env must exist before any Lookup.
 */
#include "korvo/qbenv.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "korvo/qbenv";
// Fixed text whatever the value, so neither its content nor its length shows in the output.
const char kMasked[] = "******";

// Longer names are refused before any pattern match: std::regex recurses
// per character and overflows the stack on very long input.
const size_t kMaxRepoNameLength = 1024;
// Bound on the whole SSH command before it is split.
const size_t kMaxSshCommandLength = 4096;
// More than a message: IsLfsTransferProbe compares an exception's text with this constant to
// recognise the refusal, so ParseSshCommand has to throw it unaltered.
const char kUnsupportedSsh[] =
    "Unsupported SSH command. Only git-upload-pack, git-receive-pack and git-lfs-authenticate "
    "are served.";

// Callers pass their own __LINE__, so the exception points at the check that failed and not at
// this helper.
[[noreturn]] void ThrowSsh(const std::string &message, int line) {
    throw QbSshException(SshBadRequest, message, kSource, line);
}

// A webhook's signature proves the sender once: a replay of it would too.
bool IsCredentialVariable(const std::string &name) {
    // A variable added to CapturedVariableNames that holds a secret belongs here too. Otherwise
    // Lookup and Dump pass it through MaskUrlCredentials, which is meant for credentials inside
    // URLs.
    return name == "HTTP_AUTHORIZATION" || name == "HTTP_COOKIE" ||
           name == "HTTP_X_GITLAB_TOKEN" || name == "HTTP_X_HUB_SIGNATURE" ||
           name == "HTTP_X_HUB_SIGNATURE_256";
}

// A captured value as it may appear in the debug log.
std::string LoggableValue(const std::string &name, const std::string &value) {
    return IsCredentialVariable(name) ? std::string(kMasked) : MaskUrlCredentials(value);
}

// compare clips its count to the text's length, so a text shorter than prefix is simply unequal
// and needs no length test of its own.
bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool HasControlCharacter(const std::string &text) {
    // Unsigned on purpose: where char is signed, the bytes of a UTF-8 name from 0x80 up would be
    // negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A name as it may be echoed in an error message: its control bytes as
// the log writes them, bounded length.
std::string Printable(const std::string &text) {
    // The cut comes before the escaping, so 256 counts bytes of the name itself and no escape is
    // split in the middle.
    std::string out = LogSafeText(text.substr(0, 256));
    if (text.size() > 256)
        out += "...";
    return out;
}

const std::regex &InfoCommandPattern() {
    // Used with regex_match, so the whole name has to fit: "@info" passes, "@information" does
    // not. The text after "@defaultbranch:" is free and may be empty.
    static const std::regex pattern("@(info|help|list|defaultbranch:.*)",
                                    std::regex::ECMAScript);
    return pattern;
}

// Every '/' component of a depot path must be a real name.  Git takes a
// directory named *.git for a repository, so only the last component may
// be one: a cached repository then never lies inside another's (where Git
// would read it as a broken ref or object of the outer one) nor holds one.
// A last component of just ".git" would make its parent look like a work
// tree around every cache beside it.
bool ComponentsAreSafe(const std::string &path) {
    // Walks the path one component at a time. "depot/a/b.git" passes, since its one ".git" name is
    // the last; "depot/a.git/b" fails at the second component, because a slash still follows it.
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start);
        // An empty part stands for a leading, doubled or trailing slash. "." and ".." would let
        // the path point elsewhere than it reads, and a leading '-' can be taken for an option.
        if (part.empty() || part == "." || part == ".." || part[0] == '-' || part == ".git")
            return false;
        // Must stay ahead of the ".git" test below: leaving here at the last component is what
        // allows that one to end in ".git".
        if (slash == std::string::npos)
            return true;
        if (EndsWith(part, ".git"))
            return false;
        start = slash + 1;
    }
}

// The cheap tests run first so that no overlong name reaches a regex. An "@" command is accepted
// before prefix is looked at, so "@info" passes even when prefix is "//"; callers that need a
// depot path have to test for the slashes themselves.
bool RepoNameAcceptable(const std::string &name, const std::string &prefix) {
    if (name.size() > kMaxRepoNameLength || HasControlCharacter(name) ||
        name.find('\\') != std::string::npos)
        return false;
    if (std::regex_match(name, InfoCommandPattern()))
        return true;
    // prefix goes into the pattern as it stands and must hold no regex metacharacters; the callers
    // here pass "" or "//". The pattern is built anew on each call because it depends on prefix.
    std::regex depot(prefix + RepoPathPattern(), std::regex::ECMAScript);
    if (!std::regex_match(name, depot))
        return false;
    // The match above has shown that name begins with prefix, so the substr stays in range.
    // Without the cut, the "//" would count as empty components and fail.
    return ComponentsAreSafe(name.substr(prefix.size()));
}

[[noreturn]] void RefuseRepoName(const std::string &name, const std::string &prefix, bool http,
                                 int line) {
    // The name is echoed through Printable because it comes from the client. prefix makes the hint
    // show the form this caller expects, with "//" for administrator commands and without it for
    // the rest.
    std::string message = "Invalid remote repository name: " + Printable(name) + "\n" +
                          "Please specify a name in the format " + prefix +
                          "depot-name/path/to/repo" + "\n";
    if (http)
        throw QbHttpException(HttpBadRequest, message, kSource, line);
    throw QbSshException(SshBadRequest, message, kSource, line);
}

// The one check behind every transport; prefix is "//" for administrator
// command lines and empty for names that arrive without it.
void CheckRepoName(const std::string &name, const std::string &prefix, bool http, int line) {
    if (!RepoNameAcceptable(name, prefix))
        RefuseRepoName(name, prefix, http, line);
}

// A name poll-repos hands to sync-repo: one sync-repo takes, a depot path
// (an "@" command is none).
void CheckPolledName(const std::string &name, int line) {
    // The slash test is needed beside RepoNameAcceptable, which would let "@list" through.
    if (!StartsWith(name, "//") || !RepoNameAcceptable(name, "//"))
        RefuseRepoName(name, "//", false, line);
}

// A copy of the arguments that getopt may permute without touching the caller's.
class ArgvCopy {
public:
    ArgvCopy(int argc, char **argv) {
        for (int i = 0; i < argc; ++i)
            store.emplace_back(argv[i] ? argv[i] : "");
        // A second loop, because the addresses are good only once store has stopped growing: a
        // reallocation moves the strings, and short ones keep their characters inside the string
        // object.
        for (std::string &s : store)
            pointers.push_back(&s[0]);
        // C programs expect argv[argc] to be null, and getopt is given the same.
        pointers.push_back(nullptr);
    }
    int Argc() const { return static_cast<int>(store.size()); }
    char **Argv() { return pointers.data(); }

private:
    // Not to be changed after construction, nor the object copied: pointers, and the optarg getopt
    // sets from them, lead into these very strings.
    std::vector<std::string> store;
    std::vector<char *> pointers;
};

// Under CGI/1.1 a query string without '=' reaches the program as its
// arguments; such arguments come from the client and must not pick a command.
bool ArgsCameFromQuery(const Env &env) {
    // A command-line process, such as a hook run during a push over HTTP, may inherit
    // QUERY_STRING; there it says nothing about where the arguments came from.
    if (env.mIsCommandLine)
        return false;
    std::string query = env.Lookup("QUERY_STRING");
    return !query.empty() && query.find('=') == std::string::npos;
}

}  // namespace

// The whole of what Env can see: Lookup of a name missing from this list finds nothing even if the
// process has it set. Functions that need another variable, such as SshShellUser with
// SSH_CONNECTION, call getenv themselves.
const StrVec &CapturedVariableNames() {
    static const StrVec names = {
        "AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT", "korvo",
        "KORVO_CONFIG", "GIT_DIR", "GIT_EXEC_PATH", "GIT_HTTP_EXPORT_ALL",
        "GIT_HTTP_MAX_REQUEST_BUFFER", "GIT_TEMPLATE_DIR", "HTTP_AUTHORIZATION",
        "HTTP_COOKIE", "HTTP_HOST", "HTTP_REFERER", "HTTP_TRANSFER_ENCODING",
        "HTTP_USER_AGENT", "HTTPS", "PATH", "PATH_INFO", "PATH_TRANSLATED",
        "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_PORT", "REQUEST_METHOD",
        "REQUEST_URI", "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_ADMIN", "SERVER_NAME",
        "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE", "SSH_ORIGINAL_COMMAND",
        "REPO_NAME", "time", "HTTP_X_GITLAB_EVENT", "HTTP_X_GITLAB_TOKEN",
        "HTTP_X_GITHUB_EVENT", "HTTP_X_GITHUB_DELIVERY", "HTTP_X_HUB_SIGNATURE",
        "HTTP_X_OFY_EVENT", "HTTP_X_HUB_SIGNATURE_256",
    };
    return names;
}

Env::Env(int isCommandLine)
    : mIsCommandLine(isCommandLine), mDryRun(false), mLfsLocksVerify(false), mUsageAsked(false) {
    for (const std::string &name : CapturedVariableNames()) {
        const char *value = getenv(name.c_str());
        // An unset variable gets no entry while an empty one does, which is how Lookup tells them
        // apart. A later setenv does not show in the snapshot.
        if (value)
            mEnvVars[name] = value;
    }
}

std::string Env::Lookup(const std::string &name, bool *found) const {
    std::stringstream trace;
    auto it = mEnvVars.find(name);
    if (it != mEnvVars.end()) {
        trace << "Lookup of " << name << " finds " << LoggableValue(name, it->second) << "\n";
        LogStreamText(5, trace);
        if (found)
            *found = true;
        return it->second;
    }
    trace << "Lookup of " << name << " finds nothing.\n";
    LogStreamText(5, trace);
    if (found)
        *found = false;
    return std::string();
}

std::ostream &Env::Dump(std::ostream &os) const {
    if (!mUser.empty())
        os << "    username='" << mUser << "'\n";
    // Shows whether a password was given, never the password itself.
    os << "    password='" << (mPassword.empty() ? "<empty>" : kMasked) << "'\n";
    if (!mCommand.empty())
        os << "    command='" << mCommand << "'\n";
    if (!mRepoName.empty())
        os << "    repo='" << mRepoName << "'\n";
    if (KorvoLevel() > 4) {
        if (!mEnvVars.empty()) {
            os << "    ENV VARS\n";
            for (const auto &var : mEnvVars)
                os << "      - " << var.first << "='" << LoggableValue(var.first, var.second)
                   << "'\n";
        }
        if (!mArgs.empty()) {
            os << "    COMMAND LINE VARS\n";
            for (const std::string &arg : mArgs)
                os << "      - '" << MaskUrlCredentials(arg) << "'\n";
        }
    }
    return os;
}

void Env::ApplyRequestFields(RequestFields &fields) {
    // "depot/main" is kept as "depot/main.git", the name of its cache, while "@info" stays as it
    // is because it names a command and no directory.
    if (!fields.repo.empty() && fields.repo[0] != '@')
        mRepoName = WithGitSuffix(fields.repo);
    else
        mRepoName = fields.repo;
    mUser = fields.user;
    mPassword = fields.password;
    mCommand = fields.command;
    mUsageAsked = fields.usageAsked;
    mArgs = fields.args;
    mLfsOid = fields.lfsOid;
    mLfsLocksVerify = false;
    // A query can carry keys such as id or path for other commands too; their values are left
    // behind here, so the lock members stay empty unless the command is lfs-locks.
    if (mCommand == "lfs-locks") {
        mLfsLockId = fields.lfsLockId;
        mLfsDeleteLockId = fields.lfsDeleteLockId;
        mLfsRefSpec = fields.lfsRefSpec;
        mLfsDepotFile = fields.lfsDepotFile;
        mLfsLocksVerify = fields.lfsLocksVerify;
        mLfsExtra = fields.lfsExtra;
        mLfsQueryFault = fields.lfsQueryFault;
    }
    const std::string repoText = fields.repo.empty() ? "<none>" : fields.repo;
    if (mCommand != "mirrorhooks-add") {
        gLog3 << "Repo parsed: '" << repoText << "', command parsed: '" << mCommand << "'"
              << std::endl;
        return;
    }
    // A command-line add without arguments has no URL to complete; the
    // command itself reports the missing URL.
    std::string url;
    if (!mArgs.empty()) {
        // For an add the last argument is the mirror's URL: one ending in "/proj" becomes
        // "/proj.git".
        mArgs.back() = WithGitSuffix(mArgs.back());
        url = mArgs.back();
    }
    gLog3 << "Repo parsed: '" << repoText << "', url parsed: '"
          << (url.empty() ? std::string("<none>") : MaskUrlCredentials(url))
          << "', command parsed: '" << mCommand << "'" << std::endl;
}

bool Env::HandleVersionOrUsage() const {
    // With a repository given, the word is not a plain request for the version or usage, so the
    // caller goes on with it as with any other command.
    if (!mRepoName.empty())
        return false;
    if (mCommand == "version") {
        std::fputs(VersionString().c_str(), stdout);
        std::fflush(stdout);
        return true;
    }
    if (mCommand == "usage") {
        PrintUsage(nullptr);
        return true;
    }
    return false;
}

int Env::VersionOrUsageStatus() const {
    // "korvo -h" gives 0. An unknown option, or -h beside other arguments, leaves mUsageAsked
    // false and gives 2, so a script notices the misuse.
    return mCommand == "usage" && !mUsageAsked ? 2 : 0;
}

bool Env::ParseMirrorHooks(int argc, char **argv) {
    // The count is tested first because argv[2] is read below. On false, Parse goes on to getopt,
    // where "--mirrorhooks" ends in the usage with status 2.
    if (argc <= 2 || strcmp(argv[1], "--mirrorhooks") != 0)
        return false;
    mDryRun = false;
    // n shifts the later indexes and counts by one. In "korvo --mirrorhooks -n setremote R URL"
    // argc is 6 and n is 1, so the word is argv[3], the operands are argv[4] and argv[5], and argc
    // == 5 + n holds.
    const int n = strcmp(argv[2], "-n") == 0 ? 1 : 0;
    // "-n" with nothing after it has no word to read: argc is 3 and 2 + n is 3.
    if (2 + n >= argc)
        return false;
    const std::string word = argv[2 + n];

    // The name a mirror form keeps, checked like every other repository name.
    auto repoArg = [&](bool keepSlashes) {
        // Needs argc of at least 4 + n, which both blocks that call it have tested.
        std::string given = argv[3 + n];
        std::string bare = given;
        StripLeadingSlashes(bare);
        CheckRepoName(bare, "", false, __LINE__);
        // The check always sees the bare name; keepSlashes affects just what is stored.
        // "//depot/a" becomes "//depot/a.git" for the daemon and "depot/a.git" for the others.
        return keepSlashes ? WithGitSuffix(given) : WithGitSuffix(bare);
    };

    if (argc == 5 + n) {
        if (word == "add") {
            mRepoName = repoArg(false);
            mCommand = "mirrorhooks-add";
            mArgs.push_back(argv[4 + n]);
            return true;
        }
        if (word == "setremote") {
            // Both operands go to mArgs as typed and mRepoName stays empty, so the command reads
            // them from there. This is the form that hands -n on as mDryRun.
            mCommand = "mirrorhooks-setremote";
            mArgs.push_back(argv[3 + n]);
            mArgs.push_back(argv[4 + n]);
            mDryRun = n == 1;
            return true;
        }
    }
    if (argc == 4 + n) {
        if (word == "remove" || word == "fetch") {
            mRepoName = repoArg(false);
            mCommand = "mirrorhooks-" + word;
            return true;
        }
        if (word == "daemon") {
            mRepoName = repoArg(true);
            mCommand = "mirrorhooks-daemon";
            return true;
        }
    }
    if (argc == 3 + n && word == "list") {
        mCommand = "mirrorhooks-list";
        return true;
    }
    return false;
}

StrVec SplitSshWords(const std::string &command) {
    if (command.size() > kMaxSshCommandLength)
        ThrowSsh("SSH command is too long.", __LINE__);
    StrVec words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string still counts as a word:
    // git-upload-pack '' gives two words, the second empty.
    bool inWord = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            ThrowSsh("SSH command contains control characters.", __LINE__);
        inWord = true;
        if (c == '\'') {
            // Quoted text is appended to the current word, not made a word of its own: a'b c'd
            // yields the single word "ab cd".
            size_t end = command.find('\'', i + 1);
            if (end == std::string::npos)
                ThrowSsh("SSH command has an unbalanced quote.", __LINE__);
            word.append(command, i + 1, end - i - 1);
            // Set to the closing quote; the loop's own ++i then steps past it.
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < command.size() && command[j] != '"'; ++j) {
                // Inside double quotes a backslash escapes only these four characters, as in a
                // POSIX shell. Before any other it is kept, so "a\b" stays a\b.
                if (command[j] == '\\' && j + 1 < command.size() &&
                    strchr("\"\\$`", command[j + 1]))
                    ++j;
                word += command[j];
            }
            if (j >= command.size())
                ThrowSsh("SSH command has an unbalanced quote.", __LINE__);
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= command.size())
                ThrowSsh("SSH command ends with a backslash.", __LINE__);
            word += command[++i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    // The test in the loop sees unquoted characters only. Quoted and escaped ones were copied
    // without it, so the finished words are checked again; a tab, a separator outside quotes, is
    // refused inside them.
    for (const std::string &w : words)
        if (HasControlCharacter(w))
            ThrowSsh("SSH command contains control characters.", __LINE__);
    return words;
}

// sshd's forced command runs "korvo --user=NAME"; the client's own command is
// read here from SSH_ORIGINAL_COMMAND and only the Git services are accepted.
void Env::ParseSshCommand(const std::string &user, const std::string &command) {
    if (user.empty())
        ThrowSsh("No user is bound to this SSH key.", __LINE__);
    // Whatever fails from here on is this user's request.
    SetLoggedRequest(user, "");
    StrVec words = SplitSshWords(command);
    // Clients may send "git upload-pack REPO" as well. The two words are joined into
    // "git-upload-pack" so that the checks below know one spelling.
    if (words.size() >= 2 && words[0] == "git" &&
        (words[1] == "upload-pack" || words[1] == "receive-pack")) {
        words[1] = "git-" + words[1];
        words.erase(words.begin());
    }
    // An empty command yields no words; the empty name then gets the same refusal as an
    // unsupported service.
    const std::string name = words.empty() ? std::string() : words[0];
    const bool pack = name == "git-upload-pack" || name == "git-receive-pack";
    const bool lfs = name == "git-lfs-authenticate";
    if (!pack && !lfs)
        ThrowSsh(kUnsupportedSsh, __LINE__);
    if (pack && words.size() != 2)
        ThrowSsh("Usage: " + name + " REPO", __LINE__);
    if (lfs && (words.size() != 3 || (words[2] != "upload" && words[2] != "download")))
        ThrowSsh("Usage: git-lfs-authenticate REPO upload|download", __LINE__);

    // The counts tested above guarantee words[1] for both kinds of service.
    std::string repo = words[1];
    StripLeadingSlashes(repo);
    // "@" names are answered whatever Git service asked (a push too), but
    // they are no LFS repository.
    if (repo[0] == '@' && lfs)
        ThrowSsh("Information commands are answered only by git-upload-pack and "
                 "git-receive-pack.",
                 __LINE__);
    CheckRepoName(repo, "", false, __LINE__);

    RequestFields fields;
    fields.user = user;
    fields.command = name;
    fields.repo = repo;
    // The arguments carry the repository as checked, without ".git" added, followed for LFS by the
    // operation; mRepoName gets the suffix in ApplyRequestFields.
    fields.args.push_back(repo);
    if (lfs)
        fields.args.push_back(words[2]);
    ApplyRequestFields(fields);
}

bool IsLfsTransferProbe(const QbRuntimeException &e) {
    // Read with getenv because the refusal was thrown out of Parse, which left no Env to ask.
    const char *command = getenv("SSH_ORIGINAL_COMMAND");
    if (!command || getenv("REQUEST_METHOD") || std::string(e.what()) != kUnsupportedSsh)
        return false;
    try {
        // The split words went with the exception, so the command is split afresh. A command that
        // does not split is no probe.
        const StrVec words = SplitSshWords(command);
        return !words.empty() && words[0] == "git-lfs-transfer";
    } catch (const QbRuntimeException &) {
        return false;
    }
}

bool IsCgiProcess(int argc, char **argv) {
    // Parse calls this to construct the Env, so it has to use getenv and cannot use Lookup.
    if (!getenv("REQUEST_METHOD")) return false;
    // A query without "=" reaches a CGI as its arguments: those are the
    // client's words, never a hook's.
    const char *query = getenv("QUERY_STRING");
    if (query && *query && !strchr(query, '=')) return true;
    if (argc != 2 || !argv[1]) return true;
    const std::string first = argv[1];
    // These two flags must stay in step with the hook branch in Parse: one known there but not
    // here would be handled as a CGI request when the push came over HTTP.
    return first != "--pre-receive" && first != "--post-receive";
}

std::string SshShellUser(int argc, char **argv) {
    // sshd sets SSH_CONNECTION for a login and adds SSH_ORIGINAL_COMMAND only if the client named
    // a command, so the first without the second means a shell was asked for.
    if (getenv("REQUEST_METHOD") || getenv("SSH_ORIGINAL_COMMAND") || !getenv("SSH_CONNECTION"))
        return std::string();
    if (argc != 2 || !argv[1] || !StartsWith(argv[1], "--user="))
        return std::string();
    return argv[1] + strlen("--user=");
}

Env Env::Parse(int argc, char **argv) {
    Env env(IsCgiProcess(argc, argv) ? 0 : 1);
    // Dropping the client's words leaves first empty, so no command branch below can match and the
    // request goes to HttpParseRequest.
    if (ArgsCameFromQuery(env))
        argc = 1;

    if (env.mIsCommandLine) {
        bool sshRequest = false;
        const std::string sshCommand = env.Lookup("SSH_ORIGINAL_COMMAND", &sshRequest);
        // Asks whether the variable is set, not whether it has text: an empty command is still an
        // SSH request and is refused in ParseSshCommand. With no --user= argument at all, parsing
        // goes on below, so a hook that inherited the variable still reaches its own branch.
        if (sshRequest) {
            if (argc == 2 && StartsWith(argv[1], "--user=")) {
                env.ParseSshCommand(argv[1] + strlen("--user="), sshCommand);
                return env;
            }
            // The old forced command expanded the client's words into our
            // own arguments in front of the user.
            for (int i = 1; i < argc; ++i)
                if (StartsWith(argv[i], "--user="))
                    ThrowSsh("This SSH key's forced command is outdated; the "
                             "authorized-keys file must be written again.",
                             __LINE__);
        }
    }

    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 2) {
        if (first == "--pre-receive" || first == "--post-receive") {
            bool found = false;
            // The hook flags carry no repository; it has to come from REPO_NAME in the hook's
            // environment, as a bare name without leading slashes.
            std::string repo = env.Lookup("REPO_NAME", &found);
            if (!found || repo.empty())
                ThrowSsh("REPO_NAME is not set for the Git hook.", __LINE__);
            CheckRepoName(repo, "", false, __LINE__);
            env.mCommand = first == "--pre-receive" ? "git-pre-receive-hook"
                                                    : "git-post-receive-hook";
            env.mRepoName = WithGitSuffix(repo);
            return env;
        }
        // poll-repos without names comes through here with mArgs empty; with names it takes the
        // loop further down.
        if (first == "sync-ssh-keys" || first == "poll-repos") {
            env.mCommand = first;
            return env;
        }
        if (first == "get-ssh-key")
            ThrowSsh("Usage: korvo get-ssh-key type key\n", __LINE__);
    }
    bool repoForm = false;
    if (argc >= 3) {
        if (first == "get-ssh-key") {
            if (argc != 4)
                ThrowSsh("Usage: korvo get-ssh-key type key\n", __LINE__);
            env.mCommand = first;
            env.mArgs = {argv[2], argv[3]};
            return env;
        }
        if (first == "poll-repos") {
            env.mCommand = first;
            for (int i = 2; i < argc; ++i) {
                // One bad name throws and ends the whole request. Good ones keep their "//" and
                // get no ".git", the form sync-repo takes as its argument.
                CheckPolledName(argv[i], __LINE__);
                env.mArgs.push_back(argv[i]);
            }
            return env;
        }
        // Any other count of arguments for sync-repo leaves this false, and the line falls through
        // to the option parser.
        repoForm = first == "sync-repo" && argc == 3;
    }
    if (!repoForm && env.ParseMirrorHooks(argc, argv))
        return env;

    if (repoForm || (first == "repack-repo" && argc == 3)) {
        const std::string repo = argv[2];
        // Cannot be left to CheckRepoName, which accepts "@info" without slashes: substr(2) below
        // would then make "nfo.git" of it. The size test refuses "//" alone.
        if (repo.size() <= 2 || !StartsWith(repo, "//"))
            ThrowSsh("Repo argument must start with \"//\".", __LINE__);
        CheckRepoName(repo, "//", false, __LINE__);
        env.mCommand = first;
        env.mRepoName = WithGitSuffix(repo.substr(2));
        return env;
    }
    if (first == "show-config" && argc == 2) {
        env.mCommand = first;
        return env;
    }

    RequestFields fields;
    if (!env.mIsCommandLine) {
        // HttpParseRequest has validated the name where its command needs one; the command-line
        // parser does not, hence the check in the other branch.
        fields = HttpParseRequest(env);
    } else {
        fields = ParseCommandLineOptions(argc, argv);
        // A command without arguments has no repository and is let through. The slashes were
        // stripped by the parser, so the bare form is checked.
        if (!fields.repo.empty())
            CheckRepoName(fields.repo, "", false, __LINE__);
    }
    env.ApplyRequestFields(fields);
    return env;
}

RequestFields ParseCommandLineOptions(int argc, char **argv) {
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"user", required_argument, nullptr, 'u'},
        {"pre-receive", no_argument, nullptr, 'p'},
        {"mirrorhooks", required_argument, nullptr, 'M'},
        {nullptr, 0, nullptr, 0},
    };
    RequestFields fields;
    fields.command = "usage";
    // No arguments at all, or -h alone, ask for the usage; any other
    // request answered by it is a misuse.
    fields.usageAsked = argc <= 1;

    // Has to live until the function ends, since optarg and args point into it. The fields take
    // std::string copies, so nothing refers to it after the return.
    ArgvCopy copy(argc, argv);
    optind = 0;  // full re-initialisation of glibc's scanner
    while (true) {
        // glibc moves the operands behind the options while it scans, so --user is found even
        // after the command word.
        int c = getopt_long(copy.Argc(), copy.Argv(), "u:htVM:", longOptions, nullptr);
        if (c == -1)
            break;
        // The one option after which the scan goes on. Any other ends it at once, and those not
        // named below, unknown ones included, leave the command at "usage".
        if (c == 'u') {
            fields.user = optarg;
            continue;
        }
        if (c == 't')
            fields.command = "test";
        else if (c == 'V')
            fields.command = "version";
        else if (c == 'h')
            fields.usageAsked = argc == 2;
        return fields;
    }
    // Fetched after the scan, when the options stand first and the operands start at optind.
    char **args = copy.Argv();
    if (optind >= copy.Argc())
        return fields;
    fields.command = args[optind];
    for (int i = optind + 1; i < copy.Argc(); ++i) {
        std::string arg = args[i];
        // Strips one pair of literal quotes that a caller without a shell may have left on the
        // argument; a lone quote is too short to be a pair and stays.
        if (arg.size() > 1 && arg.front() == '\'' && arg.back() == '\'')
            arg = arg.substr(1, arg.size() - 2);
        StripLeadingSlashes(arg);
        fields.args.push_back(arg);
    }
    // The first operand serves as the repository and also remains in args, so commands that count
    // their arguments find it at index 0.
    if (!fields.args.empty())
        fields.repo = fields.args.front();
    return fields;
}

void ValidateRepoName(const std::string &name, bool http) {
    // http picks both the expected form and the exception type: a bare name with QbHttpException,
    // or a "//" name with QbSshException.
    CheckRepoName(name, http ? "" : "//", http, __LINE__);
}

bool IsValidRepoName(const std::string &name, bool http) {
    return RepoNameAcceptable(name, http ? "" : "//");
}

std::string WithGitSuffix(const std::string &name) {
    // A name that already has the suffix is left alone, so "depot/a" and "depot/a.git" lead to the
    // same cache and repeated calls do no harm.
    return EndsWith(name, ".git") ? name : name + ".git";
}

std::string StripLeadingSlashes(std::string &name) {
    // Changes the caller's string and returns a copy of it. A name of slashes alone is left as it
    // is rather than emptied; the name check then refuses it.
    const size_t first = name.find_first_not_of('/');
    if (first != std::string::npos)
        name.erase(0, first);
    return name;
}

}  // namespace QB
