// Files both ways between the client library and the stand-in on
// loopback: taken from the client whole or by delta, and received by
// delta, each checked byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clientuser.h"
#include "support/digest.h"
#include "support/strdict.h"
#include "tests/client/clienttest.h"
#include "tests/client/handlerharness.h"
#include "tests/standin/server_fixture.h"
#include "tests/standin/transfer_commands.h"

namespace {

using clienttest::Md5;
using clienttest::ReadFile;
using clienttest::WriteFile;




// Megabytes of bytes that come out the same for the same seeds.
std::string Megabytes(size_t mb, size_t edited = ~size_t(0), uint64_t seed = 0)
{
    std::string out;
    out.reserve(mb << 20);
    for (size_t i = 0; i < mb; i++) {
        // Each megabyte starts from a state of its own, so changing one leaves the others as they
        // were. Megabytes(8, 3) starts block 3 from 7780 instead of 3 and matches Megabytes(8) in
        // the other seven. A seed shifts the numbers by 100000, beyond both the block and the
        // edited numbers used here, so different seeds share no start. The + 1 keeps block 0 of
        // seed 0 from starting at zero, where the shifts and xors would stay for ever.
        uint64_t x = ((i == edited ? 7777 + i : i) + seed * 100000) * 0x9E3779B97F4A7C15ull + 1;
        for (size_t j = 0; j < (1u << 20); j += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            out.append(reinterpret_cast<const char *>(&x), 8);
        }
    }
    return out;
}

// Keeps what a command reports instead of printing it. Errors and messages go to the same list, so
// a failing command can be explained whichever way its text arrived.
class Tagged : public ClientUser {
public:
    void OutputStat(StrDict *vars) override
    {
        std::map<std::string, std::string> r;
        StrPtr name, value;
        for (int i = 0; vars->GetVarAt(i, name, value); i++)
            r[name.Text()] = std::string(value.Text(), value.Length());
        // One map for each OutputStat call, so the length of records tells how many tagged records
        // a command gave.
        records.push_back(r);
    }
    void HandleError(Error *e) override { Note(e); }
    void Message(Error *e) override { Note(e); }
    void Note(Error *e)
    {
        StrBuf t;
        e->Fmt(&t);
        errors.push_back(t.Text());
    }
    std::vector<std::map<std::string, std::string>> records;
    std::vector<std::string> errors;
};

class ClientTransferTest : public StandinServerTest {
protected:
    void SetUp() override
    {
        StandinServerTest::SetUp();
        for (const char *v : {"V9PORT", "V9USER", "V9CLIENT", "V9CONFIG", "V9ENVIRO", "V9TICKETS",
                              "V9TRUST", "V9CHARSET", "V9CLIENTPATH", "V9EXTENSIONS"})
            unsetenv(v);
        std::string home = base + "/home";
        mkdir(home.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        families.push_back(&standin_test::kTransferFamily);
        cli = base + "/client";
        srv = base + "/server";
        mkdir(cli.c_str(), 0700);
        mkdir(srv.c_str(), 0700);
        StartServer();
    }
    // One command on a connection of its own; its tagged record.
    std::map<std::string, std::string> Run(const char *cmd, std::vector<std::string> args)
    {
        Client c;
        c.SetPort(("tcp:127.0.0.1:" + std::to_string(server->Port())).c_str());
        // Has to be set before Init; the tests read their results from the tagged record that
        // reaches OutputStat.
        c.SetProtocolV("tag");
        Error e;
        c.Init(&e);
        EXPECT_FALSE(e.Test());
        // The pointers lead into the strings of args. It is taken by value, so they are writable
        // and stay alive until this method returns.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        c.SetArgv(static_cast<int>(argv.size()), argv.data());
        // ui is shared by all runs of a test; without clearing, a second command would leave two
        // records and the count below would fail.
        ui.records.clear();
        ui.errors.clear();
        c.Run(cmd, &ui);
        c.Final(&e);
        // No record and several records both give an empty map, which the tests treat as failure
        // and explain with Errors().
        return ui.records.size() == 1 ? ui.records[0] : std::map<std::string, std::string>();
    }
    std::string Errors()
    {
        std::string out;
        for (const std::string &e : ui.errors)
            out += e + "\n";
        return out;
    }

    Tagged ui;
    std::string cli, srv;
};

}  // namespace

TEST_F(ClientTransferTest, FilesTakenFromTheClient)
{
    const std::string big = Megabytes(50);
    WriteFile(cli + "/big", big);
    WriteFile(cli + "/empty", "");
    // Differs from base in its fourth megabyte only, while unrelated, made from another seed, has
    // no megabyte in common with it.
    std::string edited = Megabytes(8, 3);
    WriteFile(cli + "/edited", edited);
    WriteFile(srv + "/base", Megabytes(8));
    WriteFile(srv + "/unrelated", Megabytes(8, ~size_t(0), 1));

    struct Case {
        const char *name;
        std::string file;
        std::string base;
        const char *delta;
        bool fewChunks;
    } cases[] = {
        {"50 MB whole", "big", "", "no", false},
        {"empty", "empty", "", "no", false},
        {"most chunks shared", "edited", "base", "yes", true},
        {"none shared: map, then the whole file", "edited", "unrelated", "no", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string kept = srv + "/kept";
        std::vector<std::string> args = {cli + "/" + k.file, kept};
        // An empty base leaves the argument out altogether, so the file is taken with nothing to
        // compare against.
        if (!k.base.empty())
            args.push_back("base=" + srv + "/" + k.base);
        auto r = Run("take", args);
        ASSERT_FALSE(r.empty()) << Errors();
        const std::string want = ReadFile(cli + "/" + k.file);
        EXPECT_EQ(std::to_string(want.size()), r["size"]);
        EXPECT_EQ(Md5(want), r["digest"]);
        EXPECT_EQ(k.delta, r["delta"]);
        if (k.fewChunks) {
            // The changed megabyte needs at least one chunk, and fewer than 8 shows that most of
            // the file came from the base.
            EXPECT_GT(std::stoi(r["chunks"]), 0);
            EXPECT_LT(std::stoi(r["chunks"]), 8);
        }
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, up to 50 MB each,
        // on a mismatch.
        EXPECT_TRUE(ReadFile(kept) == want);
        // The last two cases take the same file, so a copy left behind would let the second pass
        // without anything being written.
        unlink(kept.c_str());
    }
}

// The server's level decides what the client's final call carries; the
// stand-in insists on what each level requires.
TEST_F(ClientTransferTest, ServerLevels)
{
    WriteFile(cli + "/f", "some content\n");
    for (const char *level : {"16", "17", "19", "60"}) {
        SCOPED_TRACE(level);
        Switch("server-level", level);
        auto r = Run("take", {cli + "/f", srv + "/kept"});
        ASSERT_FALSE(r.empty()) << Errors();
        // The 13 bytes are the 12 characters of the text and its newline.
        EXPECT_EQ("13", r["size"]);
        EXPECT_EQ("some content\n", ReadFile(srv + "/kept"));
    }
}

TEST_F(ClientTransferTest, FilesReceivedByDelta)
{
    const std::string old = Megabytes(50);
    // Only megabyte 20 differs from old, so a delta should carry a small part of the 50.
    const std::string updated = Megabytes(50, 20);
    WriteFile(cli + "/copy", old);
    WriteFile(srv + "/new", updated);
    WriteFile(srv + "/same", old);

    auto r = Run("send", {srv + "/new", cli + "/copy", "delta"});
    ASSERT_FALSE(r.empty()) << Errors();
    EXPECT_EQ("exists", r["status"]);
    EXPECT_GT(std::stoi(r["chunks"]), 0);
    EXPECT_LT(std::stoi(r["chunks"]), 20);
    EXPECT_TRUE(ReadFile(cli + "/copy") == updated);

    // The copy now holds the updated bytes, so sending the old ones is again a real change, this
    // time back to the start.
    r = Run("send", {srv + "/same", cli + "/copy", "delta"});
    ASSERT_FALSE(r.empty()) << Errors();
    EXPECT_EQ("exists", r["status"]);
    EXPECT_TRUE(ReadFile(cli + "/copy") == old);

    // The same command once more: the copy already matches, so the status turns to "same" and no
    // chunk travels.
    r = Run("send", {srv + "/same", cli + "/copy", "delta"});
    ASSERT_FALSE(r.empty()) << Errors();
    EXPECT_EQ("same", r["status"]);
    EXPECT_EQ("0", r["chunks"]);
    EXPECT_TRUE(ReadFile(cli + "/copy") == old);

    // No old copy: the file being opened is all the client has, so nothing
    // is shared and the file comes whole.
    r = Run("send", {srv + "/new", cli + "/fresh", "delta"});
    ASSERT_FALSE(r.empty()) << Errors();
    // A file that came whole reports -1, unlike the 0 above, where a delta was made and had
    // nothing to send.
    EXPECT_EQ("-1", r["chunks"]);
    EXPECT_TRUE(ReadFile(cli + "/fresh") == updated);
}
