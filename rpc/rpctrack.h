// Connection statistics for the tracking output: thresholds chosen by a
// level decide whether a connection's counters are worth reporting.
#pragma once

#include <cstdint>

#include "support/error.h"

class StrBuf;

// Rows of the threshold table used by the RPC layer.
enum {
    TRACK_RPC_MSGS = 20,   // messages sent plus received
    TRACK_RPC_MB = 21,     // megabytes moved
    TRACK_RPC_ERRORS = 22, // an error is set (0 or 1)
};

// value >= the row's threshold for the level; the level is clamped to
// -1..5 in place.
bool TrackThresholdReached(int *level, int row, int64_t value);
int TrackLevelForCount(int n);

// A snapshot of one connection's statistics.
struct RpcTrack {
    int reached = 0;
    int64_t msgsSent = 0;
    int64_t bytesSent = 0;
    int64_t msgsRecv = 0;
    int64_t bytesRecv = 0;
    int himark = 0;
    int himark2 = 0;
    int sendTime = 0;  // milliseconds
    int recvTime = 0;
    Error sendError;
    Error recvError;
    int sentOutstanding = 0;
    int reverseOutstanding = 0;
    int filesSent = 0;
    int filesRecv = 0;
    int64_t fileBytesSent = 0;
    int64_t fileBytesRecv = 0;

    bool Reached(int level) const;
    static void Report(int level, const char *label, const RpcTrack *track, StrBuf &out);
};
