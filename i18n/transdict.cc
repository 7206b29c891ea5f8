/*
 * Converts dictionary values, and names where a lookup needs it, between an inner UTF-8 dictionary
 * and a local character set, keeping the converted copies in the StrBufDict base. In TransDict a
 * lookup tries those copies first, then converts the name, asks the inner dictionary and stores
 * the converted answer. Failures pass through Note, which has VSetError build the message.
 * VSetError reads failedError and failedText, so failedText must be set before Note is called.
 */
#include "i18n/transdict.h"

#include "i18n/charcvt.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strops.h"

TransDict::TransDict(StrDict *dict, CharSetCvt *fromUtf8, Error *errors)
    : dict(dict), fromUtf8(fromUtf8), toUtf8(fromUtf8->ReverseCvt()), errors(errors)
{
}

TransDict::~TransDict()
{
    delete fromUtf8;
    delete toUtf8;
}

void TransDict::ResetErrors(CharSetCvt *cvt)
{
    cvt->ResetError();
    if (errors)
        errors->Clear();
}

void TransDict::NoteError(CharSetCvt *cvt, const StrPtr &name)
{
    Note(cvt->LastError(), name);
}

void TransDict::Note(int error, const StrPtr &name)
{
    // This is set on success too, with a zero code, so that an earlier failure does not colour a
    // later VSetError.
    failedError = error;
    if (errors) {
        errors->Clear();
        if (failedError)
            VSetError(name, errors);
    }
}

// Server text reaches file names and variable names through here, so it
// must be well-formed UTF-8 before the (lenient) converter decodes it.
char *TransDict::ConvertUtf8(const StrPtr &text, int *len, int *error)
{
    CharSetUTF8Valid valid;
    if (valid.Valid(text.Text(), text.Length()) != 1) {
        *error = CharSetCvt::CvtNoMapping;
        return nullptr;
    }
    char *out = fromUtf8->FastCvt(text.Text(), text.Length(), len);
    *error = out ? CharSetCvt::CvtNone : fromUtf8->LastError();
    return out;
}

StrPtr *TransDict::VGetVar(const StrPtr &name)
{
    ResetErrors(fromUtf8);
    ResetErrors(toUtf8);

    // A held copy is answered as it stands, even if the inner dictionary has changed since.
    if (StrPtr *held = StrBufDict::VGetVar(name))
        return held;

    int len = 0;
    char *utf8 = toUtf8->FastCvt(name.Text(), name.Length(), &len);
    if (!utf8) {
        failedText.Set(name);
        NoteError(toUtf8, name);
        return nullptr;
    }
    StrBuf utf8Name;
    utf8Name.Set(utf8, len);

    StrPtr *result = nullptr;
    int error = CharSetCvt::CvtNone;
    if (StrPtr *value = dict->VGetVar(utf8Name)) {
        char *local = ConvertUtf8(*value, &len, &error);
        if (local) {
            StrBufEntry *e = EditVar(name);
            e->value.Set(local, len);
            result = &e->value;
        } else {
            failedText.Set(*value);
        }
    }
    // An absent name leaves error at CvtNone, so it answers null without raising anything.
    Note(error, name);
    return result;
}

void TransDict::VSetVar(const StrPtr &name, const StrPtr &value)
{
    ResetErrors(toUtf8);
    int len = 0;
    char *utf8 = toUtf8->FastCvt(value.Text(), value.Length(), &len);
    if (utf8) {
        // Both dictionaries are written only once the conversion has worked; on failure neither
        // changes. The local copy keeps the original text, so reading it back needs no conversion.
        dict->VSetVar(name, StrPtr(utf8, len));
        StrBufDict::VSetVar(name, value);
    } else {
        failedText.Set(value);
    }
    NoteError(toUtf8, name);
}

int TransDict::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    ResetErrors(fromUtf8);
    StrPtr n, v;
    if (!dict->VGetVarAt(i, n, v))
        return 0;

    int len = 0, error = 0;
    StrBuf localName;
    if (char *local = ConvertUtf8(n, &len, &error)) {
        localName.Set(local, len);
    } else {
        failedText.Set(n);
        // A name that cannot be converted is replaced by one made from "variable" and the index,
        // so the listing goes on.
        StrVarName generated(StrPtr("variable"), i);
        localName.Set(generated);
        Note(error, localName);
    }

    StrBuf localValue;
    if (char *local = ConvertUtf8(v, &len, &error)) {
        localValue.Set(local, len);
    } else {
        localValue.Set("untranslatable");
        failedText.Set(v);
        // If the name failed as well, this report replaces the earlier one, because Note clears
        // the Error first.
        Note(error, localName);
    }

    StrBufDict::VSetVar(localName, localValue);
    // Reading the last entry relies on the pair just stored being at the end.
    return StrBufDict::VGetVarAt(StrBufDict::VGetCount() - 1, name, value);
}

void TransDict::VSetError(const StrPtr &name, Error *e)
{
    if (!failedError) {
        StrDict::VSetError(name, e);
        return;
    }
    StrBuf hex;
    // The text could not be converted, so the message carries its bytes in hex.
    StrOps::HexEncode(failedText, hex);
    e->Set(MsgSupp::NoTransParm) << name << hex;
}

void TransDict::SetArgv(int argc, char *const *argv)
{
    for (int i = 0; i < argc; i++) {
        VSetVar(StrPtr::Empty, StrPtr(argv[i]));
        // The next VSetVar would clear the Error and lose the failure, so the loop must stop here.
        // With no Error to test, all arguments are tried.
        if (errors && errors->Test())
            break;
    }
}

StrPtr *TransDictQues::VGetVar(const StrPtr &name)
{
    // The name is passed on unconverted, and held copies are not consulted: each lookup converts
    // afresh and overwrites the entry.
    StrPtr *value = dict->VGetVar(name);
    if (!value)
        return nullptr;
    cvt->ResetError();
    int len = 0;
    char *local = cvt->FastCvtQues(value->Text(), value->Length(), &len);
    if (!local)
        return nullptr;
    StrBufEntry *e = EditVar(name);
    e->value.Set(local, len);
    return &e->value;
}

int TransDictQues::VGetVarAt(int i, StrPtr &name, StrPtr &value)
{
    StrPtr n, v;
    if (!dict->VGetVarAt(i, n, v))
        return 0;
    cvt->ResetError();
    int len = 0;
    char *local = cvt->FastCvt(v.Text(), v.Length(), &len);
    if (!local)
        return 0;
    StrBufDict::VSetVar(n, StrPtr(local, len));
    return StrBufDict::VGetVarAt(StrBufDict::VGetCount() - 1, name, value);
}
