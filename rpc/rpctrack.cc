/*
 * Decides whether a connection's traffic counters are worth reporting at a given level, and writes
 * them out as "--- rpc" text lines. Live counters held by an Rpc and copied ones in an RpcTrack
 * pass through the same threshold test and the same formatter, so both read alike. A snapshot is
 * filled in only after the test passes, and TrackReport prints by way of such a snapshot.
 * Accumulation skips the test and adds the live counters straight into a totals record.
 */
#include "rpc/rpctrack.h"

#include "rpc/rpc.h"
#include "support/datetime.h"
#include "support/strbuf.h"

namespace {

// Compared like an ordinary threshold, not treated as a special case; it is just too large for
// level -1 to report in practice.
const int kNever = 1000000000;
const int kLevels = 7;  // levels -1 to 5

struct ThresholdRow {
    int row;
    int values[kLevels];
};
// The column is level + 1: the messages row asks for 1 message at level 1 (column 2) but 10000 at
// level 2 (column 3).
const ThresholdRow kThresholds[] = {
    {TRACK_RPC_MSGS, {kNever, 1, 1, 10000, 10000, 10000, 10000}},
    {TRACK_RPC_MB, {kNever, 1, 1, 10, 100, 100, 100}},
    {TRACK_RPC_ERRORS, {kNever, 1, 1, 1, 1, 1, 1}},
};

const int64_t kMb = 1048576;

// The checks of one connection's counters, in the order they are asked.
bool Reached(int level, bool error, int64_t msgs, int64_t bytes, int64_t fileBytes)
{
    // The error flag counts as the value 1, so a failed connection is reported from level 0 up,
    // whatever its traffic.
    if (error && TrackThresholdReached(&level, TRACK_RPC_ERRORS, 1))
        return true;
    // Bytes are cut down to whole megabytes, so 1048575 bytes count as 0 and miss a threshold of
    // 1. Message bytes and file bytes are tested apart: 6 MB of each does not reach 10 MB at level
    // 2.
    return TrackThresholdReached(&level, TRACK_RPC_MSGS, msgs) ||
           TrackThresholdReached(&level, TRACK_RPC_MB, bytes / kMb) ||
           TrackThresholdReached(&level, TRACK_RPC_MB, fileBytes / kMb);
}

void Lines(const char *label, const RpcTrack &t, StrBuf &out)
{
    StrBuf snd, rcv;
    FormatElapsedMs(&snd, t.sendTime);
    FormatElapsedMs(&rcv, t.recvTime);
    out << "--- rpc ";
    if (label)
        out << "(" << label << ") ";
    out << "msgs/size in+out " << static_cast<long long>(t.msgsRecv) << "+"
        << static_cast<long long>(t.msgsSent) << "/" << static_cast<long long>(t.bytesRecv / kMb)
        << "mb+" << static_cast<long long>(t.bytesSent / kMb) << "mb himarks " << t.himark << "/"
        << t.himark2 << " snd/rcv " << snd << "s/" << rcv << "s\n";
    out << "--- filetotals (svr) send/recv files+bytes " << t.filesSent << "+"
        << static_cast<long long>(t.fileBytesSent / kMb) << "mb/" << t.filesRecv << "+"
        << static_cast<long long>(t.fileBytesRecv / kMb) << "mb\n";
    bool se = t.sendError.Test(), re = t.recvError.Test();
    if (se || re) {
        out << "--- rpc ";
        if (se)
            out << "send ";
        if (re)
            out << "receive ";
        out << "errors, duplexing F/R " << t.sentOutstanding << "/" << t.reverseOutstanding << "\n";
    }
}

}  // namespace

bool TrackThresholdReached(int *level, int row, int64_t value)
{
    if (*level < -1)
        *level = -1;
    if (*level > 5)
        *level = 5;
    // With the level clamped, level + 1 stays within the seven columns; a level of 9 becomes 5 and
    // reads column 6. A row that is not in the table is never reached.
    for (const ThresholdRow &r : kThresholds)
        if (r.row == row)
            return value >= r.values[*level + 1];
    return false;
}

// A larger count picks a higher level, whose thresholds are the same or higher: 4 gives level 2, 5
// gives 3 and 1000 gives 5.
int TrackLevelForCount(int n)
{
    return n < 5 ? 2 : n < 100 ? 3 : n < 1000 ? 4 : 5;
}

bool RpcTrack::Reached(int level) const
{
    return ::Reached(level, sendError.Test() || recvError.Test(), msgsRecv + msgsSent,
                     bytesRecv + bytesSent, fileBytesSent + fileBytesRecv);
}

void RpcTrack::Report(int level, const char *label, const RpcTrack *track, StrBuf &out)
{
    // Tests the counters afresh at this level and ignores the stored reached flag. A null track
    // prints nothing.
    if (track && track->Reached(level))
        Lines(label, *track, out);
}

bool Rpc::TrackReached(int level)
{
    return ::Reached(level, sendError.Test() || recvError.Test(), msgsRecv + msgsSent,
                     bytesRecv + bytesSent, fileBytesSent + fileBytesReceived);
}

void Rpc::TrackSnapshot(int level, RpcTrack *out)
{
    if (!out)
        return;
    // The flag is written even when the test fails; the other fields of out are then left as they
    // were.
    out->reached = TrackReached(level);
    if (!out->reached)
        return;
    out->msgsSent = msgsSent;
    out->bytesSent = bytesSent;
    out->msgsRecv = msgsRecv;
    out->bytesRecv = bytesRecv;
    out->himark = himark;
    out->himark2 = himark2;
    out->sendTime = sendTime;
    out->recvTime = recvTime;
    out->filesSent = filesSent;
    out->filesRecv = filesReceived;
    out->fileBytesSent = fileBytesSent;
    out->fileBytesRecv = fileBytesReceived;
    bool failed = sendError.Test() || recvError.Test();
    if (sendError.Test())
        out->sendError = sendError;
    if (recvError.Test())
        out->recvError = recvError;
    // The outstanding counts matter only for the error line, so a connection without an error
    // records zeros.
    out->sentOutstanding = failed ? sentOutstanding : 0;
    out->reverseOutstanding = failed ? reverseOutstanding : 0;
}

void Rpc::TrackReport(int level, StrBuf &out)
{
    if (!TrackReached(level))
        return;
    RpcTrack t;
    TrackSnapshot(level, &t);
    Lines(nullptr, t, out);
}

void Rpc::TrackAccumulate(RpcTrack *totals)
{
    if (!totals)
        return;
    // Sums are added without a threshold test and reached is not touched, so quiet connections
    // count towards the totals too.
    totals->msgsSent += msgsSent;
    totals->bytesSent += bytesSent;
    totals->msgsRecv += msgsRecv;
    totals->bytesRecv += bytesRecv;
    totals->sendTime += sendTime;
    totals->recvTime += recvTime;
    totals->filesSent += filesSent;
    totals->filesRecv += filesReceived;
    totals->fileBytesSent += fileBytesSent;
    totals->fileBytesRecv += fileBytesReceived;
    if (himark > totals->himark)
        totals->himark += himark;
    if (himark2 > totals->himark2)
        totals->himark2 += himark2;
    if (sendError.Test())
        totals->sendError.Merge(sendError);
    if (recvError.Test())
        totals->recvError.Merge(recvError);
    // Outstanding counts come only from connections that failed, in line with what a snapshot
    // records.
    if (sendError.Test() || recvError.Test()) {
        totals->sentOutstanding += sentOutstanding;
        totals->reverseOutstanding += reverseOutstanding;
    }
}
