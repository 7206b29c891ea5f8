// Cancellation callback polled by code that waits for a long time (network
// transports, child processes): answering 0 from IsAlive stops the wait.
#pragma once

class KeepAlive {
public:
    virtual ~KeepAlive();

    // 0 asks the waiting code to give up.
    virtual int IsAlive() = 0;

    // Extra notification point for subclasses; nothing by default.
    virtual void Hook() {}

    // Milliseconds between two IsAlive questions.
    virtual int PollMs() { return 500; }
};
