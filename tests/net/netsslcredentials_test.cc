/*
 * Exercises NetSslCredentials with keys and certificates made at run time. The file-based tests
 * write a key and certificates into a temporary directory, point a credentials object at it, run
 * one operation, and then look at both the error ids and the accessors, because a failed read must
 * leave no key or certificate behind. The fixtures build on each other: the base one makes a key
 * and a leaf, the chain one replaces that leaf with one issued through a root and an intermediate,
 * and the peer tests reuse the chain but hand certificates over in memory. For peers, setting the
 * certificate records a verify result for each depth, and the later validation calls judge those
 * results.
 */
#include "net/netsslcredentials.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/error.h"
#include "support/msgs.h"
#include "tests/net/tlstestcerts.h"

using namespace tlstest;

namespace {

// OpenSSL objects are reference counted and must go back through the library's own free call,
// which drops one reference; the default delete of unique_ptr would be wrong for them.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Returns a copy, because the StrBuf holding the formatted text is gone when the call ends.
std::string Text(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Gives each test its own directory and a matching key and leaf certificate. Nothing is written to
// the directory here, so each test decides which files exist and with what modes.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key has to come first, since the certificate is made for it. Because the two match,
        // a read can only fail over what a test changes on purpose.
        dirKey.reset(MakeKey("ec"));
        CertSpec spec;
        spec.cn = "server.example";
        leaf.reset(MakeCert(dirKey.get(), spec));
    }

    // Credentials looking at the temporary directory.
    std::unique_ptr<NetSslCredentials> Creds()
    {
        auto c = std::make_unique<NetSslCredentials>(true);
        c->SetSslDir(StrBuf(dir.Path().c_str()));
        return c;
    }

    TempDir dir;
    Key dirKey;
    // ChainTest replaces this with a certificate signed by its intermediate, still made for
    // dirKey.
    Cert leaf;
};

TEST_F(CredentialsTest, DirectoryAndFileChecks)
{
    // The failing rows each change one thing from the accepted 0700 directory with 0600 files.
    // Mode 0710 shows that a single group bit on the directory is enough for a refusal, and the
    // 0500 and 0400 row shows that stricter modes than the usual ones are fine.
    struct Case {
        const char *what;
        int dirMode;
        bool foreignOwner;
        int keyMode;
        int certMode;
        bool keyMissing;
        const ErrorId *expect;  // null: read succeeds
    } cases[] = {
        {"0700 dir, 0600 files", 0700, false, 0600, 0600, false, nullptr},
        {"0500 dir, 0400 files", 0500, false, 0400, 0400, false, nullptr},
        {"dir 0755", 0755, false, 0600, 0600, false, &MsgRpc::SslBadFsSecurity},
        {"dir 0710", 0710, false, 0600, 0600, false, &MsgRpc::SslBadFsSecurity},
        {"dir of another user", 0700, true, 0600, 0600, false, &MsgRpc::SslCredsBadOwner},
        {"key 0644", 0700, false, 0644, 0600, false, &MsgRpc::SslBadFsSecurity},
        {"cert 0640", 0700, false, 0600, 0640, false, &MsgRpc::SslBadFsSecurity},
        {"key missing", 0700, false, 0600, 0600, true, &MsgRpc::SslNoCredentials},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        WriteCredentials(d, dirKey.get(), {leaf.get()});
        chmod(d.File("privatekey.txt").c_str(), static_cast<mode_t>(c.keyMode));
        chmod(d.File("certificate.txt").c_str(), static_cast<mode_t>(c.certMode));
        if (c.keyMissing)
            unlink(d.File("privatekey.txt").c_str());
        // Giving a directory to another user needs root rights, so this row can only pass when the
        // test runs with them.
        if (c.foreignOwner) {
            ASSERT_EQ(0, chown(d.Path().c_str(), 65534, 65534));
        }
        // The directory's mode is set last, because a mode without write permission, such as 0500,
        // would keep an ordinary owner from adding or removing files in it.
        chmod(d.Path().c_str(), static_cast<mode_t>(c.dirMode));

        NetSslCredentials creds(true);
        creds.SetSslDir(StrBuf(d.Path().c_str()));
        Error e;
        creds.ReadCredentials(&e);
        if (!c.expect) {
            EXPECT_FALSE(e.Test()) << Text(e);
            EXPECT_NE(nullptr, creds.GetPrivateKey());
            EXPECT_NE(nullptr, creds.GetCertificate());
        } else {
            EXPECT_TRUE(e.CheckIds(*c.expect)) << Text(e);
            // Both must be null even when only one file was at fault: with the certificate at 0640
            // the key file is fine, yet the key is not kept.
            EXPECT_EQ(nullptr, creds.GetPrivateKey());
            EXPECT_EQ(nullptr, creds.GetCertificate());
        }
        // Gives write permission back before the directory goes out of scope; after the 0500 row
        // an ordinary user could not delete the files inside.
        chmod(d.Path().c_str(), 0700);
    }
}

TEST_F(CredentialsTest, MissingOrUnsetDirectory)
{
    // A path that does not exist and a path that names a file instead of a directory are reported
    // with the same id.
    for (const char *path : {"", "/nonexistent/kbtls", "/etc/hostname"}) {
        SCOPED_TRACE(path);
        NetSslCredentials creds(true);
        creds.SetSslDir(StrBuf(path));
        Error e;
        creds.ReadCredentials(&e);
        EXPECT_TRUE(e.CheckIds(MsgRpc::SslBadDir)) << Text(e);
    }
}

TEST_F(CredentialsTest, KeyTypes)
{
    struct Case {
        const char *kind;
        bool accepted;
    } cases[] = {{"rsa", true}, {"ec", true}, {"ed25519", true}, {"dsa", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Key k(MakeKey(c.kind));
        ASSERT_TRUE(k);
        CertSpec spec;
        Cert cert(MakeCert(k.get(), spec));
        TempDir d;
        WriteCredentials(d, k.get(), {cert.get()});
        NetSslCredentials creds(true);
        creds.SetSslDir(StrBuf(d.Path().c_str()));
        Error e;
        creds.ReadCredentials(&e);
        if (c.accepted) {
            EXPECT_FALSE(e.Test()) << Text(e);
            // A fingerprint is 20 bytes of SHA-1 written as 40 hex digits with 19 colons between
            // the pairs, which makes 59 characters for every accepted kind of key.
            EXPECT_EQ(59, creds.GetFingerprint().Length());
        } else {
            // In spite of the id's name, ec and ed25519 keys do not raise it; of the kinds tried
            // here only dsa does.
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslKeyNotRSA)) << Text(e);
            EXPECT_EQ(nullptr, creds.GetPrivateKey());
        }
    }
}

TEST_F(CredentialsTest, GarbageFilesFailCleanly)
{
    dir.Write("privatekey.txt", "not a key\n", 0600);
    dir.Write("certificate.txt", CertPem(leaf.get()), 0600);
    auto creds = Creds();
    Error e;
    creds->ReadCredentials(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslNoCredentials)) << Text(e);
    // The message carries the name of the OpenSSL call that failed, which tells a bad key file
    // apart from a bad certificate file under the same error id.
    EXPECT_NE(std::string::npos, Text(e).find("PEM_read_PrivateKey"));

    // Now the key is good and the certificate is cut off before its end line. The same credentials
    // object is used again, so this also covers a second read after a failed one.
    dir.Write("privatekey.txt", KeyPem(dirKey.get()), 0600);
    dir.Write("certificate.txt", "-----BEGIN CERTIFICATE-----\nAAAA\n", 0600);
    Error e2;
    creds->ReadCredentials(&e2);
    EXPECT_TRUE(e2.CheckIds(MsgRpc::SslNoCredentials)) << Text(e2);
    // The key file was valid this time, so a null here shows that a bad certificate leaves no key
    // behind either.
    EXPECT_EQ(nullptr, creds->GetPrivateKey());
}

// Builds a three-step chain in which the root signs the intermediate and the intermediate signs
// the leaf. The private keys of both issuers are kept so that tests can make further certificates,
// including wrongly signed ones.
class ChainTest : public CredentialsTest {
protected:
    void SetUp() override
    {
        // Must run first, because the new leaf below is made for the dirKey that the base class
        // creates.
        CredentialsTest::SetUp();
        rootKey.reset(MakeKey("ec"));
        interKey.reset(MakeKey("ec"));
        CertSpec r;
        r.cn = "Test Root";
        r.ca = true;
        root.reset(MakeCert(rootKey.get(), r));
        CertSpec i;
        i.cn = "Test Intermediate";
        i.ca = true;
        // The issuer certificate and the issuer key have to belong together for the signature to
        // verify; UntrustedOrExpiredPeer mixes them up on purpose. The root has neither set and so
        // signs itself.
        i.issuer = root.get();
        i.issuerKey = rootKey.get();
        inter.reset(MakeCert(interKey.get(), i));
        CertSpec l;
        l.cn = "server.example";
        l.issuer = inter.get();
        l.issuerKey = interKey.get();
        leaf.reset(MakeCert(dirKey.get(), l));
    }
    Key rootKey, interKey;
    Cert root, inter;
};

TEST_F(ChainTest, OrderedChainIsRead)
{
    WriteCredentials(dir, dirKey.get(), {leaf.get(), inter.get(), root.get()});
    auto creds = Creds();
    Error e;
    creds->ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Three certificates were written but the chain counts two: the first one in the file is the
    // server's own and is reached through GetCertificate.
    ASSERT_EQ(2, creds->GetChainCount());
    EXPECT_EQ(0, X509_cmp(inter.get(), creds->GetChain(0)));
    EXPECT_EQ(0, X509_cmp(root.get(), creds->GetChain(1)));
    // An index past the end gives null, so callers can walk the chain until then.
    EXPECT_EQ(nullptr, creds->GetChain(2));
    EXPECT_EQ(0, creds->CheckCertChainOrder(creds->GetCertificate(), 1, &e));
    EXPECT_FALSE(e.Test());
}

TEST_F(ChainTest, MisorderedChainFailsValidation)
{
    WriteCredentials(dir, dirKey.get(), {leaf.get(), root.get(), inter.get()});
    auto creds = Creds();
    Error e;
    creds->ReadCredentials(&e);
    // Reading does not look at the order of the chain. Only CheckCertChainOrder finds that the
    // root stands where the leaf's issuer should be, and it reports this by returning 1 and
    // setting the error.
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(1, creds->CheckCertChainOrder(creds->GetCertificate(), 1, &e));
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadChain));

    // A fresh Error is needed, since the old one already holds the id that is expected again for a
    // null certificate.
    Error none;
    EXPECT_EQ(1, creds->CheckCertChainOrder(nullptr, 1, &none));
    EXPECT_TRUE(none.CheckIds(MsgRpc::SslCertBadChain));
}

TEST_F(ChainTest, CertificateOutsideItsDatesIsRefused)
{
    CertSpec expired;
    expired.cn = "Old Intermediate";
    expired.ca = true;
    expired.issuer = root.get();
    expired.issuerKey = rootKey.get();
    // Valid from ten days ago until one day ago, at 86400 seconds to a day.
    expired.notBeforeSecs = -10 * 86400;
    expired.notAfterSecs = -86400;
    // Its subject is not the issuer named in the leaf, but reading ignores the order, so the dates
    // are what gets it refused.
    Cert old(MakeCert(interKey.get(), expired));
    CertSpec future;
    future.notBeforeSecs = 86400;
    Cert early(MakeCert(dirKey.get(), future));

    struct Case {
        const char *what;
        std::vector<X509 *> certs;
    } cases[] = {
        {"expired chain certificate", {leaf.get(), old.get(), root.get()}},
        {"leaf not yet valid", {early.get()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteCredentials(dir, dirKey.get(), c.certs);
        auto creds = Creds();
        Error e;
        creds->ReadCredentials(&e);
        EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadDates)) << Text(e);
        // One certificate outside its dates spoils the whole set: in the first row the leaf and
        // the key are fine and are still not kept.
        EXPECT_EQ(nullptr, creds->GetPrivateKey());
        EXPECT_EQ(nullptr, creds->GetCertificate());
        EXPECT_EQ(0, creds->GetChainCount());
    }
}

TEST_F(CredentialsTest, FingerprintMatchesOpenSslCommand)
{
    Key rsa(MakeKey("rsa"));
    CertSpec spec;
    Cert cert(MakeCert(rsa.get(), spec));
    WriteCredentials(dir, rsa.get(), {cert.get()});
    auto creds = Creds();
    Error e;
    creds->ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Text(e);

    // Works the value out independently with the openssl command, which must be on the path: take
    // the public key from the certificate, encode it as DER and hash that with SHA-1.
    std::string hex = RunShell("openssl x509 -pubkey -noout -in '" + dir.File("certificate.txt") +
                               "' | openssl pkey -pubin -outform DER | openssl sha1 -r");
    // With -r the digest comes first on the line, followed by the input's name, so the first 40
    // characters are the digest.
    hex = hex.substr(0, 40);
    std::string expect;
    // Turns "a1b2c3" into "A1:B2:C3". The colon goes before every pair but the first, so 20 pairs
    // get 19 colons.
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i)
            expect += ':';
        expect += static_cast<char>(toupper(hex[i]));
        expect += static_cast<char>(toupper(hex[i + 1]));
    }
    ASSERT_EQ(59u, expect.size());
    EXPECT_EQ(expect, creds->GetFingerprint().Text());

    // The fingerprint names the key, not the certificate.
    CertSpec other;
    other.cn = "another.name";
    Cert second(MakeCert(rsa.get(), other));
    WriteCredentials(dir, rsa.get(), {second.get()});
    auto again = Creds();
    again->ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(expect, again->GetFingerprint().Text());

    StrBuf expires;
    again->GetExpiration(expires);
    // The date depends on when the test runs, so only the time zone at the end of OpenSSL's date
    // format is looked for.
    EXPECT_NE(nullptr, strstr(expires.Text(), "GMT")) << expires.Text();
}

TEST_F(CredentialsTest, FingerprintWithoutCertificate)
{
    // No directory is set and nothing is read, so the object holds no certificate.
    NetSslCredentials creds(true);
    Error e;
    creds.GetFingerprintFromCert(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslNoCredentialsFound));
    Error e2;
    creds.CheckExists(&e2);
    EXPECT_TRUE(e2.CheckIds(MsgRpc::SslNoCredentialsFound));
    StrBuf out;
    // This call takes no Error, so an empty buffer is how a caller learns that there is no
    // certificate.
    creds.GetExpiration(out);
    EXPECT_EQ(0, out.Length());
}

// Configuration errors are found before any key is made.
TEST_F(CredentialsTest, GenerateRefusesBadConfigAndExistingFiles)
{
    struct Case {
        const char *config;
        const ErrorId *expect;
    } cases[] = {
        {"EX=25000\n", &MsgRpc::SslCfgExpire},
        {"EX = 0\n", &MsgRpc::SslCfgExpire},
        {"EX=junk\n", &MsgRpc::SslCfgExpire},
        // Past int: once undefined in atoi, now the same refusal.
        {"EX=99999999999\n", &MsgRpc::SslCfgExpire},
        {"EX=12abc\n", &MsgRpc::SslCfgExpire},
        {"UNITS=weeks\n", &MsgRpc::SslCfgUnits},
        // secs allow far more units, but not past the 32-bit seconds limit
        {"UNITS=secs\nEX=2147483647\nUNITS=hours\n", &MsgRpc::SslCfgExpire},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        TempDir d;
        d.Write("config.txt", c.config, 0600);
        NetSslCredentials creds(true);
        creds.SetSslDir(StrBuf(d.Path().c_str()));
        Error e;
        creds.GenerateCredentials(&e);
        EXPECT_TRUE(e.CheckIds(*c.expect)) << Text(e);
        // A refused configuration must leave no key file, or the next attempt would be turned away
        // because of files already there.
        EXPECT_NE(0, access(d.File("privatekey.txt").c_str(), F_OK));
    }

    // A certificate without a key is enough to stop generation, so half a pair is not overwritten.
    dir.Write("certificate.txt", CertPem(leaf.get()), 0600);
    auto creds = Creds();
    Error e;
    creds->GenerateCredentials(&e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslDirHasCreds)) << Text(e);

    // Group access to the directory is refused here as it is on reading, although the certificate
    // is still in place.
    chmod(dir.Path().c_str(), 0750);
    Error e2;
    creds->GenerateCredentials(&e2);
    EXPECT_TRUE(e2.CheckIds(MsgRpc::SslBadFsSecurity)) << Text(e2);
    chmod(dir.Path().c_str(), 0700);
}

// The one test that pays for a 4096-bit key.
TEST_F(CredentialsTest, GenerateSelfSignedCredentials)
{
    // The commented line, the unknown name and the line without an equals sign are all passed over
    // without an error, and the blanks after "mins" do not spoil the unit. What remains is 100
    // minutes.
    dir.Write("config.txt",
              "# made by the test\n"
              "#EX=1\n"
              "UNITS = mins   \n"
              "EX=100\n"
              "FOO=bar\n"
              "no equals sign\n",
              0600);
    // With this umask a file created in the ordinary way would end up as 0644, so the 0600 found
    // below cannot come from a strict setting in the tester's shell. The umask belongs to the
    // whole process and is put back right after the call.
    mode_t old = umask(022);
    auto gen = Creds();
    Error e;
    gen->GenerateCredentials(&e);
    umask(old);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(nullptr, gen->GetCertificate());  // released; read back on demand

    for (const char *f : {"privatekey.txt", "certificate.txt"}) {
        struct stat st;
        ASSERT_EQ(0, stat(dir.File(f).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << f;
    }

    auto creds = Creds();
    creds->ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    X509 *cert = creds->GetCertificate();
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(creds->GetPrivateKey()));
    EXPECT_EQ(4096, EVP_PKEY_get_bits(creds->GetPrivateKey()));
    EXPECT_EQ(1, ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
    // X.509 counts versions from zero, so 2 means version 3.
    EXPECT_EQ(2, X509_get_version(cert));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert));
    // Subject and issuer are the same name, as a self-signed certificate needs.
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)));

    StrBuf subject;
    NetSslCredentials::NameOneLine(X509_get_subject_name(cert), subject);
    EXPECT_STREQ("C = US, ST = CA, L = Quenmere, O = Tarsel Autogen Cert, CN = TestHost",
                 subject.Text());

    // ASN1_TIME_diff splits the span into whole days and the seconds left over. 100 minutes are
    // 6000 seconds, less than a day, hence 0 and 6000.
    int days = -1, secs = -1;
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(0, days);
    EXPECT_EQ(6000, secs);

    Error again;
    creds->GenerateCredentials(&again);
    EXPECT_TRUE(again.CheckIds(MsgRpc::SslDirHasCreds));
}

TEST(CredentialsSubject, HostAndAddressMatching)
{
    Key k(MakeKey("ec"));
    // A wildcard stands for exactly one label: "*.b.c" covers "a.b.c", but "*.c" does not. Plain
    // names are compared without regard to case, while the "A.B.C" row shows that wildcard names
    // are not. An address matches the common name or an IP entry but never a DNS entry, as the
    // last row shows.
    struct Case {
        const char *cn;
        const char *san;
        const char *host;     // null: not given
        const char *address;  // null: not given
        bool match;
    } cases[] = {
        {"a.b.c", "", "a.b.c", nullptr, true},
        {"a.b.c", "", "A.B.C", nullptr, true},
        {"*.b.c", "", "a.b.c", nullptr, true},
        {"*.c", "", "a.b.c", nullptr, false},
        {"*.b.c", "", "A.B.C", nullptr, false},
        {"*.b.c", "", "abc", nullptr, false},
        {"127.0.0.1", "", "other", "127.0.0.1", true},
        {"server", "DNS:alias.example,DNS:Other.Example", "other.example", nullptr, true},
        {"server", "IP:127.0.0.1,IP:::1", nullptr, "::1", true},
        {"server", "IP:127.0.0.1", "server2", "127.0.0.2", false},
        {"server", "DNS:x.example", nullptr, "x.example", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cn) + " / " + (c.host ? c.host : "-") + " / " +
                     (c.address ? c.address : "-"));
        CertSpec spec;
        spec.cn = c.cn;
        spec.san = c.san;
        Cert cert(MakeCert(k.get(), spec));
        NetSslCredentials creds(true);
        Error e;
        // Neither a chain nor a store is needed to record the certificate, so the name match can
        // be tested by itself.
        creds.SetPeerCertificate(cert.get(), nullptr, nullptr, &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        StrBuf host(c.host ? c.host : ""), addr(c.address ? c.address : "");
        // A null pointer means that the caller has no such name to check; the buffers above exist
        // in either case but are passed only when the row gives a value.
        creds.ValidateSubject(c.host ? &host : nullptr, c.address ? &addr : nullptr, &e);
        if (c.match) {
            EXPECT_FALSE(e.Test()) << Text(e);
        } else {
            EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertBadSubject)) << Text(e);
            EXPECT_NE(std::string::npos, Text(e).find(c.cn));
        }
    }
}

class PeerTest : public ChainTest {};

TEST_F(PeerTest, SelfSignedPeer)
{
    CertSpec spec;
    Cert self(MakeCert(dirKey.get(), spec));
    X509_STORE *store = X509_STORE_new();
    NetSslCredentials creds;
    Error e;
    // The credentials get a separate copy so that freeing it really drops the caller's last
    // reference; with the certificate held by self the object would stay alive anyway.
    X509 *handed = X509_dup(self.get());
    creds.SetPeerCertificate(handed, nullptr, store, &e);
    // The handshake's reference goes away with the SSL object; the
    // credentials must still answer.
    X509_free(handed);
    X509_STORE_free(store);
    ASSERT_FALSE(e.Test()) << Text(e);

    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, creds.GetVerifyResult(0));
    // There is only one certificate, so depth 1 has no result, and that is answered with -1.
    EXPECT_EQ(-1, creds.GetVerifyResult(1));
    EXPECT_TRUE(creds.IsSelfSigned());
    EXPECT_EQ(59, creds.GetFingerprint().Length());

    // The same stored verify result is judged twice: passing true lets a self-signed certificate
    // through, passing false refuses it.
    Error allowed;
    creds.ValidateChain(true, &allowed);
    EXPECT_FALSE(allowed.Test()) << Text(allowed);
    Error strict;
    creds.ValidateChain(false, &strict);
    EXPECT_TRUE(strict.CheckIds(MsgRpc::SslCertBadChain)) << Text(strict);
    EXPECT_NE(std::string::npos, Text(strict).find("self-signed")) << Text(strict);

    StrBuf host("localhost");
    Error subject;
    creds.ValidateSubject(&host, nullptr, &subject);
    EXPECT_FALSE(subject.Test()) << Text(subject);
}

TEST_F(PeerTest, ChainVerifiedAgainstStore)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    STACK_OF(X509) *sent = sk_X509_new_null();
    sk_X509_push(sent, inter.get());

    NetSslCredentials creds;
    Error e;
    creds.SetPeerCertificate(leaf.get(), sent, store, &e);
    // This frees the list but not the certificates in it, and pushing took no reference either, so
    // the fixture still owns the intermediate.
    sk_X509_free(sent);
    X509_STORE_free(store);
    ASSERT_FALSE(e.Test()) << Text(e);

    // Depth 0 is the leaf, 1 the intermediate and 2 the root; 0 is OpenSSL's value for a
    // certificate that verified.
    EXPECT_EQ(0, creds.GetVerifyResult(0));
    EXPECT_EQ(0, creds.GetVerifyResult(1));
    EXPECT_EQ(0, creds.GetVerifyResult(2));
    EXPECT_FALSE(creds.IsSelfSigned());
    // Only the intermediate was sent, yet the root is in the chain as well: what is kept is the
    // chain built during verification, with the root taken from the store.
    ASSERT_EQ(2, creds.GetChainCount());
    EXPECT_EQ(0, X509_cmp(inter.get(), creds.GetChain(0)));
    EXPECT_EQ(0, X509_cmp(root.get(), creds.GetChain(1)));
    creds.ValidateChain(false, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
}

TEST_F(PeerTest, UntrustedOrExpiredPeer)
{
    // Chain that does not reach the (empty) store: tolerated only on request.
    X509_STORE *store = X509_STORE_new();
    NetSslCredentials creds;
    Error e;
    creds.SetPeerCertificate(leaf.get(), nullptr, store, &e);
    // A missing issuer is no error at this point. It is stored as a verify result, and
    // ValidateChain decides what to make of it.
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, creds.GetVerifyResult(0));
    creds.ValidateChain(true, &e);
    EXPECT_FALSE(e.Test()) << Text(e);

    // A peer certificate with a bad signature is never tolerated.
    CertSpec forged;
    forged.cn = "server.example";
    forged.issuer = root.get();
    // The certificate names the root as its issuer but is signed with the intermediate's key, so
    // the issuer is found by name and the signature then fails.
    forged.issuerKey = interKey.get();
    Cert bad(MakeCert(dirKey.get(), forged));
    // Without the root in the store the result would be a missing issuer, which
    // ValidateChain(true) lets through, and the bad signature would not be reached.
    X509_STORE_add_cert(store, root.get());
    creds.SetPeerCertificate(bad.get(), nullptr, store, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    creds.ValidateChain(true, &e);
    EXPECT_TRUE(e.CheckIds(MsgRpc::SslCertInvalid)) << Text(e);

    CertSpec old;
    old.notBeforeSecs = -2 * 86400;
    old.notAfterSecs = -86400;
    Cert expired(MakeCert(dirKey.get(), old));
    Error e2;
    creds.SetPeerCertificate(expired.get(), nullptr, store, &e2);
    // Unlike trust problems, dates are checked while the certificate is being set. The refusal
    // also drops the certificate from the call before, as the empty accessors show.
    EXPECT_TRUE(e2.CheckIds(MsgRpc::SslCertBadDates));
    EXPECT_EQ(nullptr, creds.GetCertificate());
    EXPECT_EQ(0, creds.GetFingerprint().Length());

    Error e3;
    creds.SetPeerCertificate(nullptr, nullptr, store, &e3);
    EXPECT_TRUE(e3.CheckIds(MsgRpc::SslNoCredentialsFound));
    X509_STORE_free(store);
}

TEST_F(CredentialsTest, ModificationTimes)
{
    WriteCredentials(dir, dirKey.get(), {leaf.get()});
    // The first entry is the access time and the second the modification time. Only the key file
    // is set back to a date in 1970 while the certificate keeps the present time, so mixing up the
    // two results would be noticed.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, dir.File("privatekey.txt").c_str(), times, 0);
    auto creds = Creds();
    time_t k = 0, c = 0;
    Error e;
    creds->GetFilesModTimes(&k, &c, &e);
    EXPECT_EQ(1000000, k);
    EXPECT_GT(c, 1000000);
}

}  // namespace
