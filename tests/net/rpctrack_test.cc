/*
 * Pins down when RPC statistics are worth reporting and how the report reads. The first test feeds
 * levels and values straight to the threshold functions, the second fills an RpcTrack by hand and
 * compares its text, and the third goes through a live but unconnected Rpc whose receive error is
 * set directly. A level selects the thresholds, and reaching one of them, be it messages,
 * megabytes or errors, is enough for a report.
 */
#include "rpc/rpctrack.h"

#include <gtest/gtest.h>

#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "support/msgs.h"
#include "support/strbuf.h"

namespace {

TEST(RpcTrack, ThresholdsClampTheLevel)
{
    // The level goes in by pointer and comes back clamped to -1..5: 7 becomes 5, where 100 MB
    // reaches the threshold and 99 does not. At -1 an error no longer counts, while a huge message
    // count still does.
    struct Case {
        int level;
        int row;
        int64_t value;
        bool reached;
        int levelAfter;
    } cases[] = {
        {2, TRACK_RPC_MSGS, 10000, true, 2},
        {2, TRACK_RPC_MSGS, 9999, false, 2},
        {1, TRACK_RPC_MSGS, 1, true, 1},
        {0, TRACK_RPC_MB, 1, true, 0},
        {3, TRACK_RPC_MB, 99, false, 3},
        {7, TRACK_RPC_MB, 100, true, 5},
        {7, TRACK_RPC_MB, 99, false, 5},
        {-3, TRACK_RPC_ERRORS, 1, false, -1},
        {-3, TRACK_RPC_MSGS, 1000000000, true, -1},
        {4, 3, 1000000000, false, 4},  // a row the RPC layer does not use
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " row " << c.row << " value " << c.value);
        int level = c.level;
        EXPECT_EQ(c.reached, TrackThresholdReached(&level, c.row, c.value));
        EXPECT_EQ(c.levelAfter, level);
    }
    // Pairs on both sides of each step: 4 still gives level 2, 5 gives 3, 100 gives 4 and 1000
    // gives 5.
    struct Count {
        int n, level;
    } counts[] = {{0, 2}, {4, 2}, {5, 3}, {99, 3}, {100, 4}, {999, 4}, {1000, 5}};
    for (const Count &c : counts)
        EXPECT_EQ(c.level, TrackLevelForCount(c.n)) << c.n;
}

TEST(RpcTrack, SnapshotReport)
{
    RpcTrack t;
    t.msgsSent = 5000;
    t.msgsRecv = 4999;
    t.bytesRecv = 9 * 1048576 + 5;
    // The sum is 5 bytes short of 10 MB and so counts as 9, just as 5000+4999 messages stay one
    // below 10000.
    t.bytesSent = 1048576 - 10;  // in+out just under 10 MB
    t.himark = 2000;
    t.himark2 = 3000;
    t.sendTime = 1230;
    t.recvTime = 5;
    StrBuf out;
    RpcTrack::Report(2, "child", &t, out);
    EXPECT_EQ(0, out.Length()) << out.Text();  // 9999 messages, 9 MB, no error

    // One more message makes 10000 and triggers the report. Sizes are cut to whole megabytes
    // separately, hence 9mb+0mb, and the times are milliseconds: 1230 prints as 1.23s.
    t.msgsRecv = 5000;
    RpcTrack::Report(2, "child", &t, out);
    EXPECT_STREQ("--- rpc (child) msgs/size in+out 5000+5000/9mb+0mb himarks 2000/3000 snd/rcv "
                 "1.23s/.005s\n"
                 "--- filetotals (svr) send/recv files+bytes 0+0mb/0+0mb\n",
                 out.Text());

    // Files alone can pass the size threshold.
    RpcTrack files;
    // 60+40 MB of file data make 100 MB with all message counters at zero.
    files.filesSent = 3;
    files.fileBytesSent = 60 * 1048576;
    files.fileBytesRecv = 40 * 1048576;
    EXPECT_TRUE(files.Reached(3));
    EXPECT_FALSE(files.Reached(-1));
}

TEST(RpcTrack, ConnectionErrorsAreReported)
{
    RpcService service;
    Rpc rpc(&service);
    StrBuf out;
    rpc.TrackReport(2, out);
    EXPECT_EQ(0, out.Length());

    rpc.GetRecvError()->Set(MsgRpc::Closed);
    EXPECT_TRUE(rpc.TrackReached(2));
    EXPECT_FALSE(rpc.TrackReached(-1));
    rpc.TrackReport(2, out);
    EXPECT_NE(nullptr, strstr(out.Text(), "--- rpc receive errors, duplexing F/R 0/0\n"))
        << out.Text();
    // The heading names just the direction that failed, so "send" must not appear before
    // "receive".
    EXPECT_EQ(nullptr, strstr(out.Text(), "send receive"));

    RpcTrack snap;
    rpc.TrackSnapshot(2, &snap);
    EXPECT_EQ(1, snap.reached);
    EXPECT_TRUE(snap.recvError.Test());
    EXPECT_FALSE(snap.sendError.Test());

    RpcTrack totals;
    totals.himark = 10;
    rpc.TrackAccumulate(&totals);
    rpc.TrackAccumulate(&totals);
    EXPECT_TRUE(totals.recvError.Test());
    EXPECT_GE(totals.recvError.GetErrorCount(), 1);
    RpcTrack quiet;
    // With the error cleared the same Rpc is quiet again: reached follows the current state and
    // not an earlier snapshot.
    rpc.GetRecvError()->Clear();
    rpc.TrackSnapshot(2, &quiet);
    EXPECT_EQ(0, quiet.reached);
    // Null targets must be accepted; getting past these two calls is the whole check.
    rpc.TrackSnapshot(2, nullptr);
    rpc.TrackAccumulate(nullptr);
}

}  // namespace
