// Shared by the form definition and parser tests.
#pragma once

#include <string>

#include "support/error.h"
#include "support/strbuf.h"

// Every message of e, newest first, as the user would read them.
inline std::string Fmt(const Error &e)
{
    StrBuf b;
    e.Fmt(&b);
    return b.Text();
}
