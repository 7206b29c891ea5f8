// The webhook receiver: a Git host (GitLab, GitHub or OFY) posts an event
// about an upstream repository to "/mirrorhooks"; the mirror that follows
// that upstream is found, the sender is checked against the mirror's secret
// token, and the mirror's daemon is woken.  Nothing is fetched here.
#pragma once

#include <string>

#include "cmd/qbcmd.h"
#include "mirror/mirrorconfig.h"

namespace QB {

class CmdMirrorWebhook : public Cmd {
public:
    using Cmd::Cmd;

    // 0 after the reply; rejections are QbHttpException HttpBadRequest.
    int operator()() override;

    int HandleGitLab();
    int HandleGitHub();
    int HandleOfy();
    // The record of the one mirror whose upstream URL, without credentials,
    // is one of the payload's URLs; throws otherwise.
    MirrorConfig FindMirrorConfig(const std::string &sshUrl, const std::string &httpUrl);
    int WriteResponse(const std::string &status, const std::string &body);

private:
    // The signed providers: the signature headers checked against the raw
    // body once the mirror is known.
    int HandleSigned(const char *httpUrlKey, bool ofy);
    // The reply, and for an enabled mirror one request and a daemon.
    int Tail(const MirrorConfig &record, bool ofy);
};

// The two URLs a payload names, by the provider's keys; empty when absent.
struct WebhookUrls {
    std::string sshUrl;
    std::string httpUrl;
};
WebhookUrls ReadWebhookUrls(const std::string &body, const char *sshKey, const char *httpKey);

// GitHub and OFY (X-Hub-Signature): "sha1=" and the lower-case hex
// HMAC-SHA1 of the raw body keyed with the secret token.  Returns when
// right, throws otherwise; an empty token matches nothing.
void VerifyHubSignature(const std::string &signature, const MirrorConfig &record,
                        const std::string &body);
// The same for X-Hub-Signature-256: "sha256=" and HMAC-SHA256.
void VerifyHubSignature256(const std::string &signature, const MirrorConfig &record,
                           const std::string &body);
// The lower-case hex HMAC of body keyed with key; algorithm "sha1" or
// "sha256".
std::string HubSignatureDigest(const std::string &algorithm, const std::string &key,
                               const std::string &body);
// GitLab: the token equals the record's secret token; throws otherwise.
void CheckGitLabToken(const std::string &token, const MirrorConfig &record);
// Equal texts, compared in time that does not depend on where they differ.
bool SecretEquals(const std::string &given, const std::string &expected);

// Detaches a daemon process for the repository (a double fork, then
// "korvo-daemon --mirrorhooks daemon repoName"); only the caller returns.
void StartMirrorDaemon(const std::string &repoName);
// The program StartMirrorDaemon runs; empty means SelfExePath.  For tests,
// which are not korvo.  Returns the previous one.
std::string SetMirrorDaemonProgram(const std::string &program);
// The target of /proc/self/exe; empty when it cannot be read.
std::string SelfExePath();

// QbHttpException HttpBadRequest "Invalid POST request.", or the message.
[[noreturn]] void ThrowInvalidPost();
[[noreturn]] void ThrowBadRequest(const std::string &message);
// A failure line "webhook refused: " + why (which check failed, never a
// secret or what the sender gave for it), then ThrowInvalidPost: the
// sender's answer is the same whatever failed.
[[noreturn]] void RefuseWebhook(const std::string &why);

}  // namespace QB
