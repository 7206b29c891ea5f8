/*
 * Builds the version banner in the caller's buffer, replacing its content, from fixed text, the
 * variant's extra lines and the build's ident and date.
 */
#include "support/ident.h"

#include <openssl/crypto.h>

#include <cstring>

#include "support/strbuf.h"

void VersionIdent::Format(StrBuf *out, int variant) const
{
    out->Clear();
    out->Append("Korvo Bridge, a Git service for Tarsel versioning depots.\n");
    out->Append("Copyright 2026 Tarsel Software. All rights reserved.\n");
    out->Append("This product includes software developed by the OpenSSL Project\n");
    out->Append("for use in the OpenSSL Toolkit (https://www.openssl.org/)\n");
    out->Append("Version of OpenSSL Libraries: ");
    // This asks the OpenSSL library loaded at run time, which may differ from the headers used for
    // the build.
    out->Append(OpenSSL_version(OPENSSL_VERSION));
    out->Append("\n");
    out->Append("See 'v9 help legal' for the licences of the software\n");
    out->Append("that this program includes.\n");
    if (variant == 0) {
        out->Append("Extensions/scripting support built-in.\n");
        out->Append("Parallel sync threading built-in.\n");
    } else if (variant == 2) {
        out->Append("Using no memory manager.\n");
    }
    const char *id = ident ? ident : "";
    out->Append("Rev. ");
    // Skips the four characters "@(#)": "@(#)A/B/1/2" prints as "Rev. A/B/1/2". A null or shorter
    // ident prints nothing here.
    out->Append(strlen(id) >= 4 ? id + 4 : "");
    out->Append(" (");
    out->Append(date ? date : "");
    out->Append(").\n");
}
