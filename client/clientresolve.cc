/*
 * Turns a resolve about a whole action into one CMS_ result, either straight from the suggestion
 * or through a question loop. The fields table ties each message variable to the Error member it
 * fills, and autoResult holds the suggestion, which AutoResultFrom derives from an option name.
 * AutoResolve bends that suggestion to the given mode. Resolve makes it the default answer, shows
 * the choices, prompts, and compares the reply with the option texts until one matches, so the
 * members must be filled before it runs.
 */
#include "client/clientresolve.h"

#include "client/clientmerge.h"
#include "support/strbuf.h"

namespace {

bool HasText(const Error &m)
{
    return m.GetId(0) != nullptr;
}

// An unset message gives an empty text, so Resolve can format every option up front without
// testing each one.
StrBuf Text(const Error &m)
{
    StrBuf out;
    if (HasText(m))
        m.Fmt(&out);
    return out;
}

}  // namespace

const ClientResolveAction::Field ClientResolveAction::fields[] = {
    {"rActionMerge", &ClientResolveAction::mergeAction},
    {"rActionYours", &ClientResolveAction::yoursAction},
    {"rActionTheirs", &ClientResolveAction::theirsAction},
    {"rPromptMerge", &ClientResolveAction::mergePrompt},
    {"rPromptYours", &ClientResolveAction::yoursPrompt},
    {"rPromptTheirs", &ClientResolveAction::theirsPrompt},
    {"rOptMerge", &ClientResolveAction::mergeOpt},
    {"rOptYours", &ClientResolveAction::yoursOpt},
    {"rOptTheirs", &ClientResolveAction::theirsOpt},
    {"rOptHelp", &ClientResolveAction::helpOpt},
    {"rOptSkip", &ClientResolveAction::skipOpt},
    {"rOptAuto", &ClientResolveAction::autoOpt},
    {"rActionType", &ClientResolveAction::actionType},
    {"rPromptType", &ClientResolveAction::typePrompt},
    {"rUserHelp", &ClientResolveAction::userHelp},
    {"rUserPrompt", &ClientResolveAction::userPrompt},
    {"rUserError", &ClientResolveAction::userError},
    {"rMoveReaddIntegConflictIgnored", &ClientResolveAction::ignoredNotice},
    {"rMoveReaddIntegConflictSkip", &ClientResolveAction::skipNotice},
};
// Counted here because the header declares the array without a bound; sizeof needs the initializer
// above.
const int ClientResolveAction::fieldCount = sizeof fields / sizeof fields[0];

ClientResolveAction::ClientResolveAction(MergeUser *ui) : ui(ui), autoResult(CMS_SKIP) {}

// A null value and an unknown option name both come out as CMS_SKIP, so an unclear suggestion
// never picks a side.
int ClientResolveAction::AutoResultFrom(const StrPtr *value)
{
    if (!value)
        return CMS_SKIP;
    if (*value == "rOptTheirs")
        return CMS_THEIRS;
    if (*value == "rOptMerge")
        return CMS_MERGED;
    if (*value == "rOptYours")
        return CMS_YOURS;
    return CMS_SKIP;
}

int ClientResolveAction::AutoResolve(int mode)
{
    switch (mode) {
    case CMF_AUTO:
        return autoResult;
    case CMF_SAFE:
        // A merged suggestion is refused in this mode: CMS_MERGED becomes CMS_SKIP, while theirs
        // and yours pass through.
        return autoResult == CMS_THEIRS || autoResult == CMS_YOURS ? autoResult : CMS_SKIP;
    case CMF_FORCE:
        return autoResult == CMS_SKIP ? CMS_MERGED : autoResult;
    default:
        return CMS_SKIP;
    }
}

void ClientResolveAction::Show(const Error &m, const StrPtr &text)
{
    // A text the server did not send has nothing to show.
    if (!HasText(m))
        return;
    // The argument goes into a copy because the stored message is shown again on later turns and
    // must not gather arguments.
    Error copy(m);
    copy << text;
    ui->Message(&copy);
}

int ClientResolveAction::Resolve(int preview, Error *e)
{
    StrBuf autoText = Text(autoOpt), skipText = Text(skipOpt), helpText = Text(helpOpt);
    StrBuf theirsText = Text(theirsOpt), yoursText = Text(yoursOpt), mergeText = Text(mergeOpt);
    int result = AutoResolve(CMF_AUTO);

    const StrBuf &def = result == CMS_THEIRS ? theirsText
                        : result == CMS_YOURS ? yoursText
                        : result == CMS_MERGED ? mergeText
                                               : skipText;

    if (HasText(ignoredNotice))
        Show(userPrompt, Text(ignoredNotice));
    if (HasText(skipNotice)) {
        Show(userPrompt, Text(skipNotice));
        return CMS_SKIP;
    }

    RepeatedAnswers repeats;
    for (;;) {
        if (repeats.GiveUp(e))
            return CMS_QUIT;
        // The choices are shown again before every question.
        if (HasText(actionType))
            Show(typePrompt, Text(actionType));
        if (HasText(theirsAction))
            Show(theirsPrompt, Text(theirsAction));
        if (HasText(yoursAction))
            Show(yoursPrompt, Text(yoursAction));
        if (HasText(mergeAction))
            Show(mergePrompt, Text(mergeAction));
        // A preview lists the choices once and leaves before the prompt.
        if (preview)
            return CMS_SKIP;

        StrBuf question;
        if (HasText(userPrompt)) {
            Error ask(userPrompt);
            ask << def;
            ask.Fmt(&question);
        }
        StrBuf rsp;
        ui->Prompt(question, rsp, 0, e);
        if (e->Test())
            return CMS_QUIT;
        // An empty reply stands for the default, the same text the question was given as its
        // argument.
        StrBuf answer(rsp.Length() ? static_cast<const StrPtr &>(rsp) : static_cast<const StrPtr &>(def));
        repeats.Note(answer);

        if (answer == skipText)
            return CMS_SKIP;
        // With no suggestion the auto option has nothing to accept, so its text falls through to
        // the tests below.
        if (answer == autoText && result != CMS_SKIP)
            return result;
        // An option counts only if its action message was set, so a choice that was not listed
        // cannot be picked.
        if (answer == theirsText && HasText(theirsAction))
            return CMS_THEIRS;
        if (answer == yoursText && HasText(yoursAction))
            return CMS_YOURS;
        if (answer == mergeText && HasText(mergeAction))
            return CMS_MERGED;
        if (answer == helpText || answer == "h")
            Show(userHelp, Text(actionType));
        else
            Show(userError, answer);
    }
}
