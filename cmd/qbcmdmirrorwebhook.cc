#include "cmd/qbcmdmirrorwebhook.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "cmd/qbcmdmirrorwebhooklist.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "mirror/mirrorchannel.h"
#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "v9client/repos.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbcmdmirrorwebhook";

std::string &DaemonProgram() {
    static std::string program;
    return program;
}

// A payload URL for the log: outside text, so no line of its own, and no
// credentials.
std::string Shown(const std::string &url) {
    return LogSafeText(UrlForDisplay(url));
}

void LogKey(const char *key, const std::string &value) {
    gLog3 << key << " = " << (value.empty() ? std::string("<none>") : Shown(value)) << std::endl;
}

// The working copy of a stored URL, compared with the payload's: the
// ".git" suffix follows the payload's URLs.
std::string Comparable(const std::string &stored, const std::string &sshUrl,
                       const std::string &httpUrl) {
    std::string u = RemoveUrlCredentials(stored);
    bool allGit = true;
    for (const std::string *url : {&sshUrl, &httpUrl})
        if (!url->empty() && !EndsWith(*url, ".git")) allGit = false;
    if (allGit) {
        if (!EndsWith(u, ".git")) {
            u += ".git";
            gLog5 << "Appended '.git' to " << UrlForDisplay(u) << std::endl;
        }
    } else if (EndsWith(u, ".git")) {
        u.erase(u.size() - 4);
        gLog5 << "Removed '.git' from " << UrlForDisplay(u) << std::endl;
    }
    return u;
}

std::string Hex(const unsigned char *data, unsigned int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

void VerifyHub(const char *algorithm, const char *header, const std::string &signature,
               const MirrorConfig &record, const std::string &body) {
    // An empty token would make every sender's HMAC the expected one.
    if (record.secretToken.empty()) RefuseWebhook("the mirror has no secret token");
    if (SecretEquals(signature, std::string(algorithm) + "=" +
                                    HubSignatureDigest(algorithm, record.secretToken, body)))
        return;
    RefuseWebhook(std::string("invalid request: signature does not match (") + header + ")");
}

}  // namespace

void ThrowInvalidPost() {
    throw QbHttpException(HttpBadRequest, "Invalid POST request.", kSource, __LINE__);
}

void ThrowBadRequest(const std::string &message) {
    throw QbHttpException(HttpBadRequest, message, kSource, __LINE__);
}

void RefuseWebhook(const std::string &why) {
    // The sender learns nothing of which check failed; the log says it.
    LogFailure("webhook refused: %s", why.c_str());
    ThrowInvalidPost();
}

bool SecretEquals(const std::string &given, const std::string &expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string HubSignatureDigest(const std::string &algorithm, const std::string &key,
                               const std::string &body) {
    const EVP_MD *md = algorithm == "sha256" ? EVP_sha256() : EVP_sha1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(body.data()), body.size(), digest, &length))
        return std::string();
    return Hex(digest, length);
}

void VerifyHubSignature(const std::string &signature, const MirrorConfig &record,
                        const std::string &body) {
    VerifyHub("sha1", "X-Hub-Signature", signature, record, body);
}

void VerifyHubSignature256(const std::string &signature, const MirrorConfig &record,
                           const std::string &body) {
    VerifyHub("sha256", "X-Hub-Signature-256", signature, record, body);
}

void CheckGitLabToken(const std::string &token, const MirrorConfig &record) {
    if (record.secretToken.empty()) RefuseWebhook("the mirror has no secret token");
    if (SecretEquals(token, record.secretToken)) return;
    RefuseWebhook("invalid request: token does not match (X-Gitlab-Token)");
}

WebhookUrls ReadWebhookUrls(const std::string &body, const char *sshKey, const char *httpKey) {
    const boost::property_tree::ptree tree = ParseJsonRequest(body);
    WebhookUrls urls;
    urls.sshUrl = tree.get<std::string>(sshKey, "");
    urls.httpUrl = tree.get<std::string>(httpKey, "");
    return urls;
}

// The payload's URLs, logged; a body that is no JSON gets a plain 400
// (never an internal error), one without URLs "Invalid POST request.".
static WebhookUrls PayloadUrls(const std::string &body, const char *sshKey, const char *httpKey) {
    WebhookUrls urls;
    try {
        urls = ReadWebhookUrls(body, sshKey, httpKey);
    } catch (const QbRuntimeException &) {
        throw;  // beyond the size limits: already answered
    } catch (const std::exception &) {
        // The body may carry anything: only its size goes to the log.
        gLog3 << "Error: HTTP malformed JSON request" << std::endl
              << body.size() << " bytes" << std::endl;
        ThrowBadRequest("Error: HTTP malformed JSON request");
    }
    if (urls.sshUrl.empty() && urls.httpUrl.empty())
        RefuseWebhook(std::string("missing ") + sshKey + " and " + httpKey);
    // A sender may name the upstream with its credentials: the stored URLs
    // hold none, and the server is never asked with them, also when they
    // are in a URL that no mirror could take (a password in an ssh URL).
    urls.sshUrl = PlainUpstreamUrl(urls.sshUrl);
    urls.httpUrl = PlainUpstreamUrl(urls.httpUrl);
    LogKey(sshKey, urls.sshUrl);
    LogKey(httpKey, urls.httpUrl);
    return urls;
}

int CmdMirrorWebhook::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    bool found = false;
    mEnv->Lookup("HTTP_X_GITLAB_EVENT", &found);
    if (found) return HandleGitLab();
    mEnv->Lookup("HTTP_X_GITHUB_EVENT", &found);
    if (found) return HandleGitHub();
    mEnv->Lookup("HTTP_X_OFY_EVENT", &found);
    if (found) return HandleOfy();
    RefuseWebhook("missing X-?-Event (no X-Gitlab-Event, X-GitHub-Event or X-OFY-Event header)");
}

int CmdMirrorWebhook::HandleGitLab() {
    QB_TRACE_FUNCTION();
    bool found = false;
    const std::string token = mEnv->Lookup("HTTP_X_GITLAB_TOKEN", &found);
    if (!found) RefuseWebhook("missing X-Gitlab-Token");
    const std::string body = ReadRequestBody(*mEnv);
    if (body.empty()) {
        gLog3 << "Error: HTTP request body is empty" << std::endl;
        ThrowBadRequest("Error: HTTP request body is empty");
    }
    const char sshKey[] = "project.git_ssh_url", httpKey[] = "project.git_http_url";
    const WebhookUrls urls = PayloadUrls(body, sshKey, httpKey);
    const MirrorConfig record = FindMirrorConfig(urls.sshUrl, urls.httpUrl);
    SetLoggedRequest(mEnv->mUser, record.repoName);
    CheckGitLabToken(token, record);
    return Tail(record, false);
}

int CmdMirrorWebhook::HandleGitHub() {
    QB_TRACE_FUNCTION();
    return HandleSigned("repository.clone_url", false);
}

int CmdMirrorWebhook::HandleOfy() {
    QB_TRACE_FUNCTION();
    return HandleSigned("repository.https_url", true);
}

int CmdMirrorWebhook::HandleSigned(const char *httpKey, bool ofy) {
    bool has1 = false, has256 = false;
    const std::string signature = mEnv->Lookup("HTTP_X_HUB_SIGNATURE", &has1);
    const std::string signature256 = mEnv->Lookup("HTTP_X_HUB_SIGNATURE_256", &has256);
    if (!has1 && !has256) RefuseWebhook("missing X-Hub-Signature");
    const std::string body = ReadRequestBody(*mEnv);
    const char sshKey[] = "repository.ssh_url";
    const WebhookUrls urls = PayloadUrls(body, sshKey, httpKey);
    if (ofy) gLog3 << "Finding repo associated with given urls" << std::endl;
    const MirrorConfig record = FindMirrorConfig(urls.sshUrl, urls.httpUrl);
    SetLoggedRequest(mEnv->mUser, record.repoName);
    // The SHA-256 signature, when the sender gives it, is the one that
    // counts: a right SHA-1 one beside a wrong SHA-256 one is no proof.
    if (has256)
        VerifyHubSignature256(signature256, record, body);
    else
        VerifyHubSignature(signature, record, body);
    return Tail(record, ofy);
}

MirrorConfig CmdMirrorWebhook::FindMirrorConfig(const std::string &sshUrl,
                                                const std::string &httpUrl) {
    QB_TRACE_FUNCTION();
    const std::string described =
        "\"" + Shown(sshUrl) + "\", or \"" + Shown(httpUrl) + "\"";
    Repos repos(GetV9Config());
    const StrVec names = repos.GetMirroredRepoList(sshUrl, httpUrl);
    if (names.empty()) {
        const std::string message = "Error matching repoName for " + described;
        gLog3 << message << std::endl;
        ThrowBadRequest(message);
    }
    // The server matches by part of the URL: only the records whose whole
    // URL is one of the payload's count, and they must be exactly one.
    std::vector<MirrorConfig> matches;
    for (const std::string &listed : names) {
        std::string path;
        if (!MirrorCachePath(listed, &path)) continue;
        const std::string name = path.substr(2);
        MirrorConfig record = GetMirrorConfig(path);
        if (!record.found) continue;
        const std::string u = Comparable(record.upstreamUrl, sshUrl, httpUrl);
        if ((!sshUrl.empty() && u == sshUrl) || (!httpUrl.empty() && u == httpUrl)) {
            gLog3 << "Found matching repoName: \"" << name << "\"" << std::endl;
            matches.push_back(record);
            continue;
        }
        gLog5 << "Mismatch in mirror urls: continue " << path << " config.valid=" << "1"
              << " upstrsUrl=" << UrlForDisplay(u) << " sshUrl=" << Shown(sshUrl)
              << " httpUrl=" << Shown(httpUrl) << std::endl;
    }
    if (matches.size() > 1) {
        const std::string message = "Error matching repoName for " + described;
        gLog3 << message << std::endl;
        ThrowBadRequest(message);
    }
    if (matches.empty())
        RefuseWebhook(std::string("missing, invalid, or mismatched ") + "Mirroring-Config" +
                      " for " + Shown(sshUrl) + " or " + Shown(httpUrl));
    return matches.front();
}

int CmdMirrorWebhook::Tail(const MirrorConfig &record, bool ofy) {
    const std::string upstream = UrlForDisplay(record.upstreamUrl);
    if (record.status != "enabled")
        return WriteResponse("200 OK", "ignoring disabled mirror from " + upstream + " to " +
                                           record.downstreamRepo);
    if (ofy) gLog3 << "Sending request to KOrvo daemon and starting it" << std::endl;
    sendRequest(record.repoName);
    StartMirrorDaemon(record.repoName);
    if (ofy) gLog3 << "About to send response back to OrvanFlockyard and return" << std::endl;
    return WriteResponse("200 OK", "mirror from " + upstream + " to " + record.downstreamRepo);
}

int CmdMirrorWebhook::WriteResponse(const std::string &status, const std::string &body) {
    BeginHttpReply();
    std::cout << "Status: " << status << "\n"
              << "Content-Type: text/plain\n"
              << "\n";
    if (!body.empty()) std::cout << body << "\n";
    std::cout.flush();
    return 0;
}

std::string SetMirrorDaemonProgram(const std::string &program) {
    std::string previous = DaemonProgram();
    DaemonProgram() = program;
    return previous;
}

std::string SelfExePath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

void StartMirrorDaemon(const std::string &repoName) {
    QB_TRACE_FUNCTION();
    // Whatever is buffered belongs to this process alone.
    std::cout.flush();
    fflush(nullptr);
    const std::string program = DaemonProgram().empty() ? SelfExePath() : DaemonProgram();
    const pid_t first = fork();
    if (first < 0) RefuseWebhook(std::string("first fork failed") + strerror(errno));
    if (first > 0) {
        gLog3 << "daemon started with pid " << first << std::endl;
        return;
    }

    // The children end with _exit: they must not run the parent's
    // destructors or flush its buffers a second time.
    setsid();
    // Group write stays allowed, as for the files of the service account's
    // group; nothing becomes writable for others.
    umask(002);
    const pid_t second = fork();
    if (second < 0) {
        gLog3 << "second fork failed" << strerror(errno) << std::endl;
        _exit(0);
    }
    if (second > 0) {
        gLog3 << "second fork pid is " << second << std::endl;
        _exit(0);
    }

    // The web server waits for the end of the reply: the daemon keeps none
    // of the request's descriptors, and has its standard streams on
    // /dev/null so that no file it opens later becomes one of them.
    closefrom(0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open("/dev/null", O_WRONLY);
    (void)in;
    (void)out;
    (void)err;
    const char *argv[] = {"korvo-daemon", "--mirrorhooks", "daemon", repoName.c_str(), nullptr};
    execv(program.c_str(), const_cast<char *const *>(argv));
    gLog3 << "error starting daemon for " << repoName << " : " << strerror(errno) << std::endl;
    _exit(0);
}

}  // namespace QB
