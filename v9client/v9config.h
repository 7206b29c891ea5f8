// The settings a server conversation reads on every use: where the server
// is, who asks, and for which repository.  The service implements it from
// its configuration and request (QB::CmdV9Config), the remote helper from
// its remote URL.
#pragma once

#include <string>

namespace QB {

class V9Config {
public:
    virtual ~V9Config() = default;

    virtual std::string GetV9Port() = 0;
    // The user of the Git request; may be empty.
    virtual std::string GetUser() = 0;
    virtual std::string GetV9TicketsFile() = 0;
    virtual std::string GetV9TrustFile() = 0;
    // The service account.
    virtual std::string GetV9User() = 0;
    // Without a leading "//".
    virtual std::string GetRepoName() = 0;
    // May hold "none".
    virtual std::string GetServerId() = 0;
};

}  // namespace QB
