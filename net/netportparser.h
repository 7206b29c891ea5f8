// NetPortParser: the server address ("port") syntax.
//
//   [prefix:][host:]port      prefix one of tcp, tcp4, tcp6, tcp46, tcp64,
//                             ssl, ssl4, ssl6, ssl46, ssl64
//   [prefix:][[ipv6]]:port    brackets around an IPv6 literal
//   rsh:command  jsh:command  a command whose standard input and output
//                             carry the connection
#pragma once

#include "support/strbuf.h"

class Error;

// One row of a prefix table; type 0 ends a table and stands for "none".
struct NetPortPrefix {
    const char *name;
    int type;
};

enum NetPortType {
    NPT_NONE = 0,
    NPT_JSH = 1,
    NPT_RSH = 2,
    NPT_TCP = 3,
    NPT_TCP4 = 4,
    NPT_TCP6 = 5,
    NPT_TCP46 = 6,
    NPT_TCP64 = 7,
    NPT_SSL = 8,
    NPT_SSL4 = 9,
    NPT_SSL6 = 10,
    NPT_SSL46 = 11,
    NPT_SSL64 = 12,
};

class NetPortParser {
public:
    NetPortParser();
    explicit NetPortParser(const StrPtr &text);
    explicit NetPortParser(const char *text);
    NetPortParser(const NetPortParser &other);
    virtual ~NetPortParser();
    virtual NetPortParser &operator=(const NetPortParser &other);
    virtual bool operator==(const NetPortParser &other) const;
    virtual bool operator!=(const NetPortParser &other) const { return !(*this == other); }

    void Set(const StrPtr &text);
    void Set(const char *text) { Set(StrPtr(text)); }

    bool CheckValid(Error *e) const;

    // flags 1: the given prefix and ':' (not for "tcp"), then the host;
    // flags 2: ':' and the port.
    StrBuf String(int flags) const;
    int PortNumber() const;

    const StrBuf &Text() const { return text; }
    const StrBuf &Prefix() const { return prefix; }
    const StrBuf &Host() const { return host; }
    const StrBuf &Port() const { return port; }
    const StrBuf &HostPort() const { return hostPort; }
    const StrBuf &Zone() const { return zone; }
    bool HasPortSeparator() const { return hasPortSeparator; }
    const NetPortPrefix &GivenPrefix() const { return *givenPrefix; }
    const NetPortPrefix &EffectivePrefix() const { return *effectivePrefix; }

    // A second table searched after the built-in one; it must outlive the
    // parser.  Takes effect at the next Set.
    void SetExtraPrefixes(const NetPortPrefix *table) { extraPrefixes = table; }

    bool IsJsh() const { return Type() == NPT_JSH; }
    bool IsRsh() const { return Type() == NPT_RSH; }
    bool IsSsl() const { return Type() >= NPT_SSL && Type() <= NPT_SSL64; }
    bool IsTcp() const { return Type() >= NPT_TCP && Type() <= NPT_TCP64; }

    // Address family choice (net.rfc3484 read at each call).
    bool UseResolverOrder() const;
    bool MayIPv4() const;
    bool MayIPv6() const;
    bool PreferIPv4() const;
    bool PreferIPv6() const;
    bool WantIPv6() const;
    bool MustIPv4() const;
    bool MustIPv6() const;

    const NetPortPrefix &FindPrefix(const char *name, int length) const;

    static const NetPortPrefix BuiltinPrefixes[];

private:
    int Type() const { return effectivePrefix->type; }
    void Reset();
    void SplitHostPort(const StrPtr &rest);

    StrBuf text;
    StrBuf prefix;
    StrBuf host;
    StrBuf port;
    StrBuf hostPort;
    StrBuf zone;
    bool hasPortSeparator;
    const NetPortPrefix *givenPrefix;
    const NetPortPrefix *effectivePrefix;
    const NetPortPrefix *extraPrefixes;
};
