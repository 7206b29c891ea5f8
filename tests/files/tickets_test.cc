/*
 * Checks a ticket file of port=user:value lines: parsing, lookup, listing and rewriting, then what
 * happens when writes fail or processes compete. The helpers Listing, Lookup and Update make a new
 * Tickets object for each call, because one object serves a single operation, so state passes
 * between steps only through the file. After updates the tests also look at the mode, which must
 * be 0400, and at the directory, where no temporary or lock may remain.
 */
#include "files/tickets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "tests/files/filetest.h"

namespace {

using filetest::Exists;
using filetest::ModeOf;
using filetest::Slurp;
using filetest::Spit;
using filetest::TempDir;
using filetest::UmaskScope;

// Keeps a missing ticket, which is a null pointer, apart from an empty one when results are
// compared.
std::string Str(const char *p) {
    return p ? std::string(p) : std::string("(null)");
}

std::string Listing(const std::string &path) {
    StrBuf name(path.c_str());
    Tickets t(&name);
    StrBuf out;
    t.List(out);
    return std::string(out.Text(), out.Length());
}

// The ticket text is copied into the returned string before t is destroyed, so no pointer outlives
// the object.
std::string Lookup(const std::string &path, const char *port, const char *user) {
    StrBuf name(path.c_str());
    Tickets t(&name);
    return Str(t.GetTicket(StrPtr(port), StrPtr(user)));
}

// Error text, or "" when none.
std::string Update(const std::string &path, const char *port, const char *user, const char *value,
                   int remove = 0) {
    StrBuf name(path.c_str());
    Tickets t(&name);
    Error e;
    t.UpdateTicket(StrPtr(port), StrPtr(user), StrPtr(value), remove, &e);
    if (!e.Test()) return "";
    StrBuf text;
    e.Fmt(&text);
    return std::string(text.Text(), text.Length());
}

// Names in a directory other than "." and "..".
std::set<std::string> DirNames(const std::string &dir) {
    // Stays empty if the directory cannot be opened, which fails the comparisons that expect a
    // name in it.
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *ent = readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        closedir(d);
    }
    return out;
}

// Restores the mode in the destructor, so leaving a loop pass or a test early cannot carry it into
// the next.
class CaseModeScope {
public:
    explicit CaseModeScope(int mode) : saved(StrPtr::CaseMode) { StrPtr::CaseMode = mode; }
    ~CaseModeScope() { StrPtr::CaseMode = saved; }

private:
    int saved;
};

// The port ends at the first '=', so "h=x=y:z" has port "h" and user "x=y". What follows must hold
// a ':', or the line is refused. Empty ports, users and values are accepted. One wrong character
// among the six, as in "**++*x", costs a user the marker treatment.
TEST(Tickets, ParseTable) {
    struct Row {
        std::string line;
        bool accepted;
        const char *port, *user, *value;
    } rows[] = {
        {"host:1666=bob:ABC123", true, "host:1666", "bob", "ABC123"},
        // An ordinary user runs to the last ':'.
        {"host:1666=dom:bob:ABC", true, "host:1666", "dom:bob", "ABC"},
        // A marker user ends at the first ':', so the value keeps its colons.
        {"10.0.0.1:1666=**++**:AA:BB:CC", true, "10.0.0.1:1666", "**++**", "AA:BB:CC"},
        {"h:1=++++++:AA:BB", true, "h:1", "++++++", "AA:BB"},
        {"h:1=******:X:Y", true, "h:1", "******", "X:Y"},
        {"h:1=**++*x:AA:BB", true, "h:1", "**++*x:AA", "BB"},  // not quite a marker
        {"h:1=bob:", true, "h:1", "bob", ""},
        {"=bob:v", true, "", "bob", "v"},
        {"h=x=y:z", true, "h", "x=y", "z"},
        {"h:1=:v", true, "h:1", "", "v"},
        {"no equals sign", false, "", "", ""},
        {"h:1=nocolon", false, "", "", ""},
        {"h:1=**++**", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        StrBuf port, user, value;
        bool ok = Tickets::ParseLine(StrPtr(r.line.c_str()), &port, &user, &value);
        ASSERT_EQ(ok, r.accepted);
        if (!ok) continue;
        EXPECT_STREQ(port.Text(), r.port);
        EXPECT_STREQ(user.Text(), r.user);
        EXPECT_STREQ(value.Text(), r.value);
    }
}

TEST(Tickets, ReadsEveryLineEnd) {
    TempDir d;
    // LF, CR LF and a lone CR; a CR that ends the first 4096-byte block
    // still belongs to its own line only.
    std::string first = "big:1=u:" + std::string(4095 - 8, 'x');
    ASSERT_EQ(first.size(), 4095u);
    // "big:1=u:" is 8 bytes, so with 4087 x's the CR is byte 4096, the last of the block, and
    // whether an LF follows is known only from the next block. Here none does. The junk line is
    // skipped, and the last line counts without a line end.
    Spit(d / "t", first + "\r" + "a:1=u:A\r\nb:1=u:B\rjunk\nc:1=u:C");
    EXPECT_EQ(Listing(d / "t"),
              "big:1 (u) " + std::string(4087, 'x') + "\na:1 (u) A\nb:1 (u) B\nc:1 (u) C\n");
}

TEST(Tickets, LookupPortKeysAndCaseModes) {
    TempDir d;
    Spit(d / "t",
         "localhost:1666=bob:T1\n"
         "Server:1666=alice:T2\n"
         "wild:1=******:T3\n"
         "localhost:1666=bob:SHADOWED\n");
    std::string t = d / "t";

    // Port keys: a bare number is a port on localhost; ASCII case of the
    // port never matters.
    EXPECT_EQ(Lookup(t, "1666", "bob"), "T1");
    EXPECT_EQ(Lookup(t, "LOCALHOST:1666", "bob"), "T1");
    EXPECT_EQ(Lookup(t, "server:1666", "alice"), "T2");
    EXPECT_EQ(Lookup(t, "other:1666", "bob"), "(null)");

    // User names by case mode: exact in 0 and 2, folded in 1.
    struct Row {
        int mode;
        const char *user;
        const char *want;
    } rows[] = {
        {0, "bob", "T1"},     {0, "BOB", "(null)"}, {1, "BOB", "T1"},
        {2, "BOB", "(null)"}, {2, "bob", "T1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.user);
        CaseModeScope mode(r.mode);
        EXPECT_EQ(Lookup(t, "1666", r.user), r.want);
    }

    // "******" on either side matches; the first entry of the port wins.
    EXPECT_EQ(Lookup(t, "wild:1", "anyone"), "T3");
    EXPECT_EQ(Lookup(t, "1666", "******"), "T1");
    EXPECT_EQ(Lookup(t, "server:1666", "******"), "T2");

    // One object, one operation.
    StrBuf name(t.c_str());
    Tickets once(&name);
    EXPECT_EQ(Str(once.GetTicket(StrPtr("1666"), StrPtr("bob"))), "T1");
    // The ticket is in the file, yet a second call on the same object finds nothing.
    EXPECT_EQ(once.GetTicket(StrPtr("1666"), StrPtr("bob")), nullptr);
}

// "******" stands for anybody in GetTicket but is just a name here, so d:4 is left out. The output
// has no user column, unlike that of List.
TEST(Tickets, ListUserIsExact) {
    TempDir d;
    Spit(d / "trust", "a:1=**++**:AA:BB\nb:2=++++++:CC\nc:3=**++**:DD\nd:4=******:EE\n");
    StrBuf name((d / "trust").c_str());
    Tickets t(&name);
    StrBuf out;
    t.ListUser(StrPtr("**++**"), out);
    EXPECT_STREQ(out.Text(), "a:1 AA:BB\nc:3 DD\n");
}

// An update reads the whole file, changes the first matching entry in place and writes everything
// back. Lines that do not parse are lost on the way and CR LF becomes LF, but later duplicates
// such as SECOND stay. The mode ends as 0400 although the umask is 002.
TEST(Tickets, UpdateRewritesInOrder) {
    TempDir d;
    UmaskScope mask(002);
    std::string t = d / "t";
    Spit(t,
         "a:1=bob:OLD\n"
         "garbage line\n"
         "b:2=******:ANY\n"
         "a:1=bob:SECOND\n"
         "c:3=x:nocolon=here\r\n");

    EXPECT_EQ(Update(t, "a:1", "bob", "NEW"), "");
    EXPECT_EQ(Slurp(t), "a:1=bob:NEW\nb:2=******:ANY\na:1=bob:SECOND\nc:3=x:nocolon=here\n");
    EXPECT_EQ(ModeOf(t), 0400);

    // A replaced "******" entry becomes the caller's; new entries go last;
    // a bare port is stored under localhost.
    EXPECT_EQ(Update(t, "b:2", "carol", "MINE"), "");
    EXPECT_EQ(Update(t, "1666", "dave", "D"), "");
    EXPECT_EQ(Slurp(t),
              "a:1=bob:NEW\nb:2=carol:MINE\na:1=bob:SECOND\nc:3=x:nocolon=here\n"
              "localhost:1666=dave:D\n");

    // A removal reaches the first duplicate only; one that matches nothing
    // still rewrites.
    EXPECT_EQ(Update(t, "A:1", "bob", "", 1), "");
    EXPECT_EQ(Update(t, "zz:9", "nobody", "", 1), "");
    EXPECT_EQ(Slurp(t),
              "b:2=carol:MINE\na:1=bob:SECOND\nc:3=x:nocolon=here\nlocalhost:1666=dave:D\n");

    // Nothing but the file stays behind: no temporary, no lock.
    EXPECT_EQ(DirNames(d.Path()), (std::set<std::string>{"t"}));
}

TEST(Tickets, UpdateOfMissingFile) {
    TempDir d;
    for (int mask : {002, 022, 077}) {
        SCOPED_TRACE(mask);
        UmaskScope scope(mask);
        // The mask goes into the name, so every pass starts without a file and creates its own.
        std::string t = d / ("t" + std::to_string(mask));
        EXPECT_EQ(Update(t, "h:1", "u", "V"), "");
        EXPECT_EQ(Slurp(t), "h:1=u:V\n");
        EXPECT_EQ(ModeOf(t), 0400);
    }
    std::string empty = d / "empty";
    // Removing from a file that does not exist still creates it, with no entries.
    EXPECT_EQ(Update(empty, "h:1", "u", "", 1), "");
    EXPECT_TRUE(Exists(empty));
    EXPECT_EQ(Slurp(empty), "");
}

// An empty name, a directory and a FIFO are passed over without an error, even by Update, so a
// caller cannot tell from the error that nothing was stored. Opening a FIFO for reading normally
// waits for a writer, so these calls must also return promptly. The FIFO must not be replaced by a
// regular file.
TEST(Tickets, UnusablePathsDoNothing) {
    TempDir d;
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    for (const std::string &p : {std::string(), d / "dir", d / "fifo"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(Lookup(p, "h:1", "u"), "(null)");
        EXPECT_EQ(Update(p, "h:1", "u", "V"), "");
        EXPECT_EQ(Listing(p), "");
    }
    struct stat st;
    ASSERT_EQ(lstat((d / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(DirNames(d.Path()), (std::set<std::string>{"dir", "fifo"}));
}

// An entry is accepted only if its line would parse back to the same three parts. User "u" with
// value "A:B" would come back as user "u:A" with value "B", and port "h=1" would come back as "h".
// A refusal leaves the old file and the directory as they were.
TEST(Tickets, RefusesEntriesThatWouldNotReadBack) {
    TempDir d;
    std::string t = d / "t";
    Spit(t, "h:1=u:KEEP\n", 0400);
    struct Row {
        const char *port, *user, *value;
    } rows[] = {
        {"h:1", "u", "V\nh:1=**++**:EVIL"},  // a planted second line
        {"h:1", "u", "V\rX"},
        {"h:1", "u\n", "V"},
        {"h=1", "u", "V"},          // '=' in the port
        {"h:1", "u", "A:B"},        // an ordinary user's value with ':'
        {"h:1", "******x:y", "V"},  // reads back as marker user "******x"
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.port) + " " + r.user + " " + r.value);
        EXPECT_NE(Update(t, r.port, r.user, r.value).find("would not read back"),
                  std::string::npos);
        EXPECT_EQ(Slurp(t), "h:1=u:KEEP\n");
    }
    EXPECT_EQ(DirNames(d.Path()), (std::set<std::string>{"t"}));

    // Fingerprints under a marker keep their colons.
    EXPECT_EQ(Update(t, "h:1", "**++**", "AB:CD:EF"), "");
    EXPECT_EQ(Lookup(t, "h:1", "**++**"), "AB:CD:EF");
}

TEST(Tickets, FailedWriteKeepsTheOldFile) {
    TempDir d;
    std::string t = d / "t";
    Spit(t, "h:1=u:OLD\n", 0400);
    // The file size limit makes the temporary's write fail part way.
    int status = filetest::InChild([&] {
        // Without this, going over the limit would kill the process instead of making the write
        // fail. Both settings are made in a child, so they do not reach the other tests. The old
        // line takes 10 bytes and the new one 71, well over the limit of 16.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error = Update(t, "h:2", "v", std::string(64, 'x').c_str());
        return error.empty() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Slurp(t), "h:1=u:OLD\n");
    EXPECT_EQ(ModeOf(t), 0400);
    EXPECT_EQ(DirNames(d.Path()), (std::set<std::string>{"t"}));
}

// Each process adds its own ports, h0:0 to h3:1, eight entries in all. An update rewrites the
// whole file, so if two of them read the same old version, one entry would be lost; finding all
// eight shows that updates take turns.
TEST(Tickets, ConcurrentUpdatersAllLand) {
    TempDir d;
    std::string t = d / "t";
    const int kProcs = 4, kEach = 2;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice. The child leaves through _exit for the same reason, with its number of failed
        // updates as status.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string port = "h" + std::to_string(p) + ":" + std::to_string(i);
                std::string value = "v" + std::to_string(p * 10 + i);
                bad += !Update(t, port.c_str(), "u", value.c_str()).empty();
            }
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kEach; ++i) {
            std::string port = "h" + std::to_string(p) + ":" + std::to_string(i);
            EXPECT_EQ(Lookup(t, port.c_str(), "u"), "v" + std::to_string(p * 10 + i));
        }
    }
    EXPECT_EQ(ModeOf(t), 0400);
    EXPECT_EQ(DirNames(d.Path()), (std::set<std::string>{"t"}));
}

// Watches the directory while another process rewrites the file many
// times: every temporary and every new ticket file is the owner's alone
// from the moment it exists, even with no umask at all.
TEST(Tickets, NeverReadableByOthersWhileWritten) {
    TempDir d;
    std::string t = d / "t";
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch must be in place before the fork, or the first files could appear unseen.
    ASSERT_GE(inotify_add_watch(in, d.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        umask(0);
        int bad = 0;
        for (int i = 0; i < 40; ++i)
            bad += !Update(t, "h:1", "u", std::to_string(i).c_str()).empty();
        _exit(bad);
    }

    int checkedTemps = 0, checkedFiles = 0;
    std::set<int> modes;
    bool running = true;
    while (running) {
        // The exit check comes before the read, so once the child is gone one more pass collects
        // the events still queued, this time without waiting. While it runs, the 50 ms limit on
        // poll brings the loop back to this check.
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            running = false;
        }
        pollfd pfd = {in, POLLIN, 0};
        poll(&pfd, 1, running ? 50 : 0);
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                // Events vary in size: the name follows the header and its padded length is in
                // len. The pointer moves on first, so the continue statements below cannot repeat
                // an event.
                p += sizeof(inotify_event) + ev->len;
                std::string name = ev->len ? ev->name : "";
                if (name.compare(0, 4, "tmp.") != 0 && name != "t") continue;
                int fd = open((d / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                if (fd < 0) continue;  // already renamed or replaced
                struct stat st;
                if (fstat(fd, &st) == 0) {
                    // Read from the open descriptor, so the mode belongs to the file that was
                    // opened even if the name has since passed to another.
                    modes.insert(st.st_mode & 0777);
                    ++(name == "t" ? checkedFiles : checkedTemps);
                }
                close(fd);
            }
        }
    }
    close(in);
    // If every file had vanished before it could be opened, the loop over modes would pass without
    // having checked anything.
    EXPECT_GT(checkedTemps + checkedFiles, 0);
    for (int m : modes) EXPECT_EQ(m & 077, 0) << std::oct << m;
    EXPECT_EQ(Lookup(t, "h:1", "u"), "39");
    EXPECT_EQ(ModeOf(t), 0400);
}

}  // namespace
