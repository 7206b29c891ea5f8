// The Git LFS locks messages: what a body sets (and how it fails), and the
// exact JSON of the three kinds of answer.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "lfs/lfslocks.h"
#include "util/qbexception.h"

namespace {

// Lets exceptions out to the caller, so the tests about faults can tell the exception types apart.
QB::LfsLocksRequest Parsed(const std::string &body)
{
    QB::LfsLocksRequest r;
    std::istringstream in(body);
    r.Parse(in);
    return r;
}

// Scalars are stored as their text, so true and "true" end up the same and 1.5e3 becomes 1500. An
// array, a null or an object leaves just the name of its type. A ref counts only as an object with
// a name; the plain string is skipped without an error. Text after the document is ignored, unlike
// in a batch request.
TEST(LfsLocksRequest, MembersBecomeTextWhateverTheirType)
{
    struct Case {
        const char *body;
        const char *path, *ref, *force;
    } cases[] = {
        {R"({"path":"dir/a.bin"})", "dir/a.bin", "", ""},
        {R"({"path":"a","ref":{"name":"refs/heads/main"},"force":true})", "a", "refs/heads/main",
         "true"},
        {R"({"force":"true"})", "", "", "true"},
        {R"({"force":1})", "", "", "1"},
        {R"({"force":false,"cursor":"x","limit":3})", "", "", "false"},
        {R"({"force":1.5e3})", "", "", "1500"},
        {R"({"path":["a"],"ref":"refs/heads/main"})", "array", "", ""},
        {R"({"path":null,"force":{}})", "null", "", "object"},
        {R"({"ref":{"name":"r","extra":1}} trailing)", "", "r", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const QB::LfsLocksRequest r = Parsed(c.body);
        EXPECT_EQ(r.mPath, c.path);
        EXPECT_EQ(r.mRef, c.ref);
        EXPECT_EQ(r.mForce, c.force);
        // None of these bodies sets the lock id, so it has to keep its empty start value.
        EXPECT_EQ(r.mLockId, "");
    }
}

// Two kinds of failure are kept apart: text that cannot be read or exceeds a limit gives
// QbLfsException with LfsMessageParse, while readable JSON of the wrong shape gives a
// std::runtime_error.
TEST(LfsLocksRequest, BodiesThatAreNotLockRequestsFail)
{
    // An array of 2001 numbers is well-formed. The short array [1,2] fails further down with the
    // other exception type, so the parse code expected here shows that the number of values
    // refuses this one.
    std::string many = "[";
    for (int i = 0; i < 2000; i++)
        many += "1,";
    many += "1]";
    for (const std::string &body : {std::string(), std::string("{\"path\":\"a\""),
                                    std::string("not json"), std::string(100000, '['), many,
                                    std::string(R"({"path":"a","limit":-1e999})")}) {
        // Cut to 20 characters because one of the bodies is 100000 brackets long.
        SCOPED_TRACE(body.substr(0, 20));
        try {
            Parsed(body);
            ADD_FAILURE() << "parsed";
        } catch (const QB::QbLfsException &e) {
            EXPECT_EQ(e.Code(), QB::LfsMessageParse);
        }
    }
    // Well-formed JSON of the wrong shape fails in the typed access.
    for (const char *body : {"[1,2]", "\"path\"", R"({"ref":{}})", R"({"ref":{"name":3}})"}) {
        SCOPED_TRACE(body);
        // Once ref is an object it needs a string name: both the empty object and the number 3
        // throw, whereas a ref that is no object was skipped in the test before.
        EXPECT_THROW(Parsed(body), std::runtime_error);
    }
    QB::LfsLocksRequest empty;
    std::istringstream in("");
    try {
        empty.ReadJson(in);
    } catch (const QB::QbLfsException &e) {
        // A find result of 0 means that the message starts with this text; what follows it is left
        // open.
        EXPECT_EQ(std::string(e.what()).find("syntax error at line 1"), 0u) << e.what();
    }
}

// Each field that is set writes its own leading comma, the first one included, hence the "{, path"
// at the start. Empty fields such as mRef here are left out.
TEST(LfsLocksRequest, TextForm)
{
    QB::LfsLocksRequest r;
    std::ostringstream none, some;
    r.ToString(none);
    EXPECT_EQ(none.str(), "{}");
    r.mPath = "a.bin";
    r.mLockId = "7";
    r.mForce = "true";
    r.ToString(some);
    EXPECT_EQ(some.str(), "{, path=a.bin, lockid=7, force=true}");
}

// Alice is the user in the table below, so this lock counts as hers and the next as someone
// else's. The empty time in the second one makes its JSON omit locked_at.
const QB::LockObject kMine("1", "dir/a.bin", "2026-01-02T03:04:05Z", "alice");
const QB::LockObject kTheirs("2", "b.psd", "", "bob");
// Has to stay in step with kMine above: keys in byte order, slashes escaped.
const std::string kMineJson =
    R"({"id":"1","locked_at":"2026-01-02T03:04:05Z","owner":{"name":"alice"},"path":"dir\/a.bin"})";
const std::string kTheirsJson = R"({"id":"2","owner":{"name":"bob"},"path":"b.psd"})";

// Type 0 answers with one lock, 1 with a list and 2 with ours and theirs; 7 behaves like 0. When
// several locks were added, the single form shows the last. The verify form leaves out theirs only
// when there are no locks at all; with one of ours it writes an empty list.
TEST(LfsLocksResponse, EachKindSerialisesExactly)
{
    struct Case {
        const char *name;
        int type;
        std::vector<QB::LockObject> locks;
        std::string message, json;
    } cases[] = {
        {"single, none", 0, {}, "", R"({"lock":null})"},
        {"single shows the last", 0, {kTheirs, kMine}, "", "{\"lock\":" + kMineJson + "}"},
        {"single, exists", 0, {kMine}, "lock already exists",
         "{\"lock\":" + kMineJson + ",\"message\":\"lock already exists\"}"},
        {"other kind is single", 7, {kMine}, "", "{\"lock\":" + kMineJson + "}"},
        {"list, none", 1, {}, "", R"({"locks":[]})"},
        {"list", 1, {kMine, kTheirs}, "", "{\"locks\":[" + kMineJson + "," + kTheirsJson + "]}"},
        {"verify, none", 2, {}, "", R"({"ours":[]})"},
        {"verify, theirs only", 2, {kTheirs}, "", "{\"ours\":[],\"theirs\":[" + kTheirsJson + "]}"},
        {"verify, ours only", 2, {kMine}, "", "{\"ours\":[" + kMineJson + "],\"theirs\":[]}"},
        {"verify, both", 2, {kTheirs, kMine}, "",
         "{\"ours\":[" + kMineJson + "],\"theirs\":[" + kTheirsJson + "]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QB::LfsLocksResponse r;
        // Type and user are set before the locks go in, because AddLock already uses them to sort
        // a lock into mLocks or mTheirLocks.
        r.mType = c.type;
        r.mUser = "alice";
        r.mMessage = c.message;
        for (const QB::LockObject &l : c.locks)
            r.AddLock(l);
        EXPECT_EQ(r.Serialize(), c.json);
    }
}

TEST(LfsLocksResponse, OwnersAreComparedExactlyAndTheFirstSerialisationStays)
{
    QB::LfsLocksResponse verify;
    verify.mType = 2;
    // Differs from the owner alice in the first letter only, which is enough to put the lock among
    // theirs.
    verify.mUser = "Alice";
    verify.AddLock(kMine);
    EXPECT_TRUE(verify.mLocks.empty());
    EXPECT_EQ(verify.mTheirLocks.size(), 1u);

    QB::LfsLocksResponse r("m", "id-1", "https://doc");
    r.mType = 1;
    const std::string first = r.Serialize();
    EXPECT_EQ(first, R"({"documentation_url":"https:\/\/doc","locks":[],"message":"m","request_id":"id-1"})");
    // Comes after the first Serialize, so the kept text does not change. GeneratePicoValue below
    // builds the document again, and then the lock appears.
    r.AddLock(kMine);
    EXPECT_EQ(r.Serialize(), first);
    r.GeneratePicoValue();
    EXPECT_NE(r.Serialize(), first);

    std::ostringstream text;
    // Goes past AddLock straight into the list. ToString reads the current members and not the
    // kept document, so this lock is in the text at once.
    r.mLocks.push_back(kTheirs);
    r.ToString(text);
    EXPECT_EQ(text.str(),
              "LfsLocksResponse: { locks[lockid=1, path=dir/a.bin, created=2026-01-02T03:04:05Z, "
              "owner=alice, lockid=2, path=b.psd, owner=bob] message=\"m\" request_id=\"id-1\" "
              "documentation_url=\"https://doc\" }");
}

}  // namespace
