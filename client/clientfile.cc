// The Client's side of files the server names: type codes, the file
// object for a message's "path", and the check that the server may use
// that path at all.
#include "client/clientfile.h"

#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/clientdelta.h"
#include "client/clienthandles.h"
#include "client/clientuser.h"
#include "i18n/charcvt.h"
#include "i18n/charset.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/strdict.h"

namespace {

// Base kinds of a type code's first character.
const FileSysType kTypeCodes[] = {
    0x0001, 0x0002, 0x0101, 0x0102, 0x0006, 0x0007, 0x0106, 0x0107, 0x000C,
    0x1001, 0x010C, 0x1101, 0x0201, 0x0202, 0x0301, 0x0302, 0x0002, 0x0002,
    0x0002, 0x0002, 0x000F, 0x0002, 0x010F, 0x0002, 0x000E, 0x0002, 0x010E,
};
// 27 entries, so 0-9 and a-q pick one; r and later letters fall back to binary in ParseFileType.
const int kTypeCodeCount = sizeof kTypeCodes / sizeof kTypeCodes[0];

// A code character as a digit of base 36; anything else is out of every
// range.
int CodeDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is past each limit ParseFileType tests, so a bad character never indexes the table.
    return 99;
}

struct DigestName {
    const char *name;
    int kind;
};
const DigestName kDigestNames[] = {
    {"md5", FS_DIGEST_MD5},
    {"GitText", FS_DIGEST_GIT_BLOB},
    {"GitBinary", FS_DIGEST_GIT_BLOB_SIZED},
    {"sha256", FS_DIGEST_SHA256},
};

// Kept per thread: turning it on in one thread leaves the others as they were.
thread_local bool nullSync = false;

}  // namespace

// Takes over f. The other pointers start null, and what is put in them later is deleted with the
// handle.
ClientFile::ClientFile(FileSys *f)
    : file(f),
      target(nullptr),
      isDiff(0),
      digester(nullptr),
      matchVars(nullptr),
      progress(nullptr),
      chunkTree(nullptr),
      announcedSize(-1),
      delta(nullptr)
{
}

ClientFile::~ClientFile()
{
    // A file whose delete-on-close flag is still set goes with its object.
    delete file;
    delete target;
    delete digester;
    delete matchVars;
    // Its last report goes out first.
    delete progress;
    delete chunkTree;
    delete delta;
}

ClientFile *ClientFile::Find(Client *client, const StrPtr &name, Error *e)
{
    LastChance *h = client->GetHandles()->Get(name, e);
    if (!h)
        return nullptr;
    // A handle of another kind under that name is no file of ours.
    ClientFile *f = dynamic_cast<ClientFile *>(h);
    if (!f)
        e->Set(MsgOs::NoSuchHandle) << name;
    return f;
}

bool ClientFile::NullSync()
{
    return nullSync;
}

void ClientFile::SetNullSync(bool on)
{
    nullSync = on;
}

// Reads up to three characters: base kind, line ending, compression. Trouble goes into e, yet a
// type is still returned, so that File can drop the error and go on. For example, "a21" takes
// table entry 10, adds line ending 2 if that entry has none of its own, and then FTYPE_M_GUNZIP.
FileSysType Client::ParseFileType(const StrPtr *code, Error *e)
{
    if (!code || !code->Length())
        return FTYPE_TEXT;
    const char *c = code->Text();
    int n = code->Length();
    // Too long is an error in any case; a code starting with "binary" still gives binary, and
    // another is read by its first three characters.
    if (n > 3) {
        e->Set(MsgClient::BadFileType) << *code;
        if (!strncmp(c, "binary", 6))
            return FTYPE_BINARY;
        n = 3;
    }
    int kind = CodeDigit(c[0]);
    FileSysType t = kind < kTypeCodeCount ? kTypeCodes[kind] : FTYPE_BINARY;
    if (n >= 2) {
        // The digit counts steps of FTYPE_LE_LF, so 3 adds 3 * FTYPE_LE_LF. A base kind that
        // already has line-end bits keeps them, because OR-ing in a second value would blend the
        // two.
        int le = CodeDigit(c[1]);
        if (le > 4)
            e->Set(MsgClient::BadLineEndFlag) << StrPtr(c + 1, 1) << *code;
        else if (le && !(t & FTYPE_LINEEND))
            t |= le * FTYPE_LE_LF;
    }
    if (n >= 3) {
        int un = CodeDigit(c[2]);
        if (un)
            t |= FTYPE_M_GUNZIP;
        if (un > 1)
            e->Set(MsgClient::BadUncompressFlag) << StrPtr(c + 2, 1) << *code;
    }
    return t;
}

// Gives 0 both for a missing name and for one that is not in the table.
int Client::ParseDigestType(const StrPtr *name)
{
    if (!name)
        return 0;
    for (const DigestName &d : kDigestNames)
        if (!StrPtr::CompareByCaseMode(name->Text(), d.name))
            return d.kind;
    return 0;
}

// st holds the file's status flags. For a symbolic link type the link itself is enough, even if
// FSF_EXISTS is not set.
bool Client::ContentReadable(const FileSys *f, int st)
{
    if (FileSysKind(f->type) == FTYPE_SYMLINK)
        return (st & FSF_SYMLINK) != 0;
    return (st & FSF_EXISTS) && !(st & FSF_SPECIAL);
}

CharSetCvt *Client::GetConverter(int from, int to)
{
    if (!cvtCache)
        cvtCache = new CharSetCvtCache;
    return cvtCache->FindConverter(from, to);
}

// Direction 0 converts from UTF-8 to the content character set, 1 the other way. Null means there
// is nothing to convert with: no content set, or another direction.
CharSetCvt *Client::GetTranslator(int direction)
{
    int set = ContentCharset();
    if (!set || (direction != 0 && direction != 1))
        return nullptr;
    return direction == 0 ? GetConverter(CharSetApi::UTF8, set)
                          : GetConverter(set, CharSetApi::UTF8);
}

// Needs f's name set; returns 1, or 0 with e set. The order matters: protected names are refused
// before a list can admit them, and a set pathList decides alone, so skipClientPath waives only
// the last test.
int Client::CheckFilePath(FileSys *f, Error *e, int skipClientPath)
{
    const StrPtr &path = *f->Name();
    if (IsSystemIgnored(path.Text())) {
        e->Set(MsgClient::FileProtected) << path;
        return 0;
    }
    // A conversation that named its directories admits nothing else.
    if (pathList.IsSet()) {
        if (pathList.Admits(path))
            return 1;
        e->Set(MsgClient::FileNotPermitted) << path << pathList.Text();
        return 0;
    }
    if (skipClientPath)
        return 1;
    const StrPtr &allowed = GetClientPath();
    if (f->IsUnderPath(allowed) || f->IsUnderPath(GetTempPath()))
        return 1;
    e->Set(MsgClient::FileNotPermitted) << path << allowed;
    return 0;
}

// The caller owns the returned object. Null means the error was already reported here.
FileSys *Client::MakeFile(const StrPtr &path, FileSysType type, const StrPtr *utf8bom, Error *e)
{
    ClientUser *ui = GetUi();
    FileSys *f = ui ? ui->File(type) : FileSys::Create(type);
    if (!f) {
        e->Set(MsgClient::FileOpenError);
        ReportError(e);
        return nullptr;
    }
    f->contentCharSet = ContentCharset();
    // For UTF-8 files a numeric "utf8bom" overrides the content set: 1 selects the BOM form, any
    // other number the plain one.
    if (FileSysKind(type) == FTYPE_UTF8 && utf8bom && utf8bom->IsNumeric())
        f->contentCharSet = atoi(utf8bom->Text()) == 1 ? CharSetApi::UTF8_BOM : CharSetApi::UTF8;
    f->Set(path, e);
    // The result can be ignored because a refusal also sets e, and the test below then deletes f.
    if (!e->Test())
        CheckFilePath(f, e, 0);
    if (e->Test()) {
        delete f;
        ReportError(e);
        return nullptr;
    }
    return f;
}

FileSys *Client::File(const char *pathVar, const char *typeVar, Error *e)
{
    StrPtr *path = GetFileNameDict()->GetVar(pathVar, e);
    if (!path)
        return nullptr;
    // The path may live in a view that the next lookup reuses.
    StrBuf name(*path);
    StrPtr *code = typeVar ? GetVar(typeVar) : nullptr;
    StrPtr *utf8bom = GetVar("utf8bom");
    FileSysType type = ParseFileType(code, e);
    // From level 54 a bad code ends the lookup with e still set. For older servers the error is
    // cleared, since MakeFile would otherwise stop on it, and the fallback type stands.
    if (e->Test()) {
        if (GetServerLevel() >= 54)
            return nullptr;
        e->Clear();
    }
    return MakeFile(name, type, utf8bom, e);
}
