// Store: the stand-in server's one SQLite database under its root.
//
// Users (with the MD5 digest of their password, which the login challenge
// needs), tickets, groups, permission lines, depots, repository specs, SSH
// keys, server specs, LFS locks and the fault switches.  Every change runs
// in a transaction; a caller that needs several changes to be one holds a
// Store::Transaction around them.  Connections in other processes share the
// file safely (write-ahead log, busy timeout).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace standin {

struct UserRec {
    std::string name;
    std::string email;
    std::string fullName;
    std::string digest;  // MD5 of the password, upper-case hex
};

// One permission line, in table order: later lines override earlier ones.
struct PermLine {
    std::string mode;  // list, read, open, write, admin, super, =read, ...
    bool isGroup = false;
    std::string who;   // user or group name, "*" for every one
    std::string host;  // client address pattern, "*" for any
    std::string path;  // "//depot/..." or "-//depot/..." to exclude
};

// One graph-permission line: who holds which level on the repositories a
// pattern names (standin/graphperm.h).
struct GraphPermLine {
    std::string level;  // read, write-all, create-repo, admin
    bool isGroup = false;
    std::string who;      // user or group name, "*" for every user
    std::string pattern;  // "//depot", "//depot/name", "//depot/...", ...
};

struct KeyRec {
    std::string user;
    std::string scope;
    std::string key;  // "type base64 [comment]"
};

struct LfsLock {
    int64_t id = 0;
    std::string repo;
    std::string path;
    std::string owner;
    int64_t lockedAt = 0;
};

class Store {
public:
    // The database file's name under the root.
    static const char *DbName();

    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Makes a new server root: the directory (0700; it may exist if empty
    // or hold only what an interrupted Init left), the database (0600) and
    // the folders for repositories and LFS objects.  Nothing is left behind
    // when it fails.
    static bool Init(const std::string &dir, std::string *why);

    // Opens the database of an existing root.
    bool Open(const std::string &dir, std::string *why);
    void Close();
    bool IsOpen() const { return db != nullptr; }
    bool InTransaction() const { return depth > 0; }

    // The database layout this build writes; Open upgrades older ones.
    static int SchemaVersion();
    const std::string &Root() const { return root; }

    // Groups changes into one; a Transaction left without Commit rolls
    // back.  Nested ones join the outer one, and a nested one left without
    // Commit makes the outer one roll back too: a caller that goes on after
    // an inner failure must not commit half a change.
    class Transaction {
    public:
        explicit Transaction(Store &s);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;
        bool Ok() const { return ok; }
        const std::string &Why() const { return why; }
        bool Commit();

    private:
        Store &store;
        bool ok = false;
        bool outer = false;
        bool done = false;
        std::string why;
    };

    // Users.  The password is given in the clear and stored as its digest.
    bool AddUser(const UserRec &u, const std::string &password, std::string *why);
    bool SetPassword(const std::string &user, const std::string &password, std::string *why);
    bool DeleteUser(const std::string &user, std::string *why);
    bool GetUser(const std::string &user, UserRec *out, std::string *why);
    std::vector<std::string> Users(std::string *why);
    static std::string PasswordDigest(const std::string &password);

    // Tickets, one per user and client host.
    bool SetTicket(const std::string &user, const std::string &host, const std::string &ticket,
                   int64_t expires, std::string *why);
    // Empty when there is none or it has expired at now.
    std::string GetTicket(const std::string &user, const std::string &host, int64_t now,
                          std::string *why);
    bool DeleteTickets(const std::string &user, std::string *why);
    // Every ticket of the user stops being valid (kept, as expired).
    bool ExpireTickets(const std::string &user, std::string *why);

    // Groups: adding members to a group that does not exist creates it.
    bool AddGroupMembers(const std::string &group, const std::vector<std::string> &users,
                         std::string *why);
    bool DeleteGroup(const std::string &group, std::string *why);
    std::vector<std::string> GroupMembers(const std::string &group, std::string *why);
    std::vector<std::string> GroupsOf(const std::string &user, std::string *why);

    // Permission lines.
    bool AddPermLine(const PermLine &p, std::string *why);
    bool ClearPermLines(std::string *why);
    std::vector<PermLine> PermLines(std::string *why);

    // Graph permission lines, in the order they were added.
    bool AddGraphPerm(const GraphPermLine &g, std::string *why);
    bool ClearGraphPerms(std::string *why);
    std::vector<GraphPermLine> GraphPerms(std::string *why);

    // Depots and repository specs (field -> value).
    bool AddDepot(const std::string &name, const std::string &type, std::string *why);
    bool DepotExists(const std::string &name, std::string *type, std::string *why);
    std::vector<std::string> Depots(std::string *why);
    bool SetRepoSpec(const std::string &repo, const std::map<std::string, std::string> &fields,
                     std::string *why);
    bool GetRepoSpec(const std::string &repo, std::map<std::string, std::string> *fields,
                     std::string *why);
    bool DeleteRepoSpec(const std::string &repo, std::string *why);
    // Every repository that has a spec, in name order.
    std::vector<std::string> RepoNames(std::string *why);

    // SSH public keys, one per user and scope.
    bool SetKey(const std::string &user, const std::string &scope, const std::string &key,
                std::string *why);
    bool DeleteKey(const std::string &user, const std::string &scope, std::string *why);
    std::map<std::string, std::string> Keys(const std::string &user, std::string *why);
    // Every key, by user and scope.
    std::vector<KeyRec> AllKeys(std::string *why);

    // Server specs: field -> value, replaced whole by SetServerSpec.
    bool SetServerSpec(const std::string &id, const std::map<std::string, std::string> &fields,
                       std::string *why);
    bool GetServerSpec(const std::string &id, std::map<std::string, std::string> *fields,
                       std::string *why);
    bool DeleteServerSpec(const std::string &id, std::string *why);
    // Every server id that has a spec, in order.
    std::vector<std::string> ServerIds(std::string *why);

    // LFS locks: one per repository and path.
    bool AddLock(const std::string &repo, const std::string &path, const std::string &owner,
                 int64_t now, LfsLock *out, std::string *why);
    bool DeleteLock(int64_t id, std::string *why);
    std::vector<LfsLock> Locks(const std::string &repo, std::string *why);
    // The lock of that id, whatever its repository; false without one (why
    // empty) or when the store fails.
    bool GetLock(int64_t id, LfsLock *out, std::string *why);

    // Fault switches and settings: name -> value; an empty value clears.
    bool SetSwitch(const std::string &name, const std::string &value, std::string *why);
    std::string GetSwitch(const std::string &name, std::string *why);
    std::map<std::string, std::string> Switches(std::string *why);

    // "ok" from SQLite's integrity check.
    bool Check(std::string *why);

private:
    friend class Transaction;
    friend class Stmt;
    bool Exec(const char *sql, std::string *why);
    std::string LastError() const;

    sqlite3 *db = nullptr;
    std::string root;
    bool Upgrade(std::string *why);

    int depth = 0;             // open Transactions
    bool innerFailed = false;  // a nested Transaction ended without Commit
};

}  // namespace standin
