// Names and ids as Git takes them, for values that arrive from elsewhere (a
// server's answer, a client's request) before they reach Git or a command
// line.
#pragma once

#include <string>

namespace QB {

// Git's check-ref-format rules for a full ref name (at least two
// components, as without --allow-onelevel), with no leading "-" either, so
// that no command line reads it as an option.  Empty when the name is fine,
// else what is wrong with it.
std::string GitRefNameFault(const std::string &ref);

// Every character one of 0-9, a-f, A-F (true for an empty text).
bool IsHexString(const std::string &text);
// 40 characters and IsHexString.
bool IsSha1(const std::string &text);

}  // namespace QB
