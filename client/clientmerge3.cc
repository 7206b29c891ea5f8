/*
 * Builds a three-way merge from a stream of chunks, each tagged with bits that say which versions
 * contain it. Write splits the chunks into base, theirs and result temporaries, counts runs of
 * changes and puts marker lines around conflicts, while three digests record the plain text of
 * theirs, yours and the merge. CloseFiles finishes the digests, which DetectResult later uses to
 * recognise an edited result. AutoResolve decides from the run counts, Resolve asks the user, and
 * Select moves the chosen file over the workspace file.
 */
#include <initializer_list>

#include "client/clientmerge.h"
#include "i18n/charcvt.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// Bits of unchanged text.  The merge starts as if one had just been
// written, so a change or conflict in the very first chunk is counted and
// marked like any other (left unmarked it could be resolved away).
const int kUnchanged = SEL_BASE | SEL_THEIRS | SEL_YOURS | SEL_RESULT;

const char *const kHelp3[] = {
    "Three-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "            am              Keep merged file.",
    "            ae              Keep merged and edited file.",
    "            a               Keep autoselected file.",
    "",
    "    Diff:",
    "            dt              See their changes alone.",
    "            dy              See your changes alone.",
    "            dm              See merged changes.",
    "            d               Diff your file against merged file.",
    "",
    "    Edit:",
    "            et              Edit their file (read only).",
    "            ey              Edit your file (read/write).",
    "            e               Edit merged file (read/write).",
    "",
    "    Misc:",
    "            m               Run '$V9MERGE base theirs yours merged'.",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    "The autoselected 'accept' option is shown in []'s on the prompt.",
    "",
    nullptr,
};

// A null name leaves just the head with its trailing blank. HasMarkers compares whole lines with
// these strings, so the text written and the text searched for must stay the same.
void Marker(StrBuf &out, const char *head, const StrPtr *name)
{
    out.Set(head);
    if (name)
        out.Append(name);
}

}  // namespace

ClientMerge3::ClientMerge3(MergeUser *ui, FileSysType yourType, FileSysType resultType,
                           FileSysType theirType, FileSysType baseType)
    : ClientMerge(ui),
      yourRuns(0),
      theirRuns(0),
      conflictRuns(0),
      bothRuns(0),
      lastBits(kUnchanged),
      markers(0),
      showAll(0),
      missingNewline(0)
{
    yours = MakeFile(yourType);
    result = MakeFile(resultType);
    theirs = MakeFile(theirType);
    base = MakeFile(baseType);
    // Yours is left out of this list because it is the workspace file, not a temporary.
    for (FileSys *f : {result.get(), theirs.get(), base.get()})
        if (f)
            f->SetDeleteOnClose();
    yourDigester.reset(new MD5);
    theirDigester.reset(new MD5);
    resultDigester.reset(new MD5);
}

ClientMerge3::~ClientMerge3()
{
    // Files still open hold the converters; they go first.
    for (FileSys *f : {base.get(), theirs.get(), result.get()})
        if (f)
            f->Translator(nullptr);
    base.reset();
    theirs.reset();
    result.reset();
    yours.reset();
}

// Null tells the caller there is no digest to send. With a conflict the digest covers both sides'
// text one after the other, which is no finished merge, and conflictRuns stays set even after the
// user has edited the markers away.
const StrPtr *ClientMerge3::MergedDigest()
{
    return markers || conflictRuns ? nullptr : &mergedDigest;
}

void ClientMerge3::SetMarkerNames(const StrPtr *baseName, const StrPtr *theirName, const StrPtr *yourName)
{
    Marker(markerOriginal, ">>>> ORIGINAL ", baseName);
    Marker(markerTheirs, "==== THEIRS ", theirName);
    Marker(markerYours, "==== YOURS ", yourName);
    Marker(markerBoth, "==== BOTH ", theirName);
    markerBoth.Append(" ");
    if (yourName)
        markerBoth.Append(yourName);
    markerEnd.Set("<<<<");
}

void ClientMerge3::SetDiffOptions(const StrPtr *opts)
{
    if (opts)
        diffOptions.Set(opts);
}

void ClientMerge3::SetTheirTime(const StrPtr *seconds)
{
    StampAtClose(theirs.get(), seconds);
}

void ClientMerge3::SetPerms(const char *perms, Error *e)
{
    ChmodFile(yours.get(), perms, e);
}

void ClientMerge3::OpenFiles(const StrPtr *path, Error *e, CharSetCvt *cvt, int charset)
{
    // An empty marker means no names were ever set, since SetMarkerNames always leaves at least
    // the head. Without this, conflicts would be fenced with blank lines.
    if (!markerOriginal.Length())
        SetMarkerNames(nullptr, nullptr, nullptr);
    // All four files are checked before the first is used, as the code below dereferences them
    // without further tests.
    for (FileSys *f : {yours.get(), base.get(), theirs.get(), result.get()})
        if (!Present(f, path, e))
            return;

    yours->Set(*path);
    if (charset)
        for (FileSys *f : {base.get(), theirs.get(), yours.get(), result.get()})
            f->contentCharSet = charset;
    base->MakeLocalTemp(path->Text());
    theirs->MakeLocalTemp(path->Text());
    result->MakeLocalTemp(path->Text());

    base->Open(FOM_WRITE, e);
    if (e->Test())
        return;
    // Set before the open so that the result is created writable: the user may edit it, and it can
    // become the workspace file.
    result->perms = FPM_RW;
    theirs->Open(FOM_WRITE, e);
    if (e->Test())
        return;
    result->Open(FOM_WRITE, e);
    if (e->Test())
        return;

    // Chunks for the three files arrive interleaved, so each file gets a converter of its own.
    // Base uses the borrowed one; the two clones belong to this object and also serve later to
    // derive the reverse converters.
    if (cvt) {
        theirCvt.reset(cvt->Clone());
        resultCvt.reset(cvt->Clone());
        base->Translator(cvt);
        theirs->Translator(theirCvt.get());
        result->Translator(resultCvt.get());
    }

    yourRuns = theirRuns = conflictRuns = bothRuns = 0;
    lastBits = kUnchanged;
    markers = 0;
    missingNewline = 0;
}

// Markers go to the result file but not to its digest, so a result that still holds markers does
// not match mergedDigest.
void ClientMerge3::WriteMarker(const StrBuf &marker, Error *e)
{
    // If the last chunk ended in mid-line, the marker would be glued to that text and HasMarkers,
    // which matches whole lines, would miss it.
    if (missingNewline) {
        result->Write("\n", 1, e);
        if (e->Test())
            return;
        missingNewline = 0;
    }
    result->Write(marker.Text(), marker.Length(), e);
    if (!e->Test())
        result->Write("\n", 1, e);
    markers++;
}

void ClientMerge3::Write(const StrPtr *data, const StrPtr *bits, Error *e)
{
    for (FileSys *f : {base.get(), theirs.get(), result.get()})
        if (!Present(f, yours ? yours->Name() : nullptr, e))
            return;

    // Absent bits count as 0: such a chunk belongs to no version and reaches the result only when
    // showAll is set.
    int n = bits ? static_cast<int>(StrPtr::TextToInt64(bits->Text())) : 0;

    // Runs are changes of the bits: equal neighbours are one run.
    if (n != lastBits) {
        switch (n) {
        case SEL_RESULT | SEL_THEIRS:
            theirRuns++;
            if (showAll)
                WriteMarker(markerTheirs, e);
            break;
        case SEL_RESULT | SEL_YOURS:
            yourRuns++;
            if (showAll)
                WriteMarker(markerYours, e);
            break;
        case SEL_RESULT | SEL_THEIRS | SEL_YOURS:
            bothRuns++;
            if (showAll)
                WriteMarker(markerBoth, e);
            break;
        // Going back to unchanged text closes a conflict. Ordinary changes were given no opening
        // marker unless showAll is set, so they get no end marker either.
        case kUnchanged:
            if (showAll || (lastBits & SEL_CONFLICT))
                WriteMarker(markerEnd, e);
            break;
        // A conflict is counted at its base part alone; the theirs and yours parts just add
        // markers. One conflict followed by unchanged text thus gives conflictRuns 1 and markers
        // 4: original, theirs, yours, end.
        case SEL_CONFLICT | SEL_BASE:
            conflictRuns++;
            WriteMarker(markerOriginal, e);
            break;
        case SEL_CONFLICT | SEL_RESULT | SEL_THEIRS:
            WriteMarker(markerTheirs, e);
            break;
        case SEL_CONFLICT | SEL_RESULT | SEL_YOURS:
            WriteMarker(markerYours, e);
            break;
        // Other combinations add to no count. They are marked as original text if they belong to a
        // conflict or everything is shown.
        default:
            if ((n & SEL_CONFLICT) || showAll)
                WriteMarker(markerOriginal, e);
            break;
        }
        if (e->Test())
            return;
    }
    // Stored before the test for empty data, because an empty chunk can still start a run. A
    // conflict over inserted text may have an empty base part and must be counted and marked all
    // the same.
    lastBits = n;

    if (!data || !data->Length())
        return;
    const char *p = data->Text();
    int len = data->Length();

    // Each bit routes the text independently. Unchanged text goes to all three files and all three
    // digests; the theirs part of a conflict goes to theirs and result and to their digests, but
    // not to base.
    if (n & SEL_BASE) {
        base->Write(p, len, e);
        if (e->Test())
            return;
    }
    if (n & SEL_THEIRS) {
        theirs->Write(p, len, e);
        if (e->Test())
            return;
        theirDigester->Update(p, static_cast<size_t>(len));
    }
    // The workspace file is the target; only its digest is kept.
    if (n & SEL_YOURS)
        yourDigester->Update(p, static_cast<size_t>(len));
    // Text that is selected for the result is also hashed. Text that is merely displayed goes into
    // the file unhashed, which keeps the digest equal to the merge without its annotations.
    if (n & SEL_RESULT) {
        resultDigester->Update(p, static_cast<size_t>(len));
        result->Write(p, len, e);
    } else if (showAll || n == (SEL_CONFLICT | SEL_BASE)) {
        // The base text of a conflict shows between its markers.
        result->Write(p, len, e);
    }
    missingNewline = p[len - 1] != '\n';
}

// A failing close does not stop the others from being closed, and the first error is the one kept.
// The digests are final from here on, so no Write may follow.
void ClientMerge3::CloseFiles(Error *e)
{
    for (FileSys *f : {base.get(), theirs.get(), result.get()}) {
        if (!f)
            continue;
        Error ce;
        f->Close(&ce);
        if (ce.Test() && !e->Test())
            e->Merge(ce);
    }
    theirDigester->Final(&theirDigest);
    yourDigester->Final(&yourDigest);
    resultDigester->Final(&mergedDigest);
}

// The order of the tests decides. Counts of yours 2, theirs 0 give yours; yours 0, theirs 3 give
// theirs, as do changes made equally on both sides; yours 2, theirs 1 give the merge, or a skip in
// safe mode. Conflicts come before all of these and yield an edit when forced, else a skip.
int ClientMerge3::AutoResolve(int mode)
{
    Error msg;
    msg.Set(MsgClient::MergeMsg3) << yourRuns << theirRuns << bothRuns << conflictRuns;
    ui->Message(&msg);

    if (showAll && mode == CMF_FORCE)
        return CMS_EDIT;
    if (conflictRuns)
        return mode == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
    if (!yourRuns)
        return CMS_THEIRS;
    if (!theirRuns)
        return CMS_YOURS;
    // There is no conflict here, yet the result may hold markers, so it must not be accepted as a
    // plain merge.
    if (markers)
        return mode == CMF_FORCE ? CMS_EDIT : CMS_SKIP;
    return mode == CMF_SAFE ? CMS_SKIP : CMS_MERGED;
}

// Only their runs are weighed in this variant. Differences lead to a skip unless forced, and the
// merged file is not suggested.
int ClientMerge32::AutoResolve(int mode)
{
    Error msg;
    msg.Set(MsgClient::MergeMsg32) << theirRuns;
    ui->Message(&msg);

    if (showAll && mode == CMF_FORCE)
        return CMS_EDIT;
    if (!theirRuns || mode == CMF_FORCE)
        return CMS_THEIRS;
    return CMS_SKIP;
}

int ClientMerge3::DetectResult()
{
    if (!result)
        return CMS_EDIT;
    // The digests were taken over the text as the server sent it.
    std::unique_ptr<CharSetCvt> back;
    if (resultCvt) {
        back.reset(resultCvt->ReverseCvt());
        result->Translator(back.get());
    }
    StrBuf digest;
    Error e;
    result->ComputeMD5(&digest, &e);
    // The reverse converter dies with this function, so the file must let go of it before any
    // return below.
    result->Translator(nullptr);
    if (e.Test())
        return CMS_EDIT;
    // Versions can be identical, and then the first match wins. If only they made changes, theirs
    // and the merge share a digest and the answer is theirs.
    if (digest == theirDigest)
        return CMS_THEIRS;
    if (digest == yourDigest)
        return CMS_YOURS;
    if (digest == mergedDigest)
        return CMS_MERGED;
    return CMS_EDIT;
}

// A line counts only if it equals a marker in full: "<<<<" is found, while a line such as "<<<<<<<
// HEAD" in the user's own text is not.
bool ClientMerge3::HasMarkers(FileSys *f, Error *e)
{
    if (!f)
        return false;
    std::unique_ptr<CharSetCvt> back;
    if (f == result.get() && resultCvt) {
        back.reset(resultCvt->ReverseCvt());
        f->Translator(back.get());
    }
    f->Open(FOM_READ, e);
    if (e->Test()) {
        f->Translator(nullptr);
        return false;
    }
    const StrBuf *all[] = {&markerOriginal, &markerTheirs, &markerYours, &markerBoth, &markerEnd};
    bool found = false;
    StrBuf line;
    while (!found && f->ReadLine(&line, e) != 0 && !e->Test()) {
        // A cheap filter on the first character. A marker with a new kind of head must have its
        // first character added here or it will not be found.
        if (!line.Length() || (line[0] != '<' && line[0] != '>' && line[0] != '='))
            continue;
        for (const StrBuf *m : all)
            if (line == *m) {
                found = true;
                break;
            }
    }
    // Closing uses its own Error so that it cannot replace a read error already in e.
    Error ce;
    f->Close(&ce);
    f->Translator(nullptr);
    return found;
}

int ClientMerge3::ResultIsClean()
{
    if (!markers)
        return 1;
    Error e;
    return HasMarkers(result.get(), &e) ? 0 : 1;
}

// An edited result and a merged one are the same file, so both move it. Yours, skip and quit leave
// the workspace file alone.
void ClientMerge3::Select(int how, Error *e)
{
    switch (how) {
    case CMS_MERGED:
    case CMS_EDIT:
        if (result)
            Replace(result, yours, e);
        break;
    case CMS_THEIRS:
        // The temporary was not opened with write permission set, unlike the result, so it is made
        // writable before it takes the workspace file's place.
        if (!theirs)
            break;
        theirs->Chmod(FPM_RW, e);
        if (e->Test())
            break;
        Replace(theirs, yours, e);
        break;
    default:
        break;
    }
}

// With markers left, the default is to edit, not to accept: a bare return should not put marker
// lines into the workspace file.
const char *ClientMerge3::DefaultAnswer(int suggestion, int markerCount)
{
    switch (suggestion) {
    case CMS_EDIT:
        return markerCount ? "e" : "ae";
    case CMS_MERGED:
        return "am";
    case CMS_THEIRS:
        return "at";
    case CMS_YOURS:
        return "ay";
    default:
        return "s";
    }
}

// Returns 1 for yes, 0 for no or a failed prompt, and -1 after too many useless answers. Callers
// go back to the main prompt on 0 and quit on -1.
int ClientMerge3::AskYesNo(Error *e)
{
    StrBuf question;
    // The question arrives in e, so it is formatted before the loop clears e.
    e->Fmt(&question);
    RepeatedAnswers repeats;
    for (;;) {
        e->Clear();
        if (repeats.GiveUp(e))
            return -1;
        StrBuf rsp;
        ui->Prompt(question, rsp, 0, e);
        if (e->Test())
            return 0;
        repeats.Note(rsp);
        char c = rsp.Length() ? rsp[0] : 0;
        if (c == 'y' || c == 'Y')
            return 1;
        if (c == 'n' || c == 'N')
            return 0;
    }
}

int ClientMerge3::Resolve(Error *e)
{
    // Forced mode makes a conflict come back as an edit instead of a skip, which gives the prompt
    // a useful default.
    int suggestion = AutoResolve(CMF_FORCE);
    const char *def = DefaultAnswer(suggestion, markers);

    RepeatedAnswers repeats;
    for (;;) {
        e->Clear();
        if (repeats.GiveUp(e))
            return CMS_QUIT;
        Error ask;
        ask.Set(MsgClient::MergePrompt) << def;
        StrBuf text;
        ask.Fmt(&text);
        StrBuf rsp;
        ui->Prompt(text, rsp, 0, e);
        if (e->Test())
            return CMS_QUIT;

        // Only the first two characters count.
        StrBuf answer;
        if (rsp.Length())
            answer.Set(rsp.Text(), rsp.Length() < 2 ? rsp.Length() : 2);
        else
            answer.Set(def);
        repeats.Note(answer);

        // Accepting an edit is turned into "ae" rather than returned at once, so that the
        // confirmation for leftover markers still applies.
        if (answer == "a") {
            if (suggestion != CMS_EDIT)
                return suggestion;
            answer.Set("ae");
        }

        bool again = false;
        char *opts = diffOptions.Text();
        if (answer == "ae") {
            if (markers) {
                e->Set(MsgClient::MergeConfirm);
                int yes = AskYesNo(e);
                if (yes < 0)
                    return CMS_QUIT;
                if (!yes)
                    continue;
            }
            return CMS_EDIT;
        } else if (answer == "am") {
            if (suggestion == CMS_EDIT) {
                e->Set(MsgClient::MergeWarnConfirm);
                int yes = AskYesNo(e);
                if (yes < 0)
                    return CMS_QUIT;
                if (!yes)
                    continue;
            }
            return CMS_MERGED;
        } else if (answer == "at") {
            // Asks first if taking theirs would drop changes of yours. The counts come from the
            // incoming stream and are not altered by edits of the result.
            if (conflictRuns + yourRuns) {
                e->Set(MsgClient::MergeOverWrite);
                int yes = AskYesNo(e);
                if (yes < 0)
                    return CMS_QUIT;
                if (!yes)
                    continue;
            }
            return CMS_THEIRS;
        } else if (answer == "ay") {
            return CMS_YOURS;
        } else if (answer == "s") {
            return CMS_SKIP;
        } else if (answer == "d") {
            ui->Diff(yours.get(), result.get(), 1, opts, e);
        } else if (answer == "dm") {
            ui->Diff(base.get(), result.get(), 1, opts, e);
        } else if (answer == "dt") {
            ui->Diff(base.get(), theirs.get(), 1, opts, e);
        } else if (answer == "dy") {
            ui->Diff(base.get(), yours.get(), 1, opts, e);
        } else if (answer == "e") {
            // Editing or merging may change the result, so the suggestion and default have to be
            // worked out again below.
            ui->Edit(result.get(), e);
            again = true;
        } else if (answer == "et") {
            ui->Edit(theirs.get(), e);
        } else if (answer == "ey") {
            ui->Edit(yours.get(), e);
        } else if (answer == "m") {
            ui->Merge(base.get(), theirs.get(), yours.get(), result.get(), e);
            again = true;
        } else if (answer == "?" || answer == "h") {
            ui->Help(kHelp3);
        } else {
            e->Set(MsgClient::MergeBadFlag);
        }

        // After a failure the earlier suggestion and marker state stay in force.
        if (e->Test()) {
            ui->Message(e);
            e->Clear();
            continue;
        }
        if (!again)
            continue;

        suggestion = DetectResult();
        // From here markers is a yes or no, not a count. If the user removes the markers and the
        // text matches no known version, the suggestion stays edit and the default changes from
        // "e" to "ae".
        if (markers && suggestion == CMS_EDIT) {
            Error scan;
            markers = HasMarkers(result.get(), &scan) ? 1 : 0;
            if (scan.Test())
                ui->Message(&scan);
        } else {
            // The digests exclude marker lines, so a match with one of them shows that the result
            // has none left.
            markers = 0;
        }
        // An edit that gave back your file is still an edit.
        if (suggestion == CMS_YOURS)
            suggestion = CMS_EDIT;
        def = DefaultAnswer(suggestion, markers);
    }
}
