/*
 * Drives the resolve dialogue with a scripted user: queued answers go in, and the log of messages
 * and prompts that comes out is compared line by line. The fixture fills in the options, actions
 * and prompt templates before each test. A test then sets the suggestion in autoResult and any
 * optional text, and Run() queues the answers and calls Resolve(). The last test needs neither
 * texts nor answers, as it checks the choices made without a dialogue.
 */
#include <memory>
#include <string>
#include <vector>

#include "client/clientmerge.h"
#include "client/clientresolve.h"
#include "tests/client/mergetest.h"

using mergetest::ScriptedUser;

namespace {

// Texts of the kind the server sends, each with one argument.
#define SERVER_MSG(name, text) const ErrorId name = {ErrorId::MakeCode(17, 0, E_INFO, 0, 1), text}
SERVER_MSG(kTypePrompt, "Resolving %type%");
SERVER_MSG(kTheirsPrompt, "  at: %action%");
SERVER_MSG(kYoursPrompt, "  ay: %action%");
SERVER_MSG(kMergePrompt, "  am: %action%");
SERVER_MSG(kUserPrompt, "Choose (%default%): ");
SERVER_MSG(kUserHelp, "Help on %type%");
SERVER_MSG(kUserError, "Not an option: %answer%");
// The template is nothing but its argument, so any plain text can be passed off as a message from
// the server.
const ErrorId kText = {ErrorId::MakeCode(17, 0, E_INFO, 0, 0), "%text%"};

// Sets a template and leaves its argument open. Resolve() fills it in, so that "Resolving %type%"
// is logged as "Resolving filetype".
void Put(Error &e, const ErrorId &id) { e.Set(id); }
void PutText(Error &e, const char *text) { e.Set(kText) << text; }

class ResolveAction : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mergeAction and the two notices are left unset on purpose: without a merge action "am"
        // is no valid option, and several cases depend on that.
        r.reset(new ClientResolveAction(&user));
        PutText(r->theirsOpt, "at");
        PutText(r->yoursOpt, "ay");
        PutText(r->mergeOpt, "am");
        PutText(r->skipOpt, "s");
        PutText(r->helpOpt, "?");
        PutText(r->autoOpt, "a");
        PutText(r->actionType, "filetype");
        PutText(r->theirsAction, "text");
        PutText(r->yoursAction, "binary");
        Put(r->typePrompt, kTypePrompt);
        Put(r->theirsPrompt, kTheirsPrompt);
        Put(r->yoursPrompt, kYoursPrompt);
        Put(r->mergePrompt, kMergePrompt);
        Put(r->userPrompt, kUserPrompt);
        Put(r->userHelp, kUserHelp);
        Put(r->userError, kUserError);
    }
    int Run(int preview, std::vector<std::string> answers)
    {
        user.answers.assign(answers.begin(), answers.end());
        int res = r->Resolve(preview, &err);
        // Answers left over mean that the dialogue ended sooner than the test expected, even if
        // the result happens to be right.
        EXPECT_TRUE(user.answers.empty());
        return res;
    }
    // What is shown before each prompt. There is no "am" line, because the fixture sets no merge
    // action.
    const std::vector<std::string> lines = {"msg: Resolving filetype", "msg:   at: text", "msg:   ay: binary"};
    // Replaces each "LINES" with the three lines above and keeps other entries as they are.
    std::vector<std::string> Expect(std::vector<std::string> parts)
    {
        std::vector<std::string> out;
        for (auto &p : parts) {
            if (p == "LINES")
                out.insert(out.end(), lines.begin(), lines.end());
            else
                out.push_back(p);
        }
        return out;
    }

    ScriptedUser user;
    std::unique_ptr<ClientResolveAction> r;
    Error err;
};

TEST_F(ResolveAction, Dialogue)
{
    struct Case {
        const char *name;
        // The suggestion. It decides the option offered as the default in the prompt, which an
        // empty answer takes.
        int autoResult;
        int preview;
        std::vector<std::string> answers;
        int result;
        std::vector<std::string> log;
    };
    // An answer that never ends the dialogue ends it, declined, the tenth
    // time in a row.
    std::vector<std::string> tenTimes;
    // With a merge suggested, an empty answer means "am", which is refused for want of a merge
    // action. Each round therefore logs the lines, the prompt and the refusal.
    for (int i = 0; i < 10; i++)
        tenTimes.insert(tenTimes.end(), {"LINES", "prompt: Choose (am): ", "msg: Not an option: am"});
    // Nine rounds of three entries, counted before "LINES" is expanded. The tenth prompt is then
    // answered with "s", which ends the dialogue just before the limit.
    std::vector<std::string> nineTimes(tenTimes.begin(), tenTimes.begin() + 27);
    nineTimes.insert(nineTimes.end(), {"LINES", "prompt: Choose (am): "});
    Case cases[] = {
        {"the same empty answer, going nowhere, ten times", CMS_MERGED, 0, std::vector<std::string>(10, ""),
         CMS_QUIT, tenTimes},
        {"nine times, then one that counts", CMS_MERGED, 0,
         {"", "", "", "", "", "", "", "", "", "s"}, CMS_SKIP, nineTimes},
        {"preview shows the actions once", CMS_THEIRS, 1, {}, CMS_SKIP, {"LINES"}},
        {"empty answer takes the suggestion", CMS_THEIRS, 0, {""}, CMS_THEIRS, {"LINES", "prompt: Choose (at): "}},
        {"default without a suggestion is skip", CMS_SKIP, 0, {""}, CMS_SKIP, {"LINES", "prompt: Choose (s): "}},
        {"yours", CMS_SKIP, 0, {"ay"}, CMS_YOURS, {"LINES", "prompt: Choose (s): "}},
        {"auto with a suggestion", CMS_YOURS, 0, {"a"}, CMS_YOURS, {"LINES", "prompt: Choose (ay): "}},
        {"auto without one is refused", CMS_SKIP, 0, {"a", "s"}, CMS_SKIP,
         {"LINES", "prompt: Choose (s): ", "msg: Not an option: a", "LINES", "prompt: Choose (s): "}},
        {"an option whose action is missing is refused", CMS_SKIP, 0, {"am", "at"}, CMS_THEIRS,
         {"LINES", "prompt: Choose (s): ", "msg: Not an option: am", "LINES", "prompt: Choose (s): "}},
        {"h is help whatever the help option", CMS_SKIP, 0, {"h", "?", "s"}, CMS_SKIP,
         {"LINES", "prompt: Choose (s): ", "msg: Help on filetype", "LINES", "prompt: Choose (s): ",
          "msg: Help on filetype", "LINES", "prompt: Choose (s): "}},
        {"the whole answer counts", CMS_SKIP, 0, {"ayy", "s"}, CMS_SKIP,
         {"LINES", "prompt: Choose (s): ", "msg: Not an option: ayy", "LINES", "prompt: Choose (s): "}},
        {"end of input", CMS_SKIP, 0, {}, CMS_QUIT, {"LINES", "prompt: Choose (s): "}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        user.log.clear();
        // The cases share one error object, and the first case leaves an error in it that would
        // spoil the check below for the next.
        err.Clear();
        r->autoResult = c.autoResult;
        EXPECT_EQ(c.result, Run(c.preview, c.answers));
        EXPECT_EQ(Expect(c.log), user.log);
        // An error goes with CMS_QUIT and with no other result. It is set both after ten useless
        // answers and at the end of input.
        EXPECT_EQ(c.result == CMS_QUIT, err.Test() != 0);
    }
}

TEST_F(ResolveAction, Notices)
{
    // The notice is put through the userPrompt template but logged as a message, so it takes no
    // answer. It comes once, before the lines.
    PutText(r->ignoredNotice, "moved file ignored");
    user.log.clear();
    EXPECT_EQ(CMS_SKIP, Run(0, {"s"}));
    EXPECT_EQ(Expect({"msg: Choose (moved file ignored): ", "LINES", "prompt: Choose (s): "}), user.log);

    // With this set, Resolve() skips without showing the actions or asking, so no answer is
    // queued. The first notice is still set and comes before it.
    PutText(r->skipNotice, "skipped");
    user.log.clear();
    EXPECT_EQ(CMS_SKIP, Run(0, {}));
    EXPECT_EQ(Expect({"msg: Choose (moved file ignored): ", "msg: Choose (skipped): "}), user.log);
}

TEST_F(ResolveAction, MergeAction)
{
    // Adds a line after the other two actions and makes "am" a valid choice, so the empty answer
    // that was refused in Dialogue is now taken.
    PutText(r->mergeAction, "merge them");
    user.log.clear();
    r->autoResult = CMS_MERGED;
    EXPECT_EQ(CMS_MERGED, Run(0, {""}));
    EXPECT_EQ(Expect({"LINES", "msg:   am: merge them", "prompt: Choose (am): "}), user.log);
}

TEST(ResolveActionAuto, ModesAndSuggestions)
{
    ScriptedUser user;
    ClientResolveAction r(&user);
    struct {
        int autoResult;
        // The safe mode turns a suggested merge into a skip, and the force mode turns a skip into
        // a merge. Theirs and yours pass through all three modes unchanged.
        int autoR, safeR, forceR;
    } cases[] = {
        {CMS_THEIRS, CMS_THEIRS, CMS_THEIRS, CMS_THEIRS},
        {CMS_YOURS, CMS_YOURS, CMS_YOURS, CMS_YOURS},
        {CMS_MERGED, CMS_MERGED, CMS_SKIP, CMS_MERGED},
        {CMS_SKIP, CMS_SKIP, CMS_SKIP, CMS_MERGED},
    };
    for (auto &c : cases) {
        r.autoResult = c.autoResult;
        EXPECT_EQ(c.autoR, r.AutoResolve(CMF_AUTO));
        EXPECT_EQ(c.safeR, r.AutoResolve(CMF_SAFE));
        EXPECT_EQ(c.forceR, r.AutoResolve(CMF_FORCE));
        // A mode that is none of the three above skips, whatever was suggested.
        EXPECT_EQ(CMS_SKIP, r.AutoResolve(7));
    }
    // The full option name has to match: "theirs" alone gives a skip, as does a null pointer.
    StrBuf t("rOptTheirs"), y("rOptYours"), m("rOptMerge"), s("rOptSkip"), other("theirs");
    EXPECT_EQ(CMS_THEIRS, ClientResolveAction::AutoResultFrom(&t));
    EXPECT_EQ(CMS_YOURS, ClientResolveAction::AutoResultFrom(&y));
    EXPECT_EQ(CMS_MERGED, ClientResolveAction::AutoResultFrom(&m));
    EXPECT_EQ(CMS_SKIP, ClientResolveAction::AutoResultFrom(&s));
    EXPECT_EQ(CMS_SKIP, ClientResolveAction::AutoResultFrom(&other));
    EXPECT_EQ(CMS_SKIP, ClientResolveAction::AutoResultFrom(nullptr));
}

}  // namespace
