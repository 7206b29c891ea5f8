#include "v9client/clientlogin.h"

#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/clientlogin";

}  // namespace

ClientLogin::ClientLogin(V9Config *config, const std::string &password) : V9Client(config)
{
    mPromptReply = password;
}

ClientLogin::~ClientLogin()
{
    // Not left behind in freed memory.
    mPromptReply.assign(mPromptReply.size(), '\0');
}

void ClientLogin::Run()
{
    FunctionTrace trace("void QB::ClientLogin::Run()");
    // The client library puts a default user in place of an empty name and
    // "_" in place of blanks: the password would be checked for a user
    // other than the one the request names.
    const std::string user = RequestUser();
    if (user.empty() || user.find(' ') != std::string::npos) {
        gLog5 << "Login failed." << std::endl;
        throw QbV9Exception(V9NotAuthenticated,
                            "User is not authenticated: the user name '" + user +
                                "' cannot be checked.",
                            kSource, __LINE__);
    }
    try {
        RunCommand("login", {"-p"}, nullptr);
    } catch (const QbV9Exception &e) {
        // A refused password is the login-required error: it is the
        // verdict here, not a problem of the service account.
        if (e.Code() != V9GitServerTicket)
            throw;
    }
    if (mHasError) {
        gLog5 << "Login failed." << std::endl;
        throw QbV9Exception(V9NotAuthenticated, "User is not authenticated: " + mErrorText,
                            kSource, __LINE__);
    }
    gLog5 << "Sucessful login of: " << user << " at port: " << Port() << std::endl;
}

}  // namespace QB
