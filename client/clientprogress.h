// ClientProgress: how the library reports the progress of a long operation
// (a transfer the server announces, a local scan).  ClientProgressText draws
// one console line: description, percentage or count, and a spinner.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class ClientProgress {
public:
    // Status of Done: any other value means finished.
    enum { Finished = 1, Failed = 2 };

    virtual ~ClientProgress() {}
    virtual void Description(const StrPtr *text, int units) = 0;
    virtual void Total(int64_t total) = 0;
    // 0: go on.
    virtual int Update(int64_t position) = 0;
    virtual void Done(int status) = 0;
};

class ClientProgressText : public ClientProgress {
public:
    explicit ClientProgressText(int type);
    ~ClientProgressText() override;
    ClientProgressText(const ClientProgressText &) = delete;
    ClientProgressText &operator=(const ClientProgressText &) = delete;

    void Description(const StrPtr *text, int units) override;
    void Total(int64_t total) override;
    int Update(int64_t position) override;
    void Done(int status) override;

    int Type() const { return type; }
    // One indicator owns the console line at a time.
    static bool Active() { return active; }

private:
    static bool active;

    int ticks;
    int64_t total;
    int type;
    int printed;
    StrBuf description;
    bool done;
    int units;
};
