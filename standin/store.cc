/*
 * Keeps the state of one server root in a SQLite file: accounts, tickets, groups, permission
 * lines, depots, specs, keys, locks and switches. Init builds the file under a temporary name and
 * renames it last. Open connects to the finished file and brings its layout up to date before the
 * other calls can use it. Changes then go through InTx, which wraps a Transaction around the Stmt
 * calls, while reads step a Stmt directly. The connection, the nesting depth and the innerFailed
 * mark are shared by all of these, and errors travel back as text through an optional why pointer.
 */
#include "standin/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/digest.h"
#include "support/strbuf.h"

namespace standin {

namespace {

// The tables of version 1. Init runs this text together with kGraphPermsSchema, but an existing
// root gets just the steps of kUpgrades, so an edit here alone does not reach roots already made.
// Specs in repos and servers take one row per field, so a new field needs no new column. The seq
// columns keep permission lines in the order they were added.
const char kSchema[] =
    "CREATE TABLE users(name TEXT PRIMARY KEY, email TEXT NOT NULL, fullname TEXT NOT NULL,"
    " digest TEXT NOT NULL);"
    "CREATE TABLE tickets(user TEXT NOT NULL, host TEXT NOT NULL, ticket TEXT NOT NULL,"
    " expires INTEGER NOT NULL, PRIMARY KEY(user, host));"
    "CREATE TABLE groups(name TEXT NOT NULL, member TEXT NOT NULL, PRIMARY KEY(name, member));"
    "CREATE TABLE perms(seq INTEGER PRIMARY KEY AUTOINCREMENT, mode TEXT NOT NULL,"
    " is_group INTEGER NOT NULL, who TEXT NOT NULL, host TEXT NOT NULL, path TEXT NOT NULL);"
    "CREATE TABLE depots(name TEXT PRIMARY KEY, type TEXT NOT NULL);"
    "CREATE TABLE repos(name TEXT NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(name, field));"
    "CREATE TABLE keys(user TEXT NOT NULL, scope TEXT NOT NULL, key TEXT NOT NULL,"
    " PRIMARY KEY(user, scope));"
    "CREATE TABLE servers(id TEXT NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(id, field));"
    "CREATE TABLE locks(id INTEGER PRIMARY KEY AUTOINCREMENT, repo TEXT NOT NULL,"
    " path TEXT NOT NULL, owner TEXT NOT NULL, locked_at INTEGER NOT NULL, UNIQUE(repo, path));"
    "CREATE TABLE switches(name TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Version 2: graph permissions, apart from the protection lines.  Safe to
// run again on a root whose version number was lost.
const char kGraphPermsSchema[] =
    "CREATE TABLE IF NOT EXISTS graph_perms(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " level TEXT NOT NULL, is_group INTEGER NOT NULL, who TEXT NOT NULL, pattern TEXT NOT NULL);";

// The layout version kept in the database header (PRAGMA user_version).
// Roots made before versions were kept read 0 and hold the tables of 1.
const int kSchemaVersion = 2;

// What takes a database from the version before to this one.
struct UpgradeStep {
    // The version the database has once this step is done.
    int to;
    const char *sql;
};
// Kept in rising order, with the last entry equal to kSchemaVersion. The step to 1 runs no SQL of
// its own, since a root that reads 0 already holds those tables and just needs the number.
const UpgradeStep kUpgrades[] = {
    {1, ""},
    {2, kGraphPermsSchema},
};

// A null why means the caller does not want the text, so callers here pass it on without testing
// it.
void SetWhy(std::string *why, const std::string &text)
{
    if (why)
        *why = text;
}

// Reads errno, so it has to be called before any cleanup that makes system calls of its own.
std::string SysText(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The names in dir other than "." and ".."; false when it cannot be read.
bool ListDir(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names->push_back(e->d_name);
    closedir(d);
    return true;
}

// What an Init killed before its rename leaves: the database under its
// temporary name (with SQLite's side files) and the empty folders.
bool IsInitLeftover(const std::string &dir, const std::string &name)
{
    // These names must match the temporary name in Init and the files its undo removes. A name
    // missing here would make a root with an interrupted Init count as not empty.
    std::string tmp = std::string(Store::DbName()) + ".new";
    if (name == tmp || name == tmp + "-journal" || name == tmp + "-wal" || name == tmp + "-shm")
        return true;
    // Anything else belongs to somebody, the finished store.db included, so Init refuses a
    // directory that already is a root.
    if (name != "repos" && name != "lfs")
        return false;
    struct stat st;
    std::vector<std::string> inside;
    std::string path = dir + "/" + name;
    // lstat keeps a symbolic link called repos or lfs from passing as a folder, and a folder with
    // content is not a leftover, because Init creates both empty and puts nothing in them.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ListDir(path, &inside) &&
           inside.empty();
}

// Empty, or only an interrupted Init's leftovers, which are removed.
bool ReadyForInit(const std::string &dir, std::string *why)
{
    std::vector<std::string> names;
    if (!ListDir(dir, &names)) {
        SetWhy(why, SysText("cannot read", dir));
        return false;
    }
    // All names are checked before the first one is removed, so a directory that is refused keeps
    // its whole content.
    for (const std::string &n : names) {
        if (!IsInitLeftover(dir, n)) {
            SetWhy(why, dir + " is not empty; a server root is made in a new or empty directory");
            return false;
        }
    }
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        // rmdir also refuses a folder that has been filled since the check, so its new content is
        // not lost.
        if ((n == "repos" || n == "lfs") ? rmdir(path.c_str()) != 0 : unlink(path.c_str()) != 0) {
            SetWhy(why, SysText("cannot remove the leftover", path));
            return false;
        }
    }
    return true;
}

}  // namespace

// A prepared statement with positional text and integer bindings.
class Stmt {
public:
    // A failed prepare is not reported here. It leaves st null, which makes Bind do nothing and
    // Step return an error, so a whole chain can be written without tests and the failure comes
    // out of Run or Each.
    Stmt(Store &s, const char *sql) : db(s.db)
    {
        if (db && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            st = nullptr;
    }
    // Finalizing a null statement does nothing. The statements inside an InTx body are locals or
    // temporaries, so they are finalized before the commit or rollback that follows the body.
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    // Fills the next placeholder, counting from 1, so the calls must follow the order of the
    // question marks: in AddUser the name goes to slot 1 and the email to slot 2.
    Stmt &Bind(const std::string &v)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is what lets callers bind a
        // temporary such as the result of PasswordDigest.
        if (st)
            sqlite3_bind_text(st, ++slot, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &Bind(int64_t v)
    {
        if (st)
            sqlite3_bind_int64(st, ++slot, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step()
    {
        if (!st)
            return SQLITE_ERROR;
        return sqlite3_step(st);
    }
    // Runs a statement that returns no rows.
    bool Run(std::string *why)
    {
        // One step carries out a whole INSERT, UPDATE or DELETE. A row coming back also counts as
        // success and is dropped.
        int rc = Step();
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            return true;
        SetWhy(why, Error());
        return false;
    }
    std::string Text(int col) const
    {
        // A NULL column reads as an empty string. The length is taken from SQLite after the text
        // was fetched, so it counts the bytes of that text and a zero byte inside does not cut it
        // short.
        const unsigned char *t = sqlite3_column_text(st, col);
        return t ? std::string(reinterpret_cast<const char *>(t),
                               static_cast<size_t>(sqlite3_column_bytes(st, col)))
                 : std::string();
    }
    int64_t Int(int col) const { return sqlite3_column_int64(st, col); }
    // Counts the rows of the connection's latest INSERT, UPDATE or DELETE, so it must be read
    // before another such statement runs.
    int Changes() const { return sqlite3_changes(db); }
    std::string Error() const
    {
        return std::string("database: ") + (db ? sqlite3_errmsg(db) : "not open");
    }
    // Reads rows until the end; false (and why) on an error.
    template <typename F>
    bool Each(F f, std::string *why)
    {
        // The callback sees this same statement and must copy what it wants, since the next step
        // replaces the row. Rows delivered before an error stay with the caller, so a list can be
        // partial when why has been set.
        int rc;
        while ((rc = Step()) == SQLITE_ROW)
            f(*this);
        if (rc == SQLITE_DONE)
            return true;
        SetWhy(why, Error());
        return false;
    }

private:
    // Borrowed from the Store, which closes it.
    sqlite3 *db;
    // Null when the statement could not be prepared.
    sqlite3_stmt *st = nullptr;
    // The last placeholder bound; 0 before the first Bind.
    int slot = 0;
};

const char *Store::DbName()
{
    return "store.db";
}

Store::~Store()
{
    Close();
}

// Can be called repeatedly and on a store that was not opened. With db null, Exec and Stmt report
// "not open" instead of reaching SQLite, and with depth back at 0 the next Transaction starts as
// an outermost one.
void Store::Close()
{
    if (db)
        sqlite3_close_v2(db);
    db = nullptr;
    depth = 0;
}

// SQLite keeps the message of the latest call on the connection, so this must be read before the
// next call and before Close.
std::string Store::LastError() const
{
    return std::string("database: ") + (db ? sqlite3_errmsg(db) : "not open");
}

// Runs one or more statements without bindings and stops at the first that fails. Earlier ones
// stay in effect unless a transaction encloses them.
bool Store::Exec(const char *sql, std::string *why)
{
    // SQLite allocates this text on an error, and it has to go back through sqlite3_free.
    char *msg = nullptr;
    if (!db) {
        SetWhy(why, LastError());
        return false;
    }
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        SetWhy(why, std::string("database: ") + (msg ? msg : "failed"));
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Makes a new root. The database is built as store.db.new and takes its real name after the two
// folders exist, so a root that has store.db is complete; Open tests for that name. The work uses
// a handle of its own and leaves the store's connection alone, so Open still has to follow.
bool Store::Init(const std::string &dir, std::string *why)
{
    if (dir.empty()) {
        SetWhy(why, "no server root given");
        return false;
    }
    bool made = false;
    // Creating first and looking at errno afterwards leaves no gap between a test for the
    // directory and its creation.
    if (mkdir(dir.c_str(), 0700) == 0) {
        made = true;
    } else if (errno == EEXIST) {
        struct stat st;
        // lstat does not follow links, so a symbolic link is refused even when it leads to a
        // directory.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetWhy(why, dir + " exists and is not a directory");
            return false;
        }
        if (!ReadyForInit(dir, why))
            return false;
    } else {
        SetWhy(why, SysText("cannot create", dir));
        return false;
    }

    std::string db = dir + "/" + DbName();
    std::string tmp = db + ".new";
    std::string repos = dir + "/repos";
    std::string lfs = dir + "/lfs";
    // Clears what this Init made and ignores failures, as some of the names may not exist yet.
    // rmdir removes just empty folders, and a directory that was there before the call is kept.
    auto undo = [&]() {
        unlink(tmp.c_str());
        unlink((tmp + "-journal").c_str());
        unlink((tmp + "-wal").c_str());
        unlink((tmp + "-shm").c_str());
        rmdir(repos.c_str());
        rmdir(lfs.c_str());
        if (made)
            rmdir(dir.c_str());
    };
    // mkdir's mode is narrowed by the umask, and a directory that already existed can have any
    // mode, so it is set explicitly.
    if (chmod(dir.c_str(), 0700) != 0) {
        // The reason is stored before undo runs, whose own system calls could change errno.
        SetWhy(why, SysText("cannot set the mode of", dir));
        undo();
        return false;
    }
    // The file exists with its final mode before SQLite writes a byte.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetWhy(why, SysText("cannot create", tmp));
        undo();
        return false;
    }
    // The umask also narrows the mode given to open: with a umask of 0277 the file would come out
    // as 0400, without the owner's write bit.
    fchmod(fd, 0600);
    close(fd);

    sqlite3 *h = nullptr;
    // Without the create flag SQLite uses the file made above; an empty file counts as a new
    // database.
    bool ok = sqlite3_open_v2(tmp.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char *msg = nullptr;
    if (ok) {
        // The log mode is kept in the file: set once here, because switching
        // it needs the database to itself.
        std::string sql = std::string("PRAGMA journal_mode=WAL;BEGIN;") + kSchema +
                          kGraphPermsSchema +
                          "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
        ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
    }
    if (!ok) {
        // Takes the most specific text there is: the message from running the SQL, then the
        // handle's own, and a fixed one if there is not even a handle.
        SetWhy(why, std::string("database: ") + (msg ? msg : h ? sqlite3_errmsg(h) : "open failed"));
        sqlite3_free(msg);
    }
    // Has to come before the rename. Closing the last connection moves the write-ahead log into
    // the main file and removes the side files, which are tied to the temporary name and would not
    // move with it. A failed open can leave a handle too, so it is closed in that case as well.
    sqlite3_close_v2(h);
    if (ok && (mkdir(repos.c_str(), 0700) != 0 || mkdir(lfs.c_str(), 0700) != 0)) {
        SetWhy(why, SysText("cannot create the folders in", dir));
        ok = false;
    }
    // This is the step that turns the directory into a root; a process killed before it leaves
    // what IsInitLeftover recognizes.
    if (ok && rename(tmp.c_str(), db.c_str()) != 0) {
        SetWhy(why, SysText("cannot rename", tmp));
        ok = false;
    }
    if (!ok)
        undo();
    return ok;
}

// Any earlier connection is closed first. On failure the store is left closed, and root changes
// only on success.
bool Store::Open(const std::string &dir, std::string *why)
{
    Close();
    std::string path = dir + "/" + DbName();
    struct stat st;
    // Tested separately so that a directory without a database gets a message that names init, not
    // SQLite's general one.
    if (stat(path.c_str(), &st) != 0) {
        SetWhy(why, dir + " is not a server root (no " + DbName() + "; run init first)");
        return false;
    }
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // Must come before Close, which drops the handle the message is read from.
        SetWhy(why, LastError());
        Close();
        return false;
    }
    // Lets a statement wait up to 10000 ms for another connection's lock before it fails as busy.
    // It is set before Upgrade, which may need the write lock itself.
    sqlite3_busy_timeout(db, 10000);
    // The synchronous setting belongs to the connection and is given again at each Open, unlike
    // the journal mode, which Init stored in the file.
    if (!Exec("PRAGMA synchronous=FULL;", why) || !Upgrade(why)) {
        Close();
        return false;
    }
    root = dir;
    return true;
}

int Store::SchemaVersion()
{
    return kSchemaVersion;
}

// Brings an older root's database to this build's layout, in one
// transaction; a root from a newer build is refused rather than misread.
bool Store::Upgrade(std::string *why)
{
    // Used twice below: once without a lock, and once more when the write lock is held.
    auto version = [this](int *out, std::string *w) {
        Stmt q(*this, "PRAGMA user_version");
        if (q.Step() != SQLITE_ROW) {
            SetWhy(w, q.Error());
            return false;
        }
        *out = static_cast<int>(q.Int(0));
        return true;
    };
    int v;
    if (!version(&v, why))
        return false;
    // The usual case ends here, so opening a current root takes no write lock.
    if (v == kSchemaVersion)
        return true;
    if (v > kSchemaVersion) {
        SetWhy(why, "the server root was made by a newer stand-in (database version " +
                        std::to_string(v) + "; this one knows " + std::to_string(kSchemaVersion) +
                        ")");
        return false;
    }
    // From here on, each early return leaves the rollback to the destructor of tx, so a failed
    // upgrade keeps the old layout and number.
    Transaction tx(*this);
    if (!tx.Ok()) {
        SetWhy(why, tx.Why());
        return false;
    }
    // Another process may have upgraded it meanwhile.
    if (!version(&v, why))
        return false;
    // With v at 0 the first step just writes version 1 and the second creates graph_perms and
    // writes 2. With v at 1 the first is skipped. If another process got to 2 in the meantime,
    // both are skipped and the commit has nothing to write.
    for (const auto &u : kUpgrades) {
        if (u.to <= v)
            continue;
        // The number is written in the same transaction as the tables, so neither can be stored
        // without the other.
        std::string sql = std::string(u.sql) + "PRAGMA user_version=" + std::to_string(u.to) + ";";
        if (!Exec(sql.c_str(), why))
            return false;
    }
    if (!tx.Commit()) {
        SetWhy(why, tx.Why());
        return false;
    }
    return true;
}

// Transactions.

Store::Transaction::Transaction(Store &s) : store(s)
{
    // Transactions nest by counting. The outermost one sends BEGIN, and an inner one just joins
    // it, so a method that uses InTx can be called on its own or inside a caller's larger
    // transaction.
    if (store.depth == 0) {
        // IMMEDIATE takes the write lock now, so two writers never both
        // read and then collide on the upgrade.
        ok = store.Exec("BEGIN IMMEDIATE", &why);
        outer = ok;
        // Clears the mark an earlier transaction may have left, which would otherwise make this
        // one's Commit fail.
        store.innerFailed = false;
    } else {
        ok = true;
    }
    // A failed BEGIN is not counted, and Commit and the destructor skip it by the same test of ok.
    if (ok)
        store.depth++;
}

Store::Transaction::~Transaction()
{
    // Nothing is left to do when BEGIN failed or Commit has already run, even if that Commit
    // returned false.
    if (!ok || done)
        return;
    // Reached when the scope was left without Commit. An inner transaction cannot undo just its
    // own part, so it sets innerFailed, which makes the outermost Commit roll back the whole.
    store.depth--;
    if (outer)
        store.Exec("ROLLBACK", nullptr);
    else
        store.innerFailed = true;
}

bool Store::Transaction::Commit()
{
    if (!ok || done)
        return false;
    // Set before the outcome is known, so the destructor does not lower depth a second time.
    done = true;
    store.depth--;
    // Example: an inner transaction ends without Commit, so depth goes from 2 to 1 and innerFailed
    // is set. The outer Commit then takes depth to 0, sends ROLLBACK and returns false, even if
    // the caller ignored the inner failure.
    if (store.innerFailed) {
        why = "a part of the change failed; nothing was changed";
        if (outer)
            store.Exec("ROLLBACK", nullptr);
        return false;
    }
    // An inner commit writes nothing yet; its changes last only if the outermost one commits.
    if (!outer)
        return true;
    if (store.Exec("COMMIT", &why))
        return true;
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, and the next BEGIN would then be refused. The null argument keeps the reason from
    // COMMIT in why.
    store.Exec("ROLLBACK", nullptr);
    return false;
}

// Runs body inside a transaction of its own (or the caller's).
template <typename F>
static bool InTx(Store &s, std::string *why, F body)
{
    Store::Transaction tx(s);
    if (!tx.Ok()) {
        SetWhy(why, tx.Why());
        return false;
    }
    // The body sets why itself. Returning here destroys tx without a commit, which undoes what the
    // body had done so far.
    if (!body())
        return false;
    if (!tx.Commit()) {
        SetWhy(why, tx.Why());
        return false;
    }
    return true;
}

// Users.

std::string Store::PasswordDigest(const std::string &password)
{
    // AddUser and SetPassword both store this result, so a different computation here would no
    // longer agree with the digests already in users.
    MD5 md5;
    md5.Update(password.data(), password.size());
    StrBuf out;
    md5.Final(&out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

// The digest comes from the password argument; the one in u is not looked at. The name is looked
// up first to give a readable message, and the write lock taken by InTx keeps another process from
// adding the same name in between.
bool Store::AddUser(const UserRec &u, const std::string &password, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "SELECT 1 FROM users WHERE name=?");
        if (q.Bind(u.name).Step() == SQLITE_ROW) {
            SetWhy(why, "user " + u.name + " already exists");
            return false;
        }
        return Stmt(*this, "INSERT INTO users VALUES(?,?,?,?)")
            .Bind(u.name)
            .Bind(u.email)
            .Bind(u.fullName)
            .Bind(PasswordDigest(password))
            .Run(why);
    });
}

bool Store::SetPassword(const std::string &user, const std::string &password, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "UPDATE users SET digest=? WHERE name=?");
        if (!q.Bind(PasswordDigest(password)).Bind(user).Run(why))
            return false;
        // SQLite counts the rows the WHERE clause matched, even if the value stays the same, so
        // setting the same password again is not mistaken for a missing user.
        if (q.Changes() == 0) {
            SetWhy(why, "no user " + user);
            return false;
        }
        // A new password ends the sessions the old one opened.
        return Stmt(*this, "DELETE FROM tickets WHERE user=?").Bind(user).Run(why);
    });
}

// The tables declare no foreign keys, so the rows that hang on the user are deleted here by name,
// all or none. Permission lines and locks that mention the user stay.
bool Store::DeleteUser(const std::string &user, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM users WHERE name=?");
        if (!q.Bind(user).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no user " + user);
            return false;
        }
        return Stmt(*this, "DELETE FROM tickets WHERE user=?").Bind(user).Run(why) &&
               Stmt(*this, "DELETE FROM groups WHERE member=?").Bind(user).Run(why) &&
               Stmt(*this, "DELETE FROM keys WHERE user=?").Bind(user).Run(why);
    });
}

// Fills out only when the user is found. A missing user and a database error both return false and
// differ in the text of why.
bool Store::GetUser(const std::string &user, UserRec *out, std::string *why)
{
    Stmt q(*this, "SELECT name, email, fullname, digest FROM users WHERE name=?");
    int rc = q.Bind(user).Step();
    if (rc == SQLITE_ROW) {
        out->name = q.Text(0);
        out->email = q.Text(1);
        out->fullName = q.Text(2);
        out->digest = q.Text(3);
        return true;
    }
    SetWhy(why, rc == SQLITE_DONE ? "no user " + user : q.Error());
    return false;
}

// An empty list can mean no users or an error, so a caller that must know passes an empty why and
// looks at it afterwards. Names sort by byte value, so "Zoe" comes before "adam".
std::vector<std::string> Store::Users(std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT name FROM users ORDER BY name")
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// Tickets.

bool Store::SetTicket(const std::string &user, const std::string &host, const std::string &ticket,
                      int64_t expires, std::string *why)
{
    // The primary key is user and host together, so a new ticket replaces the one held for the
    // same pair and leaves those for other hosts alone.
    return InTx(*this, why, [&]() {
        return Stmt(*this, "INSERT OR REPLACE INTO tickets VALUES(?,?,?,?)")
            .Bind(user)
            .Bind(host)
            .Bind(ticket)
            .Bind(expires)
            .Run(why);
    });
}

std::string Store::GetTicket(const std::string &user, const std::string &host, int64_t now,
                             std::string *why)
{
    // The comparison is strict: a ticket with expires 1000 is found at now 999 and no longer at
    // 1000. An expired ticket looks the same as none, though its row stays until it is replaced or
    // deleted.
    Stmt q(*this, "SELECT ticket FROM tickets WHERE user=? AND host=? AND expires>?");
    int rc = q.Bind(user).Bind(host).Bind(now).Step();
    if (rc == SQLITE_ROW)
        return q.Text(0);
    // Both ways of finding nothing return an empty string; why is written just for an error.
    if (rc != SQLITE_DONE)
        SetWhy(why, q.Error());
    return std::string();
}

// Having no tickets is not an error here, unlike a missing user in DeleteUser.
bool Store::DeleteTickets(const std::string &user, std::string *why)
{
    return InTx(*this, why,
                [&]() { return Stmt(*this, "DELETE FROM tickets WHERE user=?").Bind(user).Run(why); });
}

// Keeps the rows but puts their expiry at 0, so GetTicket finds none of them for a now of 0 or
// later.
bool Store::ExpireTickets(const std::string &user, std::string *why)
{
    return InTx(*this, why, [&]() {
        return Stmt(*this, "UPDATE tickets SET expires=0 WHERE user=?").Bind(user).Run(why);
    });
}

// Groups.

bool Store::AddGroupMembers(const std::string &group, const std::vector<std::string> &users,
                            std::string *why)
{
    // All names or none: if the second of two users does not exist, the first one's new row is
    // rolled back too. An empty list succeeds and leaves no trace, since a group exists only
    // through its member rows.
    return InTx(*this, why, [&]() {
        for (const std::string &u : users) {
            Stmt q(*this, "SELECT 1 FROM users WHERE name=?");
            if (q.Bind(u).Step() != SQLITE_ROW) {
                SetWhy(why, "no user " + u);
                return false;
            }
            // OR IGNORE lets a user who is already a member be named again without an error.
            if (!Stmt(*this, "INSERT OR IGNORE INTO groups VALUES(?,?)").Bind(group).Bind(u).Run(why))
                return false;
        }
        return true;
    });
}

// Removes the member rows, which are all there is of a group. Permission lines that name it are
// not touched.
bool Store::DeleteGroup(const std::string &group, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM groups WHERE name=?");
        if (!q.Bind(group).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no group " + group);
            return false;
        }
        return true;
    });
}

// An unknown group gives an empty list and no error.
std::vector<std::string> Store::GroupMembers(const std::string &group, std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT member FROM groups WHERE name=? ORDER BY member")
        .Bind(group)
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// A single lookup is enough: AddGroupMembers accepts just names found in users, so there are no
// groups within groups to follow.
std::vector<std::string> Store::GroupsOf(const std::string &user, std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT name FROM groups WHERE member=? ORDER BY name")
        .Bind(user)
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// Permission lines.

bool Store::AddPermLine(const PermLine &p, std::string *why)
{
    // The columns are named because seq is left to SQLite, which numbers the new line after all
    // earlier ones.
    return InTx(*this, why, [&]() {
        return Stmt(*this, "INSERT INTO perms(mode, is_group, who, host, path) VALUES(?,?,?,?,?)")
            .Bind(p.mode)
            .Bind(static_cast<int64_t>(p.isGroup))
            .Bind(p.who)
            .Bind(p.host)
            .Bind(p.path)
            .Run(why);
    });
}

// To swap the whole list in one go, a caller can put this and the AddPermLine calls inside one
// Transaction; otherwise another process could read the list empty or half filled.
bool Store::ClearPermLines(std::string *why)
{
    return InTx(*this, why, [&]() { return Stmt(*this, "DELETE FROM perms").Run(why); });
}

// Returns the lines in the order they were added. No other sorting is applied, so the order of the
// AddPermLine calls is what a reader gets.
std::vector<PermLine> Store::PermLines(std::string *why)
{
    std::vector<PermLine> out;
    Stmt(*this, "SELECT mode, is_group, who, host, path FROM perms ORDER BY seq")
        .Each(
            [&](Stmt &r) {
                PermLine p;
                p.mode = r.Text(0);
                p.isGroup = r.Int(1) != 0;
                p.who = r.Text(2);
                p.host = r.Text(3);
                p.path = r.Text(4);
                out.push_back(p);
            },
            why);
    return out;
}

// Graph permission lines.

bool Store::AddGraphPerm(const GraphPermLine &g, std::string *why)
{
    // Works like AddPermLine but on a table of its own, so clearing one kind of line leaves the
    // other in place.
    return InTx(*this, why, [&]() {
        return Stmt(*this, "INSERT INTO graph_perms(level, is_group, who, pattern) VALUES(?,?,?,?)")
            .Bind(g.level)
            .Bind(static_cast<int64_t>(g.isGroup))
            .Bind(g.who)
            .Bind(g.pattern)
            .Run(why);
    });
}

bool Store::ClearGraphPerms(std::string *why)
{
    return InTx(*this, why, [&]() { return Stmt(*this, "DELETE FROM graph_perms").Run(why); });
}

// This table exists from version 2 on, which is one reason Open runs Upgrade before it succeeds.
std::vector<GraphPermLine> Store::GraphPerms(std::string *why)
{
    std::vector<GraphPermLine> out;
    Stmt(*this, "SELECT level, is_group, who, pattern FROM graph_perms ORDER BY seq")
        .Each(
            [&](Stmt &r) {
                GraphPermLine g;
                g.level = r.Text(0);
                g.isGroup = r.Int(1) != 0;
                g.who = r.Text(2);
                g.pattern = r.Text(3);
                out.push_back(g);
            },
            why);
    return out;
}

// Depots and repository specs.

bool Store::AddDepot(const std::string &name, const std::string &type, std::string *why)
{
    // The type is stored as given, without a check against known types.
    return InTx(*this, why, [&]() {
        Stmt q(*this, "SELECT 1 FROM depots WHERE name=?");
        if (q.Bind(name).Step() == SQLITE_ROW) {
            SetWhy(why, "depot " + name + " already exists");
            return false;
        }
        return Stmt(*this, "INSERT INTO depots VALUES(?,?)").Bind(name).Bind(type).Run(why);
    });
}

// False covers both a missing depot and a database error, and why is written just for the error. A
// null type asks for existence alone.
bool Store::DepotExists(const std::string &name, std::string *type, std::string *why)
{
    Stmt q(*this, "SELECT type FROM depots WHERE name=?");
    int rc = q.Bind(name).Step();
    if (rc == SQLITE_ROW) {
        if (type)
            *type = q.Text(0);
        return true;
    }
    if (rc != SQLITE_DONE)
        SetWhy(why, q.Error());
    return false;
}

std::vector<std::string> Store::Depots(std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT name FROM depots ORDER BY name")
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// Replaces the whole spec: a field missing from the map is gone afterwards, and an empty map
// leaves no spec at all. It opens no transaction, so callers wrap it in InTx; without that, a
// failed insert would leave the old rows deleted and the new ones incomplete.
static bool ReplaceFields(Store &s, const char *del, const char *ins, const std::string &key,
                          const std::map<std::string, std::string> &fields, std::string *why)
{
    if (!Stmt(s, del).Bind(key).Run(why))
        return false;
    for (const auto &f : fields)
        if (!Stmt(s, ins).Bind(key).Bind(f.first).Bind(f.second).Run(why))
            return false;
    return true;
}

// The query must return the field name first and its value second. Finding no rows is a success
// with an empty map; the callers decide whether that means a missing spec.
static bool ReadFields(Store &s, const char *sel, const std::string &key,
                       std::map<std::string, std::string> *fields, std::string *why)
{
    fields->clear();
    return Stmt(s, sel).Bind(key).Each(
        [&](Stmt &r) { (*fields)[r.Text(0)] = r.Text(1); }, why);
}

bool Store::SetRepoSpec(const std::string &repo, const std::map<std::string, std::string> &fields,
                        std::string *why)
{
    // A description closes with its line end, as a form's text does: the
    // repository lists print it as the end of the repository's entry.
    std::map<std::string, std::string> stored = fields;
    // Works on the copy, as the caller's map is const. "tools" is stored as "tools" plus a line
    // end, while a text that already ends in one, or is empty, stays as it is.
    auto description = stored.find("Description");
    if (description != stored.end() && !description->second.empty() &&
        description->second.back() != '\n')
        description->second += '\n';
    return InTx(*this, why, [&]() {
        return ReplaceFields(*this, "DELETE FROM repos WHERE name=?",
                             "INSERT INTO repos VALUES(?,?,?)", repo, stored, why);
    });
}

bool Store::GetRepoSpec(const std::string &repo, std::map<std::string, std::string> *fields,
                        std::string *why)
{
    if (!ReadFields(*this, "SELECT field, value FROM repos WHERE name=?", repo, fields, why))
        return false;
    // A spec has no row of its own, so having no fields and not existing are the same thing.
    if (fields->empty()) {
        SetWhy(why, "no repository " + repo);
        return false;
    }
    return true;
}

bool Store::DeleteRepoSpec(const std::string &repo, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM repos WHERE name=?");
        if (!q.Bind(repo).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no repository " + repo);
            return false;
        }
        return true;
    });
}

// DISTINCT is needed because a repository has one row for each field of its spec.
std::vector<std::string> Store::RepoNames(std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT DISTINCT name FROM repos ORDER BY name")
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// SSH keys.

bool Store::SetKey(const std::string &user, const std::string &scope, const std::string &key,
                   std::string *why)
{
    // One key is kept for each user and scope, and setting it again replaces the old one. The user
    // must exist, which the tables themselves do not enforce.
    return InTx(*this, why, [&]() {
        Stmt q(*this, "SELECT 1 FROM users WHERE name=?");
        if (q.Bind(user).Step() != SQLITE_ROW) {
            SetWhy(why, "no user " + user);
            return false;
        }
        return Stmt(*this, "INSERT OR REPLACE INTO keys VALUES(?,?,?)")
            .Bind(user)
            .Bind(scope)
            .Bind(key)
            .Run(why);
    });
}

// Needs the exact scope; a user's keys under other scopes stay.
bool Store::DeleteKey(const std::string &user, const std::string &scope, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM keys WHERE user=? AND scope=?");
        if (!q.Bind(user).Bind(scope).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no key " + scope + " for user " + user);
            return false;
        }
        return true;
    });
}

// Maps scope to key. A user without keys, or one that does not exist, gives an empty map and no
// error.
std::map<std::string, std::string> Store::Keys(const std::string &user, std::string *why)
{
    std::map<std::string, std::string> out;
    ReadFields(*this, "SELECT scope, key FROM keys WHERE user=?", user, &out, why);
    return out;
}

// Sorted by user and then scope, so the keys of one user stand together.
std::vector<KeyRec> Store::AllKeys(std::string *why)
{
    std::vector<KeyRec> out;
    Stmt(*this, "SELECT user, scope, key FROM keys ORDER BY user, scope")
        .Each([&](Stmt &r) { out.push_back({r.Text(0), r.Text(1), r.Text(2)}); }, why);
    return out;
}

// Server specs.

bool Store::SetServerSpec(const std::string &id, const std::map<std::string, std::string> &fields,
                          std::string *why)
{
    // Takes the same road as SetRepoSpec, but the fields are stored exactly as given.
    return InTx(*this, why, [&]() {
        return ReplaceFields(*this, "DELETE FROM servers WHERE id=?",
                             "INSERT INTO servers VALUES(?,?,?)", id, fields, why);
    });
}

// As with repositories, an id without fields is reported as missing. The map is cleared first, so
// what the caller had in it is lost even on failure.
bool Store::GetServerSpec(const std::string &id, std::map<std::string, std::string> *fields,
                          std::string *why)
{
    if (!ReadFields(*this, "SELECT field, value FROM servers WHERE id=?", id, fields, why))
        return false;
    if (fields->empty()) {
        SetWhy(why, "no server spec " + id);
        return false;
    }
    return true;
}

bool Store::DeleteServerSpec(const std::string &id, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM servers WHERE id=?");
        if (!q.Bind(id).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no server spec " + id);
            return false;
        }
        return true;
    });
}

// Again one row per field, so DISTINCT reduces them to one entry per id.
std::vector<std::string> Store::ServerIds(std::string *why)
{
    std::vector<std::string> out;
    Stmt(*this, "SELECT DISTINCT id FROM servers ORDER BY id")
        .Each([&](Stmt &r) { out.push_back(r.Text(0)); }, why);
    return out;
}

// LFS locks.

bool Store::AddLock(const std::string &repo, const std::string &path, const std::string &owner,
                    int64_t now, LfsLock *out, std::string *why)
{
    return InTx(*this, why, [&]() {
        // The table's UNIQUE(repo, path) would refuse a second lock as well; asking first lets the
        // message name the holder. The write lock is already held, so the answer stays true until
        // the insert.
        Stmt q(*this, "SELECT owner FROM locks WHERE repo=? AND path=?");
        if (q.Bind(repo).Bind(path).Step() == SQLITE_ROW) {
            SetWhy(why, path + " is already locked by " + q.Text(0));
            return false;
        }
        if (!Stmt(*this, "INSERT INTO locks(repo, path, owner, locked_at) VALUES(?,?,?,?)")
                 .Bind(repo)
                 .Bind(path)
                 .Bind(owner)
                 .Bind(now)
                 .Run(why))
            return false;
        // Filled before the commit, so the content of out counts only if the call returns true.
        if (out) {
            // The id column is the table's rowid, and this reads the one from the connection's
            // latest insert, so no other insert may come between. AUTOINCREMENT keeps the id of a
            // deleted lock from being given out again.
            out->id = sqlite3_last_insert_rowid(db);
            out->repo = repo;
            out->path = path;
            out->owner = owner;
            out->lockedAt = now;
        }
        return true;
    });
}

// Goes by the id alone, whoever holds the lock.
bool Store::DeleteLock(int64_t id, std::string *why)
{
    return InTx(*this, why, [&]() {
        Stmt q(*this, "DELETE FROM locks WHERE id=?");
        if (!q.Bind(id).Run(why))
            return false;
        if (q.Changes() == 0) {
            SetWhy(why, "no lock " + std::to_string(id));
            return false;
        }
        return true;
    });
}

// Ids rise with each insert, so the list runs from the oldest lock to the newest.
std::vector<LfsLock> Store::Locks(const std::string &repo, std::string *why)
{
    std::vector<LfsLock> out;
    Stmt(*this, "SELECT id, repo, path, owner, locked_at FROM locks WHERE repo=? ORDER BY id")
        .Bind(repo)
        .Each(
            [&](Stmt &r) {
                LfsLock l;
                l.id = r.Int(0);
                l.repo = r.Text(1);
                l.path = r.Text(2);
                l.owner = r.Text(3);
                l.lockedAt = r.Int(4);
                out.push_back(l);
            },
            why);
    return out;
}

bool Store::GetLock(int64_t id, LfsLock *out, std::string *why)
{
    // Cleared so that a false result can be told apart: an empty why means there is no such lock,
    // any other text a database error.
    SetWhy(why, std::string());
    bool found = false;
    Stmt(*this, "SELECT id, repo, path, owner, locked_at FROM locks WHERE id=?")
        .Bind(id)
        .Each(
            [&](Stmt &r) {
                out->id = r.Int(0);
                out->repo = r.Text(1);
                out->path = r.Text(2);
                out->owner = r.Text(3);
                out->lockedAt = r.Int(4);
                found = true;
            },
            why);
    return found;
}

// Switches.

bool Store::SetSwitch(const std::string &name, const std::string &value, std::string *why)
{
    // An empty value removes the row, so an unset switch and one set to empty read the same in
    // GetSwitch.
    return InTx(*this, why, [&]() {
        if (value.empty())
            return Stmt(*this, "DELETE FROM switches WHERE name=?").Bind(name).Run(why);
        return Stmt(*this, "INSERT OR REPLACE INTO switches VALUES(?,?)")
            .Bind(name)
            .Bind(value)
            .Run(why);
    });
}

// Empty for a switch that is not set, and also on an error, when why is written too.
std::string Store::GetSwitch(const std::string &name, std::string *why)
{
    Stmt q(*this, "SELECT value FROM switches WHERE name=?");
    int rc = q.Bind(name).Step();
    if (rc == SQLITE_ROW)
        return q.Text(0);
    if (rc != SQLITE_DONE)
        SetWhy(why, q.Error());
    return std::string();
}

// Holds just the switches that are set, since SetSwitch stores no empty values.
std::map<std::string, std::string> Store::Switches(std::string *why)
{
    std::map<std::string, std::string> out;
    Stmt(*this, "SELECT name, value FROM switches")
        .Each([&](Stmt &r) { out[r.Text(0)] = r.Text(1); }, why);
    return out;
}

bool Store::Check(std::string *why)
{
    // SQLite answers with the single row "ok" for a sound database and otherwise with one row per
    // problem, of which the first goes into why.
    Stmt q(*this, "PRAGMA integrity_check");
    if (q.Step() == SQLITE_ROW && q.Text(0) == "ok")
        return true;
    SetWhy(why, "database check failed: " + q.Text(0));
    return false;
}

}  // namespace standin
