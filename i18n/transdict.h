// Dictionary views that translate variables between the UTF-8 of the
// server side and a local character set.
#pragma once

#include "support/strbuf.h"
#include "support/strdict.h"

class CharSetCvt;
class Error;

// Fronts a dictionary holding UTF-8: reads answer the local set, writes
// store UTF-8. Failures go to the owner's Error as a warning; converted
// copies are held here, so pointers handed out stay valid while the view
// lives.
class TransDict : public StrBufDict {
public:
    // Takes ownership of fromUtf8 (UTF-8 to the local set) and makes its
    // reverse. dict and errors (may be null) stay the caller's.
    TransDict(StrDict *dict, CharSetCvt *fromUtf8, Error *errors);
    TransDict(const TransDict &) = delete;
    TransDict &operator=(const TransDict &) = delete;
    ~TransDict() override;

    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;
    void VSetError(const StrPtr &name, Error *e) override;

    void ResetErrors(CharSetCvt *cvt);
    void NoteError(CharSetCvt *cvt, const StrPtr &name);

    // Unnamed variables; stops after the first that fails.
    void SetArgv(int argc, char *const *argv);

    CharSetCvt *FromUtf8() const { return fromUtf8; }
    CharSetCvt *ToUtf8() const { return toUtf8; }

private:
    void Note(int error, const StrPtr &name);
    char *ConvertUtf8(const StrPtr &text, int *len, int *error);

    StrDict *dict;
    CharSetCvt *fromUtf8;
    CharSetCvt *toUtf8;
    int failedError = 0;
    Error *errors;
    StrBuf failedText;
};

// Fronts the parameters of a server message for display: characters the
// local set lacks become '?'. The converter stays its owner's.
class TransDictQues : public StrBufDict {
public:
    TransDictQues(StrDict *dict, CharSetCvt *fromUtf8) : dict(dict), cvt(fromUtf8) {}

    StrPtr *VGetVar(const StrPtr &name) override;
    int VGetVarAt(int i, StrPtr &name, StrPtr &value) override;

private:
    StrDict *dict;
    CharSetCvt *cvt;
};
