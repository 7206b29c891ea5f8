// A push's command list read as receive-pack reads it, on its way to the
// Git program that serves the push: what ends the list, which names Git
// would refuse, whether the push is atomic, a gzip body, the check handed
// to the hook, and that the program gets the stream unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qbpushcommands.h"
#include "tests/util/debugcapture.h"
#include "util/gitref.h"
#include "util/qbfiles.h"

namespace {

// In a command's old id place, forty zeros mean that the ref does not exist yet, in the new id
// place that it is to be deleted.
const std::string kZero(40, '0');
const std::string kOld(40, 'a');
// Forty digits in both lower and upper case, so that the ordinary commands below also need ids of
// either case to be accepted.
const std::string kNew = "0123456789abcdef0123456789ABCDEF01234567";

// Frames a payload as one pkt-line: four hex digits, which count themselves, then the bytes.
// "hello\n" is 6 bytes and becomes "000ahello\n"; an empty payload gives "0004". The flush "0000"
// is no framed line, so the tests write it out by hand. The payload may hold NULs, as its size and
// not a terminator sets the length, but more than 65531 bytes would not fit the four digits.
std::string Pkt(const std::string &payload) {
    char length[5];
    snprintf(length, sizeof length, "%04zx", payload.size() + 4);
    return length + payload;
}

// Packs the data as one complete gzip member in a single deflate call. Adding 16 to the window
// bits makes zlib write a gzip header and trailer instead of its own. The buffer has to hold the
// whole result at once, otherwise deflate would not return Z_STREAM_END; the 64 spare bytes leave
// room for the larger gzip wrapping, and total_out then trims the rest.
std::string Gzip(const std::string &data) {
    z_stream z = {};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    std::string out(compressBound(data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What the scanner found, held by value because each reader is gone at the end of its loop pass.
struct Read {
    bool complete;
    size_t commands;
    QB::StrVec refused;
    bool atomic;
};

// The stream read whole, then in pieces of every size up to 9: the same.
Read ReadStream(const std::string &stream, bool gzip) {
    Read whole{};
    // Piece 0 stands for the whole stream in one Feed. The small sizes make a cut fall inside
    // every kind of field: with pieces of 3, the first Feed brings three digits of the first
    // line's length and the next one the fourth.
    for (size_t piece = 0; piece <= 9; ++piece) {
        QB::PushStreamReader reader(gzip);
        const size_t step = piece == 0 ? stream.size() + 1 : piece;
        // Feeding stops as soon as the reader is done, so what follows the list is handed over
        // only where it shares a piece with the list's end. The min keeps the last piece within
        // the stream.
        for (size_t at = 0; at < stream.size() && !reader.Done(); at += step)
            reader.Feed(stream.data() + at, std::min(step, stream.size() - at));
        // Called even when the list has already ended: a complete result must stay complete, while
        // a list still open at this point must come out incomplete.
        reader.End();
        const QB::PushCommandScanner &s = reader.Scanner();
        const Read got{s.Complete(), s.Commands(), s.Refused(), s.Atomic()};
        // The undivided read is the yardstick for the nine others and the value returned, so the
        // caller compares its expectations only once.
        if (piece == 0) {
            whole = got;
            continue;
        }
        EXPECT_EQ(whole.complete, got.complete) << "pieces of " << piece;
        EXPECT_EQ(whole.commands, got.commands) << "pieces of " << piece;
        EXPECT_EQ(whole.refused, got.refused) << "pieces of " << piece;
        EXPECT_EQ(whole.atomic, got.atomic) << "pieces of " << piece;
    }
    return whole;
}

TEST(PushCommands, TheListAsReceivePackReadsIt) {
    // The start of a command that creates a ref; each case appends the name, and after it whatever
    // the case is about.
    const std::string create = kZero + " " + kNew + " ";
    // The leading NUL closes the ref name and opens the capabilities, so this can be appended
    // straight to a name.
    const std::string caps = std::string(1, '\0') + "report-status side-band-64k";
    const std::string pack = "PACK\x00\x00\x00\x02garbage that is never read";
    // A refused name still counts as a command: the four funny names give 4 commands and 4
    // refusals. When the list breaks off, the commands read before the break still count, so
    // "00g0" after one good line gives complete false but commands 1. Names are expected with just
    // one final line feed removed: "refs/heads/x\n\n" is kept as "refs/heads/x\n". In the overlong
    // line, "fff4" is 65524, the 65520 payload bytes plus the 4 digits.
    const struct {
        const char *what;
        std::string stream;
        bool complete;
        size_t commands;
        QB::StrVec refused;
        bool atomic;
    } cases[] = {
        {"two commands, then the pack",
         Pkt(create + "refs/heads/main" + caps + "\n") +
             Pkt(kOld + " " + kZero + " refs/tags/v1\n") + "0000" + pack,
         true,
         2,
         {},
         false},
        {"nothing to push", "0000", true, 0, {}, false},
        {"a name with a line feed, as the hook would see two lines",
         Pkt(create + "refs/heads/victim\n" + kOld + " " + kNew + " refs/heads/main" + caps +
             "\n") +
             "0000" + pack,
         true,
         1,
         {"refs/heads/victim\n" + kOld + " " + kNew + " refs/heads/main"},
         false},
        {"a name ending in a line feed: only the last one is dropped",
         Pkt(create + "refs/heads/x\n\n") + "0000",
         true,
         1,
         {"refs/heads/x\n"},
         false},
        {"a carriage return",
         Pkt(create + "refs/heads/x\r\n") + "0000",
         true,
         1,
         {"refs/heads/x\r"},
         false},
        {"a NUL ends the name, the capabilities follow on any line",
         Pkt(create + "refs/heads/x" + caps + "\n") +
             Pkt(create + "refs/heads/y" + std::string(1, '\0') + "atomic\n") + "0000",
         true,
         2,
         {},
         true},
        {"atomic with a value, beside other words",
         Pkt(create + "refs/heads/x" + std::string(1, '\0') + "report-status atomic=yes\n") +
             "0000",
         true,
         1,
         {},
         true},
        {"a word that only begins like atomic",
         Pkt(create + "refs/heads/x" + std::string(1, '\0') + "atomicity\n") + "0000",
         true,
         1,
         {},
         false},
        {"names receive-pack calls funny",
         Pkt(create + "HEAD\n") + Pkt(create + "refs/x\n") + Pkt(create + "refs/heads/a..b\n") +
             Pkt(create + "\n") + "0000",
         true,
         4,
         {"HEAD", "refs/x", "refs/heads/a..b", ""},
         false},
        {"upper-case ids",
         Pkt(kZero + " " + std::string(40, 'A') + " refs/heads/x\n") + "0000",
         true,
         1,
         {},
         false},
        {"shallow lines pass",
         Pkt("shallow " + kOld + "\n") + Pkt(create + "refs/heads/x\n") + "0000",
         true,
         1,
         {},
         false},
        {"a certificate's lines are not commands",
         Pkt("push-cert" + caps + "\n") + Pkt("certificate version 0.1\n") + Pkt("\n") +
             Pkt(create + "refs/heads/in\ncert\n") + Pkt("push-cert-end\n") +
             Pkt(create + "refs/heads/x\n") + "0000",
         true,
         1,
         {},
         false},
        {"a flush inside a certificate ends the list",
         Pkt("push-cert\n") + Pkt("line\n") + "0000" + pack,
         true,
         0,
         {},
         false},
        {"a shallow line's capabilities are not read",
         Pkt("shallow " + kOld + std::string(1, '\0') + "atomic\n") +
             Pkt(create + "refs/heads/x\n") + "0000",
         true,
         1,
         {},
         false},
        {"a delimiter ends the list",
         Pkt(create + "refs/heads/x\n") + "0001" + pack,
         true,
         1,
         {},
         false},
        // receive-pack dies on these before its hook runs.
        {"a delimiter inside a certificate", Pkt("push-cert\n") + "0001", false, 0, {}, false},
        {"a shallow line without an id",
         Pkt("shallow " + kOld.substr(1) + "\n") + Pkt(create + "refs/heads/x\n") + "0000",
         false,
         0,
         {},
         false},
        {"an error line",
         Pkt("ERR stop\n") + Pkt(create + "refs/heads/x\n") + "0000",
         false,
         0,
         {},
         false},
        {"an error line inside a certificate",
         Pkt("push-cert\n") + Pkt("ERR stop\n") + Pkt("push-cert-end\n") + "0000",
         false,
         0,
         {},
         false},
        {"a length that is no number",
         Pkt(create + "refs/heads/x\n") + "00g0",
         false,
         1,
         {},
         false},
        {"a length of 3", "0003", false, 0, {}, false},
        {"a line longer than receive-pack takes",
         "fff4" + std::string(65520, 'x'),
         false,
         0,
         {},
         false},
        {"an empty line", "0004", false, 0, {}, false},
        {"a line that is no command", Pkt("hello\n") + "0000", false, 0, {}, false},
        {"an id one digit short",
         Pkt(kZero + " " + kNew.substr(1) + " refs/heads/x\n") + "0000",
         false,
         0,
         {},
         false},
        {"the stream ends in the list", Pkt(create + "refs/heads/x\n"), false, 1, {}, false},
        {"the stream ends in a line",
         Pkt(create + "refs/heads/x\n").substr(0, 30),
         false,
         0,
         {},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expectations hold for both forms. With gzip the pieces cut the compressed bytes, so
        // one small Feed may yield nothing or several lines at once.
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(gzip ? "gzip" : "plain");
            const Read got = ReadStream(gzip ? Gzip(c.stream) : c.stream, gzip);
            EXPECT_EQ(c.complete, got.complete);
            EXPECT_EQ(c.commands, got.commands);
            EXPECT_EQ(c.refused, got.refused);
            EXPECT_EQ(c.atomic, got.atomic);
        }
    }
}

// Whether a push is atomic, read from the same bytes by the scanner and by
// git receive-pack: a branch renamed out of a folder, which receive-pack
// makes one update at a time but refuses as one transaction, so that the
// refs afterwards tell how it read the capabilities.
class AtomicAsReceivePackReadsIt : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
        // X's.
        char pattern[] = "/tmp/korvo-atomic.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        repo = root + "/repo.git";
        ASSERT_EQ(0, Git({"init", "-q", "--bare", repo}));
        std::string tree;
        // With nothing on its input, mktree writes the empty tree. Git prints the id with a line
        // feed after it, hence the cut to 40 characters here and for the commit.
        ASSERT_EQ(0, Git({"--git-dir=" + repo, "mktree"}, "/dev/null", &tree));
        ASSERT_EQ(0, Git({"--git-dir=" + repo, "commit-tree", "-m", "one", tree.substr(0, 40)},
                         "/dev/null", &id));
        id = id.substr(0, 40);
        ASSERT_TRUE(QB::IsSha1(id)) << id;
        // While this ref exists, refs/heads/feature/x cannot, because feature/x is then a folder
        // of refs. The atomic test rests on that clash.
        ASSERT_EQ(0, Git({"--git-dir=" + repo, "update-ref", "refs/heads/feature/x/y", id}));
        // Without any object names on its input, pack-objects writes a pack of no objects: a
        // 12-byte header and a 20-byte SHA-1, 32 bytes in all. A push that creates a ref must
        // bring a pack, and the commit it names is already in the repository.
        ASSERT_EQ(0, Git({"--git-dir=" + repo, "pack-objects", "-q", "--stdout"}, "/dev/null",
                         &emptyPack));
        ASSERT_EQ(32u, emptyPack.size());
    }
    void TearDown() override { QB::RemoveDir(root, true, true); }

    // git with the arguments in a fixed environment, its standard input
    // from a file, its standard output to out (or nowhere): the exit status.
    int Git(const std::vector<std::string> &args, const std::string &input = "/dev/null",
            std::string *out = nullptr) {
        // The pipe is made for every call, but the child writes to it only when out is given.
        int fds[2];
        if (pipe(fds) != 0) return -1;
        const std::string home = "HOME=" + root;
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(input.c_str(), O_RDONLY);
            const int null = open("/dev/null", O_WRONLY);
            dup2(in, STDIN_FILENO);
            dup2(out ? fds[1] : null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // Both ends go once standard output has its own copy. A write end left open here would
            // be inherited by git as well, and with no out given the parent would wait on it
            // needlessly.
            close(fds[0]);
            close(fds[1]);
            std::vector<const char *> argv = {"git"};
            for (const std::string &arg : args) argv.push_back(arg.c_str());
            argv.push_back(nullptr);
            // HOME points into the temporary directory and the system file is switched off, so the
            // machine's own Git settings cannot change the outcome. The names are there because
            // commit-tree needs an author and a committer.
            const char *envp[] = {"PATH=/usr/bin:/bin",
                                  home.c_str(),
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "LC_ALL=C",
                                  "GIT_AUTHOR_NAME=t",
                                  "GIT_AUTHOR_EMAIL=t@t",
                                  "GIT_COMMITTER_NAME=t",
                                  "GIT_COMMITTER_EMAIL=t@t",
                                  nullptr};
            execve("/usr/bin/git", const_cast<char **>(argv.data()), const_cast<char **>(envp));
            // Reached only when execve failed. _exit leaves without running the test process's
            // exit handlers or flushing its copied buffers a second time.
            _exit(127);
        }
        // The parent must drop its own write end, or the read loop below would never see the end
        // of the output.
        close(fds[1]);
        char buffer[4096];
        ssize_t n;
        // Reads to the end before waiting: a child blocked on a full pipe would not exit, and
        // waitpid would hang.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            if (out) out->append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        // A failed fork is noticed only here, which does no harm, since with no writer left the
        // loop above ended at once. Death by a signal also gives -1.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // receive-pack made the push one transaction: it refused the rename, and
    // the folder's ref stays.
    bool ReceivePackMadeItAtomic(const std::string &stream) {
        const std::string file = root + "/stream";
        // The stream object is a temporary, so the file is flushed and closed at the end of this
        // statement, before git opens it.
        std::ofstream(file, std::ios::binary) << stream << emptyPack;
        // The exit status is 0 whether or not the rename was refused, so the answer has to come
        // from the refs. Automatic gc is off so that no housekeeping runs in the repository after
        // the push.
        EXPECT_EQ(0, Git({"-c", "receive.autogc=false", "receive-pack", repo}, file));
        std::string refs;
        EXPECT_EQ(0, Git({"--git-dir=" + repo, "for-each-ref", "--format=%(refname)", "refs/heads"},
                         "/dev/null", &refs));
        if (refs == "refs/heads/feature/x/y\n") return true;
        EXPECT_EQ("refs/heads/feature/x\n", refs);
        // Back as it was for the next push.
        EXPECT_EQ(0, Git({"--git-dir=" + repo, "update-ref", "-d", "refs/heads/feature/x"}));
        // Possible only now that feature/x is gone; the other way round the two names would clash.
        // After either answer the repository again holds just this one ref.
        EXPECT_EQ(0, Git({"--git-dir=" + repo, "update-ref", "refs/heads/feature/x/y", id}));
        return false;
    }

    // id is the commit that both names of the rename point to, and emptyPack is appended to each
    // command list sent to receive-pack.
    std::string root, repo, id, emptyPack;
};

TEST_F(AtomicAsReceivePackReadsIt, WhateverSeparatesTheCapabilities) {
    const std::string nul(1, '\0');
    // The removal comes before the creation. Carried out one by one, feature/x/y is gone by the
    // time feature/x is made, and both succeed; taken as one transaction, the two names clash and
    // neither change is made.
    const std::string remove = id + " " + kZero + " refs/heads/feature/x/y";
    const std::string create = kZero + " " + id + " refs/heads/feature/x";
    // The capabilities on the first command.
    auto first = [&](const std::string &caps) {
        return Pkt(remove + nul + caps + "\n") + Pkt(create + "\n") + "0000";
    };
    const std::string sig = Pkt("-----BEGIN PGP SIGNATURE-----\n") + Pkt("\n") + Pkt("iQE\n") +
                            Pkt("-----END PGP SIGNATURE-----\n");
    // The certificate carries its capabilities on the push-cert line. An empty line parts its
    // headers from the commands, and the signature's first line ends them, so receive-pack finds
    // the same rename as in the plain form.
    auto certificate = [&](const std::string &caps) {
        return Pkt("push-cert" + nul + caps + "\n") + Pkt("certificate version 0.1\n") +
               Pkt("pusher t 1 +0000\n") + Pkt("pushee p\n") + Pkt("nonce n\n") + Pkt("\n") +
               Pkt(remove + "\n") + Pkt(create + "\n") + sig + Pkt("push-cert-end\n") + "0000";
    };
    // The last column is the answer expected of receive-pack and scanner alike. A word counts by
    // its name before any equals sign: "atomic=" is atomic, "agent=atomic" is an agent.
    const struct {
        const char *what;
        std::string stream;
        bool atomic;
    } cases[] = {
        {"a blank", first("report-status atomic"), true},
        {"a tab", first("report-status\tatomic"), true},
        {"a carriage return", first("report-status\ratomic"), true},
        {"a line feed", first("report-status\natomic"), true},
        {"two blanks", first("report-status  atomic"), true},
        {"first, then a tab", first("atomic\treport-status"), true},
        {"after a value and a tab", first("report-status agent=git/2.39\tatomic"), true},
        {"with a value", first("report-status atomic="), true},
        {"after a longer word", first("report-status atomicity atomic"), true},
        {"on the second command only",
         Pkt(remove + nul + "report-status\n") + Pkt(create + nul + "atomic\n") + "0000", true},
        {"on the certificate's line", certificate("report-status atomic"), true},
        {"a vertical tab", first("report-status\vatomic"), false},
        {"a form feed", first("report-status\fatomic"), false},
        {"inside a word", first("report-status xatomic"), false},
        {"as a value", first("report-status agent=atomic"), false},
        {"in capitals", first("report-status ATOMIC"), false},
        {"after a second NUL", first("report-status" + nul + "atomic"), false},
        {"on a shallow line",
         Pkt("shallow " + id + nul + "atomic\n") + Pkt(remove + nul + "report-status\n") +
             Pkt(create + "\n") + "0000",
         false},
        {"a certificate without", certificate("report-status"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Git itself is asked first, which checks the expectation before the scanner is measured
        // against it.
        EXPECT_EQ(c.atomic, ReceivePackMadeItAtomic(c.stream));
        // The number of commands is not compared, as the scanner does not count those inside a
        // certificate.
        const Read got = ReadStream(c.stream, false);
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(c.atomic, got.atomic);
    }
}

TEST(PushCommands, AGzipBodyIsOneMemberAsHttpBackendReadsIt) {
    const std::string list = Pkt(kZero + " " + kNew + " refs/heads/x\n") + "0000";
    // Bytes after the member do not count; a member cut short, or none,
    // ends the list unread.
    EXPECT_TRUE(ReadStream(Gzip(list) + "trailing bytes", true).complete);
    // A gzip header takes 10 bytes, so the cut falls within the compressed data, before the list's
    // end can be inflated.
    EXPECT_FALSE(ReadStream(Gzip(list).substr(0, 20), true).complete);
    // Plain text begins with "00" and not with the two gzip marker bytes, so there is no member to
    // read.
    EXPECT_FALSE(ReadStream(list, true).complete);
    // A list that inflates to far more than one buffer.
    std::string many;
    // The lines come to about 200,000 bytes but repeat so much that they compress to a fraction,
    // so one piece of input can hold many lines. The 100,000 bytes after the flush must add no
    // command.
    for (int i = 0; i < 2000; ++i)
        many += Pkt(kZero + " " + kNew + " refs/tags/t" + std::to_string(i) + "\n");
    const Read got = ReadStream(Gzip(many + "0000" + std::string(100000, 'P')), true);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(2000u, got.commands);
}

TEST(PushCommands, TheRefusedNamesAreKeptWithinBounds) {
    std::string stream;
    // Each name has more than 1000 bytes and a line feed inside, which gets it refused; the number
    // after the line feed keeps the names distinct.
    for (int i = 0; i < 20; ++i)
        stream += Pkt(kZero + " " + kNew + " refs/heads/" + std::string(1000, 'x') + "\n" +
                      std::to_string(i) + "\n");
    stream += "0000";
    QB::PushStreamReader reader(false);
    reader.Feed(stream.data(), stream.size());
    const QB::PushCommandScanner &s = reader.Scanner();
    ASSERT_TRUE(s.Complete());
    // The count goes on past the names that are kept, so the true number of refusals is still
    // known when the list is full and its names are cut.
    EXPECT_EQ(20u, s.RefusedCount());
    ASSERT_EQ(QB::PushCommandScanner::kMaxRefused, s.Refused().size());
    for (const std::string &name : s.Refused())
        EXPECT_EQ(QB::PushCommandScanner::kMaxRefusedBytes, name.size());
    EXPECT_LE(QB::PushCheckText(s).size(), 4096u);
}

TEST(PushCommands, TheCheckReadsBackAsWritten) {
    // One funny name, one good one, and atomic on the first line only. No End() is needed, as the
    // flush completes the list.
    const std::string stream =
        Pkt(kZero + " " + kNew + " refs/heads/a\nb" + std::string(1, '\0') + "atomic\n") +
        Pkt(kZero + " " + kNew + " refs/heads/fine\n") + "0000";
    QB::PushStreamReader reader(false);
    reader.Feed(stream.data(), stream.size());
    const std::string text = QB::PushCheckText(reader.Scanner());
    // The name is written with its length, 11 bytes for "refs/heads/" and 3 for "a\nb", so a line
    // feed inside it cannot be taken for the end of an entry. The good name does not appear.
    EXPECT_EQ("funny 14\nrefs/heads/a\nb\natomic\nend\n", text);
    QB::PushCheck check;
    ASSERT_TRUE(QB::ParsePushCheck(text, &check));
    EXPECT_EQ(QB::StrVec{"refs/heads/a\nb"}, check.funny);
    EXPECT_TRUE(check.atomic);
    // The same check object is used again on purpose: a successful parse must clear the names and
    // the atomic mark left by the one before.
    EXPECT_TRUE(QB::ParsePushCheck("end\n", &check));
    EXPECT_TRUE(check.funny.empty());
    EXPECT_FALSE(check.atomic);
    // Anything else is no check: the hook refuses.
    for (const std::string &bad : {std::string(), std::string("funny 3\nabc\n"), std::string("end"),
                                   std::string("end\nend\n"), std::string("funny 9\nabc\nend\n"),
                                   std::string("funny x\n\nend\n"), std::string("other\nend\n"),
                                   std::string("funny 3\nabcend\n")}) {
        // Among these, "funny 9" claims more than the 8 bytes that are left, "abcend" lacks the
        // line feed after its name, "end" lacks its own, and "end\nend\n" goes on after the end.
        SCOPED_TRACE(bad);
        EXPECT_FALSE(QB::ParsePushCheck(bad, &check));
    }
}

// The program gets the service's standard input byte for byte, and its
// hook (here the program itself, reading the descriptor named in its
// environment) the check, once it has read the list.
class CheckedPushTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvo-pushcheck.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        program = root + "/program";
        // The script copies all its input before it turns to the check, and cat returns only at
        // the end of each, so the run finishes only if both descriptors get closed for it. It
        // exits with the number in the status file, or 0 when there is none.
        std::ofstream(program) << "#!/bin/sh\n"
                                  "cat > "
                               << root
                               << "/got\n"
                                  "cat <&$KORVO_PUSH_CHECK_FD > "
                               << root
                               << "/check\n"
                                  "exit $(cat "
                               << root << "/status 2>/dev/null || echo 0)\n";
        ASSERT_EQ(0, chmod(program.c_str(), 0700));
        // Run replaces descriptor 0 of the test process itself, so the original is kept for
        // TearDown to put back.
        savedStdin = dup(STDIN_FILENO);
    }
    void TearDown() override {
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        QB::RemoveDir(root, true, true);
    }
    // RunCheckedPush takes its input from descriptor 0, which is why the file is moved there. A
    // fresh open starts at the file's first byte on each run.
    int Run(const std::string &input, bool gzip) {
        std::ofstream(root + "/input", std::ios::binary) << input;
        const int fd = open((root + "/input").c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
        return QB::RunCheckedPush(program, {}, gzip, program);
    }
    // A file that was not written reads as empty text, just like an empty one.
    std::string File(const std::string &name) {
        std::ifstream in(root + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root, program;
    // Stays -1 if SetUp stops early; TearDown's dup2 then fails and leaves standard input as it
    // is.
    int savedStdin = -1;
    DebugCapture log;
};

TEST_F(CheckedPushTest, TheProgramGetsTheStreamAndTheHookTheCheck) {
    std::string pack(300000, '\0');
    // As 7 and 256 share no factor, every byte value turns up, NUL and line feed included. The
    // size is well above what a pipe usually holds, so the copy has to take several rounds.
    for (size_t i = 0; i < pack.size(); ++i) pack[i] = static_cast<char>(i * 7);
    const std::string list = Pkt(kZero + " " + kNew + " refs/heads/x\ny\n") + "0000";
    // The program must receive a gzip body still compressed, although the check comes from its
    // inflated list. A list cut after 40 bytes gives an empty check, which the hook's parser does
    // not accept, yet the program still gets those 40 bytes. A refused name does not make the run
    // itself fail.
    const struct {
        const char *what;
        std::string input;
        bool gzip;
        std::string check;
    } cases[] = {
        {"plain", list + pack, false, "funny 14\nrefs/heads/x\ny\nend\n"},
        {"gzip", Gzip(list + pack), true, "funny 14\nrefs/heads/x\ny\nend\n"},
        {"cut short", list.substr(0, 40), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, Run(c.input, c.gzip));
        // Compared as a bool with the sizes printed, so that a failure does not dump 300,000 bytes
        // of binary.
        EXPECT_TRUE(File("got") == c.input) << File("got").size() << " bytes of " << c.input.size();
        EXPECT_EQ(c.check, File("check"));
    }
    // The descriptor's variable is meant for the program alone and must not remain in the caller's
    // environment.
    EXPECT_EQ(nullptr, getenv(QB::kPushCheckFdVariable));
    std::ofstream(root + "/status") << "3\n";
    // The program's own exit status comes back as the result, while -1 tells that it could not be
    // started.
    EXPECT_EQ(3, Run(list, false));
    EXPECT_EQ(-1, QB::RunCheckedPush(root + "/missing", {}, false, "missing"));
}

// A program that ends before its input does (over SSH the client keeps
// its end open for the report) ends the pass as well.
TEST_F(CheckedPushTest, AProgramThatEndsEarlyEndsThePass) {
    // Writing over the script keeps the 0700 mode set in SetUp. It takes exactly the 4 bytes sent
    // below and does not read the check.
    std::ofstream(program) << "#!/bin/sh\nhead -c 4 > " << root << "/got\nexit 0\n";
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    // A lone flush is a complete list without commands, so the reader is finished although the
    // input has not ended.
    ASSERT_EQ(4, write(fds[1], "0000", 4));
    // The writer stays open: only the program's end can end the pass.
    EXPECT_EQ(0, QB::RunCheckedPush(program, {}, false, program));
    close(fds[1]);
    EXPECT_EQ("0000", File("got"));
}

// An input that ends short of the body's length: the program (here one that
// reads on after the end, as http-backend does when told the whole length)
// is stopped, and the end is logged once with what came.  The whole length
// ends as ever, unlogged.
TEST_F(CheckedPushTest, AnInputShortOfItsLengthStopsTheProgram) {
    const std::string input = Pkt(kZero + " " + kNew + " refs/heads/x\n") + "0000" +
                              std::string(10000, 'p');
    // At the end of its input cat returns at once and the loop starts it again, so this program
    // does not end by itself; the call below can return only if the program is stopped.
    const std::string spinning = root + "/spinning";
    std::ofstream(spinning) << "#!/bin/sh\nwhile :; do cat >> " << root << "/got; done\n";
    ASSERT_EQ(0, chmod(spinning.c_str(), 0700));
    std::ofstream(root + "/input", std::ios::binary) << input;
    int fd = open((root + "/input").c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    close(fd);
    // The input is 99 bytes of command, 4 of flush and 10,000 of filler, so the log must speak of
    // 10103 of 15103 bytes.
    const int64_t announced = static_cast<int64_t>(input.size()) + 5000;
    EXPECT_NE(0, QB::RunCheckedPush(spinning, {}, false, spinning, {}, nullptr, announced));
    const std::string logged = log.Take();
    const std::string says = "the request body ended after " + std::to_string(input.size()) +
                             " of its " + std::to_string(announced) + " bytes";
    EXPECT_NE(std::string::npos, logged.find(says)) << logged;
    // First and last occurrence at the same place means that the message was logged just once.
    EXPECT_EQ(logged.find(says), logged.rfind(says)) << logged;

    // Descriptor 0 still stands at the end of the first run's input, so the file has to be opened
    // anew for the second.
    std::ofstream(root + "/input", std::ios::binary) << input;
    fd = open((root + "/input").c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    close(fd);
    EXPECT_EQ(0, QB::RunCheckedPush(program, {}, false, program, {}, nullptr,
                                    static_cast<int64_t>(input.size())));
    // Equality holds although the spinning script appended to the same file, because the ordinary
    // script empties it before writing.
    EXPECT_EQ(input, File("got"));
    EXPECT_EQ(std::string::npos, log.Take().find("request body ended"));
}

}  // namespace
