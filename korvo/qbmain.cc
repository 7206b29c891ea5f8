// The entry point's steps: start-up, the built-in requests, the command, and
// the one place where failures become exit statuses and HTTP replies.
#include "korvo/qbmain.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <boost/exception/diagnostic_information.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/qbcmd.h"
#include "cmd/qbmirroradmin.h"
#include "korvo/qbclientwatch.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/tunable.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"
#include "util/qbutils.h"
#include "v9client/lfspush.h"

namespace QB {

namespace {

const char kMasked[] = "******";

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Decided once from the arguments: a Git hook run under an HTTP push
// answers as on the command line (its output is relayed to the client).
bool gCgiRequest = false;

bool IsCgiRequest() {
    return gCgiRequest;
}

// Who caught an exception, as its log line says: the program, or for a
// mirror command on the command line the command as the administrator
// typed it.
std::string gCatcher;

std::string Catcher() {
    return gCatcher.empty() ? ProgramName() : gCatcher;
}

const char kLogTag[] = "Tarsel-korvo";
// Why the log file named in KORVO_LOG_FILE cannot be written; empty when
// it can, or when none is named.
std::string gLogFileFailure;

bool IsHookRun(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && (std::string(argv[i]) == "--pre-receive" ||
                        std::string(argv[i]) == "--post-receive"))
            return true;
    return false;
}

void WriteStdout(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// A reply already under way cannot take a status any more: the client
// sees it cut short, the reason goes to the logs.
void LogCutReply(const std::string &text) {
    LogFailure("reply already begun, not reported to the client: %s", text.c_str());
    fprintf(stderr, "%s: %s\n", ProgramName().c_str(), MaskUrlCredentials(text).c_str());
    fflush(stderr);
}

// Under CGI standard output is the reply: every failure text goes out as a
// complete reply with its status; elsewhere it is written as it stands.
void ReportFailureText(const std::string &text, int httpCode) {
    const std::string body = text + "\n";
    if (IsCgiRequest() && HttpReplyBegun()) {
        LogCutReply(text);
        return;
    }
    if (IsCgiRequest()) {
        const ErrorCodeEntry &entry = HttpErrorCodes().entries[httpCode];
        WriteHttpHeaders(entry.httpStatus, entry.text, static_cast<int64_t>(body.size()),
                         TextPlainContentType);
    }
    WriteStdout(body);
}

// An environment entry as the start-up trace may show it.
std::string LoggableEntry(const std::string &entry) {
    static const char *const kSecret[] = {"HTTP_AUTHORIZATION",   "HTTP_COOKIE",
                                          "HTTP_X_GITLAB_TOKEN",  "HTTP_X_HUB_SIGNATURE",
                                          "HTTP_X_HUB_SIGNATURE_256", "V9PASSWD"};
    const std::string name = entry.substr(0, entry.find('='));
    for (const char *secret : kSecret)
        if (name == secret) return name + "=" + kMasked;
    return MaskUrlCredentials(entry);
}

void TraceStartup(int argc, char **argv, char **envp) {
    if (!gLog3.Enabled()) return;
    gLog3 << "Real/Eff/Saved Uid/Gid: " << DescribeUserIds() << std::flush;
    StrVec args;
    for (int i = 0; i < argc; ++i) args.push_back(MaskUrlCredentials(argv[i] ? argv[i] : ""));
    gLog3 << "Commandline: " << Join(args, " ") << "\n";
    std::string dump = "Dumping Entire Environment:\n";
    for (char **entry = envp; entry && *entry; ++entry) dump += "\t" + LoggableEntry(*entry) + "\n";
    gLog3 << dump << std::flush;
}

void TraceRequest(const Env &env) {
    gLog3 << "git=\"" << GetGitPath() << "\""
          << "\n";
    gLog3 << "Environment:"
          << "\n";
    if (gLog3.Enabled()) {
        std::ostringstream dump;
        env.Dump(dump);
        gLog3 << dump.str();
    }
    gLog3 << std::flush;
}

// A request that sshd or the web server started (not a hook under one).
bool ServesRemoteClient(int argc, char **argv) {
    if (IsCgiRequest()) return true;
    return getenv("SSH_ORIGINAL_COMMAND") && !IsHookRun(argc, argv);
}

// Standard error goes to a Git user: an SSH session's, or a hook's, which
// receive-pack relays to the pushing client.
bool StderrReachesGitUser(int argc, char **argv) {
    return getenv("SSH_ORIGINAL_COMMAND") || IsHookRun(argc, argv);
}

// An SSH login without a Git command, as Git hosts answer it: who logged
// in, that there is no shell, and how to clone instead.
int RefuseShell(const std::string &user) {
    // SSH_CONNECTION: client address and port, server address and port.
    const char *connection = getenv("SSH_CONNECTION");
    const StrVec words = Split(connection ? connection : "", " ");
    std::string host = words.size() == 4 ? words[2] : "HOST";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (words.size() == 4 && words[3] != "22") host += ":" + words[3];
    const struct passwd *account = getpwuid(geteuid());
    const std::string login = account ? account->pw_name : "git";
    fprintf(stderr,
            "Hi %s! This service gives no shell access; clone a repository with: "
            "git clone ssh://%s@%s/DEPOT/REPO.git\n",
            user.c_str(), login.c_str(), host.c_str());
    fflush(stderr);
    return 1;
}

// "korvo test": the warnings and refusals that a load alone lets pass, and
// what this host would make every request fail on.
int TestConfiguration(const Config &config) {
    const char *file = getenv("KORVO_CONFIG");
    for (const std::string &key : config.unknownKeys)
        fprintf(stderr, "warning: config file %s: unknown key %s (ignored)\n", file, key.c_str());
    StrVec problems = config.badValues;
    // A key whose value is of the wrong kind is reported once, as that.
    auto reported = [&](const std::string &problem) {
        const std::string key = problem.substr(0, problem.find(':') + 1);
        for (const std::string &bad : config.badValues)
            if (bad.compare(0, key.size(), key) == 0) return true;
        return false;
    };
    for (const std::string &problem : DeploymentProblems(config))
        if (!reported(problem)) problems.push_back(problem);
    for (const std::string &problem : problems)
        fprintf(stderr, "config file %s: %s\n", file, problem.c_str());
    fflush(stderr);
    if (!problems.empty()) return 2;
    WriteStdout("Configuration ok.\n");
    return 0;
}

// The 401 of a CGI request that carried no password yet.
bool IsCredentialChallenge(const QbRuntimeException &e) {
    return IsCgiRequest() && e.HttpStatus() == 401 &&
           HttpAwaitsPassword(getenv("HTTP_AUTHORIZATION"));
}

// A repository not there yet, asked about by who may create it: the
// answer is "not found", which is nobody's failure.
bool IsNotYetCreated(const QbRuntimeException &e) {
    const QbV9Exception *v9 = dynamic_cast<const QbV9Exception *>(&e);
    return v9 && v9->Code() == V9NotYetCreated;
}

bool IsGitPackCommand(const std::string &name) {
    return name == "git-receive-pack" || name == "git-upload-pack";
}

// Steps from loading the configuration to running the command.  The
// configuration and the request live here, so that they are gone before a
// handler of RunRequest runs.
int Serve(int argc, char **argv, char **envp, CmdFactory factory, V9DebugConfig &debugConfig,
          ErrorLog &serviceLog, std::string &commandName) {
    Config config = Config::Load(getenv("KORVO_CONFIG"));
    debugConfig.log = &serviceLog;
    // Lost lines would leave a failure without a trace: they go where the
    // web server or the administrator sees them, never to a Git user.
    if (!gLogFileFailure.empty() && !StderrReachesGitUser(argc, argv))
        EchoFailures(kLogTag, gLogFileFailure);
    ApplyLevels(config.logLevels);
    GlobalErrorLog.SetTag("Tarsel KorvoBridge");
    TraceStartup(argc, argv, envp);

    Env env = Env::Parse(argc, argv);
    if (env.HandleVersionOrUsage()) return env.VersionOrUsageStatus();
    if (env.mRepoName.empty() && env.mCommand == "test") return TestConfiguration(config);

    commandName = env.mCommand;
    // A hook runs for the push of the user that its Git service was given.
    const bool hook =
        commandName == "git-pre-receive-hook" || commandName == "git-post-receive-hook";
    const char *pusher = hook ? getenv("REMOTE_USER") : nullptr;
    SetLoggedRequest(pusher ? pusher : env.mUser, env.mRepoName);
    InitGitPath();
    // Git finds the remote helper there, whoever started korvo.
    SetGitSearchPath(config.envPath);
    InstallLfsPusherFactory();
    TraceRequest(env);
    if (RefuseRootMirrorCommand(commandName, !IsCgiRequest())) return 1;
    // A mirror command's failures name it.
    if (!IsCgiRequest() && StartsWith(commandName, "mirrorhooks-"))
        gCatcher = MirrorCommandWords(commandName);

    std::unique_ptr<Cmd, void (*)(Cmd *)> cmd(factory(config, env), DeleteCmd);
    if (!cmd) {
        ReportFailureText(FormatProgramMessage("unknown command", commandName), HttpNotImplemented);
        return 2;
    }
    if (HttpBodyAwaitsLogin(env)) {
        // Reading and parsing a body costs memory: only for a user the
        // server has accepted.  The command reads the request it names.
        cmd->LoginUser();
        RequestFields fields = HttpParseMirrorBody(env);
        env.ApplyRequestFields(fields);
    }
    // An LFS upload is stored in the cache as a push is.
    const bool upload = commandName == "lfs-upload";
    if ((IsGitPackCommand(commandName) || upload) && config.RepoCacheSpaceLow()) {
        const char text[] = "Not enough disk space in repo cache. Contact Korvo administrator.";
        LogFailure("refused: %s", text);
        // Standard output is the Git stream over SSH: the word goes to
        // standard error, which Git shows.
        if (IsCgiRequest() && upload) {
            // git-lfs shows the message of an LFS reply.
            ReplyRuntimeException(
                QbHttpException(HttpServiceUnavailable, text, "korvo/qbmain", __LINE__), true);
        } else if (IsCgiRequest()) {
            ReportFailureText(text, HttpServiceUnavailable);
        } else {
            fprintf(stderr, "%s\n", text);
            fflush(stderr);
        }
        return 2;
    }
    return (*cmd)();
}

int RunRequest(int argc, char **argv, char **envp, CmdFactory factory, V9DebugConfig &debugConfig,
               ErrorLog &serviceLog) {
    std::string commandName;
    gCatcher.clear();
    try {
        if (argc > 0 && argv[0]) SetProgramName(argv[0]);
        const std::string shellUser = SshShellUser(argc, argv);
        if (!shellUser.empty()) return RefuseShell(shellUser);
        if (!getenv("KORVO_CONFIG")) {
            // Only version and usage can be answered without a configuration.
            Env probe = Env::Parse(argc, argv);
            if (probe.HandleVersionOrUsage()) return probe.VersionOrUsageStatus();
        }
        return Serve(argc, argv, envp, factory, debugConfig, serviceLog, commandName);
    } catch (const QbLogicException &e) {
        ReportFailureText(FormatCaughtMessage("logic", e.what()), HttpInternalServerError);
    } catch (const QbRuntimeException &e) {
        // The description names server paths and source lines: it goes to
        // korvo's log, never to a client.  Before the configuration has
        // loaded that is standard error only under CGI (the web server's
        // error log); over SSH standard error is the Git user's.
        if (!IsCgiRequest()) debugConfig.log = &serviceLog;
        if (IsCredentialChallenge(e)) {
            // Git's first request comes without credentials and is answered
            // with the challenge: no failure of anyone's.
            ReplyRuntimeException(e, StartsWith(commandName, "lfs-"));
            LogAt(2, "%s: asked for credentials\n", LoggedRequest().c_str());
        } else if (IsLfsTransferProbe(e)) {
            // git-lfs asks for it first and falls back to git-lfs-authenticate.
            ReplyRuntimeException(e, false);
            LogAt(2, "%s: git-lfs-transfer is not served\n", LoggedRequest().c_str());
        } else if (IsNotYetCreated(e)) {
            ReplyRuntimeException(e, StartsWith(commandName, "lfs-"));
            LogAt(2, "%s: not created yet: %s\n", LoggedRequest().c_str(), e.what());
        } else {
            ReportRuntimeException(e, StartsWith(commandName, "lfs-"));
        }
    } catch (const std::exception &e) {
        ReportFailureText(CaughtForeignException(e.what()), HttpInternalServerError);
    } catch (const boost::exception &e) {
        ReportFailureText(CaughtForeignException(boost::diagnostic_information(e)),
                          HttpInternalServerError);
    } catch (...) {
        ReportFailureText(FormatCaughtMessage("unknown", std::string()), HttpInternalServerError);
    }
    return 2;
}

}  // namespace

std::string FormatCaughtMessage(const std::string &kind, const std::string &what) {
    std::string text = Catcher() + " caught " + kind + " exception";
    if (!what.empty()) text += ": " + what;
    LogFailure("%s", text.c_str());
    return text;
}

std::string CaughtForeignException(const std::string &what) {
    // Not one of ours: what it says may name paths or internals, so the
    // log keeps it (on one line) and the client gets the generic text.
    const std::string text = Catcher() + " caught unknown exception";
    std::string said = what.empty() ? "no description" : what;
    for (char &c : said)
        if (c == '\n' || c == '\r') c = ' ';
    while (!said.empty() && said.back() == ' ') said.pop_back();
    LogFailure("%s: %s", text.c_str(), said.c_str());
    return text;
}

std::string FormatProgramMessage(const std::string &message, const std::string &argument) {
    std::string text = ProgramName() + ": " + message;
    if (!argument.empty()) text += " '" + argument + "'";
    LogFailure("%s", text.c_str());
    return text;
}

void ReportRuntimeException(const QbRuntimeException &e, bool isLfs) {
    ReplyRuntimeException(e, isLfs);
    DescribeException(e, Catcher());
}

void ReplyRuntimeException(const QbRuntimeException &e, bool isLfs) {
    if (IsCgiRequest() && HttpReplyBegun()) {
        LogCutReply(e.LogMessage().empty() ? e.what() : e.LogMessage());
    } else if (IsCgiRequest()) {
        std::string body = e.what();
        const std::string *type = &TextPlainContentType;
        if (isLfs) {
            // Real JSON whatever the message holds; bytes that are not UTF-8
            // become U+FFFD rather than an unreadable body.
            const nlohmann::json message = body;
            body = "{\n \"message\": " +
                   message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n}\n";
            type = &LfsJsonContentType;
        }
        WriteHttpHeaders(e.HttpStatus(), e.StatusText(), static_cast<int64_t>(body.size()), *type);
        WriteStdout(body);
    } else {
        // One line end: a message that ends with its own gets no empty line.
        std::string text = e.what();
        if (text.empty() || text.back() != '\n') text += "\n";
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
}

int RunService(int argc, char **argv, char **envp, CmdFactory factory) {
    V9DebugConfig debugConfig;
    V9DebugConfig *previous = V9DebugConfig::Current();
    V9DebugConfig::SetCurrent(&debugConfig);
    // Standard output is the reply under CGI and the Git stream under SSH:
    // until the configuration has loaded, debug lines go to standard error.
    ErrorLog earlyLog;
    earlyLog.Init();
    debugConfig.log = &earlyLog;

    std::unique_ptr<ErrorLog> serviceLog(new ErrorLog);
    gLogFileFailure = DirectLog(*serviceLog, kLogTag);

    SetUmask(0002);
    gCgiRequest = IsCgiProcess(argc, argv);
    if (ServesRemoteClient(argc, argv)) WatchClient(*serviceLog);
    const int status = RunRequest(argc, argv, envp, factory, debugConfig, *serviceLog);

    debugConfig.log = nullptr;
    serviceLog.reset();
    V9DebugConfig::SetCurrent(previous);
    return status;
}

}  // namespace QB
