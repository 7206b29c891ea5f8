#include "util/qbgitenv.h"

#include <cstring>

extern char **environ;

namespace QB {

namespace {

// What the service hands on: its own settings and request (the hooks and
// the remote helper read them), the hooks' hand-over, Git's own hook and
// quarantine variables, and the CGI request that http-backend reads.
const char *const kKept[] = {
    // The service and its request.
    "KORVO_CONFIG", "REPO_NAME", "REMOTE_USER", "GIT_PROJECT_ROOT", "GIT_HTTP_EXPORT_ALL",
    "KORVO_RCVPACK_DIR", "KORVO_RCVPACK_FILE",
    // The push's repository lock, which the pre-receive hook takes, and
    // the check of its commands as the client sent them, and the pipe on
    // which that hook tells the service whether it refused.
    "KORVO_REPO_LOCK_FD", "KORVO_PUSH_CHECK_FD", "KORVO_PUSH_VERDICT_FD",
    // Where the hooks and the helper log, and whose request their lines name.
    "KORVO_LOG_FILE", "SSH_CLIENT",
    // The process.
    "PATH", "HOME", "TMPDIR", "GIT_EXEC_PATH", "GIT_PROTOCOL",
    // Set by Git for its hooks; a push from the pre-receive hook needs the
    // quarantine to see the objects being received.
    "GIT_DIR", "GIT_QUARANTINE_PATH", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    // CGI/1.1 meta-variables.
    "AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE", "PATH_INFO",
    "PATH_TRANSLATED", "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_IDENT", "REMOTE_PORT",
    "REQUEST_METHOD", "REQUEST_URI", "SCRIPT_NAME", "SCRIPT_FILENAME", "SERVER_NAME",
    "SERVER_PORT", "SERVER_PROTOCOL", "SERVER_SOFTWARE", "SERVER_ADDR", "DOCUMENT_ROOT", "HTTPS",
    // The sanitizers of a test build read theirs in every program.
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
};

// Request headers that carry credentials (or, for Proxy, redirect a
// program's own HTTP traffic): no Git child needs them.
const char *const kDroppedHeaders[] = {"HTTP_AUTHORIZATION", "HTTP_COOKIE", "HTTP_PROXY"};

const char *const kFixed[] = {"LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1"};

std::string &SearchPath() {
    static std::string path;
    return path;
}

std::string PathEntry(const char *processPath) {
    std::string path = SearchPath();
    if (processPath && *processPath) {
        if (!path.empty()) path += ':';
        path += processPath;
    }
    return "PATH=" + path;
}

}  // namespace

bool GitEnvironmentKeeps(const std::string &name) {
    for (const char *kept : kKept)
        if (name == kept) return true;
    if (name.compare(0, 5, "HTTP_") != 0) return false;
    for (const char *dropped : kDroppedHeaders)
        if (name == dropped) return false;
    return true;
}

std::vector<std::string> GitEnvironment() {
    std::vector<std::string> entries;
    bool hasPath = false;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *eq = strchr(*entry, '=');
        if (!eq) continue;
        const std::string name(*entry, static_cast<size_t>(eq - *entry));
        if (name == "LC_ALL" || name == "GIT_CONFIG_NOSYSTEM") continue;
        if (name == "PATH") {
            if (hasPath) continue;
            hasPath = true;
            entries.push_back(PathEntry(eq + 1));
        } else if (GitEnvironmentKeeps(name)) {
            entries.emplace_back(*entry);
        }
    }
    if (!hasPath && !SearchPath().empty()) entries.push_back(PathEntry(nullptr));
    for (const char *fixed : kFixed) entries.emplace_back(fixed);
    return entries;
}

void SetGitSearchPath(const std::string &envPath) {
    SearchPath() = envPath;
}

const char kSyncForPush[] = "KORVO_SYNC_FOR_PUSH";

}  // namespace QB
