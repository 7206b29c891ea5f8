/*
 * Drives scripts/loopback.sh through child processes and keeps what it reports. Create takes the
 * state folder's path from the script's first output line, Start turns the options into arguments,
 * and both then reload the facts from the env files in that folder, which Fact, ClientEnv and Git
 * use afterwards. Create must come first, since paths are built from the stored state, and Stop
 * forgets it again. KorvoConfig builds a configuration file from the same facts. Children go
 * through RunProgram, which gives them the listed variables and nothing inherited.
 */
#include "tests/e2e/loopback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "support/strops.h"

namespace e2e {

namespace {

const char kScript[] = KORVO_SOURCE_DIR "/scripts/loopback.sh";

// What the script needs of the test's environment: nothing but a PATH.
const Vars kScriptEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};

// Splits at the first '=', so "A=b=c" gives A the value "b=c"; a line without one is skipped, and
// a repeated name keeps its last value. Entries already in vars stay, which is why ReadFacts
// clears its maps first. False means that the file did not open.
bool ReadLines(const std::string &path, Vars *vars) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) (*vars)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

std::string Tail(const std::string &path, size_t lines) {
    std::ifstream in(path);
    std::vector<std::string> all;
    std::string line;
    while (std::getline(in, line)) all.push_back(line);
    std::string out;
    // Compared before subtracting, because size_t would wrap: with a limit of 40, 100 lines start
    // at index 60 and 10 lines at 0.
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += all[i] + "\n";
    return out;
}

// A JSON string of text.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    // The casts below keep bytes from 0x80 up, negative where char is signed, from passing for
    // control characters, so UTF-8 text goes through unchanged.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Path "/a" with level "0" gives {"path": "/a", "levels": ["0"]}; an empty path drops its key
// instead of writing "".
std::string LogSection(const std::string &path, const std::vector<std::string> &levels) {
    std::string out = "{";
    if (!path.empty()) out += "\"path\": " + Quoted(path) + ", ";
    out += "\"levels\": [";
    for (size_t i = 0; i < levels.size(); ++i) out += (i ? ", " : "") + Quoted(levels[i]);
    return out + "]}";
}

}  // namespace

// Needs a Loopback whose Create succeeded: Fact gives "" for an unknown name, and file would then
// be "/korvo.json". The values are copies and do not follow the loopback later.
KorvoConfig::KorvoConfig(const Loopback &loopback)
    : file(loopback.Fact("ETC") + "/korvo.json"),
      reposDir(loopback.Fact("REPOS")),
      v9TicketsFile(loopback.Fact("VAR") + "/tickets"),
      v9TrustFile(loopback.Fact("VAR") + "/trust"),
      authKeysFile(loopback.Fact("AUTHORIZED_KEYS")),
      envPath(loopback.Fact("SERVICE_PATH")) {}

std::string KorvoConfig::Text() const {
    // Only v9User and minDiskSpace have a default to fall back on.
    const struct {
        const char *name;
        // Refers to the members without copying them; the table does not outlive this call.
        const std::string &value;
        bool optional;
    } keys[] = {{"reposDir", reposDir, false},         {"v9Port", v9Port, false},
                {"v9User", v9User, true},              {"v9TicketsFile", v9TicketsFile, false},
                {"v9TrustFile", v9TrustFile, false},   {"authKeysFile", authKeysFile, false},
                {"gitExecPath", gitExecPath, false},   {"envPath", envPath, false},
                {"authGroup", authGroup, false},       {"serverId", serverId, false},
                {"minDiskSpace", minDiskSpace, true}};
    std::string out = "{\"korvo\": {\n  \"log\": " + LogSection(logPath, levels);
    // A required key is written even when its value is empty, as ""; the optional ones vanish.
    // Numbers are written as JSON strings too.
    for (const auto &key : keys)
        if (!key.optional || !key.value.empty())
            out += ",\n  " + Quoted(key.name) + ": " + Quoted(key.value);
    return out + "\n}, \"v9qb\": {\"log\": " + LogSection(v9qbLogPath, levels) + "}}\n";
}

std::string KorvoConfig::Write() const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << Text();
    // Closing flushes the buffer, so a write that fails only now still shows in the stream's state
    // below.
    out.close();
    // The mode is set outright because the umask may have withheld read permission from others. A
    // failure marks the test as failed but does not end it, and the path is returned all the same.
    if (!out || chmod(file.c_str(), 0644) != 0) ADD_FAILURE() << "cannot write " << file;
    return file;
}

std::string Base64(const std::string &bytes) {
    StrBuf out;
    // The length is passed along, so a NUL inside the credentials is encoded like any other byte.
    StrOps::Base64Encode(StrPtr(bytes.data(), static_cast<int>(bytes.size())), out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

RunResult RunProgram(const std::vector<std::string> &argv, const Vars &env,
                     const std::string &cwd, const std::string &input) {
    RunArgv args;
    // env -i starts from an empty environment, sets the variables and then runs argv, looking a
    // bare name up in the PATH given here. The order matters: options, then NAME=value pairs, then
    // the program, whose name must hold no '=' or env would take it for another variable.
    args.AddArg("/usr/bin/env");
    args.AddArg("-i");
    if (!cwd.empty()) {
        args.AddArg("-C");
        args.AddArg(cwd.c_str());
    }
    for (const auto &var : env) args.AddArg((var.first + "=" + var.second).c_str());
    for (const std::string &arg : argv) args.AddArg(arg.c_str());

    StrBuf in, out;
    in.Set(input.data(), static_cast<int>(input.size()));
    RunCommandIo child;
    Error e;
    RunResult result;
    result.status = child.Run(args, in, &out, &e);
    result.output.assign(out.Text(), out.Length());
    // An error reported by the run itself is added to the output, and a status of 0 becomes -1, so
    // a caller that checks only the status still notices.
    if (e.Test()) {
        StrBuf msg;
        e.Fmt(&msg);
        result.output += msg.Text();
        if (result.status == 0) result.status = -1;
    }
    return result;
}

void AddSanitizerOptions(Vars *env) {
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name)) (*env)[name] = value;
}

bool Loopback::Create(std::string *why) {
    Vars env = kScriptEnv;
    AddSanitizerOptions(&env);
    RunResult made =
        RunProgram({"bash", kScript, "create", "--owner", std::to_string(getpid())}, env);
    // On failure state stays as it was, empty for a new object, so the destructor has nothing to
    // stop.
    if (made.status != 0) {
        *why = "loopback.sh create: " + made.output;
        return false;
    }
    state = made.output.substr(0, made.output.find('\n'));
    return ReadFacts(why);
}

bool Loopback::Start(const LoopbackOptions &options, std::string *why) {
    std::vector<std::string> argv = {"bash", kScript, "start", state, "--cgi", options.cgi};
    for (const std::string &bin : options.bins) {
        argv.push_back("--bin");
        argv.push_back(bin);
    }
    for (const auto &var : options.cgiEnv) {
        argv.push_back("--cgi-env");
        argv.push_back(var.first + "=" + var.second);
    }
    for (const auto &var : options.serviceEnv) {
        argv.push_back("--service-env");
        argv.push_back(var.first + "=" + var.second);
    }
    // The password travels on standard input, which keeps it out of the argument list that process
    // listings show.
    std::string input;
    if (!options.basicUser.empty()) {
        argv.push_back("--basic-auth");
        argv.push_back(options.basicUser);
        input = options.basicPassword + "\n";
    }
    // An optional tells an unset command from an empty one: an empty string is still passed on.
    if (options.forcedCommand) {
        argv.push_back("--forced-command");
        argv.push_back(*options.forcedCommand);
    }
    if (options.keysCommand) {
        argv.push_back("--keys-command");
        argv.push_back(*options.keysCommand);
    }
    if (options.apacheTimeout > 0) {
        argv.push_back("--timeout");
        argv.push_back(std::to_string(options.apacheTimeout));
    }
    // The servers hand the test's sanitizer settings on to what they run.
    Vars env = kScriptEnv;
    AddSanitizerOptions(&env);
    RunResult started = RunProgram(argv, env, "", input);
    if (started.status != 0) {
        *why = "loopback.sh start: " + started.output;
        return false;
    }
    // Read again because the servers' addresses and the client's environment exist only after the
    // start.
    return ReadFacts(why);
}

void Loopback::Stop() {
    // Makes a repeated call harmless, as when the destructor follows TearDown, which has already
    // stopped the servers.
    if (state.empty()) return;
    RunResult stopped = RunProgram({"bash", kScript, "stop", state}, kScriptEnv);
    if (stopped.status != 0) ADD_FAILURE() << "loopback.sh stop: " << stopped.output;
    // Forgotten even if the script failed, so it is not run twice for the same folder.
    state.clear();
    facts.clear();
    clientEnv.clear();
}

bool Loopback::ReadFacts(std::string *why) {
    facts.clear();
    if (!ReadLines(Path("env"), &facts)) {
        *why = "no " + Path("env");
        return false;
    }
    clientEnv.clear();
    // The result is not checked: after Create alone the file is not there yet, and clientEnv stays
    // empty.
    ReadLines(Path("client/env"), &clientEnv);  // written by Start
    return true;
}

std::string Loopback::Fact(const std::string &name) const {
    auto found = facts.find("LOOPBACK_" + name);
    return found == facts.end() ? "" : found->second;
}

LoopbackOptions PlainGitOptions(const std::string &root, const std::string &user,
                                const std::string &password) {
    RunResult exec = RunProgram({"git", "--exec-path"}, kScriptEnv);
    // The trailing newline has to go, or it would end up in the middle of the CGI's path.
    std::string gitExec = exec.output;
    while (!gitExec.empty() && gitExec.back() == '\n') gitExec.pop_back();
    LoopbackOptions options;
    options.cgi = gitExec + "/git-http-backend";
    options.cgiEnv = {{"GIT_PROJECT_ROOT", root}, {"GIT_HTTP_EXPORT_ALL", "1"}};
    options.basicUser = user;
    options.basicPassword = password;
    // git-shell runs what the client asked for, if it is a Git service; the
    // scp-like form names the repository relative to root.
    options.forcedCommand = "cd " + root + " && exec git-shell -c \"$SSH_ORIGINAL_COMMAND\"";
    return options;
}

Vars Loopback::ClientEnv() const {
    Vars env = clientEnv;
    AddSanitizerOptions(&env);
    return env;
}

RunResult Loopback::Git(const std::vector<std::string> &args, const std::string &cwd,
                        const Vars &extra) const {
    Vars env = ClientEnv();
    // Set last, so a test's own value wins over the client's environment and the sanitizer
    // settings.
    for (const auto &var : extra) env[var.first] = var.second;
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env, cwd.empty() ? Path("client/tmp") : cwd);
}

bool Loopback::GiveToAccount(const std::string &path, std::string *why) const {
    const std::string account = Account();
    // The account's group is expected to bear the account's name. The "--" keeps a path that
    // begins with '-' from being read as an option.
    RunResult given = RunProgram({"chown", "-R", account + ":" + account, "--", path}, kScriptEnv);
    if (given.status != 0) *why = "chown: " + given.output;
    return given.status == 0;
}

std::string Loopback::Logs() const {
    // Has to be called before Stop, which clears state; TearDown keeps that order. A log that
    // cannot be opened shows as an empty section.
    if (state.empty()) return "";
    std::ostringstream out;
    for (const char *log : {"apache/error.log", "sshd/sshd.log"})
        out << "--- " << Path(log) << "\n" << Tail(Path(log), 40);
    return out.str();
}

}  // namespace e2e
