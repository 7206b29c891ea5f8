#include "rpc/rpctrace.h"

#include <cstdint>
#include <cstring>

#include "support/debug.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunable.h"

namespace {

// Values longer than this are not written out in full.
const int kShownValue = 109;
const int kTruncatedValue = 40;

// Names whose values are credentials, after any index suffix ("token2",
// "dhash0", "x1,2") is taken off.  "digest" and "mangle" are the salts of
// a password answer: with the answer they let a password be guessed
// offline, or, for a mangled one, read.
const char *const kSecretNames[] = {
    "token", "dhash", "digest", "mangle", "password", "passwd", "ticket",
};

// Functions whose "data" is a credential: a ticket or password handed to
// the client.  A prompt's answer is recognised by context instead.
const char *const kSecretDataFuncs[] = {
    "client-SetPassword",
};

// Handlers whose reply's "data" may hold a credential: a prompt's answer,
// and input the command was given (a form can hold a secret, such as a
// mirror's webhook token).
const char *const kSecretReplyContexts[] = {
    "client-Prompt",
    "client-InputData",
};

thread_local StrBufDict *promptReplies = nullptr;

bool ContainsNoCase(const char *text, int length, const char *word) {
    int n = static_cast<int>(strlen(word));
    for (int i = 0; i + n <= length; ++i)
        if (!strncasecmp(text + i, word, n)) return true;
    return false;
}

bool InList(const StrPtr &s, const char *const *list, int count) {
    for (int i = 0; i < count; ++i)
        if (s == list[i]) return true;
    return false;
}

uint32_t GetLength(const char *p) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

// One variable of a body that may come from anyone: false when the bytes
// at p do not hold a whole one.
bool NextVar(const char *p, const char *end, int *nameLength, uint32_t *valueLength) {
    const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
    if (!nul) return false;
    const int n = static_cast<int>(static_cast<const char *>(nul) - p);
    if (end - p < n + 5) return false;
    const uint32_t v = GetLength(p + n + 1);
    if (v & 0x80000000u) return false;
    const int64_t size = n + 5 + static_cast<int64_t>(v) + 1;
    if (size > end - p || p[size - 1] != 0) return false;
    *nameLength = n;
    *valueLength = v;
    return true;
}

}  // namespace

bool RpcTrace::IsSecret(const StrPtr &name, const StrPtr *func, const StrPtr *context) {
    const char *t = name.Text();
    int n = name.Length();
    if (ContainsNoCase(t, n, "passw") || ContainsNoCase(t, n, "ticket") ||
        ContainsNoCase(t, n, "secret"))
        return true;
    int base = n;
    while (base > 0 && ((t[base - 1] >= '0' && t[base - 1] <= '9') || t[base - 1] == ',')) --base;
    StrPtr stem(t, base);
    const int names = sizeof(kSecretNames) / sizeof(kSecretNames[0]);
    if (InList(stem, kSecretNames, names)) return true;
    if (name != "data") return false;
    const int funcs = sizeof(kSecretDataFuncs) / sizeof(kSecretDataFuncs[0]);
    if (func && InList(*func, kSecretDataFuncs, funcs)) return true;
    // Built while handling a prompt or a request for input: the answer.
    const int contexts = sizeof(kSecretReplyContexts) / sizeof(kSecretReplyContexts[0]);
    if (context && InList(*context, kSecretReplyContexts, contexts)) return true;
    return func && promptReplies && promptReplies->GetVar(*func);
}

void RpcTrace::Var(const char *who, const char *name, const char *value, int valueLength,
                   const char *sep, bool secret) {
    int level = Tunables::DebugLevel(DT_RPC);
    if (level < 3) return;
    if (secret) {
        // The length tells an empty credential from a wrong one; the
        // value stays out at every level.
        DebugLog::Printf("%s %s = <secret, %d bytes>\n", who, name, valueLength);
    } else if (valueLength <= kShownValue) {
        DebugLog::Printf("%s %s = %s\n", who, name, value);
    } else if (level >= 9) {
        StrBuf head, shown;
        head.Set(value, kTruncatedValue);
        StrOps::EncodeNonPrintable(head, shown, false, false);
        DebugLog::Printf("%s %s%s<truncated> %s\n", who, name, sep, shown.Text());
    } else {
        DebugLog::Printf("%s %s = %s\n", who, name, "<big>");
    }
}

void RpcTrace::Body(const char *who, const char *body, int length, const char *sep,
                    const StrPtr *context) {
    if (Tunables::DebugLevel(DT_RPC) < 3) return;
    // Two walks: the function decides what "data" is, and it usually comes
    // last.  The caller vouches for the layout up to length.
    const char *end = body + length;
    StrPtr func;
    bool haveFunc = false;
    for (const char *p = body; p < end;) {
        int n = static_cast<int>(strlen(p));
        uint32_t v = GetLength(p + n + 1);
        if (!haveFunc && StrPtr(p, n) == "func") {
            func = StrPtr(p + n + 5, static_cast<int>(v));
            haveFunc = true;
        }
        p += n + 5 + v + 1;
    }
    for (const char *p = body; p < end;) {
        int n = static_cast<int>(strlen(p));
        uint32_t v = GetLength(p + n + 1);
        const char *value = p + n + 5;
        bool secret = IsSecret(StrPtr(p, n), haveFunc ? &func : nullptr, context);
        Var(who, p, value, static_cast<int>(v), sep, secret);
        p += n + 5 + v + 1;
    }
}

void RpcTrace::DumpBody(const char *direction, const char *body, int length,
                        const StrPtr *context) {
    const char *end = body + length;
    StrPtr func;
    bool haveFunc = false;
    int nameLength = 0;
    uint32_t valueLength = 0;
    for (const char *p = body; p < end && NextVar(p, end, &nameLength, &valueLength);
         p += nameLength + 5 + valueLength + 1) {
        if (StrPtr(p, nameLength) == "func") {
            func = StrPtr(p + nameLength + 5, static_cast<int>(valueLength));
            haveFunc = true;
            break;
        }
    }
    // The bytes as they travel, each secret value in place of its bytes.
    StrBuf shown;
    const char *p = body;
    while (p < end && NextVar(p, end, &nameLength, &valueLength)) {
        const char *value = p + nameLength + 5;
        if (IsSecret(StrPtr(p, nameLength), haveFunc ? &func : nullptr, context)) {
            shown.Append(p, nameLength + 5);
            StrBuf mark;
            mark << "<secret, " << static_cast<int>(valueLength) << " bytes>";
            shown.Append(&mark);
            shown.Extend('\0');
        } else {
            shown.Append(p, nameLength + 5 + static_cast<int>(valueLength) + 1);
        }
        p = value + valueLength + 1;
    }
    // What is no variable says nothing that can be shown safely.
    if (p < end) {
        StrBuf mark;
        mark << "<" << static_cast<int>(end - p) << " bytes not in variables>";
        shown.Append(&mark);
    }
    DebugLog::Printf("NetBuffer %s %d: ", direction, length);
    StrOps::DebugDump(shown);
}

RpcTrace::ReplyScope::ReplyScope(StrBufDict *replies) : saved(promptReplies) {
    promptReplies = replies;
}

RpcTrace::ReplyScope::~ReplyScope() {
    promptReplies = saved;
}
