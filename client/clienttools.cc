/*
 * Edits, compares and merges files with programs named in the environment store, and falls back to
 * a built-in comparison when no diff program is set. Diff and Merge look for a tool by file
 * extension and character set before the general ones. A tool text with %name% pairs is expanded
 * into one shell line, and ShellParser works out the quoting at each point so that a value cannot
 * change the line's structure; other tools get their files as separate arguments. Both ways end in
 * RunTool. The built-in path may pass through temporary UTF-8 files, which must live until the
 * output or the pager is done with them.
 */
#include "client/clienttools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "diff/diff.h"
#include "diff/diffflags.h"
#include "i18n/charcvt.h"
#include "support/enviro.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/runcmd.h"
#include "support/signaler.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// Where the shell stands at the end of a command text: inside single or
// double quotes or neither, after a backslash, inside $( ) (parsed afresh)
// or ` ` (parsed afresh from the text with one level of backslashes taken
// off $, `, \ and, inside double quotes, ").
class ShellParser {
public:
    // Only the quotes of one level. Quotes inside $( ) or ` ` belong to the child parser and do
    // not disturb the level around it.
    enum Quote { None, Single, Double };
    enum Kind { Top, Paren, Backtick };

    ShellParser(Kind kind = Top, bool inDouble = false) : kind(kind), inDouble(inDouble) {}

    // True when this $( ) has just been closed.
    bool Feed(char c)
    {
        // While a nested command is open, each byte goes to it, and this level's own state waits
        // unchanged until the child is closed.
        if (child)
            return FeedChild(c), false;
        // Comes before the backslash test because a backslash has no special meaning inside single
        // quotes.
        if (quote == Single) {
            if (c == '\'')
                quote = None;
            return false;
        }
        if (escape) {
            escape = false;
            dollar = false;
            return false;
        }
        if (c == '\\') {
            escape = true;
            return false;
        }
        // Tested before the double quote branch, since $( ) also opens a command inside double
        // quotes. The dollar flag is true only when the byte just before was an unescaped "$".
        if (c == '(' && dollar) {
            dollar = false;
            child.reset(new ShellParser(Paren));
            return false;
        }
        dollar = c == '$';
        if (c == '`') {
            // The child must know whether it opened inside double quotes, because there a
            // backslash before a double quote is taken off as well.
            child.reset(new ShellParser(Backtick, quote == Double));
            return false;
        }
        if (quote == Double) {
            if (c == '"')
                quote = None;
            return false;
        }
        // Plain parentheses are counted only inside $( ), so in "$(a (b) c)" the first ")" brings
        // the count back to zero and the second one closes the command.
        if (c == '\'')
            quote = Single;
        else if (c == '"')
            quote = Double;
        else if (kind == Paren && c == '(')
            parens++;
        else if (kind == Paren && c == ')' && !parens--)
            return true;
        return false;
    }

    const ShellParser &Innermost() const { return child ? child->Innermost() : *this; }
    // A backslash waits for the next byte, at this level or in a ` ` layer.
    bool Escaped() const { return escape || layerEscape || (child && child->Escaped()); }
    // The ` ` layers around the innermost level, innermost first: each
    // quoting the value must get for it.
    void Layers(std::vector<const char *> &out) const
    {
        if (!child)
            return;
        // The child adds its layers before this level adds its own, which gives the
        // innermost-first order that QuoteValue needs.
        child->Layers(out);
        if (child->kind == Backtick)
            out.push_back(child->inDouble ? "$`\\\"" : "$`\\");
    }
    Quote GetQuote() const { return quote; }

private:
    void FeedChild(char c)
    {
        // Feed returns true on the closing parenthesis, and the child is dropped only after that
        // call has returned.
        if (child->kind == Paren) {
            if (child->Feed(c))
                child.reset();
            return;
        }
        ShellParser &b = *child;
        // The byte after a backslash in ` `: a special one reaches the child alone, while another
        // one arrives with its backslash. The test for a zero byte is needed because strchr also
        // finds the terminator.
        if (b.layerEscape) {
            b.layerEscape = false;
            if (!c || !strchr(b.inDouble ? "$`\\\"" : "$`\\", c))
                b.Feed('\\');
            b.Feed(c);
        } else if (c == '\\') {
            b.layerEscape = true;
        } else if (c == '`') {
            // An unescaped backtick ends the command whatever quotes are open inside. An escaped
            // one reaches the child as a plain backtick and opens a further level there.
            child.reset();
        } else {
            b.Feed(c);
        }
    }

    Kind kind;
    bool inDouble;
    Quote quote = None;
    bool escape = false;
    bool dollar = false;
    bool layerEscape = false;
    int parens = 0;
    std::unique_ptr<ShellParser> child;
};

// Parses from the start of the text each time, so the caller must pass the whole command built so
// far, not just its last piece.
ShellParser Parse(const StrBuf &text)
{
    ShellParser p;
    for (int i = 0; i < text.Length(); i++)
        p.Feed(text[i]);
    return p;
}

void Escape(StrBuf &out, const StrPtr &in, const char *special)
{
    for (int i = 0; i < in.Length(); i++) {
        // A zero byte is excluded first, since strchr would match it with the terminator of
        // special.
        if (in[i] && strchr(special, in[i]))
            out.Append("\\", 1);
        out.Append(in.Text() + i, 1);
    }
}

// Writes value so that the shell reads it back as the same bytes, as one
// word where it stands on its own.
void QuoteValue(StrBuf &out, const StrPtr &value)
{
    ShellParser at = Parse(out);
    if (at.Escaped()) {
        // With the template's backslash this makes a line continuation,
        // which the shell drops: the value itself stays unescaped.
        out.Append("\n", 1);
        // Parsed again because the newline has used up the waiting backslash.
        at = Parse(out);
    }
    StrBuf q;
    // Quotes the value for the innermost level first; the backtick layers around it are added
    // afterwards.
    switch (at.Innermost().GetQuote()) {
    case ShellParser::Single:
        ShellQuoteInsideAppend(q, value.Text(), value.Length());
        break;
    case ShellParser::Double:
        Escape(q, value, "$`\\\"");
        break;
    default:
        ShellQuoteAppend(q, value.Text(), value.Length());
        break;
    }
    std::vector<const char *> layers;
    at.Layers(layers);
    // Each layer will strip one level of backslashes, so one is added for each. For a$b inside
    // double quotes within plain backticks, the first step gives a\$b and this loop a\\\$b; the
    // backticks turn that back into a\$b, which the quotes read as a$b.
    for (const char *special : layers) {
        StrBuf layer;
        Escape(layer, q, special);
        q.Set(layer);
    }
    out.Append(&q);
}

const char kFilesDiffer[] = "(... files differ ...)\n";

}  // namespace

// ownEnviro is set only when the caller passed no store. The destructor deletes that pointer
// alone, so a store passed in stays the caller's and must outlive this object.
ClientTools::ClientTools(Enviro *enviro, StrDict *vars, int outputCharset, FileMaker file)
    : enviro(enviro), ownEnviro(nullptr), vars(vars), outputCharset(outputCharset), file(std::move(file))
{
    if (!this->enviro)
        this->enviro = ownEnviro = new Enviro;
}

ClientTools::~ClientTools()
{
    delete ownEnviro;
}

bool ClientTools::IsTextType(FileSysType t)
{
    return (t & 0xf) == FTYPE_TEXT || IsUnicodeType(t);
}

bool ClientTools::IsUnicodeType(FileSysType t)
{
    int k = t & 0xf;
    return k == FTYPE_UNICODE || k == FTYPE_UTF16 || k == FTYPE_UTF8;
}

// The search goes on after each closing "%", so blanks between pairs are fine: "cmp %leftPath%
// %rightPath%" is a template. A "%" left without a partner makes the whole text an ordinary
// command.
bool ClientTools::IsTemplate(const char *tool)
{
    const char *p = tool ? strchr(tool, '%') : nullptr;
    if (!p)
        return false;
    while (p) {
        const char *close = strchr(p + 1, '%');
        if (!close)
            return false;
        for (const char *q = p + 1; q < close; q++)
            if (*q == ' ')
                return false;
        p = strchr(close + 1, '%');
    }
    return true;
}

void ClientTools::ExpandTemplate(StrBuf &out, const StrPtr &tool, StrDict &vars)
{
    // Must start empty, because QuoteValue parses what is already in the output to find the
    // quoting at the point of insertion.
    out.Clear();
    StrOps::ExpandConditional(out, tool, vars, [](StrBuf &o, const StrPtr &name, const StrPtr &value) {
        // The quote is the template's own syntax, not data.
        if (name == "quote")
            o.Append(&value);
        else
            QuoteValue(o, value);
    });
}

// "main.c" gives ".c". With no dot, or only a leading one as in ".profile", it returns false and
// leaves ext empty.
bool ClientTools::Extension(const StrPtr &path, StrBuf &ext)
{
    ext.Clear();
    const char *dot = strrchr(path.Text(), '.');
    if (!dot || dot == path.Text())
        return false;
    ext.Set(dot);
    return true;
}

const char *ClientTools::Get(const char *name)
{
    return enviro->Get(name);
}

// The extension keeps its dot, so "V9DIFF" and ".c" make the variable "V9DIFF.c".
const char *ClientTools::Get(const char *name, const StrBuf &ext)
{
    StrBuf var(name);
    var.Append(&ext);
    return enviro->Get(var.Text());
}

// The caller owns the result and must be ready for null, since the supplied maker may return none.
FileSys *ClientTools::NewFile(FileSysType type)
{
    return file ? file(type) : FileSys::Create(type);
}

void ClientTools::RunTool(RunArgs &args, Error *e)
{
    // Our buffered output must go out before the tool writes to the same terminal.
    fflush(stdout);
    // While the tool runs, an interrupt from the keyboard is left to the tool and does not end
    // this program. Catch is called after the command even if it failed.
    signaler.Ignore();
    RunCommand cmd;
    cmd.RunShell(args, e);
    signaler.Catch();
}

void ClientTools::RunTemplate(const char *tool, StrDict &tvars, Error *e)
{
    // Set before the expansion so that a template can write %quote% for a double quote. The
    // expanded line is passed as one command, because its values are already quoted.
    tvars.SetVar("quote", "\"");
    StrBuf line;
    ExpandTemplate(line, StrPtr(tool), tvars);
    RunArgs args;
    args.AddCmd(line.Text());
    RunTool(args, e);
}

void ClientTools::CopyName(StrDict &tvars, const char *name)
{
    StrPtr *v = vars ? vars->GetVar(name) : nullptr;
    // A name that the current command lacks is left undefined instead of being set to an empty
    // value.
    if (v)
        tvars.SetVar(name, *v);
}

void ClientTools::Edit(FileSys *f, StrBuf *pending, Error *e)
{
    if (!IsTextType(f->type)) {
        e->Set(MsgClient::CantEdit) << f->Name();
        return;
    }
    const char *editor = Get("V9EDITOR");
    if (!editor)
        editor = Get("EDITOR");
    if (!editor)
        editor = "vi";
    RunArgs args;
    args.AddCmd(editor);
    args.AddArg(*f->Name());
    // The steps below run even when the tool reports an error: the path is still recorded, and the
    // file must outlive its object.
    RunTool(args, e);
    // Kept until the server's answer about the edited spec.
    if (pending)
        pending->Set(*f->Name());
    f->ClearDeleteOnClose();
}

void ClientTools::Diff(FileSys *f1, FileSys *f2, FileSys *out, int doPage, const char *diffFlags, Error *e)
{
    StrBuf ext;
    bool hasExt = Extension(*f2->Name(), ext);
    bool unicode = IsUnicodeType(f1->type);

    const char *unicodeTool = nullptr;
    const char *tool = nullptr;
    if (unicode && hasExt)
        unicodeTool = Get("V9DIFFUNICODE", ext);
    // A Unicode tool found for the extension ends the search; plain tools for the extension are
    // tried only without one.
    if (hasExt && !unicodeTool) {
        tool = Get("V9DIFF", ext);
        if (!tool)
            tool = Get("DIFF", ext);
    }
    if (!tool && !unicodeTool) {
        // Binary files get an external tool only if one is set for their extension. Otherwise they
        // are just compared: equal files give no output, differing ones a single message.
        if (!IsTextType(f1->type) || !IsTextType(f2->type)) {
            if (!f1->Compare(f2, e) || e->Test())
                return;
            if (!out) {
                fputs(kFilesDiffer, stdout);
                fflush(stdout);
                return;
            }
            out->Open(FOM_WRITE, e);
            if (e->Test())
                return;
            out->Write(kFilesDiffer, static_cast<int>(strlen(kFilesDiffer)), e);
            // If writing failed, the error from Close goes into a spare object so that the first
            // one is kept.
            Error ce;
            out->Close(e->Test() ? &ce : e);
            return;
        }
        tool = Get("V9DIFF");
        if (!tool)
            tool = Get("DIFF");
    }

    int fileSet = f1->contentCharSet;
    if (unicode && !unicodeTool) {
        unicodeTool = Get("V9DIFFUNICODE");
        // For Unicode files the general Unicode tool also outranks a plain tool already found for
        // the extension.
        if (unicodeTool)
            tool = nullptr;
    }
    const char *pager = nullptr;
    if (doPage) {
        pager = Get("V9PAGER");
        if (!pager)
            pager = Get("PAGER");
    }
    bool hasFlags = diffFlags && *diffFlags;
    // Tools get the flags with a leading dash, so "u" becomes "-u"; BuiltinDiff gets them without
    // it.
    StrBuf flag("-");
    if (hasFlags)
        flag.Append(diffFlags);

    const char *run = unicodeTool ? unicodeTool : tool;
    if (!run) {
        BuiltinDiff(f1, f2, out, pager, diffFlags, e);
        return;
    }
    if (IsTemplate(run)) {
        StrBufDict tvars;
        tvars.SetVar("leftPath", *f1->Name());
        tvars.SetVar("rightPath", *f2->Name());
        // The variable is defined only when the first file has a character set, so a template must
        // cope without it.
        if (unicode && fileSet)
            tvars.SetVar("charset", CharSetApi::Name(fileSet));
        if (hasFlags)
            tvars.SetVar("diffFlag", flag);
        CopyName(tvars, "leftName");
        CopyName(tvars, "rightName");
        RunTemplate(run, tvars, e);
        return;
    }
    RunArgs args;
    args.AddCmd(run);
    if (hasFlags)
        args.AddArg(flag);
    // A Unicode tool expects the character set name after the flags and before both paths; "none"
    // holds the place when there is no name, so the paths keep their positions.
    if (unicodeTool) {
        const char *name = CharSetApi::Name(fileSet);
        args.AddArg(name ? name : "none");
    }
    args.AddArg(*f1->Name());
    args.AddArg(*f2->Name());
    if (pager) {
        // The shell that runs the line sets up the pipe, so "|" is added as command text and not
        // as a quoted argument.
        args.AddCmd("|");
        args.AddCmd(pager);
    }
    RunTool(args, e);
}

namespace {

// ClientUser::File made nothing for the type.
void NoFileObject(Error *e)
{
    // No system call has failed here, so errno is given a value for SysError to report.
    errno = EINVAL;
    e->SysError("open", "temporary file");
}

// A temporary file of the type, removed when the object goes.  It is made
// here (exclusively), so that opening it by name later finds our own file.
std::unique_ptr<FileSys> MakeTemp(FileSys *f, Error *e)
{
    std::unique_ptr<FileSys> t(f);
    if (!t) {
        NoFileObject(e);
        return t;
    }
    // Marked for removal before the file is created, so an early return by a caller does not leave
    // it behind.
    t->SetDeleteOnClose();
    t->MakeGlobalTemp();
    t->Open(FOM_WRITE, e);
    Error ce;
    // On failure the object is still returned, so callers must test e and not the pointer.
    t->Close(e->Test() ? &ce : e);
    return t;
}

// Copies from into to; to is opened and closed here, from already is open.
void CopyOpen(FileSys *from, FileSys *to, Error *e)
{
    // Both files must be open on entry, and the caller closes them. Copying stops at the end of
    // the input or at the first error on either side.
    std::unique_ptr<char[]> buf(new char[FileSys::BufferSize()]);
    int n;
    while ((n = from->Read(buf.get(), FileSys::BufferSize(), e)) > 0 && !e->Test()) {
        to->Write(buf.get(), n, e);
        if (e->Test())
            break;
    }
}

}  // namespace

void ClientTools::BuiltinDiff(FileSys *f1, FileSys *f2, FileSys *out, const char *pager, const char *diffFlags,
                              Error *e)
{
    int fileSet = f1->contentCharSet;
    int outSet = outputCharset;
    // With no output set chosen, the files' own set is used, but only if both agree; otherwise
    // outSet stays zero.
    if (!outSet && f1->contentCharSet == f2->contentCharSet)
        outSet = fileSet;

    FileSys *left = f1, *right = f2;
    std::unique_ptr<FileSys> leftUtf8, rightUtf8;
    bool convert = false;
    if (IsUnicodeType(f1->type)) {
        // Files in UTF-8, or already in the output set, are compared directly. The result needs
        // converting only if the two sets differ.
        if (fileSet == CharSetApi::UTF8 || fileSet == outSet) {
            convert = outSet != fileSet;
        } else {
            // Compared as UTF-8, the form the converters work from.
            for (auto side : {std::make_pair(f1, &leftUtf8), std::make_pair(f2, &rightUtf8)}) {
                FileSys *src = side.first;
                std::unique_ptr<CharSetCvt> cvt(CharSetCvt::FindCvt(src->contentCharSet, CharSetApi::UTF8));
                // Without a converter the bytes are copied as they are.
                if (cvt)
                    src->Translator(cvt.get());
                *side.second = MakeTemp(NewFile(FTYPE_BINARY), e);
                if (!e->Test())
                    src->Open(FOM_READ, e);
                if (!e->Test()) {
                    FileSys *dst = side.second->get();
                    dst->Open(FOM_WRITE, e);
                    if (!e->Test())
                        CopyOpen(src, dst, e);
                    Error ce;
                    dst->Close(e->Test() ? &ce : e);
                    src->Close(&ce);
                }
                // The translator belongs to cvt, which goes at the end of this pass, so it is
                // detached on success and failure alike before the error is tested.
                src->Translator(nullptr);
                if (e->Test())
                    return;
            }
            left = leftUtf8.get();
            right = rightUtf8.get();
            convert = outSet > CharSetApi::UTF8;
        }
    }
    std::unique_ptr<CharSetCvt> outCvt;
    if (convert)
        outCvt.reset(CharSetCvt::FindCvt(CharSetApi::UTF8, outSet));
    // Without a converter the output is shown in the form in which it was compared.
    if (!outCvt)
        convert = false;

    DiffFlags flags(diffFlags);
    ::Diff diff;
    diff.SetInput(left, right, flags, e);
    // Only unified output can go on after an input error, showing the first file as deleted, and
    // not when a second read failed.
    if (e->Test() && (flags.outputKind != DiffFlags::Unified || diff.RereadFailed()))
        return;
    bool inputFailed = e->Test();
    // A first file that could not be read has nothing to show as deleted.
    Error probe;
    if (inputFailed) {
        left->Seek(0, &probe);
        if (probe.Test())
            return;
    }

    std::unique_ptr<FileSys> temp;
    FileSys *written = out;
    // Kept apart from e, which may still hold the input error that is cleared further down.
    Error oe;
    if (out) {
        // The diff goes to out if given, to a temporary file if a pager or a conversion must read
        // it again, and otherwise straight to stdout, which leaves written null.
        diff.SetOutput(out->Name()->Text(), &oe);
    } else if (pager || convert) {
        temp = MakeTemp(NewFile(FTYPE_UNICODE | (f1->type & FTYPE_LINEEND)), &oe);
        if (!oe.Test())
            diff.SetOutput(temp->Name()->Text(), &oe);
        written = temp.get();
    } else {
        diff.SetOutputStream(stdout);
    }
    if (oe.Test()) {
        if (!e->Test())
            e->Merge(oe);
        return;
    }

    if (inputFailed) {
        diff.WriteWholeDeletion(left, e);
        // The deletion output has answered the input error, so it must not be reported or stop the
        // steps below.
        e->Clear();
    } else {
        diff.DiffWithFlags(flags);
    }
    diff.CloseOutput(e);
    if (!written) {
        fflush(stdout);
        return;
    }
    if (e->Test())
        return;

    FileSys *shown = written;
    std::unique_ptr<FileSys> converted;
    // Converts only what is about to be shown; a diff written to out with no pager stays as it is.
    if (convert && (pager || !out)) {
        std::unique_ptr<FileSys> reader(NewFile(FTYPE_UNICODE));
        if (!reader) {
            NoFileObject(e);
            return;
        }
        // Opens the diff by name through a second object with no delete mark, so closing the
        // reader leaves the file in place.
        reader->Set(*written->Name());
        if (pager) {
            // A further file, in the first file's own form, for the pager.
            converted = MakeTemp(NewFile(f1->type), e);
            if (e->Test())
                return;
            reader->Open(FOM_READ, e);
            if (!e->Test()) {
                converted->Open(FOM_WRITE, e);
                if (!e->Test()) {
                    // The reader delivers UTF-8 and the target converts while writing, so the
                    // translator stays attached until Close has written the rest.
                    converted->Translator(outCvt.get());
                    CopyOpen(reader.get(), converted.get(), e);
                    Error ce;
                    converted->Close(e->Test() ? &ce : e);
                    converted->Translator(nullptr);
                }
                Error ce;
                reader->Close(&ce);
            }
            shown = converted.get();
        } else {
            // There is no target file here, so the conversion happens on reading and the bytes go
            // to stdout by count, whatever they contain.
            reader->Translator(outCvt.get());
            reader->Open(FOM_READ, e);
            if (e->Test())
                return;
            char buf[2048];
            int n;
            while ((n = reader->Read(buf, sizeof buf, e)) > 0 && !e->Test())
                fwrite(buf, 1, static_cast<size_t>(n), stdout);
            fflush(stdout);
            Error ce;
            reader->Close(&ce);
            reader->Translator(nullptr);
        }
    }

    // temp and converted are still in scope, so the file shown exists until the pager has ended.
    if (pager && !e->Test()) {
        RunArgs args;
        args.AddCmd(pager);
        args.AddArg(*shown->Name());
        RunTool(args, e);
    }
}

void ClientTools::Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e)
{
    StrBuf ext;
    bool hasExt = Extension(*yours->Name(), ext);
    // The result's type and character set decide about a Unicode merge, while the extension comes
    // from the user's own file.
    int charset = result->contentCharSet;
    bool unicode = IsUnicodeType(result->type) && charset;

    if (unicode) {
        const char *tool = hasExt ? Get("V9MERGEUNICODE", ext) : nullptr;
        if (!tool)
            tool = Get("V9MERGEUNICODE");
        // A Unicode merge tool is run at once, without a template check, as: character set name,
        // base, theirs, yours, result.
        if (tool) {
            RunArgs args;
            args.AddCmd(tool);
            const char *name = CharSetApi::Name(charset);
            args.AddArg(name ? name : "none");
            for (FileSys *f : {base, theirs, yours, result})
                args.AddArg(*f->Name());
            RunTool(args, e);
            return;
        }
    }

    const char *tool = nullptr;
    if (hasExt) {
        tool = Get("V9MERGE", ext);
        if (!tool)
            tool = Get("MERGE", ext);
    }
    if (!tool)
        tool = Get("V9MERGE");
    if (!tool)
        tool = Get("MERGE");
    // There is no built-in merge to fall back on, so a missing program is an error.
    if (!tool) {
        e->Set(MsgClient::NoMergeProgram);
        return;
    }

    if (IsTemplate(tool)) {
        StrBufDict tvars;
        tvars.SetVar("basePath", *base->Name());
        tvars.SetVar("theirPath", *theirs->Name());
        tvars.SetVar("yourPath", *yours->Name());
        tvars.SetVar("resultPath", *result->Name());
        // Here too the variable is defined only for a Unicode merge.
        if (unicode)
            tvars.SetVar("charset", CharSetApi::Name(charset));
        CopyName(tvars, "baseName");
        CopyName(tvars, "yourName");
        CopyName(tvars, "theirName");
        RunTemplate(tool, tvars, e);
        return;
    }
    RunArgs args;
    args.AddCmd(tool);
    // The order base, theirs, yours, result is what merge programs are called with, so it must
    // stay the same as in the Unicode call above.
    for (FileSys *f : {base, theirs, yours, result})
        args.AddArg(*f->Name());
    RunTool(args, e);
}
