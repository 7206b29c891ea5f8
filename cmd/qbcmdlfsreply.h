// The reply of the Git LFS commands: headers with the LFS content type and
// the JSON body, on standard output.
#pragma once

#include <string>

namespace QB {

// text becomes the status line's reason: control characters (a server's
// text may hold line ends) turn into blanks.
void WriteLfsReply(int status, const std::string &text, const std::string &body);

}  // namespace QB
