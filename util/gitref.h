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

// Git's rule for a branch name, as git check-ref-format --branch applies it
// outside a repository (where nothing like "@{-1}" stands for another
// branch): no leading "-", not "HEAD", and refs/heads/ followed by the name
// a valid ref.  Empty when the name is fine, else what is wrong with it.
std::string GitBranchNameFault(const std::string &name);

// Every character one of 0-9, a-f, A-F (true for an empty text).
bool IsHexString(const std::string &text);
// 40 characters and IsHexString.
bool IsSha1(const std::string &text);

// One ref update as Git's pre-receive and post-receive hooks give it.
struct RefUpdateLine {
    std::string oldId;
    std::string newId;
    std::string ref;
};

// The line grammar of the hooks and of the pre-receive hook's hand-over
// file.  A line (without its line feed) is fields separated by single
// blanks: two ids (IsSha1) and a ref (GitRefNameFault accepts it).  Any
// other line is refused whole: false, out untouched.
// Git's input: "OLD NEW REF".
bool ParseHookLine(const std::string &line, RefUpdateLine *out);
// The hand-over file: "update REF NEW OLD".
bool ParseHandOverLine(const std::string &line, RefUpdateLine *out);
std::string HandOverLine(const RefUpdateLine &update);  // without the line feed

}  // namespace QB
