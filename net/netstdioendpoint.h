// NetStdioEndPoint: the endpoint of the "rsh" and "jsh" ports, whose text
// is a command line.  Connect runs the command and talks RPC over its
// standard input and output; Accept talks over this process's own.
#pragma once

#include "net/netendpoint.h"
#include "support/strbuf.h"

class RunCommand;

class NetStdioEndPoint : public NetEndPoint {
public:
    NetStdioEndPoint(bool isJsh, Error *e);
    ~NetStdioEndPoint() override;
    NetStdioEndPoint(const NetStdioEndPoint &) = delete;
    NetStdioEndPoint &operator=(const NetStdioEndPoint &) = delete;

    StrPtr *GetListenAddress(int flags) override;
    StrPtr *GetHost() override;
    void Listen(Error *e) override;
    int CheckListenAddress(Error *) override { return 0; }
    int PortMismatch(const char *) override { return 0; }
    void Unlisten() override {}
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(KeepAlive *breakCallback, Error *e) override;
    int IsCommandPipe() override { return 1; }

private:
    bool socketPair;
    StrBuf listenAddress;
    StrBuf hostText;
    RunCommand *runner = nullptr;
};
