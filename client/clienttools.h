// The console editor, diff and merge tools: the programs the user names in
// V9EDITOR, V9DIFF, V9MERGE and their relatives, or the built-in diff.
// ClientUser's default Edit, Diff and Merge run through this class.
#pragma once

#include <functional>

#include "files/filesys.h"
#include "support/strbuf.h"

class Enviro;
class Error;
class RunArgs;
class StrDict;

class ClientTools {
public:
    using FileMaker = std::function<FileSys *(FileSysType)>;

    // enviro: where tool variables are looked up (null: a lookup of our
    // own).  vars: the current command's variables, for the names put into
    // templates (may be null).  file: ClientUser::File (null: the factory).
    ClientTools(Enviro *enviro, StrDict *vars, int outputCharset, FileMaker file = nullptr);
    ~ClientTools();
    ClientTools(const ClientTools &) = delete;
    ClientTools &operator=(const ClientTools &) = delete;

    // Opens the file in the editor; its path becomes *pending, the file
    // that the server's answer decides about.
    void Edit(FileSys *f, StrBuf *pending, Error *e);
    void Diff(FileSys *f1, FileSys *f2, FileSys *out, int doPage, const char *diffFlags, Error *e);
    void Merge(FileSys *base, FileSys *theirs, FileSys *yours, FileSys *result, Error *e);

    // Text kinds (text, Unicode, UTF-16, UTF-8) and the Unicode ones among
    // them, by the low four bits of the type.
    static bool IsTextType(FileSysType t);
    static bool IsUnicodeType(FileSysType t);
    // A tool text with "%" whose every %...% pair holds no blank.
    static bool IsTemplate(const char *tool);
    // Expands a template for the shell: each value is quoted for where it
    // stands (a word of its own, inside the template's double quotes or
    // inside its single quotes); "quote" is the template's double quote.
    static void ExpandTemplate(StrBuf &out, const StrPtr &tool, StrDict &vars);
    // From the last "." of the path (not its first character) to the end.
    static bool Extension(const StrPtr &path, StrBuf &ext);

private:
    const char *Get(const char *name);
    const char *Get(const char *name, const StrBuf &ext);
    void RunTool(RunArgs &args, Error *e);
    void RunTemplate(const char *tool, StrDict &vars, Error *e);
    void CopyName(StrDict &tvars, const char *name);
    FileSys *NewFile(FileSysType type);
    void BuiltinDiff(FileSys *f1, FileSys *f2, FileSys *out, const char *pager, const char *diffFlags,
                     Error *e);

    Enviro *enviro;
    Enviro *ownEnviro;
    StrDict *vars;
    int outputCharset;
    FileMaker file;
};
