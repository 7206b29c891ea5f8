// NetUtils: socket options with logged failures, text forms of socket, IP
// and MAC addresses, address-text recognisers and host interface queries,
// shared by the endpoints and transports.  None of them raises an Error.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "support/strbuf.h"

class StrArray;

class NetUtils {
public:
    // setsockopt / getsockopt, failures logged at net > 0.
    static int SetSockOpt(const char *who, int fd, int level, int option, const void *value,
                          int length, const char *optionName);
    static int GetSockOpt(const char *who, int fd, int level, int option, void *value,
                          int *length, const char *optionName);

    // nagle 0 turns the Nagle algorithm off (TCP_NODELAY 1); any other value
    // leaves it on.
    static int SetNagle(int fd, int nagle);
    static int SetNagle(int fd);
    // Sets TCP_QUICKACK when asked; the kernel clears it again, so the
    // transport re-arms it after reads.
    static void SetQuickAck(int fd, bool quickAck);
    static void SetQuickAck(int fd);
    // Raises the socket buffers to net.tcpsize unless net.autotune.
    static void SetupSocketSizes(int fd, bool after);

    // Address texts.  flags: 1 try a host name, 2 append ":" and the port.
    static void FormatAddress(int family, const sockaddr *address, int flags, StrBuf &out);
    static void FormatIpBytes(const void *bytes, bool ipv6, StrBuf &out);
    static void FormatMac(const unsigned char *bytes, StrBuf &out);

    // sockaddr accessors; families other than IPv4 and IPv6 are unknown.
    static const void *GetAddrBytes(const sockaddr *address);
    static int GetAddrLen(const sockaddr *address);
    static int GetAddrPort(const sockaddr *address);
    static bool IsAnyAddr(const sockaddr *address);
    static bool SetAddrAny(sockaddr *address);
    static bool IsAddrIPv4(const sockaddr *address);
    static bool IsAddrIPv6(const sockaddr *address);

    // Text recognisers.
    static int IsIPv4Text(const char *text, int allowPartial);
    static bool IsIPv6Text(const char *text);
    static bool IsMacText(const char *text, bool *bracketed);

    static int IsAnyAddress(const char *text);
    static bool IsLoopback(const char *text, bool macAnswer);

    // Host interfaces.
    static bool MacToAddresses(const char *mac, StrBuf *ipv4, StrBuf *ipv6);
    static bool ListInterfaceAddresses(StrArray *out, std::vector<int> *indexes, bool ipv4,
                                       bool ipv6, bool mac, bool includeLoopback);

    // Process start-up and clean-up of the network: nothing to do here.
    static int InitNetwork() { return 0; }
    static void CleanupNetwork() {}
};

// Local addresses of this host.
bool GetLocalAddresses(StrArray &out, bool withLoopback);
bool IsLocalAddress(const char *text, StrBuf *firstAddress);
bool GetLocalAddressesByKind(StrArray &ipv4, StrArray &ipv6, StrArray &mac, bool withLoopback);
// Numeric addresses of the host named by a port text.
bool ResolvePortHost(const char *portText, StrArray &out);
