// Checks a Git user's password against v9d ("login -p", as that user),
// for requests over HTTP.  The password lives only in this object and is
// never logged.
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class ClientLogin : public V9Client {
public:
    ClientLogin(V9Config *config, const std::string &password);
    ~ClientLogin() override;

    // Returns when the server accepts the password; otherwise throws
    // QbV9Exception code V9NotAuthenticated (V9ConnectionFailed when the
    // server cannot be reached).
    void Run();
};

}  // namespace QB
