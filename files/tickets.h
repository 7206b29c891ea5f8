// Tickets: the ticket file (login tickets by server address and user) and
// the trust file (accepted TLS key fingerprints by server address), which
// share one line format: port=user:value.
//
// A Tickets object serves exactly one operation: the first call reads the
// file, and every later call on the same object does nothing.  Callers make
// a fresh object on the stack for each lookup or update.
#pragma once

#include "support/strbuf.h"
#include "support/vararray.h"

class Error;
class FileSys;

class TicketEntry {
public:
    StrBuf port;
    StrBuf user;
    StrBuf value;
    int deleted = 0;  // left out when the file is written
};

// The entries in file order, new ones last; owns them.
class TicketTable : public VarArray {
public:
    TicketTable() = default;
    ~TicketTable();

    TicketEntry *Entry(int i) const { return static_cast<TicketEntry *>(Get(i)); }

    // The first entry whose port equals port ignoring ASCII case and whose
    // user matches (see Tickets::UserMatches); null when none.
    TicketEntry *Find(const StrPtr &port, const StrPtr &user) const;
    void Add(const StrPtr &port, const StrPtr &user, const StrPtr &value);
    // The found entry takes value and this user text; otherwise Add.
    void Replace(const StrPtr &port, const StrPtr &user, const StrPtr &value);
    void Remove(const StrPtr &port, const StrPtr &user);
    void Clear();
};

class Tickets {
public:
    // path is not copied: it must outlive the object.
    explicit Tickets(const StrPtr *path);
    ~Tickets();
    Tickets(const Tickets &) = delete;
    Tickets &operator=(const Tickets &) = delete;

    // The value of the first matching entry, or null; the text lives as
    // long as the object.
    const char *GetTicket(const StrPtr &port, const StrPtr &user);
    // Under the ".lck" lock: reads the file, replaces or adds the entry
    // (remove 0) or drops it (remove nonzero), and rewrites the file.  An
    // entry the file could not give back as it was stored is refused.
    void UpdateTicket(const StrPtr &port, const StrPtr &user, const StrPtr &value, int remove,
                      Error *e);
    // "port (user) value" lines.
    void List(StrBuf &out);
    // "port value" lines of the entries whose user is exactly user.
    void ListUser(const StrPtr &user, StrBuf &out);

    // First-use set-up; nonzero when the object cannot serve: used before,
    // an empty path, or a path that is not a regular file (a directory, a
    // device, a pipe).
    int Init();
    // Parses the file into the list; a missing file is an empty list.
    void Read(Error *e);
    // Writes the live entries to a private temporary file beside the file
    // and renames it over the file, which ends up readable by its owner
    // alone.  On failure the file stays as it was and the temporary goes.
    void Write(Error *e);

    // The user markers of the format.
    static const char AnyUser[];         // "******": matches every user
    static const char TrustedKey[];      // "**++**"
    static const char ReplacementKey[];  // "++++++"

    // Splits one line; false for a line the format skips.
    static bool ParseLine(const StrPtr &line, StrBuf *port, StrBuf *user, StrBuf *value);
    // A port without ':' is a port on "localhost:".
    static void PortKey(const StrPtr &port, StrBuf *key);
    static bool UserMatches(const StrPtr &entryUser, const StrPtr &askedUser);

private:
    TicketTable *table;
    FileSys *file;
    const StrPtr *path;
};
