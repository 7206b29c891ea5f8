#include <gtest/gtest.h>

#include <string>

#include "net/netportparser.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), s.Length()); }

std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return S(out);
}

// Restores a tunable when the test ends.
class TunableScope {
public:
    TunableScope(int index, int value) : index(index), saved(Tunables::Value(index))
    {
        Tunables::SetValue(index, value);
    }
    ~TunableScope() { Tunables::SetValue(index, saved); }

private:
    int index;
    int saved;
};

struct PortCase {
    const char *text;
    int givenType;
    const char *prefix;  // effective prefix name
    const char *host;
    const char *port;
    bool separator;
    const char *printed;  // String(3)
};

TEST(NetPortParser, SplitsPrefixHostAndPort)
{
    const PortCase cases[] = {
        { "1666", NPT_NONE, "", "", "1666", false, ":1666" },
        { "host:1666", NPT_NONE, "", "host", "1666", true, "host:1666" },
        { "ssl:host:1666", NPT_SSL, "ssl", "host", "1666", true, "ssl:host:1666" },
        { "tcp:host:1666", NPT_TCP, "tcp", "host", "1666", true, "host:1666" },
        { "tcp:1666", NPT_TCP, "tcp", "", "1666", false, ":1666" },
        { "ssl:1666", NPT_SSL, "ssl", "", "1666", false, "ssl::1666" },
        { "[::1]:1666", NPT_NONE, "tcp6", "::1", "1666", true, "::1:1666" },
        { "::1:1666", NPT_NONE, "tcp6", "::1", "1666", true, "::1:1666" },
        { "10.1.2.3:1666", NPT_NONE, "tcp4", "10.1.2.3", "1666", true, "10.1.2.3:1666" },
        { "ssl:10.1.2.3:1666", NPT_SSL, "ssl4", "10.1.2.3", "1666", true, "ssl:10.1.2.3:1666" },
        { "ssl:[::1]:1666", NPT_SSL, "ssl6", "::1", "1666", true, "ssl:::1:1666" },
        { "tcp46:host:1666", NPT_TCP46, "tcp46", "host", "1666", true, "tcp46:host:1666" },
        { "tcp6:[fe80::1%eth0]:9", NPT_TCP6, "tcp6", "fe80::1%eth0", "9", true,
          "tcp6:fe80::1%eth0:9" },
        // A prefix only counts before the first ':'; unknown words are hosts.
        { "tcp7:1666", NPT_NONE, "", "tcp7", "1666", true, "tcp7:1666" },
        { "[::1]", NPT_NONE, "tcp6", "::1", "", false, "::1:" },
        { "host:", NPT_NONE, "", "host", "", true, "host:" },
        { "", NPT_NONE, "", "", "", false, ":" },
        // The prefix is not reinterpreted by a literal host.
        { "tcp4:[::1]:1666", NPT_TCP4, "tcp4", "::1", "1666", true, "tcp4:::1:1666" },
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.text);
        NetPortParser p(c.text);
        EXPECT_EQ(p.GivenPrefix().type, c.givenType);
        EXPECT_EQ(S(p.Prefix()), c.prefix);
        EXPECT_EQ(S(p.Host()), c.host);
        EXPECT_EQ(S(p.Port()), c.port);
        EXPECT_EQ(p.HasPortSeparator(), c.separator);
        EXPECT_EQ(S(p.String(3)), c.printed);
        EXPECT_EQ(S(p.Text()), c.text);
    }
}

TEST(NetPortParser, CommandPipesKeepTheWholeCommand)
{
    NetPortParser p("rsh:/usr/bin/v9d -r /srv -i host:1666");
    EXPECT_TRUE(p.IsRsh());
    EXPECT_FALSE(p.IsTcp());
    EXPECT_EQ(S(p.Host()), "/usr/bin/v9d -r /srv -i host:1666");
    EXPECT_EQ(S(p.Port()), "");
    Error e;
    EXPECT_TRUE(p.CheckValid(&e));

    NetPortParser j("jsh");
    EXPECT_TRUE(j.IsJsh());
    EXPECT_EQ(S(j.Host()), "jsh");
}

TEST(NetPortParser, ZoneAndHostPortKeptAsWritten)
{
    NetPortParser p("tcp6:[fe80::1%eth0]:1666");
    EXPECT_EQ(S(p.Zone()), "%eth0");
    EXPECT_EQ(S(p.HostPort()), "[fe80::1%eth0]:1666");
    EXPECT_EQ(p.PortNumber(), 1666);
    EXPECT_EQ(NetPortParser("host:v9d").PortNumber(), 0);
    // A number past 64 bits once wrapped around to a small port.
    EXPECT_EQ(NetPortParser("host:18446744073709553282").PortNumber(), 0);
    EXPECT_EQ(NetPortParser("host:-5").PortNumber(), 0);
}

TEST(NetPortParser, CheckValidReportsMissingPortAndBadHost)
{
    struct {
        const char *text;
        const ErrorId *id;  // null: valid
        const char *message;
    } cases[] = {
        { "[::1]", &MsgCommand::NetPortMissing,
          "This network address '[::1]' does not include a port name or number." },
        { "", &MsgCommand::NetPortMissing,
          "This network address '' does not include a port name or number." },
        { "a,b:1666", &MsgRpc::BadV9Port, "V9PORT for this server is not valid: a,b:1666." },
        { "host:1666", nullptr, "" },
        { "1666", nullptr, "" },
        { "tcp:1666", nullptr, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error e;
        NetPortParser p(c.text);
        EXPECT_EQ(p.CheckValid(&e), c.id == nullptr);
        if (c.id) {
            EXPECT_TRUE(e.CheckId(*c.id));
            EXPECT_EQ(Fmt(e), c.message);
        }
    }
}

TEST(NetPortParser, FamilyChoiceFollowsPrefixAndRfc3484)
{
    // Predicates: resolver order, may4, may6, prefer4, prefer6, want6, must4, must6.
    struct {
        const char *text;
        int rfc;
        const char *expect;
    } cases[] = {
        { "host:1", 0, "01010010" },     { "host:1", 1, "11100000" },
        { "tcp:host:1", 0, "01010010" }, { "ssl:host:1", 1, "11100000" },
        { "tcp4:host:1", 1, "01010010" }, { "tcp6:host:1", 0, "00101101" },
        { "tcp46:host:1", 0, "01110100" }, { "tcp46:host:1", 1, "01110100" },
        { "tcp64:host:1", 0, "01101100" }, { "ssl64:host:1", 0, "01101100" },
        { "ssl6:host:1", 1, "00101101" },  { "[::1]:1", 0, "00101101" },
        { "rsh:cmd", 0, "00000000" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " rfc3484=" + std::to_string(c.rfc));
        TunableScope rfc(TUNE_NET_RFC3484, c.rfc);
        NetPortParser p(c.text);
        std::string got;
        for (bool b : { p.UseResolverOrder(), p.MayIPv4(), p.MayIPv6(), p.PreferIPv4(),
                        p.PreferIPv6(), p.WantIPv6(), p.MustIPv4(), p.MustIPv6() })
            got += b ? '1' : '0';
        EXPECT_EQ(got, c.expect);
    }
}

TEST(NetPortParser, ExtraPrefixTableAndEquality)
{
    static const NetPortPrefix extra[] = { { "quic", 40 }, { "", 0 } };
    NetPortParser p;
    EXPECT_EQ(p.FindPrefix("quic", 4).type, 0);
    p.SetExtraPrefixes(extra);
    EXPECT_EQ(p.FindPrefix("quic", 4).type, 40);
    EXPECT_EQ(p.FindPrefix("ssl64", 5).type, NPT_SSL64);
    EXPECT_EQ(p.FindPrefix("ss", 2).type, 0);
    EXPECT_EQ(p.FindPrefix("tcp466", 6).type, 0);
    p.Set("quic:host:1");
    EXPECT_EQ(p.GivenPrefix().type, 40);
    EXPECT_EQ(S(p.Host()), "host");

    NetPortParser a("ssl:host:1666"), b(a), c("ssl:host:1667");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != c);
    b = c;
    EXPECT_TRUE(b == c);
}

}  // namespace
