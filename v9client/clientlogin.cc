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
    gLog5 << "Sucessful login of: " << RequestUser() << " at port: " << Port() << std::endl;
}

}  // namespace QB
