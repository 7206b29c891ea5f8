// What the handlers that carry secrets (the login challenge, password
// prompts, tickets) share.
#pragma once

#include "support/strbuf.h"

class Client;

// From this server level on the client remembers the digest of a digested
// answer, and it keys the exchanges that follow.
const int kServerRemembersDigest = 20;
// From this level on a digested answer is bound to the server's address.
const int kServerBindsAddress = 29;

// MD5 of text as 32 upper-case hexadecimal digits.
void Md5Text(const StrPtr &text, StrBuf *out);
// value, converted to UTF-8 when the session translates, so that both
// sides digest the same bytes.
void SecretToUtf8(Client *client, StrBuf *value);
// A copy of p, empty for null.
StrBuf CopyOf(const StrPtr *p);
