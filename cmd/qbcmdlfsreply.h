// The reply of the Git LFS commands: headers with the LFS content type and
// the JSON body, on standard output.
#pragma once

#include <string>

namespace QB {

class QbRuntimeException;

// The status of a failure once the user has logged in: the exception's,
// except that 401, which makes a client forget the password the server
// has just taken, becomes 500.
int StatusAfterLogin(const QbRuntimeException &e);

// The failure line of a refusal that an LFS command answers itself, in the
// form the front end gives a refused Git request: who asked and why, the
// description of the exception that caused it when there is one, else the
// status and the reason.  One line for each refusal.
void LogLfsRefusal(int status, const std::string &reason, const QbRuntimeException *cause = nullptr);

// text becomes the status line's reason: control characters (a server's
// text may hold line ends) turn into blanks.
void WriteLfsReply(int status, const std::string &text, const std::string &body);

}  // namespace QB
