/*
 * Keeps tickets in a file, one "port=user:value" line per entry, and looks up, changes and lists
 * them. Each operation starts with Init, which prepares table and file, then loads the entries
 * with Read, where LineReader finds the lines and ParseLine the fields. UpdateTicket also takes a
 * lock and holds it until Write has put a complete temporary file in place of the old one. The
 * port asked for goes through PortKey before it is compared or stored.
 */
#include "files/tickets.h"

#include <memory>

#include "files/filesys.h"
#include "support/error.h"
#include "support/msgs.h"

const char Tickets::AnyUser[] = "******";
const char Tickets::TrustedKey[] = "**++**";
const char Tickets::ReplacementKey[] = "++++++";

namespace {

// BeginsWithMarker compares exactly this many bytes, so the three markers above must keep this
// length.
const int kMarkerLength = 6;

// The file is read as raw bytes and split here: LF, CR LF and a lone CR
// each end a line, whichever convention wrote it.
const FileSysType kTicketFileType = FTYPE_BINARY;
const FileSysType kTempFileType = FTYPE_BINARY;

bool EqualNoCase(const StrPtr &a, const StrPtr &b) {
    if (a.Length() != b.Length()) return false;
    for (int i = 0; i < a.Length(); ++i) {
        if (StrPtr::Fold(a[i]) != StrPtr::Fold(b[i])) return false;
    }
    return true;
}

bool BeginsWithMarker(const char *p, int length) {
    if (length < kMarkerLength) return false;
    StrPtr head(p, kMarkerLength);
    return head == Tickets::TrustedKey || head == Tickets::ReplacementKey ||
           head == Tickets::AnyUser;
}

bool HoldsLineEnd(const StrPtr &s) {
    return memchr(s.Text(), '\n', s.Length()) || memchr(s.Text(), '\r', s.Length());
}

// Leaves out the line end. ParseLine has to be able to take the result apart again, which
// UpdateTicket checks before storing.
void FormatLine(const TicketEntry &entry, StrBuf *line) {
    line->Clear();
    line->Append(&entry.port);
    line->Append("=");
    line->Append(&entry.user);
    line->Append(":");
    line->Append(&entry.value);
}

// Reads lines of a file in blocks.
class LineReader {
public:
    LineReader(FileSys *f, Error *e) : f(f), e(e) {}

    // False at the end of the file or on an error.
    bool Next(StrBuf *line) {
        line->Clear();
        bool any = false;
        for (;;) {
            // Once bytes were found any is true, so a last line without a line end is still
            // returned. False means the end or an error; the caller tells them apart by testing e.
            if (pos == len && !Fill()) return any;
            any = true;
            const char *start = block + pos;
            int n = len - pos;
            const char *lf = static_cast<const char *>(memchr(start, '\n', n));
            const char *cr = static_cast<const char *>(memchr(start, '\r', n));
            const char *end = lf && (!cr || lf < cr) ? lf : cr;
            if (!end) {
                line->Append(start, n);
                pos = len;
                continue;
            }
            line->Append(start, static_cast<int>(end - start));
            pos += static_cast<int>(end - start) + 1;
            // A CR in the block's last byte may have its LF in the next block, so Fill is called
            // to look. That overwrites block, which is why the text is appended and *end tested
            // beforehand.
            if (*end == '\r' && (pos < len || Fill()) && block[pos] == '\n') ++pos;
            return true;
        }
    }

private:
    bool Fill() {
        if (done) return false;
        pos = 0;
        len = f->Read(block, sizeof block, e);
        if (len <= 0 || e->Test()) {
            len = 0;
            done = true;
            return false;
        }
        return true;
    }

    FileSys *f;
    Error *e;
    char block[4096];
    int pos = 0;
    int len = 0;
    bool done = false;
};

}  // namespace

// TicketTable

TicketTable::~TicketTable() {
    Clear();
}

// Returns the first match in table order, so an earlier entry for AnyUser hides a later one for
// the named user. The table keeps ownership.
TicketEntry *TicketTable::Find(const StrPtr &port, const StrPtr &user) const {
    for (int i = 0; i < Count(); ++i) {
        TicketEntry *entry = Entry(i);
        if (EqualNoCase(entry->port, port) && Tickets::UserMatches(entry->user, user)) return entry;
    }
    return nullptr;
}

void TicketTable::Add(const StrPtr &port, const StrPtr &user, const StrPtr &value) {
    std::unique_ptr<TicketEntry> entry(new TicketEntry);
    entry->port.Set(port);
    entry->user.Set(user);
    entry->value.Set(value);
    // Released only after Put has returned, so the entry is freed if Put throws; from then on the
    // table owns it.
    Put(entry.get());
    entry.release();
}

// The match follows UserMatches, so user is stored again: an AnyUser entry can become one for a
// named user. The port keeps its old spelling.
void TicketTable::Replace(const StrPtr &port, const StrPtr &user, const StrPtr &value) {
    TicketEntry *entry = Find(port, user);
    if (!entry) {
        Add(port, user, value);
        return;
    }
    entry->user.Set(user);
    entry->value.Set(value);
}

// The entry is only marked; Write leaves it out of the new file.
void TicketTable::Remove(const StrPtr &port, const StrPtr &user) {
    if (TicketEntry *entry = Find(port, user)) entry->deleted = 1;
}

void TicketTable::Clear() {
    for (int i = 0; i < Count(); ++i) delete Entry(i);
    VarArray::Clear();
}

// Tickets

Tickets::Tickets(const StrPtr *path) : table(nullptr), file(nullptr), path(path) {}

// path is borrowed and must outlive this object, whereas table and file are owned.
Tickets::~Tickets() {
    delete table;
    delete file;
}

bool Tickets::ParseLine(const StrPtr &line, StrBuf *port, StrBuf *user, StrBuf *value) {
    const char *text = line.Text();
    const char *end = line.End();
    // The first '=' ends the port. "host:1=joe:ABC" gives user joe and value ABC, "host:1=a:b:X"
    // gives user a:b, and "host:1=******:X:Y" gives value X:Y.
    const char *eq = static_cast<const char *>(memchr(text, '=', line.Length()));
    if (!eq) return false;
    const char *rest = eq + 1;
    int restLength = static_cast<int>(end - rest);
    // A marker user cannot hold ':', so its value may; any other user may
    // hold ':', so its value may not.
    const char *colon = nullptr;
    if (BeginsWithMarker(rest, restLength)) {
        colon = static_cast<const char *>(memchr(rest, ':', restLength));
    } else {
        for (const char *p = end; p > rest; --p) {
            if (p[-1] == ':') {
                colon = p - 1;
                break;
            }
        }
    }
    if (!colon) return false;
    port->Set(text, static_cast<int>(eq - text));
    user->Set(rest, static_cast<int>(colon - rest));
    value->Set(colon + 1, static_cast<int>(end - colon - 1));
    return true;
}

// "80" becomes "localhost:80", so both spellings lead to the same entry.
void Tickets::PortKey(const StrPtr &port, StrBuf *key) {
    key->Clear();
    if (!memchr(port.Text(), ':', port.Length())) key->Append("localhost:");
    key->Append(&port);
}

bool Tickets::UserMatches(const StrPtr &entryUser, const StrPtr &askedUser) {
    if (entryUser == AnyUser || askedUser == AnyUser) return true;
    if (StrPtr::CaseMode == 1) return EqualNoCase(entryUser, askedUser);
    return entryUser == askedUser;
}

// A return of 1 tells the caller to stop, without an error. Once file is set, a further call
// returns 1, so one object carries out one operation and Read does not add the entries to table
// twice.
int Tickets::Init() {
    if (file) return 1;
    if (!table) table = new TicketTable;
    if (!path || !path->Length()) return 1;
    file = FileSys::Create(kTicketFileType);
    file->Set(*path);
    // Anything but a regular file (or none yet) is left alone: replacing
    // a device or a pipe by rename would destroy it.
    int flags = file->Stat();
    return (flags & FSF_EXISTS) && (flags & FSF_SPECIAL) ? 1 : 0;
}

void Tickets::Read(Error *e) {
    // A file that does not exist yet counts as an empty table, so UpdateTicket can create it.
    if (!(file->Stat() & FSF_EXISTS)) return;
    file->Open(FOM_READ, e);
    if (e->Test()) return;
    LineReader reader(file, e);
    StrBuf line, port, user, value;
    while (reader.Next(&line)) {
        if (ParseLine(line, &port, &user, &value)) table->Add(port, user, value);
    }
    Error closeError;
    // After a read error the close gets an Error of its own, and the first failure stays in e.
    file->Close(e->Test() ? &closeError : e);
    // Half a file is no basis for a lookup or a rewrite.
    if (e->Test()) table->Clear();
}

// Lines that ParseLine rejected are not in table, so a rewrite drops them.
void Tickets::Write(Error *e) {
    std::unique_ptr<FileSys> temp(FileSys::Create(kTempFileType));
    temp->SetDeleteOnClose();
    temp->MakeLocalTemp(file->Name()->Text());
    // Closing applies this: the file is the owner's alone before it takes
    // the ticket file's name.
    temp->perms = FPM_ROO;
    temp->Open(FOM_WRITE, e);
    if (e->Test()) return;

    StrBuf line;
    for (int i = 0; i < table->Count(); ++i) {
        const TicketEntry *entry = table->Entry(i);
        if (entry->deleted) continue;
        FormatLine(*entry, &line);
        line.Append("\n");
        temp->Write(line.Text(), line.Length(), e);
        if (e->Test()) return;  // the temporary goes with the object
    }
    // The data is synced and closed before the rename, each step only if the one before succeeded,
    // so after a failure here the old file has not been replaced by an incomplete one.
    temp->Fsync(e);
    if (!e->Test()) temp->Close(e);
    if (!e->Test()) temp->Rename(file, e);  // a success clears delete-on-close
}

void Tickets::UpdateTicket(const StrPtr &port, const StrPtr &user, const StrPtr &value, int remove,
                           Error *e) {
    if (Init()) return;

    StrBuf key;
    PortKey(port, &key);
    // A removal stores no new text and needs no check. User joe with value A:B would read back as
    // user joe:A and value B, so it is refused.
    if (!remove) {
        // Refuse what would not read back as the same entry (or would add
        // lines of its own) before anything is touched.
        TicketEntry wanted;
        wanted.port.Set(key);
        wanted.user.Set(user);
        wanted.value.Set(value);
        StrBuf line, p, u, v;
        FormatLine(wanted, &line);
        if (HoldsLineEnd(line) || !ParseLine(line, &p, &u, &v) || p != wanted.port ||
            u != wanted.user || v != wanted.value) {
            e->Set(MsgSupp::TicketEntryUnstorable) << *path;
            return;
        }
    }

    // Held across both Read and Write, so updates that take the lock cannot start from the same
    // old contents and lose a change. The unique_ptr gives it up on return.
    std::unique_ptr<FileSys> lock(file->CreateLock(e));
    if (!lock) return;
    Read(e);
    if (e->Test()) return;
    if (remove)
        table->Remove(key, user);
    else
        table->Replace(key, user, value);
    Write(e);
}

// The returned text belongs to table and is gone with this object. Read errors stay in the local
// e; the table is then empty and the answer null, as for an unknown ticket.
const char *Tickets::GetTicket(const StrPtr &port, const StrPtr &user) {
    if (Init()) return nullptr;
    Error e;
    Read(&e);
    StrBuf key;
    PortKey(port, &key);
    TicketEntry *entry = table->Find(key, user);
    return entry ? entry->value.Text() : nullptr;
}

void Tickets::List(StrBuf &out) {
    if (Init()) return;
    Error e;
    Read(&e);
    for (int i = 0; i < table->Count(); ++i) {
        const TicketEntry *entry = table->Entry(i);
        out.Append(&entry->port);
        out.Append(" (");
        out.Append(&entry->user);
        out.Append(") ");
        out.Append(&entry->value);
        out.Append("\n");
    }
}

void Tickets::ListUser(const StrPtr &user, StrBuf &out) {
    if (Init()) return;
    Error e;
    Read(&e);
    for (int i = 0; i < table->Count(); ++i) {
        const TicketEntry *entry = table->Entry(i);
        // Compared directly, not through UserMatches, so an AnyUser entry is listed only when that
        // marker itself is asked for.
        if (entry->user != user) continue;
        out.Append(&entry->port);
        out.Append(" ");
        out.Append(&entry->value);
        out.Append("\n");
    }
}
