/*
 * Splits a server address text into prefix, host, port and zone, and answers which address
 * families it allows. Set works in a fixed order: find a known prefix, split host from port,
 * replace a hardware address by an interface's address, then narrow a family-neutral prefix to the
 * one a literal address implies. givenPrefix keeps what the text said and effectivePrefix what
 * follows from it; the family questions read the latter through Type. Both point into a prefix
 * table, with a type 0 row standing for none.
 */
#include "net/netportparser.h"

#include <cstring>

#include "net/netutils.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

// The type 0 row must stay last: EndEntry finds it by position and the lookup loops stop at it.
const NetPortPrefix NetPortParser::BuiltinPrefixes[] = {
    { "jsh", NPT_JSH },     { "rsh", NPT_RSH },     { "tcp", NPT_TCP },
    { "tcp4", NPT_TCP4 },   { "tcp6", NPT_TCP6 },   { "tcp46", NPT_TCP46 },
    { "tcp64", NPT_TCP64 }, { "ssl", NPT_SSL },     { "ssl4", NPT_SSL4 },
    { "ssl6", NPT_SSL6 },   { "ssl46", NPT_SSL46 }, { "ssl64", NPT_SSL64 },
    { "", NPT_NONE },
};

namespace {

const NetPortPrefix *EndEntry()
{
    return &NetPortParser::BuiltinPrefixes[sizeof(NetPortParser::BuiltinPrefixes) /
                                               sizeof(NetPortPrefix) - 1];
}

const NetPortPrefix *Builtin(int type)
{
    for (const NetPortPrefix *p = NetPortParser::BuiltinPrefixes; p->type; ++p)
        if (p->type == type)
            return p;
    return EndEntry();
}

bool Rfc3484() { return Tunables::Value(TUNE_NET_RFC3484) != 0; }

}  // namespace

NetPortParser::NetPortParser()
    : hasPortSeparator(false), givenPrefix(EndEntry()), effectivePrefix(EndEntry()),
      extraPrefixes(nullptr)
{
}

NetPortParser::NetPortParser(const StrPtr &t) : NetPortParser()
{
    Set(t);
}

NetPortParser::NetPortParser(const char *t) : NetPortParser()
{
    Set(StrPtr(t ? t : ""));
}

NetPortParser::NetPortParser(const NetPortParser &o) : NetPortParser()
{
    *this = o;
}

NetPortParser::~NetPortParser() = default;

NetPortParser &NetPortParser::operator=(const NetPortParser &o)
{
    if (this == &o)
        return *this;
    text.Set(o.text);
    prefix.Set(o.prefix);
    host.Set(o.host);
    port.Set(o.port);
    hostPort.Set(o.hostPort);
    zone.Set(o.zone);
    hasPortSeparator = o.hasPortSeparator;
    // The pointers are copied, not the rows, so an extra table must outlive copies of the parser
    // too.
    givenPrefix = o.givenPrefix;
    effectivePrefix = o.effectivePrefix;
    extraPrefixes = o.extraPrefixes;
    return *this;
}

bool NetPortParser::operator==(const NetPortParser &o) const
{
    return text == o.text && prefix == o.prefix && host == o.host && port == o.port &&
           hostPort == o.hostPort && hasPortSeparator == o.hasPortSeparator &&
           givenPrefix->type == o.givenPrefix->type &&
           effectivePrefix->type == o.effectivePrefix->type && extraPrefixes == o.extraPrefixes;
}

// text and extraPrefixes are kept: Set has just stored the text, and the extra table serves later
// calls.
void NetPortParser::Reset()
{
    prefix.Clear();
    host.Clear();
    port.Clear();
    hostPort.Clear();
    zone.Clear();
    hasPortSeparator = false;
    givenPrefix = effectivePrefix = EndEntry();
}

// Returns the type 0 row when nothing fits. Names outside 3 to 5 characters are not looked up, in
// the extra table either, and a built-in name wins over an extra one.
const NetPortPrefix &NetPortParser::FindPrefix(const char *name, int length) const
{
    if (length < 3 || length > 5)
        return *EndEntry();
    for (const NetPortPrefix *t : { BuiltinPrefixes, extraPrefixes }) {
        for (; t && t->type; ++t)
            if (static_cast<int>(strlen(t->name)) == length && !strncmp(t->name, name, length))
                return *t;
    }
    return *EndEntry();
}

void NetPortParser::SplitHostPort(const StrPtr &r)
{
    hostPort.Set(r);
    const char *s = r.Text();
    int n = r.Length();
    if (n == 0)
        return;
    // The last ']' closes the host, so "[::1]:1666" gives host "::1" and port "1666".
    const char *close = n > 1 && s[0] == '[' ? strrchr(s, ']') : nullptr;
    if (close) {
        host.Set(s + 1, static_cast<int>(close - s - 1));
        if (close[1] == ':') {
            hasPortSeparator = true;
            port.Set(close + 2);
        } else {
            port.Set(close + 1);
        }
        return;
    }
    // The last colon splits, so an unbracketed "::1:1666" still gives host "::1" and port "1666".
    // Without a colon the whole text is the port.
    const char *colon = strrchr(s, ':');
    if (colon) {
        host.Set(s, static_cast<int>(colon - s));
        port.Set(colon + 1);
        hasPortSeparator = true;
    } else {
        port.Set(r);
    }
}

void NetPortParser::Set(const StrPtr &t)
{
    text.Set(t);
    Reset();

    const char *s = text.Text();
    const char *colon = strchr(s, ':');
    StrPtr rest(s, text.Length());

    if (!colon) {
        if (text == "jsh" || text == "rsh") {
            givenPrefix = effectivePrefix = &FindPrefix(s, 3);
            host.Set(text);
            hostPort.Set(text);
            prefix.Set(effectivePrefix->name);
            return;
        }
    } else {
        // An unknown word before the first colon is part of the address: "host:1666" stays whole,
        // while "ssl:1666" becomes prefix "ssl", no host and port "1666".
        const NetPortPrefix &p = FindPrefix(s, static_cast<int>(colon - s));
        if (p.type) {
            givenPrefix = effectivePrefix = &p;
            rest = StrPtr(colon + 1, static_cast<int>(text.End() - colon - 1));
            // The rest is a command that may hold colons, so it is kept whole and not split.
            if (p.type == NPT_JSH || p.type == NPT_RSH) {
                host.Set(rest);
                hostPort.Set(rest);
                prefix.Set(p.name);
                return;
            }
        }
    }

    SplitHostPort(rest);

    // A host named by the hardware address of one of our interfaces.
    bool bracketed = false;
    // Must run before the family tests below, which look at the replaced host. hostPort keeps the
    // text as given.
    if (host.Length() && NetUtils::IsMacText(host.Text(), &bracketed)) {
        StrBuf mac(bracketed ? StrPtr(host.Text() + 1, host.Length() - 2) : StrPtr(host));
        StrBuf v4, v6;
        if (NetUtils::MacToAddresses(mac.Text(), &v4, &v6)) {
            int g = givenPrefix->type;
            bool want6 = g == NPT_TCP6 || g == NPT_TCP64 || g == NPT_SSL6 || g == NPT_SSL64;
            if ((want6 || !v4.Length()) && v6.Length())
                host.Set(v6);
            else if (v4.Length())
                host.Set(v4);
        }
    }

    bool ipv6 = NetUtils::IsIPv6Text(host.Text());
    if (ipv6) {
        if (const char *pct = strrchr(host.Text(), '%'))
            zone.Set(pct);
    }

    int g = givenPrefix->type;
    // Only family-neutral prefixes are narrowed: "ssl:[::1]:1666" becomes ssl6, while an explicit
    // ssl46 is left alone. A host name keeps the given prefix.
    if (g == NPT_NONE || g == NPT_TCP || g == NPT_SSL) {
        bool ssl = g == NPT_SSL;
        if (ipv6)
            effectivePrefix = Builtin(ssl ? NPT_SSL6 : NPT_TCP6);
        else if (NetUtils::IsIPv4Text(host.Text(), 0))
            effectivePrefix = Builtin(ssl ? NPT_SSL4 : NPT_TCP4);
    }
    prefix.Set(effectivePrefix->name);
}

bool NetPortParser::CheckValid(Error *e) const
{
    if (IsJsh() || IsRsh())
        return true;
    if (strchr(host.Text(), ',')) {
        e->Set(MsgRpc::BadV9Port) << text;
        return false;
    }
    // Reached by an empty text or "[::1]", where neither a separator nor port text was found.
    if (!hasPortSeparator && !port.Length()) {
        e->Set(MsgCommand::NetPortMissing) << text;
        return false;
    }
    return true;
}

StrBuf NetPortParser::String(int flags) const
{
    StrBuf out;
    if (flags & 1) {
        // Uses the given prefix, so a derived "tcp4" does not appear in the output.
        if (givenPrefix->type && givenPrefix->type != NPT_TCP)
            out << givenPrefix->name << ":";
        out << host;
    }
    if (flags & 2)
        out << ":" << port;
    return out;
}

int NetPortParser::PortNumber() const
{
    int64_t v;
    // Text that is no decimal number gives 0. The upper limit is that of an int, not 65535.
    return StrPtr::ParseDecimal(port, 0, 0x7fffffff, &v) ? static_cast<int>(v) : 0;
}

// For prefixes that name no family, net.rfc3484 decides: when on, both families are possible and
// neither is preferred; when off, PreferIPv4 and MustIPv4 are true and MayIPv6 is false.
bool NetPortParser::UseResolverOrder() const
{
    int t = Type();
    return (t == NPT_NONE || t == NPT_TCP || t == NPT_SSL) && Rfc3484();
}

bool NetPortParser::MayIPv4() const
{
    int t = Type();
    // The range test leaves out jsh and rsh, which carry a command instead of an IP address.
    return (t == NPT_NONE || (t >= NPT_TCP && t <= NPT_SSL64)) && t != NPT_TCP6 && t != NPT_SSL6;
}

bool NetPortParser::MayIPv6() const
{
    return WantIPv6() || UseResolverOrder();
}

bool NetPortParser::PreferIPv4() const
{
    int t = Type();
    if (t == NPT_NONE || t == NPT_TCP || t == NPT_SSL)
        return !Rfc3484();
    return t == NPT_TCP4 || t == NPT_TCP46 || t == NPT_SSL4 || t == NPT_SSL46;
}

bool NetPortParser::PreferIPv6() const
{
    int t = Type();
    return t == NPT_TCP6 || t == NPT_TCP64 || t == NPT_SSL6 || t == NPT_SSL64;
}

bool NetPortParser::WantIPv6() const
{
    int t = Type();
    return t == NPT_TCP6 || t == NPT_TCP46 || t == NPT_TCP64 || t == NPT_SSL6 ||
           t == NPT_SSL46 || t == NPT_SSL64;
}

bool NetPortParser::MustIPv4() const
{
    int t = Type();
    if (t == NPT_NONE || t == NPT_TCP || t == NPT_SSL)
        return !Rfc3484();
    return t == NPT_TCP4 || t == NPT_SSL4;
}

bool NetPortParser::MustIPv6() const
{
    return Type() == NPT_TCP6 || Type() == NPT_SSL6;
}
