// ClientResolveAction: a resolve that is about an action (a move, a type
// change, a deletion), not file content.  The server sends every text of
// the dialogue as a message; this class only arranges them and reads the
// user's choice.
#pragma once

#include "support/error.h"

class MergeUser;
class StrPtr;

class ClientResolveAction {
public:
    explicit ClientResolveAction(MergeUser *ui);

    int AutoResolve(int mode);
    int Resolve(int preview, Error *e);

    // The server's message variables, each with the member it fills.
    struct Field {
        const char *var;
        Error ClientResolveAction::*member;
    };
    static const Field fields[];
    static const int fieldCount;

    // "rAutoResult" names the option of the suggested result.
    static int AutoResultFrom(const StrPtr *value);

    MergeUser *GetUser() { return ui; }

    MergeUser *ui;
    Error mergeAction, yoursAction, theirsAction;
    Error mergePrompt, yoursPrompt, theirsPrompt;
    Error mergeOpt, yoursOpt, theirsOpt, helpOpt, skipOpt, autoOpt;
    Error actionType, typePrompt;
    Error userHelp, userPrompt, userError;
    Error ignoredNotice, skipNotice;
    int autoResult;

private:
    // A copy of m with text as its next argument, to the user.
    void Show(const Error &m, const StrPtr &text);
};
