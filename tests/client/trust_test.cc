// The local "trust" command against the stand-in on TLS (and plain TCP).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/clientapi.h"
#include "files/tickets.h"
#include "net/nettransport.h"
#include "tests/client/clienttest.h"

using namespace clienttest;

namespace {

std::string Text(const StrPtr *p)
{
    // The length comes from the StrPtr, so bytes behind a NUL would be kept; a null pointer gives
    // an empty string.
    return p ? std::string(p->Text(), static_cast<size_t>(p->Length())) : std::string();
}

class TrustUser : public Recorder {
public:
    void OutputText(const char *data, int length) override { text.append(data, length); }
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, int, Error *) override
    {
        // The mark makes a hidden prompt differ from a plain one, so the prompt expected in
        // FirstContact also checks that the answer is echoed.
        prompts.push_back(Text(&msg) + (noEcho ? " [noecho]" : ""));
        rsp.Set(answer.c_str());
    }

    std::string text;
    std::string answer;
    std::vector<std::string> prompts;
};

class TrustCommand : public CleanEnvTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since the path below is built from home.
        CleanEnvTest::SetUp();
        trustFile = home + "/trust";
        setenv("V9TRUST", trustFile.c_str(), 1);
    }

    void StartServer(const char *prefix = "ssl") { ASSERT_TRUE(server.Start(base, prefix)); }

    // One "trust" command on a fresh connection; returns the error count.
    int Trust(std::vector<std::string> args, TrustUser *ui)
    {
        Client c;
        ClientApi api(&c);
        api.SetPort(server.port.c_str());
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test()) << Fmt(e);
        // SetArgv takes non-const char pointers. They point into args, which is passed by value,
        // so the strings live until the command has run.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        api.SetArgv(static_cast<int>(argv.size()), argv.data());
        api.Run("trust", ui);
        // Fingerprint and address go into the fixture, where Label, NotKnown, Entry and SetEntry
        // find them. A test therefore needs one Trust call before it uses these helpers for a
        // server's entry.
        c.GetPeerFingerprint(fingerprint);
        if (StrPtr *a = c.GetPeerAddress(NAF_PORT))
            address = Text(a);
        int errors = api.GetErrors();
        api.Final(&e);
        return errors;
    }

    // The trust file's entry for the server, "" when there is none.
    std::string Entry(const char *field = Tickets::TrustedKey)
    {
        StrBuf path(trustFile.c_str());
        // A new Tickets object for the lookup reads the file as the last command left it. The
        // result is copied into a string before t is destroyed.
        Tickets t(&path);
        const char *v = t.GetTicket(StrPtr(address.c_str()), StrPtr(field));
        return v ? v : "";
    }
    void SetEntry(const std::string &value, const char *field = Tickets::TrustedKey)
    {
        StrBuf path(trustFile.c_str());
        Error e;
        Tickets(&path).UpdateTicket(StrPtr(address.c_str()), StrPtr(field),
                                    StrPtr(value.c_str()), 0, &e);
        ASSERT_FALSE(e.Test()) << Fmt(e);
    }
    std::string Label() { return "'" + server.port + "' (" + address + ")"; }
    std::string NotKnown()
    {
        return "The fingerprint of the server of your V9PORT setting\n" + Label() +
               " is not known.\nThat fingerprint is " + std::string(fingerprint.Text()) + "\n";
    }

    Standin server;
    std::string trustFile;
    StrBuf fingerprint;
    std::string address;
};

TEST_F(TrustCommand, PlainTcpNeedsNoTrust)
{
    StartServer("tcp");
    TrustUser ui;
    EXPECT_EQ(0, Trust({"-y"}, &ui));
    EXPECT_EQ((std::vector<std::string>{"Only SSL connections require trust"}), ui.messages);
    EXPECT_EQ(E_INFO, ui.severities[0]);
    EXPECT_EQ("", ui.text);
    // Run locally: the server never saw it.
    EXPECT_EQ("discover\n", server.Trace());
    // Even with -y, plain TCP leaves no trust file behind.
    EXPECT_NE(0, access(trustFile.c_str(), F_OK));
}

TEST_F(TrustCommand, FirstContact)
{
    StartServer();
    // Refused: -n, and a prompt answered with anything but y or yes.
    TrustUser no;
    EXPECT_EQ(1, Trust({"-n"}, &no));
    EXPECT_EQ(NotKnown(), no.text);
    EXPECT_TRUE(no.prompts.empty());
    EXPECT_EQ("", Entry());
    // The answer is matched exactly: Y fails on case, yess on the extra letter, and an empty
    // answer counts as a refusal.
    for (const char *answer : {"no", "Y", "yess", ""}) {
        TrustUser ui;
        ui.answer = answer;
        EXPECT_EQ(1, Trust({}, &ui)) << answer;
        EXPECT_EQ((std::vector<std::string>{"Are you sure you want to establish trust (yes/no)? "}),
                  ui.prompts);
        EXPECT_EQ("", Entry()) << answer;
    }

    // Accepted at the prompt.
    TrustUser asked;
    asked.answer = "yes";
    EXPECT_EQ(0, Trust({}, &asked));
    EXPECT_EQ(NotKnown() + "Added trust for V9PORT " + Label() + "\n", asked.text);
    EXPECT_EQ(fingerprint.Text(), Entry());

    // Now known: nothing to do; -d removes it; -y adds it without asking.
    TrustUser again;
    EXPECT_EQ(0, Trust({}, &again));
    EXPECT_EQ("Trust already established.\n", again.text);
    TrustUser del;
    EXPECT_EQ(0, Trust({"-d"}, &del));
    EXPECT_EQ("Removed trust for V9PORT " + Label() + "\n", del.text);
    EXPECT_EQ("", Entry());
    TrustUser yes;
    EXPECT_EQ(0, Trust({"-y"}, &yes));
    EXPECT_TRUE(yes.prompts.empty());
    EXPECT_EQ(NotKnown() + "Added trust for V9PORT " + Label() + "\n", yes.text);
    EXPECT_EQ(fingerprint.Text(), Entry());

    // The trusted connection runs commands.
    Client c;
    // This client runs no trust command and relies on the entry that the -y step above put into
    // the file.
    c.SetPort(server.port.c_str());
    Error e;
    c.Init(&e);
    Recorder ui;
    c.Run("probevars", &ui);
    EXPECT_EQ(0, c.GetErrors());
    EXPECT_EQ(0, c.Final(&e));

    // -l lists the entries.
    TrustUser list;
    EXPECT_EQ(0, Trust({"-l"}, &list));
    EXPECT_NE(std::string::npos, list.text.find(address + " " + fingerprint.Text()))
        << list.text;
}

TEST_F(TrustCommand, AMismatchNeedsForce)
{
    StartServer();
    TrustUser probe;
    // -n stores nothing; the call is there to fill in fingerprint and address, which stale and
    // SetEntry need.
    Trust({"-n"}, &probe);
    const std::string stale(fingerprint.Length(), 'A');
    // A failed assertion inside SetEntry leaves just that helper; the wrapper makes it end the
    // test.
    ASSERT_NO_FATAL_FAILURE(SetEntry(stale));

    // With a different key on file, -y alone is refused and the old entry stays. Adding -f
    // replaces it, and the output then lacks the introduction that an unknown server gets.
    TrustUser plain;
    EXPECT_EQ(1, Trust({"-y"}, &plain));
    ASSERT_EQ(1u, plain.messages.size());
    EXPECT_NE(std::string::npos, plain.messages[0].find("IDENTIFICATION HAS CHANGED"))
        << plain.messages[0];
    EXPECT_EQ("Can't trust mismatched V9PORT key without the '-f' force option.\n", plain.text);
    EXPECT_EQ(stale, Entry());

    TrustUser forced;
    EXPECT_EQ(0, Trust({"-y", "-f"}, &forced));
    EXPECT_EQ("Added trust for V9PORT " + Label() + "\n", forced.text);
    EXPECT_EQ(fingerprint.Text(), Entry());
}

TEST_F(TrustCommand, ReplacementFingerprintInstalledWithoutPrompting)
{
    StartServer();
    TrustUser ui;
    // The fingerprint given with -i goes into the separate ReplacementKey field. The server's own
    // key stays unknown, which is why the NotKnown text appears and the ordinary entry is still
    // empty.
    EXPECT_EQ(0, Trust({"-r", "-i", "0A:1B:2C"}, &ui));
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_EQ(NotKnown() + "Added trust for V9PORT " + Label() + "\n", ui.text);
    EXPECT_EQ("0A:1B:2C", Entry(Tickets::ReplacementKey));
    EXPECT_EQ("", Entry());

    TrustUser list;
    EXPECT_EQ(0, Trust({"-r", "-l"}, &list));
    EXPECT_NE(std::string::npos, list.text.find("0A:1B:2C")) << list.text;
}

TEST_F(TrustCommand, OptionRules)
{
    StartServer();
    // The rejected combinations have to come first: they expect no entry on file, and -f with -y
    // after them can store one. For the accepted ones, just the absence of the option error is
    // checked.
    struct {
        std::vector<std::string> args;
        bool tooMany;
    } cases[] = {
        {{"-y", "-n"}, true},
        {{"-l", "-d"}, true},
        {{"-i", "AB", "-y"}, true},
        {{"-f", "-y"}, false},
        {{"-r", "-l"}, false},
    };
    for (const auto &c : cases) {
        TrustUser ui;
        Trust(c.args, &ui);
        std::string all;
        // The messages are joined so that the search does not depend on which of them holds the
        // text.
        for (const std::string &m : ui.messages)
            all += m + "|";
        if (c.tooMany) {
            EXPECT_NE(std::string::npos, all.find("Too many options on command!")) << all;
            EXPECT_NE(std::string::npos,
                      all.find("v9 [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]"))
                << all;
            EXPECT_EQ("", Entry());
        } else {
            EXPECT_EQ(std::string::npos, all.find("Too many options")) << all;
        }
    }
    TrustUser help;
    // Help counts as information and not as an error. A find result of 0 pins the heading to the
    // start of the message.
    EXPECT_EQ(0, Trust({"-h"}, &help));
    ASSERT_EQ(1u, help.messages.size());
    EXPECT_EQ(0u, help.messages[0].find("\n\ttrust -- Establish trust of an SSL connection\n"));
    EXPECT_EQ(E_INFO, help.severities[0]);
}

}  // namespace
