/*
 * Pins the message catalogue: the numeric code of selected messages, the fields the accessors
 * unpack from it, and the exact wording of some formats. A change to the packing or to a listed
 * message shows up here.
 */
#include "support/msgs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// From the top, a code holds severity in one hex digit, argument count in one, generic in two,
// then subsystem above a ten-bit subcode. 0x41210409 gives severity 4, one argument, generic 0x21,
// and 0x0409 = 1 * 1024 + 9.
TEST(MsgCatalog, CodesPackTheirFields) {
    struct Case {
        const ErrorId *id;
        unsigned code;
        int severity, args, generic, subsystem, subcode;
    } cases[] = {
        {&MsgSupp::NoParm, 0x41210409u, E_FATAL, 1, GENERIC_FAULT, 1, 9},
        {&MsgOs::Sys, 0x33210001u, E_FAILED, 3, GENERIC_FAULT, 0, 1},
        {&MsgOs::Net, 0x33210009u, E_FAILED, 3, GENERIC_FAULT, 0, 9},
        {&MsgRpc::NotV9Rpc, 0x30260c06u, E_FAILED, 0, GENERIC_COMM, 3, 6},
        {&MsgSupp::DigestInitFailed, 0x412105bau, E_FATAL, 1, GENERIC_FAULT, 1, 442},
        {&MsgCommand::NetPortMissing, 0x31011ea0u, E_FAILED, 1, GENERIC_USAGE, 7, 672},
        {&MsgServer::InternalError, 0x41211b87u, E_FATAL, 1, GENERIC_FAULT, 6, 903},
        {&MsgSupp::PartialChar, 0x1004040du, E_INFO, 0, GENERIC_ILLEGAL, 1, 13},
        {&MsgPlain::NoSpecDefToHash, 0x30000000u, E_FAILED, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id->fmt);
        EXPECT_EQ(static_cast<unsigned>(c.id->code), c.code);
        EXPECT_EQ(c.id->Severity(), c.severity);
        EXPECT_EQ(c.id->ArgCount(), c.args);
        EXPECT_EQ(c.id->Generic(), c.generic);
        EXPECT_EQ(c.id->SubSystem(), c.subsystem);
        EXPECT_EQ(c.id->SubCode(), c.subcode);
        // Severity, argument count and generic take no part in this number.
        EXPECT_EQ(c.id->UniqueCode(), c.subsystem * 1024 + c.subcode);
    }
    EXPECT_EQ(MsgSupp::NoParm.UniqueCode(), 1033);
}

// fmt is the raw text: the names between percent signs are placeholders, still unfilled.
TEST(MsgCatalog, TextsAreKeptVerbatim) {
    EXPECT_STREQ(MsgSupp::NoParm.fmt, "Required parameter '%arg%' not set!");
    EXPECT_STREQ(MsgOs::Sys.fmt, "%operation%: %arg%: %errmsg%");
    EXPECT_STREQ(MsgClient::DevErr.fmt, "Programming error:  %err%");
    EXPECT_STREQ(MsgRpc::NotV9Rpc.fmt, "RpcTransport: partner is not a Tarsel client/server.");
}

}  // namespace
