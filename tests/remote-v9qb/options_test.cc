/*
 * Tests how the helper answers option lines and carries what they set into a push. The first two
 * tests call the parsers directly: AnswerOption takes a line, returns the reply and stores leases
 * in a PushOptions, and UnquoteOptionValue undoes Git's quoting. The last test feeds whole
 * requests through RunRequestLoop against a local repository and a depot that keeps the updates of
 * every successful call, so that state leaking from one batch into the next shows.
 */
#include "remote-v9qb/options.h"

#include <cctype>

#include "remote-v9qb/push.h"
#include "tests/remote-v9qb/helpertest.h"

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef01234567";

// Every option Git 2.39 sends a helper, and malformed ones: one answer
// line each, and only the honoured ones are recorded.
TEST(HelperOptions, EachGetsItsAnswer)
{
    // The id in capitals must still be recorded as kId, so a lease's id is put into lower case.
    std::string upper = kId;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // In the quoted rows the doubled backslashes are C++ escaping: the line itself holds \303\251,
    // which unquotes to the bytes c3 a9. \000 would put a NUL into the name, and \400 is 256, too
    // large for a byte.
    const struct {
        std::string line;
        const char *answer;
        const char *leaseRef;  // recorded with kId; nullptr: nothing
    } cases[] = {
        {"option progress true", "unsupported", nullptr},
        {"option verbosity 1", "unsupported", nullptr},
        {"option cloning true", "unsupported", nullptr},
        {"option depth 1", "unsupported", nullptr},
        {"option filter blob:none", "unsupported", nullptr},
        {"option followtags true", "unsupported", nullptr},
        {"option dry-run true", "unsupported", nullptr},
        {"option atomic true", "unsupported", nullptr},
        {"option push-option ci.skip", "unsupported", nullptr},
        {"option force-if-includes true", "ok", nullptr},
        {"option pushcert true", "unsupported", nullptr},
        {"option pushcert if-asked", "ok", nullptr},
        {"option ", "unsupported", nullptr},
        {"option cas refs/heads/main:" + kId, "ok", "refs/heads/main"},
        {"option cas refs/heads/main:" + upper, "ok", "refs/heads/main"},
        {"option cas \"refs/heads/caf\\303\\251\\t:" + kId + "\"", "error", nullptr},
        {"option cas \"refs/heads/caf\\303\\251:" + kId + "\"", "ok", "refs/heads/caf\xc3\xa9"},
        {"option cas \"refs/heads/x:" + kId, "error", nullptr},           // no closing quote
        {"option cas \"refs/heads/x:" + kId + "\"x", "error", nullptr},   // after it
        {"option cas \"refs/heads/\\000x:" + kId + "\"", "error", nullptr},
        {"option cas \"refs/heads/\\400x:" + kId + "\"", "error", nullptr},
        {"option cas \"refs/heads/\\q:" + kId + "\"", "error", nullptr},
        {"option cas refs/heads/main", "error", nullptr},
        {"option cas refs/heads/main:", "error", nullptr},
        {"option cas refs/heads/main:" + kId.substr(1), "error", nullptr},
        {"option cas main:" + kId, "error", nullptr},
        {"option cas refs/heads/a b:" + kId, "error", nullptr},
        {"option cas -refs/heads/a:" + kId, "error", nullptr},
    };
    for (const auto &c : cases) {
        // A new object for each case, or an earlier case's lease would fail the later checks for
        // none.
        PushOptions push;
        const std::string answer = AnswerOption(c.line, &push);
        // Compares the first word only, so an error's explanation may change freely. Without a
        // space, find gives npos and substr keeps the whole answer.
        EXPECT_EQ(c.answer, answer.substr(0, answer.find(' '))) << c.line;
        if (!c.leaseRef) {
            EXPECT_TRUE(push.leases.empty()) << c.line;
            continue;
        }
        EXPECT_EQ((std::map<std::string, std::string>{{c.leaseRef, kId}}), push.leases) << c.line;
    }
}

// Every named escape of Git's quoting, and octal bytes.
TEST(HelperOptions, QuotedValuesAreUnquoted)
{
    std::string out;
    ASSERT_TRUE(UnquoteOptionValue("\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\001\\377\"", &out));
    EXPECT_EQ(std::string("\a\b\f\n\r\t\v\\\"\001\377"), out);
    // Without a leading quote the value is taken as it is, inner quotes included.
    ASSERT_TRUE(UnquoteOptionValue("plain \"as\" is", &out));
    EXPECT_EQ("plain \"as\" is", out);
    // In order: a quote never closed, a backslash with nothing after it, octal escapes of one and
    // two digits instead of three, and 8, which is no octal digit.
    for (const char *bad : {"\"", "\"\\", "\"\\1\"", "\"\\12\"", "\"\\800\""})
        EXPECT_FALSE(UnquoteOptionValue(bad, &out)) << bad;
}

class RecordingDepot : public helpertest::FakeDepot {
public:
    void ReceivePack(::V9Config &settings, const std::string &packPath,
                     const QB::RefUpdateList &updates, QB::StrVec *notes) override
    {
        // The base throws when refuse is set, so a refused batch is not added to sent.
        FakeDepot::ReceivePack(settings, packPath, updates, notes);
        sent.push_back(updates);
    }
    std::vector<QB::RefUpdateList> sent;
};

class OptionsLoop : public helpertest::HelperTest {};

// The request loop answers the options and hands a lease, and the word
// that the push goes unsigned, to the push batch that follows; the next
// batch starts without them.
TEST_F(OptionsLoop, ALeaseHoldsForTheNextPushBatchOnly)
{
    const std::string c1 = Commit(LocalGitDir(), "one");
    const std::string c2 = Commit(LocalGitDir(), "two");
    // Differs from c1, the listed id, so oldSha tells which of the two was sent.
    const std::string leased(40, 'e');
    SetRef(LocalGitDir(), "refs/heads/main", c2);
    server->table = {{"refs/heads/main", c1}};
    RecordingDepot depot;
    // The local depot hides the fixture's path of that name; the folder comes from depotCalls,
    // which SetUp filled.
    depot.depotDir = depotCalls.depotDir;
    // An empty line ends each push batch.
    std::istringstream in("option progress false\noption cas refs/heads/main:" + leased +
                          "\noption pushcert if-asked\npush refs/heads/main:refs/heads/main\n\n"
                          "push refs/heads/main:refs/heads/main\n\n");
    std::ostringstream reply;
    QB::LoggedCout out(reply);
    helpertest::StderrCapture err;
    EXPECT_EQ(0, RunRequestLoop(in, out, config, *server, *local, depot));
    EXPECT_EQ("unsupported\nok\nok\nok refs/heads/main\n\nok refs/heads/main\n\n", reply.str());
    // Expected once for two batches, as the second no longer has the pushcert option.
    EXPECT_EQ("warning: not sending a push certificate since the receiving end does not support "
              "--signed push\n",
              err.text.str());
    ASSERT_EQ(2u, depot.sent.size());
    ASSERT_EQ(1u, depot.sent[0].size());
    EXPECT_EQ(leased, depot.sent[0][0].oldSha);
    EXPECT_FALSE(depot.sent[0][0].force);
    ASSERT_EQ(1u, depot.sent[1].size());
    // The table still lists c1, so without the lease the listed id is sent again.
    EXPECT_EQ(c1, depot.sent[1][0].oldSha);
}

}  // namespace
