// Webhook payloads as GitHub, GitLab and OFY send them, or anyone else: the
// body goes through the limits and the JSON reader and the provider's URL
// keys are read; then the signature check runs over the same bytes.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "cmd/qbcmdmirrorwebhook.h"
#include "util/qbexception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    static const char *const keys[][2] = {
        {"project.git_ssh_url", "project.git_http_url"},
        {"repository.ssh_url", "repository.clone_url"},
        {"repository.ssh_url", "repository.https_url"},
    };
    for (const auto &pair : keys) {
        try {
            (void)QB::ReadWebhookUrls(body, pair[0], pair[1]);
        } catch (const std::exception &) {
        }
    }
    QB::MirrorConfig record;
    record.secretToken = "0b1f7d0e-3c2a-4d7b-9a51-2f1e6c8d9b00";
    const std::string right = "sha1=" + QB::HubSignatureDigest("sha1", record.secretToken, body);
    try {
        QB::VerifyHubSignature(right, record, body);
    } catch (const QB::QbRuntimeException &) {
        abort();  // the right signature must pass
    }
    try {
        QB::VerifyHubSignature256(body.substr(0, 71), record, body);
    } catch (const QB::QbRuntimeException &) {
    }
    return 0;
}
