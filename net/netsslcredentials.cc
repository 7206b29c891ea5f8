/*
 * Holds one private key, one certificate and its chain: either the local pair kept as two PEM
 * files in the SSL directory, or the certificate a peer presented. For the local side,
 * GenerateCredentials writes a self-signed pair and drops it from memory; ReadCredentials loads
 * the files after checking directory, owners and modes. For a peer, SetPeerCertificate keeps the
 * certificate and lets VerifyCallback record results by depth, and ValidateChain, run afterwards,
 * turns those results into errors. ownKey and ownCert decide what ReleaseKeyCert frees, and the
 * chain follows ownCert.
 */
#include "net/netsslcredentials.h"

#include <arpa/inet.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "files/hostenv.h"
#include "support/debug.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

const char kKeyFile[] = "privatekey.txt";
const char kCertFile[] = "certificate.txt";
const char kConfigFile[] = "config.txt";

// Strictly greater, so SslDebug(0) needs debug level 1 and SslDebug(2) needs level 3. Failed steps
// are therefore traced from level 1, successful ones from level 3.
bool SslDebug(int level)
{
    return Tunables::DebugLevel(DT_SSL) > level;
}

void TraceOk(const char *label)
{
    if (SslDebug(2))
        DebugLog::Printf("%s Successfully called.\n", label);
}

void TraceFail(const char *label, const char *text)
{
    if (!SslDebug(0))
        return;
    if (text && *text)
        DebugLog::Printf("%s Failed: %s\n", label, text);
    else
        DebugLog::Printf("%s Failed.\n", label);
}

// System message with the given label and text, traced like every step.
void LabelError(Error *e, const char *label, const char *text)
{
    TraceFail(label, text);
    e->SysError(label, text);
}

int ExIndex()
{
    // OpenSSL hands out a new index at each request, so one is asked for once per process, and
    // call_once keeps that true with several threads. SetPeerCertificate stores under this index
    // and VerifyCallback reads under it.
    static std::once_flag once;
    static int index = -1;
    std::call_once(once, [] {
        index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0, nullptr, nullptr,
                                        nullptr, nullptr);
    });
    return index;
}

// Leaves out empty when the time cannot be printed; GetExpiration notices the failure by that.
void TimeText(const ASN1_TIME *t, StrBuf &out)
{
    out.Clear();
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return;
    if (ASN1_TIME_print(bio, t) == 1) {
        BUF_MEM *mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        // The memory belongs to the BIO, so the text is copied out before BIO_free.
        if (mem)
            out.Set(mem->data, static_cast<int>(mem->length));
    }
    BIO_free(bio);
}

bool FileExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Address text of a certificate IP entry; false for a length that is no
// IPv4 or IPv6 address.
bool IpText(const ASN1_OCTET_STRING *ip, StrBuf &out)
{
    char buf[INET6_ADDRSTRLEN];
    int len = ASN1_STRING_length(ip);
    const unsigned char *data = ASN1_STRING_get0_data(ip);
    // The length alone tells the family: 4 bytes are IPv4, 16 are IPv6.
    int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
    if (!family || !inet_ntop(family, data, buf, sizeof buf))
        return false;
    out.Set(buf);
    return true;
}

// The debug listing of one certificate: subject, issuer and alternative names.
void PrintCert(X509 *cert, int number, const char *label)
{
    StrBuf name;
    StrBuf line;
    // Number 0 stands for the server certificate itself and gets no "#"; chain entries count from
    // 1.
    if (number)
        line << " #" << number;
    line << " " << label << ": ";
    if (!cert) {
        DebugLog::Printf("%s<no cert>\n", line.Text());
        return;
    }
    NetSslCredentials::NameOneLine(X509_get_subject_name(cert), name);
    DebugLog::Printf("%sSubject: %s\n", line.Text(), name.Text());
    NetSslCredentials::NameOneLine(X509_get_issuer_name(cert), name);
    DebugLog::Printf("%sIssuer:  %s\n", line.Text(), name.Text());

    GENERAL_NAMES *sans =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!sans)
        return;
    StrBuf altLabel;
    altLabel << label;
    // "server cert" becomes "server alt subject"
    const char *space = strchr(label, ' ');
    if (space) {
        altLabel.Set(label, static_cast<int>(space - label));
        altLabel << " alt subject";
    }
    int shown = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
        GENERAL_NAME *gn = sk_GENERAL_NAME_value(sans, i);
        StrBuf value;
        const char *kind;
        if (gn->type == GEN_DNS) {
            const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(gn->d.dNSName));
            // A length mismatch means a NUL inside the name; printing would cut the name there, so
            // the entry is left out.
            if (static_cast<int>(strlen(text)) != ASN1_STRING_length(gn->d.dNSName))
                continue;
            value.Set(text);
            kind = "DNS";
        } else if (gn->type == GEN_IPADD) {
            if (!IpText(gn->d.iPAddress, value))
                continue;
            kind = "IP";
        } else {
            continue;
        }
        StrBuf lead;
        // Entries are lettered a to z, starting over after 26. Later ones get blanks in place of
        // the label, one more than its length for the space before it, so the columns line up.
        lead << "+ #" << number << "/" << static_cast<char>('a' + shown % 26);
        if (shown == 0)
            lead << " " << altLabel;
        else
            for (int k = 0; k <= altLabel.Length(); k++)
                lead.Extend(' ');
        lead.Terminate();
        DebugLog::Printf("%s : %s:%s%s\n", lead.Text(), kind, value.Text(), "");
        shown++;
    }
    GENERAL_NAMES_free(sans);
}

// Errors that ValidateChain may skip when its caller allows it, such as an issuer that cannot be
// found or a self-signed certificate. An expired certificate is not among them and is reported
// either way.
bool IsTolerated(int err)
{
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
        return true;
    default:
        return false;
    }
}

}  // namespace

// -1 marks a depth without a verify result. Five depths are prepared here and RecordVerify adds
// more when needed.
NetSslCredentials::NetSslCredentials(bool testMode) : verifyResults(5, -1)
{
    country.Set("US");
    state.Set("CA");
    locality.Set("Quenmere");
    organisation.Set("Tarsel Autogen Cert");
    // Test mode uses a fixed directory and host name and returns before the host and the
    // environment are asked.
    if (testMode) {
        sslDir.Set("/tmp/4kssldir");
        commonName.Set("TestHost");
        return;
    }
    HostEnv::GetHost(commonName);
    Enviro env;
    // An unset or empty V9SSLDIR sets no directory here, and ValidateSslDir refuses an empty one.
    const char *dir = env.Get("V9SSLDIR");
    if (dir && *dir)
        sslDir.Set(dir);
}

NetSslCredentials::~NetSslCredentials()
{
    ReleaseKeyCert(true, true);
}

// Chain entries share the certificate's ownership flag, so this must run before ownCert changes;
// otherwise entries would leak or be freed for someone else.
void NetSslCredentials::ClearChain()
{
    if (ownCert)
        for (X509 *c : chain)
            X509_free(c);
    chain.clear();
}

// ClearChain comes first because it reads ownCert, which is cleared at the end. The chain goes
// even when cert is false, and pointers that are not owned are left in place.
void NetSslCredentials::ReleaseKeyCert(bool cert, bool k)
{
    ClearChain();
    if (cert && ownCert && certificate) {
        X509_free(certificate);
        certificate = nullptr;
    }
    if (k && ownKey && key) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    ownCert = false;
    ownKey = false;
}

X509 *NetSslCredentials::GetChain(int i) const
{
    if (i < 0 || i >= static_cast<int>(chain.size()))
        return nullptr;
    return chain[i];
}

// -1 means no result or a depth out of range, 0 means the certificate passed, and other values are
// X509_V_ERR codes.
int NetSslCredentials::GetVerifyResult(int depth) const
{
    if (depth < 0 || depth >= static_cast<int>(verifyResults.size()))
        return -1;
    return verifyResults[depth];
}

void NetSslCredentials::NameOneLine(X509_NAME *name, StrBuf &out)
{
    out.Clear();
    if (!name)
        return;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE) >= 0) {
        BUF_MEM *mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        if (mem)
            out.Set(mem->data, static_cast<int>(mem->length));
    }
    BIO_free(bio);
}

// Takes the oldest entry off OpenSSL's error queue and leaves out empty when there is none.
// ReadCredentials clears the queue before its reads, so the text belongs to the read that failed.
void NetSslCredentials::NextOpenSslError(StrBuf &out)
{
    unsigned long code = ERR_get_error();
    out.Clear();
    if (!code)
        return;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out.Set(buf);
}

void NetSslCredentials::GetCredentialsFiles(StrBuf &keyPath, StrBuf &certPath)
{
    keyPath.Set(sslDir);
    certPath.Set(sslDir);
    // A directory given with a trailing slash does not get a second one. The length test must come
    // first, since an empty text has no last character to look at.
    if (sslDir.Length() && sslDir.End()[-1] != '/') {
        keyPath << "/";
        certPath << "/";
    }
    keyPath << kKeyFile;
    certPath << kCertFile;
}

void NetSslCredentials::ValidateSslDir(Error *e)
{
    struct stat st;
    if (!sslDir.Length() || stat(sslDir.Text(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        e->Set(MsgRpc::SslBadDir);
        return;
    }
    // The mask includes the setuid, setgid and sticky bits, so 01700 is refused just as 0750 is.
    mode_t perm = st.st_mode & 07777;
    if (perm != 0700 && perm != 0500) {
        e->Set(MsgRpc::SslBadFsSecurity);
        return;
    }
    if (st.st_uid != geteuid()) {
        TraceFail("NetSslCredentials::ValidateSslDir CompareDirUid", nullptr);
        e->Set(MsgRpc::SslCredsBadOwner);
    }
}

void NetSslCredentials::ValidateCredentialFiles(const StrBuf &keyPath, const StrBuf &certPath,
                                                Error *e)
{
    struct stat ks, cs, ds;
    if (stat(keyPath.Text(), &ks) != 0 || stat(certPath.Text(), &cs) != 0) {
        e->Set(MsgRpc::SslNoCredentials);
        return;
    }
    uid_t me = geteuid();
    // Key, certificate and directory must all belong to the effective user, the one the files are
    // opened as.
    if (stat(sslDir.Text(), &ds) != 0 || ks.st_uid != me || cs.st_uid != me || ds.st_uid != me) {
        TraceFail("NetSslCredentials::ValidateCredentialFiles CompareFileUids", nullptr);
        e->Set(MsgRpc::SslCredsBadOwner);
        return;
    }
    // Both files must be exactly 0600 or 0400; 0640 fails even with the right owner.
    for (mode_t m : {ks.st_mode, cs.st_mode}) {
        mode_t perm = m & 07777;
        if (perm != 0600 && perm != 0400) {
            e->Set(MsgRpc::SslBadFsSecurity);
            return;
        }
    }
}

// A null time means now. X509_cmp_time returns 0 for a date it cannot read, which fails either
// test, so a certificate with an unreadable date counts as out of range.
bool NetSslCredentials::ValidateCertDateRange(X509 *cert)
{
    return X509_cmp_time(X509_get0_notBefore(cert), nullptr) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), nullptr) > 0;
}

// Loads the key, then the certificate, then further certificates from the same file as the chain,
// and ends with the fingerprint. Each failure path releases key, certificate and chain together,
// so a partly loaded set is not left behind.
void NetSslCredentials::ReadCredentials(Error *e)
{
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);

    ValidateSslDir(e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateSslDir", nullptr);
        ReleaseKeyCert(true, true);
        return;
    }
    ValidateCredentialFiles(keyPath, certPath, e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateCredentialFiles", nullptr);
        ReleaseKeyCert(true, true);
        return;
    }

    FILE *fp = fopen(keyPath.Text(), "r");
    StrBuf text;
    if (!fp) {
        Error::StrError(&text);
        e->SysError("fopen", text.Text());
        e->Set(MsgRpc::SslNoCredentials);
        ReleaseKeyCert(true, true);
        return;
    }
    // The old key is freed before its pointer is overwritten; one that is not owned is left to its
    // owner.
    if (ownKey && key)
        EVP_PKEY_free(key);
    // Without this, NextOpenSslError could report an older error left in the queue instead of this
    // read's.
    ERR_clear_error();
    key = PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
    ownKey = true;
    fclose(fp);
    if (!key) {
        NextOpenSslError(text);
        LabelError(e, "NetSslCredentials::ReadCredentials PEM_read_PrivateKey", text.Text());
        e->Set(MsgRpc::SslNoCredentials);
        ReleaseKeyCert(true, true);
        return;
    }
    // RSA, EC, Ed25519 and Ed448 keys are accepted. Another type, DSA for instance, is refused
    // although the PEM text was readable.
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
        break;
    default:
        e->Set(MsgRpc::SslKeyNotRSA);
        ReleaseKeyCert(true, true);
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials PEM_read_PrivateKey");

    if (SslDebug(1) && certificate)
        DebugLog::Printf("NetSslCredentials::ReadCredentials cert='%s'\n", certPath.Text());
    fp = fopen(certPath.Text(), "r");
    if (!fp) {
        Error::StrError(&text);
        e->SysError("fopen", text.Text());
        e->Set(MsgRpc::SslNoCredentials);
        ReleaseKeyCert(true, true);
        return;
    }
    // Must come before certificate and ownCert are replaced: the old chain is freed according to
    // the old flag.
    ClearChain();
    if (ownCert && certificate)
        X509_free(certificate);
    ERR_clear_error();
    certificate = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    ownCert = true;

    // From here on the certificate file is open, so a failure has to close it as well as release
    // the credentials.
    auto fail = [&]() {
        fclose(fp);
        ReleaseKeyCert(true, true);
    };
    if (!certificate) {
        NextOpenSslError(text);
        LabelError(e, "NetSslCredentials::ReadCredentials PEM_read_X509", text.Text());
        e->Set(MsgRpc::SslNoCredentials);
        fail();
        return;
    }
    if (!ValidateCertDateRange(certificate)) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateCertDateRange", nullptr);
        e->Set(MsgRpc::SslCertBadDates);
        fail();
        return;
    }
    while (X509 *next = PEM_read_X509(fp, nullptr, nullptr, nullptr)) {
        // Stored before its dates are checked, so that fail() frees it along with the rest of the
        // chain.
        chain.push_back(next);
        if (!ValidateCertDateRange(next)) {
            TraceFail("NetSslCredentials::ReadCredentials ValidateCertDateRange (chain)", nullptr);
            e->Set(MsgRpc::SslCertBadDates);
            fail();
            return;
        }
    }
    // The loop ends on the "no start line" of the file's end.
    ERR_clear_error();
    e->Clear();
    GetFingerprintFromCert(e);
    if (e->Test()) {
        fail();
        return;
    }
    fclose(fp);
}

void NetSslCredentials::ParseConfig(Error *e)
{
    StrBuf path(sslDir);
    if (path.Length() && path.End()[-1] != '/')
        path << "/";
    path << kConfigFile;
    FILE *fp = fopen(path.Text(), "r");
    // The config file is optional: without it the names and validity already set in the object are
    // used and no error is reported.
    if (!fp) {
        if (SslDebug(2))
            DebugLog::Printf("NetSslCredentials::ParseConfig - config.txt file not found in V9SSLDIR.\n");
        e->Clear();
        return;
    }

    // Pairs an option name with the member it fills, so a further text option needs one more row
    // and no branch of its own.
    struct Field {
        const char *name;
        StrBuf NetSslCredentials::*member;
    };
    const Field texts[] = {
        {"C", &NetSslCredentials::country},      {"CN", &NetSslCredentials::commonName},
        {"ST", &NetSslCredentials::state},       {"L", &NetSslCredentials::locality},
        {"O", &NetSslCredentials::organisation},
    };

    // Strips spaces at both ends, but not tabs; a text made of spaces becomes empty.
    auto strip = [](std::string &s) {
        size_t b = s.find_first_not_of(' ');
        size_t t = s.find_last_not_of(' ');
        s = b == std::string::npos ? std::string() : s.substr(b, t - b + 1);
    };

    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    // getline reuses and grows one buffer, which is freed once after the loop. e is tested before
    // each line, so the first bad option ends the reading.
    while (!e->Test() && (got = getline(&line, &cap, fp)) >= 0) {
        std::string text(line, static_cast<size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        // The first '=' splits, so a value may contain more of them: "O = a=b" gives name "O" and
        // value "a=b". Lines without '=' are skipped.
        size_t eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = text.substr(0, eq);
        std::string value = text.substr(eq + 1);
        strip(name);
        strip(value);
        if (!name.empty() && name[0] == '#')
            continue;

        bool known = false;
        for (const Field &f : texts) {
            if (name == f.name) {
                (this->*f.member).Set(value.c_str());
                known = true;
            }
        }
        if (name == "EX") {
            known = true;
            int64_t n;
            // The lifetime must be at least 1. It is counted in the unit chosen by UNITS, so it
            // becomes seconds only when multiplied by units.
            if (StrPtr::ParseDecimal(StrPtr(value.c_str()), 1, INT_MAX, &n))
                validity = static_cast<int>(n);
            else
                e->Set(MsgRpc::SslCfgExpire) << value.c_str();
        } else if (name == "SV") {
            known = true;
            // No message of its own: a text that is no day count is 0.
            int64_t n;
            startOffset = StrPtr::ParseDecimal(StrPtr(value.c_str()), INT_MIN, INT_MAX, &n)
                              ? static_cast<int>(n)
                              : 0;
        } else if (name == "UNITS") {
            known = true;
            if (value == "secs")
                units = 1;
            else if (value == "mins")
                units = 60;
            else if (value == "hours")
                units = 3600;
            else if (value != "days")
                e->Set(MsgRpc::SslCfgUnits);
        }
        if (!known) {
            if (SslDebug(0))
                DebugLog::Printf("Certificate configuration file option \"%s\" unknown.\n",
                                 name.c_str());
        } else if (!e->Test() && SslDebug(2)) {
            DebugLog::Printf("NetSslCredentials::ParseConfig name=%s, value=%s\n", name.c_str(),
                             value.c_str());
        }
    }
    free(line);
    fclose(fp);
    // Checked after the loop because EX and UNITS may come in either order. The lifetime in
    // seconds must fit in 31 bits: with hours, 2147483647 / 3600 allows 596523 and refuses 596524.
    if (!e->Test() && validity > 2147483647 / units) {
        StrNum ex(validity);
        e->Set(MsgRpc::SslCfgExpire) << ex;
    }
}

// Returns at once when both parts are present. A lone half is dropped first, so that the new key
// and certificate belong together. The members are set after the last step has worked; until then
// the new objects are locals, freed on failure.
void NetSslCredentials::MakeSslCredentials(Error *e)
{
    if (key && certificate)
        return;
    ReleaseKeyCert(true, true);

    EVP_PKEY *newKey = nullptr;
    X509 *cert = X509_new();
    const char *failed = nullptr;
    EVP_PKEY_CTX *kctx = nullptr;

    // Runs once. Each break leaves the name of the failed call in failed and leads to the shared
    // cleanup below.
    do {
        if (!cert) {
            failed = "X509_new";
            break;
        }
        kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!kctx) {
            failed = "EVP_PKEY_CTX_new_id";
            break;
        }
        if (EVP_PKEY_keygen_init(kctx) <= 0) {
            failed = "EVP_PKEY_keygen_init";
            break;
        }
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 4096) <= 0) {
            failed = "EVP_PKEY_CTX_set_rsa_keygen_bits";
            break;
        }
        if (EVP_PKEY_keygen(kctx, &newKey) <= 0) {
            failed = "EVP_PKEY_keygen";
            break;
        }
        TraceOk("EVP_PKEY_keygen");
        // X.509 versions are encoded from 0, so 2 means version 3.
        if (!X509_set_version(cert, 2)) {
            failed = "X509_set_version";
            break;
        }
        if (!ASN1_INTEGER_set(X509_get_serialNumber(cert), 1)) {
            failed = "ASN1_INTEGER_set";
            break;
        }
        // Both times count from now, not from each other. startOffset is in days and may be
        // negative: -1 puts notBefore 86400 seconds in the past.
        if (!X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(startOffset) * 86400L)) {
            failed = "X509_gmtime_adj";
            break;
        }
        if (!X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validity) * units)) {
            failed = "X509_gmtime_adj";
            break;
        }
        if (!X509_set_pubkey(cert, newKey)) {
            failed = "X509_set_pubkey";
            break;
        }
        // This is the certificate's own name object, not a copy, so adding entries changes the
        // subject directly.
        X509_NAME *name = X509_get_subject_name(cert);
        struct Entry {
            const char *field;
            const StrBuf *value;
            const char *label;
        };
        if (SslDebug(2))
            DebugLog::Printf("Setting CN to Hostname: %s\n", commonName.Text());
        const Entry entries[] = {
            {"C", &country, "X509_NAME_add_entry_by_txt for \"C\""},
            {"ST", &state, "X509_NAME_add_entry_by_txt for \"ST\""},
            {"L", &locality, "X509_NAME_add_entry_by_txt for \"L\""},
            {"O", &organisation, "X509_NAME_add_entry_by_txt for \"O\""},
            {"CN", &commonName, "X509_NAME_add_entry_by_txt for \"CN\": "},
        };
        for (const Entry &en : entries) {
            // The first -1 takes the value up to its NUL; -1 and 0 append it as a separate name
            // part. OpenSSL checks the length allowed for a field, so a country that is not two
            // characters long fails here.
            if (!X509_NAME_add_entry_by_txt(
                    name, en.field, MBSTRING_ASC,
                    reinterpret_cast<const unsigned char *>(en.value->Text()), -1, -1, 0)) {
                failed = en.label;
                break;
            }
        }
        // The break above leaves just the for loop, so the failure has to be tested again to skip
        // the remaining steps.
        if (failed)
            break;
        // The issuer equals the subject and the signature is made with the certificate's own key,
        // which makes it self-signed.
        if (!X509_set_issuer_name(cert, name)) {
            failed = "X509_set_issuer_name";
            break;
        }
        // Signing comes last because the signature covers the fields set above; a later change
        // would invalidate it.
        if (!X509_sign(cert, newKey, EVP_sha256())) {
            failed = "X509_sign";
            break;
        }
    } while (false);

    EVP_PKEY_CTX_free(kctx);
    if (failed) {
        StrBuf text;
        NextOpenSslError(text);
        TraceFail(failed, text.Text());
        e->SysError(failed, "failed");
        e->Set(MsgRpc::SslCertGen);
        // The free functions accept null, so this works however far the steps got.
        EVP_PKEY_free(newKey);
        X509_free(cert);
        return;
    }
    key = newKey;
    certificate = cert;
    ownKey = true;
    ownCert = true;
}

void NetSslCredentials::WriteCredentials(const StrBuf &keyPath, const StrBuf &certPath, Error *e)
{
    // Created with 0600 (less the umask) from the start: the private key is
    // never readable by others, not even for a moment.
    struct Out {
        const StrBuf *path;
        const char *label;
    };
    const Out outs[] = {
        {&keyPath, "NetSslCredentials::WriteCredentials PEM_write_PrivateKey"},
        {&certPath, "NetSslCredentials::WriteCredentials PEM_write_X509"},
    };
    for (const Out &o : outs) {
        // O_EXCL makes open fail when the file exists, so credentials that appeared after
        // GenerateCredentials looked are not overwritten.
        int fd = open(o.path->Text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!fp) {
            StrBuf text;
            // The error text is fetched before close, which could change errno.
            Error::StrError(&text);
            if (fd >= 0)
                close(fd);
            e->SysError("fopen", text.Text());
            return;
        }
        // The address of the path tells the key's round from the certificate's. A null cipher
        // writes the key unencrypted, so access to it rests on the file mode.
        int ok = o.path == &keyPath
                     ? PEM_write_PrivateKey(fp, key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_X509(fp, certificate);
        // Buffered output may not be written until fclose, so a failure there, such as a full
        // disk, counts as a failed write.
        if (fclose(fp) != 0)
            ok = 0;
        if (!ok) {
            TraceFail(o.label, "failed");
            e->SysError(o.label, "failed");
            e->Set(MsgRpc::SslCertGen);
            return;
        }
        TraceOk(o.label);
    }
}

// Puts a pair on disk and keeps none of it in memory: the release at the end runs whether or not
// making and writing worked, so ReadCredentials must follow before the pair can be used. The early
// returns leave credentials already held as they are.
void NetSslCredentials::GenerateCredentials(Error *e)
{
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);
    TraceOk("NetSslCredentials::GenerateCredentials GetCredentialsFiles");

    ValidateSslDir(e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::GenerateCredentials ValidateSslDir", nullptr);
        return;
    }
    // One existing file is enough to refuse, so a new key cannot end up beside an old certificate
    // or the other way round.
    if (FileExists(keyPath.Text()) || FileExists(certPath.Text())) {
        e->Set(MsgRpc::SslDirHasCreds);
        return;
    }
    ParseConfig(e);
    if (e->Test())
        return;
    MakeSslCredentials(e);
    if (!e->Test())
        WriteCredentials(keyPath, certPath, e);
    if (!e->Test()) {
        ownKey = true;
        ownCert = true;
    }
    ReleaseKeyCert(true, true);
}

// Hashes the DER form of the public key, not the whole certificate, so a renewed certificate with
// the same key keeps its fingerprint. The result is the 20 SHA-1 bytes as upper-case hex joined by
// colons, 59 characters. On an error the former fingerprint stays, so a caller that must not keep
// it has to clear it.
void NetSslCredentials::GetFingerprintFromCert(Error *e)
{
    if (!certificate) {
        e->Set(MsgRpc::SslNoCredentialsFound);
        return;
    }
    X509_PUBKEY *pub = X509_get_X509_PUBKEY(certificate);
    // With a null output, i2d just measures; the buffer is then made to that size.
    int len = i2d_X509_PUBKEY(pub, nullptr);
    if (len <= 0 || len > 20480) {
        e->SysError("GetFingerprintFromCert cert zero or too big", "failed");
        e->Set(MsgRpc::SslGetPubKey);
        return;
    }
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char *p = der.data();
    // i2d moves p past the bytes it wrote, so the digest below starts from der.data() and not from
    // p.
    if (i2d_X509_PUBKEY(pub, &p) != len) {
        e->SysError("GetFingerprintFromCert OVERRUN", "failed");
        e->Set(MsgRpc::SslGetPubKey);
        return;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!EVP_Digest(der.data(), der.size(), md, &mdLen, EVP_sha1(), nullptr)) {
        e->SysError("GetFingerprintFromCert EVP_Digest", "failed");
        e->Set(MsgRpc::SslGetPubKey);
        return;
    }
    if (SslDebug(2)) {
        DebugLog::Printf("pubkey len is: %d\n", len);
        DebugLog::Printf("digest len is: %u\n", mdLen);
    }
    static const char hex[] = "0123456789ABCDEF";
    fingerprint.Clear();
    for (unsigned int i = 0; i < mdLen; i++) {
        if (i)
            fingerprint.Extend(':');
        // High half first: byte 0x3A gives '3' and then 'A'.
        fingerprint.Extend(hex[md[i] >> 4]);
        fingerprint.Extend(hex[md[i] & 15]);
    }
    fingerprint.Terminate();
    if (SslDebug(2))
        DebugLog::Printf("GetFingerprintFromCert Fingerprint is: %s\n", fingerprint.Text());
}

void NetSslCredentials::GetExpiration(StrBuf &out)
{
    out.Clear();
    if (!certificate)
        return;
    TimeText(X509_get0_notAfter(certificate), out);
    if (!out.Length())
        TraceFail("NetSslCredentials::GetExpiration BIO_get_mem_ptr", nullptr);
}

// The fingerprint is required as well, since ReadCredentials computes it as its last step: without
// it the load was not completed.
void NetSslCredentials::CheckExists(Error *e)
{
    if (!key || !certificate || !fingerprint.Length())
        e->Set(MsgRpc::SslNoCredentialsFound);
}

// A file that stat cannot examine gives time 0, and a null pointer skips that file. If e is
// already set, nothing is written and the outputs keep their former values.
void NetSslCredentials::GetFilesModTimes(time_t *keyTime, time_t *certTime, Error *e)
{
    StrBuf keyPath, certPath;
    GetCredentialsFiles(keyPath, certPath);
    if (e->Test())
        return;
    struct stat st;
    if (keyTime)
        *keyTime = stat(keyPath.Text(), &st) == 0 ? st.st_mtime : 0;
    if (certTime)
        *certTime = stat(certPath.Text(), &st) == 0 ? st.st_mtime : 0;
}

// Takes its own reference to cert, so the caller still has to free the one it holds. Bad dates or
// a failed fingerprint set e and drop the certificate. A verify failure does not set e; it is
// recorded for ValidateChain. Without a store no verification runs and the results stay -1.
void NetSslCredentials::SetPeerCertificate(X509 *cert, STACK_OF(X509) *peerChain,
                                           X509_STORE *store, Error *e)
{
    if (!cert) {
        e->Set(MsgRpc::SslNoCredentialsFound);
        return;
    }
    // Results of an earlier certificate would otherwise be read as results of this one.
    for (int &r : verifyResults)
        r = -1;
    ReleaseKeyCert(true, true);
    fingerprint.Clear();
    X509_up_ref(cert);
    certificate = cert;
    ownCert = true;

    if (!ValidateCertDateRange(cert)) {
        e->Set(MsgRpc::SslCertBadDates);
        ReleaseKeyCert(true, false);
        return;
    }
    GetFingerprintFromCert(e);
    if (e->Test()) {
        ReleaseKeyCert(true, false);
        fingerprint.Clear();
        return;
    }
    if (!store)
        return;
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (!ctx)
        return;
    if (X509_STORE_CTX_init(ctx, store, cert, peerChain) == 1) {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
        X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
        X509_STORE_CTX_set_flags(ctx, 0);
        // VerifyCallback is static and finds its object through this entry, so it must be set
        // before X509_verify_cert runs.
        X509_STORE_CTX_set_ex_data(ctx, ExIndex(), this);
        // The return value is not used because the callback records the outcome by depth.
        X509_verify_cert(ctx);
    }
    X509_STORE_CTX_free(ctx);
    // Verification can leave entries in the error queue that a later OpenSSL call's error check
    // would take for its own.
    ERR_clear_error();
}

// Depth 0 is the certificate itself, held in certificate, so the one at depth d goes to chain[d -
// 1]. A later result for the same depth replaces the earlier one.
void NetSslCredentials::RecordVerify(int depth, int err, X509 *cert)
{
    if (depth < 0)
        return;
    // Grows by half more than needed: depth 5 gives 5 * 3 / 2 + 1 = 8 slots, the new ones holding
    // -1.
    if (depth >= static_cast<int>(verifyResults.size()))
        verifyResults.resize(static_cast<size_t>(depth * 3 / 2 + 1), -1);
    verifyResults[depth] = err;
    if (cert && depth > 0) {
        size_t pos = static_cast<size_t>(depth - 1);
        // Depths need not arrive in rising order, so slots below this one may be null for now.
        // Code that walks the chain has to expect that.
        if (chain.size() <= pos)
            chain.resize(pos + 1, nullptr);
        // The new reference is taken first: if the slot already holds this same certificate,
        // freeing it first could destroy it.
        X509_up_ref(cert);
        if (chain[pos] && ownCert)
            X509_free(chain[pos]);
        chain[pos] = cert;
    }
}

// "depth=N subject", its alternative names and the lines that explain err.
void NetSslCredentials::DescribeCert(X509 *cert, int depth, int err, StrBuf &out)
{
    StrBuf name;
    out << "depth=" << depth << " ";
    if (!cert) {
        out << " <no cert>";
        return;
    }
    NameOneLine(X509_get_subject_name(cert), name);
    out << name;
    GENERAL_NAMES *sans =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
            GENERAL_NAME *gn = sk_GENERAL_NAME_value(sans, i);
            StrBuf v;
            if (gn->type == GEN_DNS) {
                out << " DNS:";
                out.Append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(gn->d.dNSName)),
                           ASN1_STRING_length(gn->d.dNSName));
            } else if (gn->type == GEN_IPADD && IpText(gn->d.iPAddress, v)) {
                out << " IP:" << v;
            }
        }
        GENERAL_NAMES_free(sans);
    }
    out << "\n";
    StrBuf t;
    // Some errors get one more line with the detail that explains them: the issuer that was not
    // found, or the date that failed.
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        NameOneLine(X509_get_issuer_name(cert), name);
        out << "issuer= " << name << "\n";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        TimeText(X509_get0_notBefore(cert), t);
        out << "notBefore=" << t << "\n";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        TimeText(X509_get0_notAfter(cert), t);
        out << "notAfter=" << t << "\n";
        break;
    default:
        break;
    }
}

// OpenSSL calls this from X509_verify_cert for certificates that pass as well as for errors, so a
// recorded 0 differs from the -1 of a depth not reached. Returning ok unchanged leaves OpenSSL's
// verdict in force, and an error ends the verification there.
int NetSslCredentials::VerifyCallback(int ok, X509_STORE_CTX *ctx)
{
    NetSslCredentials *self =
        static_cast<NetSslCredentials *>(X509_STORE_CTX_get_ex_data(ctx, ExIndex()));
    if (!self)
        return ok;
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    self->RecordVerify(depth, err, cert);

    if (SslDebug(1)) {
        StrBuf block;
        if (err == X509_V_OK) {
            StrBuf desc;
            self->DescribeCert(cert, depth, err, desc);
            block << desc << "verify return:" << ok << "\n";
        } else {
            StrBuf desc;
            self->DescribeCert(cert, depth, err, desc);
            block << desc << "verify error:num=" << err << ":" << X509_verify_cert_error_string(err)
                  << "\n";
        }
        // Printed through "%s" because names taken from the certificate may contain '%'.
        DebugLog::Printf("%s", block.Text());
    }
    return ok;
}

// Judged from the recorded results: depth 0 has one and depth 1 has none. It needs an earlier
// SetPeerCertificate with a store; until then depth 0 is -1 and the answer is false.
bool NetSslCredentials::IsSelfSigned() const
{
    return GetVerifyResult(0) != -1 && GetVerifyResult(1) == -1;
}

// Walks up from cert and checks that the issuer name of one certificate is the subject name of the
// next; signatures are not looked at. If cert was issued by A, the chain must start with A and go
// on with A's issuer. Returns 1 for a mismatch or a null cert, otherwise 0, also for an empty
// chain.
int NetSslCredentials::CheckCertChainOrder(X509 *cert, int /*flag*/, Error *e)
{
    if (!cert) {
        DebugLog::Printf("NetSslCredentials::CheckCertChainOrder : server cert is NULL\n");
        e->Set(MsgRpc::SslCertBadChain);
        return 1;
    }
    if (SslDebug(1))
        PrintCert(cert, 0, "server cert");
    int result = 0;
    X509 *current = cert;
    for (size_t i = 0; i < chain.size(); i++) {
        X509 *entry = chain[i];
        // RecordVerify can leave null slots. Skipping one does not move current, so the next entry
        // is compared with the last certificate present.
        if (!entry) {
            DebugLog::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n",
                             static_cast<int>(i));
            continue;
        }
        if (SslDebug(1))
            PrintCert(entry, static_cast<int>(i + 1), "chain  cert");
        if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(entry)) != 0) {
            StrBuf subject, issuer, next;
            NameOneLine(X509_get_subject_name(current), subject);
            NameOneLine(X509_get_issuer_name(current), issuer);
            NameOneLine(X509_get_subject_name(entry), next);
            DebugLog::Printf(
                "* Incorrect cert chain: cert #%d '%s' was signed by '%s' but the next cert was "
                "#%d '%s'.\n* Each certificate in the certificate file must be signed by the "
                "following certificate (if any).\n",
                static_cast<int>(i), subject.Text(), issuer.Text(), static_cast<int>(i + 1),
                next.Text());
            // The walk goes on after a mismatch, so that further breaks in the order are logged
            // too.
            e->Set(MsgRpc::SslCertBadChain);
            result = 1;
        }
        current = entry;
    }
    return result;
}

// Goes through the results recorded by VerifyCallback from depth 0 upwards and reports the first
// one that counts; setting e ends the loop. With allowTolerated, the errors listed in IsTolerated
// are traced and passed over.
void NetSslCredentials::ValidateChain(bool allowTolerated, Error *e)
{
    if (SslDebug(1))
        DebugLog::Printf("NetSslCredentials::ValidateChain checking for verify errors\n");
    for (int d = 0; !e->Test(); d++) {
        int err = GetVerifyResult(d);
        // A missing result does not end the walk while the chain is longer: with two chain entries
        // an empty depth 1 is passed over, and an empty depth 2 ends it.
        if (err == -1) {
            if (static_cast<int>(chain.size()) < d + 1)
                break;
            continue;
        }
        if (err == 0)
            continue;
        // The same mapping as in RecordVerify: depth 0 is the certificate, depth d is chain[d -
        // 1].
        X509 *cert = d == 0 ? certificate : GetChain(d - 1);
        if (!cert) {
            DebugLog::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n", d);
            continue;
        }
        StrBuf text;
        DescribeCert(cert, d, err, text);
        char errText[256];
        ERR_error_string_n(static_cast<unsigned long>(err), errText, sizeof errText);
        const char *verifyText = X509_verify_cert_error_string(err);
        bool tolerated = IsTolerated(err);
        if (tolerated && allowTolerated) {
            if (SslDebug(1))
                DebugLog::Printf("%s ignoring failure: %s: %s %s\n",
                                 "NetSslCredentials::ValidateChain X509_verify_cert", errText,
                                 verifyText, text.Text());
            continue;
        }
        e->Set(MsgOs::SysDetail) << "NetSslCredentials::ValidateChain X509_verify_cert" << errText
                                 << verifyText << text;
        // A tolerated error that the caller did not allow is reported as a bad chain, other errors
        // as an invalid certificate.
        e->Set(tolerated ? MsgRpc::SslCertBadChain : MsgRpc::SslCertInvalid);
    }
}

// Tries host and address against the common name first, then host against the DNS entries and
// address against the IP entries. Without a certificate, or with both pointers null, nothing is
// compared and e stays unset, so the caller must make sure there is something to check.
void NetSslCredentials::ValidateSubject(const StrPtr *host, const StrPtr *address, Error *e)
{
    if (!certificate || (!host && !address))
        return;
    if (SslDebug(1))
        DebugLog::Printf("NetSslCredentials::ValidateSubject checking for subject match\n");

    // Filled with zeros, so a certificate without a common name leaves an empty text here.
    char cn[257] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn);

    auto matched = [](const char *what, const char *text) {
        if (SslDebug(1))
            DebugLog::Printf("NetSslCredentials::ValidateSubject matched: %s == %s\n", what, text);
    };
    if (host && StrPtr::CompareNoCase(host->Text(), cn) == 0) {
        matched("CN", host->Text());
        return;
    }
    if (address && StrPtr::CompareNoCase(address->Text(), cn) == 0) {
        matched("CN", address->Text());
        return;
    }
    // The star stands for exactly one label. Host "x.a.b" gives ".a.b", which equals CN "*.a.b"
    // less its star; "y.x.a.b" gives ".x.a.b" and does not match.
    if (host && strncmp(cn, "*.", 2) == 0) {
        const char *dot = strchr(host->Text(), '.');
        if (dot && strcmp(dot, cn + 1) == 0) {
            if (SslDebug(1))
                DebugLog::Printf("NetSslCredentials::ValidateSubject matched: Wildcard CN (%s) == %s\n",
                                 cn, host->Text());
            return;
        }
    }

    GENERAL_NAMES *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; sans && !found && !e->Test() && i < sk_GENERAL_NAME_num(sans); i++) {
        GENERAL_NAME *gn = sk_GENERAL_NAME_value(sans, i);
        if (gn->type == GEN_DNS && host) {
            const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(gn->d.dNSName));
            int encoded = ASN1_STRING_length(gn->d.dNSName);
            int textLen = static_cast<int>(strlen(text));
            // A NUL inside the name makes strlen shorter than the encoded length. The text compare
            // below would see just the part before it, so the certificate is refused as malformed.
            if (encoded != textLen) {
                if (SslDebug(0))
                    DebugLog::Printf("NetSslCredentials::ValidateSubject SAN length (%d) doesn't "
                                     "match string length (%d)!\n",
                                     encoded, textLen);
                e->Set(MsgRpc::SslCertMalformed);
                break;
            }
            // Alternative names are compared whole; the wildcard rule above applies to the common
            // name.
            if (StrPtr::CompareNoCase(text, host->Text()) == 0) {
                matched("SAN", text);
                found = true;
            }
        } else if (gn->type == GEN_IPADD && address) {
            StrBuf ip;
            if (!IpText(gn->d.iPAddress, ip)) {
                if (SslDebug(0)) {
                    StrNum n(ASN1_STRING_length(gn->d.iPAddress));
                    DebugLog::Printf("NetSslCredentials::ValidateSubject Bad sized IP Address in "
                                     "cert: %s\n",
                                     n.Text());
                }
                e->Set(MsgRpc::SslCertMalformed);
                break;
            }
            // Compared as text, so address must be spelled as inet_ntop writes it, apart from
            // letter case.
            if (StrPtr::CompareNoCase(ip.Text(), address->Text()) == 0) {
                matched("SAN", ip.Text());
                found = true;
            }
        }
    }
    GENERAL_NAMES_free(sans);
    // When a malformed entry has already set e, that message is kept and no mismatch is added.
    if (!found && !e->Test())
        e->Set(MsgRpc::SslCertBadSubject) << cn << (host ? host->Text() : "");
}
