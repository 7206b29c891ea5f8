// Client settings: where each value comes from, and the rules on top.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/client.h"
#include "files/tickets.h"
#include "i18n/charset.h"
#include "script/clientscript.h"
#include "support/enviro.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

// Copies by length, so the result stays valid after the client changes or is destroyed.
std::string S(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

std::string Hostname()
{
    char buf[256] = {};
    // gethostname() need not end a cut-off name with a zero byte. The buffer is zeroed and its
    // last byte held back, so the string always ends.
    gethostname(buf, sizeof buf - 1);
    return buf;
}

class ClientSettings : public CleanEnvTest {
protected:
    void SetUp() override
    {
        CleanEnvTest::SetUp();
        work = base + "/work";
        // A fatal failure in SetUp() keeps the test body from running without its directory. The
        // directory is separate from home, so the config file and the enviro file never share a
        // place.
        ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    }
    std::string work;
};

// One row for each variable: how to set it explicitly, how to read the result, and what to expect
// when no source has it.
struct Setting {
    // Serves as the environment name and also as the key written in the config and enviro files.
    const char *var;
    std::function<void(Client &, const char *)> set;
    std::function<std::string(Client &)> get;
    // Takes the home directory because the ticket, trust and ignore defaults are paths below it.
    std::function<std::string(const std::string &home)> fallback;
};

// Explicit beats a V9CONFIG file in the working directory, which beats the
// environment, which beats the enviro file, which beats the default.
TEST_F(ClientSettings, SourcesInOrderOfPrecedence)
{
    const std::vector<Setting> settings = {
        {"V9PORT", [](Client &c, const char *v) { c.SetPort(v); },
         [](Client &c) { return S(c.GetPort()); }, [](const std::string &) { return "v9d:1666"; }},
        {"V9USER", [](Client &c, const char *v) { c.SetUser(v); },
         [](Client &c) { return S(c.GetUser()); },
         [](const std::string &) { return std::string(getpwuid(getuid())->pw_name); }},
        {"V9CLIENT", [](Client &c, const char *v) { c.SetClient(v); },
         [](Client &c) { return S(c.GetClient()); },
         [](const std::string &) {
             // Cuts the host name at the first dot. Without a dot, find() gives npos and substr()
             // returns the whole name.
             std::string h = Hostname();
             return h.substr(0, h.find('.'));
         }},
        {"V9HOST", [](Client &c, const char *v) { c.SetHost(v); },
         [](Client &c) { return S(c.GetHost()); }, [](const std::string &) { return Hostname(); }},
        {"V9CHARSET", [](Client &c, const char *v) { c.SetCharset(v); },
         [](Client &c) { return S(c.GetCharset()); }, [](const std::string &) { return ""; }},
        {"V9LANGUAGE", [](Client &c, const char *v) { c.SetLanguage(v); },
         [](Client &c) { return S(c.GetLanguage()); }, [](const std::string &) { return ""; }},
        {"V9TICKETS", [](Client &c, const char *v) { c.SetTicketFile(v); },
         [](Client &c) { return S(c.GetTicketFile()); },
         [](const std::string &h) { return h + "/.v9tickets"; }},
        {"V9TRUST", [](Client &c, const char *v) { c.SetTrustFile(v); },
         [](Client &c) { return S(c.GetTrustFile()); },
         [](const std::string &h) { return h + "/.v9trust"; }},
        {"V9IGNORE", [](Client &c, const char *v) { c.SetIgnoreFile(v); },
         [](Client &c) { return S(c.GetIgnoreFile()); },
         [](const std::string &h) {
             return ".v9ignore;v9ignore.txt;" + h + "/.v9ignore;" + h + "/v9ignore.txt";
         }},
    };
    // Which sources hold a value; the first one present wins.
    const char *sources[] = {"explicit", "config", "environment", "enviro"};
    for (const Setting &s : settings) {
        // The number names the highest source that is present, and all lower ones are filled as
        // well. With 1, the config file, the environment and the enviro file each hold a different
        // value and the config file must win; with 4 none has one.
        for (int from = 0; from <= 4; from++) {
            std::string what = std::string(s.var) + " from " + (from < 4 ? sources[from] : "default");
            std::string config, enviroFile;
            if (from <= 1)
                config = std::string(s.var) + "=config-value\n";
            if (from <= 3)
                enviroFile = std::string(s.var) + "=enviro-value\n";
            // Both files are written on each pass, even when empty, so a value from the previous
            // pass cannot linger.
            WriteFile(work + "/.v9config", config);
            WriteFile(home + "/.v9enviro", enviroFile);
            setenv("V9CONFIG", ".v9config", 1);
            if (from <= 2)
                setenv(s.var, "environment-value", 1);
            else
                unsetenv(s.var);

            // The client is created only after the files and the environment are in place, and a
            // new one is used for each pass, so no value found earlier can answer.
            Client c;
            // V9CONFIG is a bare file name, so the client must be told which directory to look in.
            c.SetCwd(work.c_str());
            if (from == 0)
                s.set(c, "explicit-value");
            std::string want = from == 0   ? "explicit-value"
                               : from == 1 ? "config-value"
                               : from == 2 ? "environment-value"
                               : from == 3 ? "enviro-value"
                                           : s.fallback(home);
            EXPECT_EQ(want, s.get(c)) << what;
            unsetenv(s.var);
        }
    }
}

// Each space becomes one underscore and runs are not folded, so two spaces give two underscores.
// The rule holds for USER, for V9USER and for an explicit name.
TEST_F(ClientSettings, UserNamesAreOneWord)
{
    setenv("USER", "ann smith", 1);
    Client a;
    EXPECT_EQ("ann_smith", S(a.GetUser()));

    // USER is still set here, so this also shows that V9USER comes before it.
    setenv("V9USER", "bob  jones", 1);
    Client b;
    EXPECT_EQ("bob__jones", S(b.GetUser()));
    b.SetUser("carl x");
    EXPECT_EQ("carl_x", S(b.GetUser()));
}

// A charset can be stored for one server under a name built from the port. The "=" in the port
// appears as "@" in that name, since an environment name cannot contain "=".
TEST_F(ClientSettings, CharsetPerServer)
{
    setenv("V9PORT", "tcp:host=x:1666", 1);
    setenv("V9_tcp:host@x:1666_CHARSET", "iso8859-1", 1);
    Client c;
    EXPECT_EQ("iso8859-1", S(c.GetCharset()));

    // The per-server variable is still set, so the general V9CHARSET takes precedence over it.
    setenv("V9CHARSET", "utf8", 1);
    Client d;
    EXPECT_EQ("utf8", S(d.GetCharset()));
}

// Without a workspace name the host name up to its first dot is used. GetClientNoHost() leaves out
// that last resort, so it is empty unless a name was really given.
TEST_F(ClientSettings, WorkspaceFollowsTheHost)
{
    Client a;
    a.SetHost("alpha.example.com");
    EXPECT_EQ("alpha", S(a.GetClient()));
    EXPECT_EQ("", S(a.GetClientNoHost()));

    setenv("V9HOST", "beta.example.com", 1);
    Client b;
    EXPECT_EQ("beta", S(b.GetClient()));

    // V9HOST is still set, yet the explicit workspace name wins over the one taken from the host.
    setenv("V9CLIENT", "ws", 1);
    Client c;
    EXPECT_EQ("ws", S(c.GetClient()));
    EXPECT_EQ("ws", S(c.GetClientNoHost()));
}

// The path is reported from level 39 on; at 38 it is empty even though V9INITROOT has a value.
TEST_F(ClientSettings, ClientPathDependsOnTheServerLevel)
{
    setenv("V9INITROOT", "/w/root", 1);
    Client old;
    old.SetServerLevel(38);
    EXPECT_EQ("", S(old.GetClientPath()));
    Client current;
    current.SetServerLevel(39);
    EXPECT_EQ("/w/root", S(current.GetClientPath()));

    // V9INITROOT stays set, so this shows V9CLIENTPATH coming before it. An explicit
    // SetClientPath() then replaces both.
    setenv("V9CLIENTPATH", "/w/a;/w/b", 1);
    Client set;
    set.SetServerLevel(39);
    EXPECT_EQ("/w/a;/w/b", S(set.GetClientPath()));
    set.SetClientPath("/w/c");
    EXPECT_EQ("/w/c", S(set.GetClientPath()));
}

TEST_F(ClientSettings, PlainDefaults)
{
    Client c;
    EXPECT_EQ("/tmp", S(c.GetTempPath()));
    EXPECT_EQ("unset", S(c.GetLoginSso()));
    EXPECT_EQ("unset", S(c.GetZeroSync()));
    EXPECT_EQ("unset", S(c.GetAltSync()));
    EXPECT_EQ("UNIX", S(c.GetOs()));
    EXPECT_EQ("V9API/LINUX26X86_64/2026.1/2972966", S(c.GetProg()));
    EXPECT_EQ("", S(c.GetVersion()));
    // The locale depends on the machine, so only its presence is checked.
    EXPECT_NE("", S(c.GetLocale()));
    EXPECT_EQ("noconfig", S(c.GetConfig()));

    setenv("TMP", "/var/tmp2", 1);
    setenv("V9ZEROSYNC", "zs", 1);
    Client d;
    EXPECT_EQ("/var/tmp2", S(d.GetTempPath()));
    EXPECT_EQ("zs", S(d.GetZeroSync()));
    // TMP is still set, so TEMP is shown to come first.
    setenv("TEMP", "/var/tmp1", 1);
    Client e;
    EXPECT_EQ("/var/tmp1", S(e.GetTempPath()));
}

// V9PASSWD from the process environment always counts; written in the
// enviro file it does not against a server asking for security level 2.
TEST_F(ClientSettings, V9PasswdRule)
{
    struct {
        // When false, the password is written to the enviro file instead.
        bool inEnvironment;
        // The enviro file's password counts at 0 and 1 and no longer at 2, while the one from the
        // environment counts even at 3.
        int security;
        // SetIgnorePasswdVar() drops the value even when it comes from the environment.
        bool ignoreVar;
        const char *want;
    } cases[] = {
        {true, 0, false, "secret"}, {true, 3, false, "secret"},  {false, 0, false, "secret"},
        {false, 1, false, "secret"}, {false, 2, false, ""},     {true, 0, true, ""},
    };
    for (const auto &k : cases) {
        std::string what = std::string(k.inEnvironment ? "environment" : "enviro file") +
                           " security " + std::to_string(k.security) +
                           (k.ignoreVar ? " ignored" : "");
        // Both places are emptied first, so exactly one of them holds the password in each case.
        unsetenv("V9PASSWD");
        WriteFile(home + "/.v9enviro", "");
        if (k.inEnvironment)
            setenv("V9PASSWD", "secret", 1);
        else
            WriteFile(home + "/.v9enviro", "V9PASSWD=secret\n");
        Client c;
        c.SetSecurityLevel(k.security);
        if (k.ignoreVar)
            c.SetIgnorePasswdVar();
        EXPECT_EQ(k.want, S(c.GetPassword())) << what;
    }
}

// The same user has two tickets, one filed under the port and one under an address. The differing
// values show which key the lookup used.
TEST_F(ClientSettings, TicketLookup)
{
    std::string tickets = home + "/.v9tickets";
    StrBuf path(tickets.c_str());
    Error e;
    Tickets(&path).UpdateTicket(StrPtr("tcp:srv:1666"), StrPtr("ann"), StrPtr("PORTTICKET"), 0, &e);
    Tickets(&path).UpdateTicket(StrPtr("10.0.0.1:1666"), StrPtr("ann"), StrPtr("ADDRTICKET"), 0,
                                &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);

    {
        Client c;
        c.SetPort("tcp:srv:1666");
        c.SetUser("ann");
        EXPECT_EQ("PORTTICKET", S(c.GetPassword()));
        // The address the server named wins once it is known.
        c.SetServerAddress(StrPtr("10.0.0.1:1666"));
        // The same client has already answered with the other ticket, so the first result must not
        // be kept once the address changes.
        EXPECT_EQ("ADDRTICKET", S(c.GetPassword()));
    }
    {
        // A ticket in use: V9PASSWD becomes the second password.
        setenv("V9PASSWD", "typed", 1);
        Client c;
        c.SetPort("tcp:srv:1666");
        c.SetUser("ann");
        EXPECT_EQ("PORTTICKET", S(c.GetPassword()));
        EXPECT_EQ("typed", S(c.GetPassword2()));
        // Left in place, this value would become bob's password below, where an empty one is
        // expected.
        unsetenv("V9PASSWD");
    }
    {
        // Against a case-insensitive server the user is looked up folded.
        Client c;
        c.SetPort("tcp:srv:1666");
        // The ticket was filed under "ann", so an exact comparison would not find it.
        c.SetUser("ANN");
        c.SetServerNocase(true);
        EXPECT_EQ("PORTTICKET", S(c.GetPassword()));
    }
    {
        Client c;
        c.SetPort("tcp:srv:1666");
        c.SetUser("bob");
        // Neither a ticket nor V9PASSWD exists for this user, so the result is empty until a
        // password is given, which then fills both slots.
        EXPECT_EQ("", S(c.GetPassword()));
        c.SetPassword("given");
        EXPECT_EQ("given", S(c.GetPassword()));
        EXPECT_EQ("given", S(c.GetPassword2()));
    }
}

// Port and user take effect on this client at once and are also written to the enviro file. The
// password lives only in the client object.
TEST_F(ClientSettings, DefineStoresForLaterRunsButNeverAPassword)
{
    Client c;
    Error e;
    c.DefinePort("tcp:later:1666", &e);
    c.DefineUser("later-user", &e);
    c.DefinePassword("not-stored", &e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ("tcp:later:1666", S(c.GetPort()));
    EXPECT_EQ("not-stored", S(c.GetPassword()));
    // The whole file is compared, so a stored password would show up as an extra line.
    EXPECT_EQ("V9PORT=tcp:later:1666\nV9USER=later-user\n", EnviroFile());

    // A second client stands for a later run and can know these values only from the file.
    Client next;
    EXPECT_EQ("tcp:later:1666", S(next.GetPort()));
    EXPECT_EQ("later-user", S(next.GetUser()));
    EXPECT_EQ("", S(next.GetPassword()));
}

// Values set through the translated view reach the message in UTF-8; with
// a separate file-name set, file names get their own view.
TEST_F(ClientSettings, TranslationViews)
{
    Client c;
    // Without a charset there is nothing to translate, and the view is the client itself.
    EXPECT_EQ(&c, c.GetTranslatedDict());
    c.SetTrans(CharSetApi::ISO8859_1);
    EXPECT_TRUE(c.IsUnicode());
    ASSERT_NE(&c, c.GetTranslatedDict());
    // No separate set for file names was given, so both uses share one view.
    EXPECT_EQ(c.GetTranslatedDict(), c.GetFileNameDict());
    EXPECT_EQ(CharSetApi::ISO8859_1, c.GetTrans());
    EXPECT_EQ(CharSetApi::ISO8859_1, c.ContentCharset());

    // Three bytes in Latin-1; the two accented letters take two bytes each in UTF-8, so the
    // message below holds five.
    c.GetTranslatedDict()->SetVar("user", "\xe9t\xe9");
    char latin[] = "caf\xe9";
    char *argv[] = {latin};
    c.SetArgv(1, argv);
    EXPECT_EQ("caf\xc3\xa9", S(*c.GetArgv(0)));
    Error e;
    // Turns the message just built into the received one, so the variables and arguments can be
    // read back without a server.
    c.Loopback(&e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ("\xc3\xa9t\xc3\xa9", S(*c.GetVar("user")));
    ASSERT_EQ(1, c.Rpc::GetArgc());
    EXPECT_EQ("caf\xc3\xa9", S(*c.GetArgi(0)));
    // The handlers' view of the received message is back in Latin-1.
    c.ClearTransVars();
    EXPECT_EQ("\xe9t\xe9", S(*c.GetTranslatedDict()->GetVar("user")));

    // The third argument is the set for file names. It also becomes the process-wide
    // GlobalCharSet.
    c.SetTrans(CharSetApi::UTF8, -2, CharSetApi::ISO8859_1);
    EXPECT_NE(c.GetTranslatedDict(), c.GetFileNameDict());
    EXPECT_NE(&c, c.GetFileNameDict());
    EXPECT_EQ(CharSetApi::ISO8859_1, GlobalCharSet::Get());

    // Switching everything off brings back the untranslated views. It also resets the process-wide
    // set, which would otherwise carry over into later tests.
    c.SetTrans(0, 0, 0, 0);
    EXPECT_FALSE(c.IsUnicode());
    EXPECT_EQ(&c, c.GetTranslatedDict());
    EXPECT_EQ(&c, c.GetFileNameDict());
    EXPECT_EQ(0, GlobalCharSet::Get());
}

}  // namespace

namespace {

// Spaces before a name are dropped, and so are those between a name and its comma, but spaces at
// the end of the list stay: "one " keeps its space. An empty first entry is skipped and a final
// comma adds nothing, yet a comma followed only by spaces adds an empty name.
TEST(ClientScriptNames, CommaSeparatedList)
{
    struct {
        const char *list;
        std::vector<std::string> names;
    } cases[] = {
        {"a, b ,c", {"a", "b", "c"}},
        {"one ", {"one "}},
        {"a,", {"a"}},
        {"a,  ", {"a", ""}},
        {" , x", {"x"}},
    };
    for (const auto &k : cases) {
        // Reading the list needs no client, and no script is run here.
        ClientScript s(nullptr);
        s.SetScriptPaths(k.list);
        EXPECT_EQ(k.names, s.GetScriptNames()) << k.list;
        EXPECT_EQ(!k.names.empty(), s.HasScripts()) << k.list;
    }
}

}  // namespace
