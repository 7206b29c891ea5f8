// Authentication as the client library expects a server to do it.
//
// Users have the MD5 digest of their password; a login issues a ticket
// (32 hexadecimal digits) per user and server address, valid for
// kTicketSeconds.  Before every command that needs a login the server
// sends "client-Crypto" with a fresh token, and the client answers with
// MD5(token + secret), where the secret is its ticket or its password's
// digest, bound to the server's address (MD5(answer + address)) above
// server level 28.  A ticket always counts; a password only while the
// security level is below 3.  Anything else gets the login-required
// error, which the client recognises by its number.
#pragma once

#include <string>

class Error;

namespace standin {

class Command;
class Session;

const int kTicketSeconds = 12 * 60 * 60;

// The security level the session announced.
int AnnouncedSecurity(const Session &s);

// The check of the wrapper for rows that need a login: true when the
// command's user may go on.  A store without users lets every command
// through (a new server, nobody to check).
bool CheckLogin(Command &cmd, Error *e);

// 32 random upper-case hexadecimal digits from the system's strong source:
// challenges, salts and tickets must not be guessable.  False (and e)
// when that source fails: nothing weaker is handed out instead.
bool RandomHex32(std::string *out, Error *e);
std::string Md5Hex(const std::string &text);

// Whether an address the client says it reached ("host:port", or the
// host alone) is this session's own end of the connection.  Without an
// address of its own (standard input and output) the session takes it.
bool NamesThisServer(Session &s, const std::string &daddr);

// The answer a client gives for secret under a challenge: MD5(challenge +
// secret), then, with an address, MD5(that + address).
std::string ChallengeAnswer(const std::string &challenge, const std::string &secret,
                            const std::string &daddr);

}  // namespace standin
