#include "cmd/qbdepotpush.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "remote-v9qb/callgit.h"
#include "remote-v9qb/helper.h"
#include "remote-v9qb/interrupt.h"
#include "remote-v9qb/options.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"
#include "v9client/packobjects.h"

namespace QB {

namespace {

const char kSource[] = "cmd/qbdepotpush";
const std::string kZeroId(40, '0');
// Git's width of a status word, twice its shortest abbreviation and three.
const int kSummaryWidth = 17;

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Git's short form of a ref name in its push report.
std::string Prettify(const std::string &ref) {
    for (const char *prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"})
        if (StartsWith(ref, prefix)) return ref.substr(strlen(prefix));
    return ref;
}

// The words of a status line that name a status of their own in Git's
// transport, and what its push report says of them.
enum WordsMean { kTaken, kRefused, kNoReason };  // kNoReason: the line's own status
const struct {
    const char *words;
    WordsMean mean;
    const char *summary;
    const char *reason;
} kStatusWords[] = {
    {"no match", kTaken, "", ""},
    {"up to date", kTaken, "", ""},
    {"forced update", kNoReason, nullptr, ""},
    {"non-fast forward", kRefused, "[rejected]", "non-fast-forward"},
    {"already exists", kRefused, "[rejected]", "already exists"},
    {"fetch first", kRefused, "[rejected]", "fetch first"},
    {"needs force", kRefused, "[rejected]", "needs force"},
    {"stale info", kRefused, "[rejected]", "stale info"},
    {"remote ref updated since checkout", kRefused, "[rejected]",
     "remote ref updated since checkout"},
    {"expecting report", kRefused, "[remote failure]", "remote failed to report status"},
};

// The helper as Git runs it: standard input and output its protocol, its
// standard error kept for the hook; all three served together, so that
// neither side waits on a full pipe.
class HelperChild {
public:
    HelperChild() = default;
    ~HelperChild() {
        Close(in);
        Close(out);
        Close(err);
        if (child.GetPid() > 0 && !child.PollChild(0)) {
            child.StopChild();
            child.WaitChild();
        }
    }
    HelperChild(const HelperChild &) = delete;
    HelperChild &operator=(const HelperChild &) = delete;

    void Start(const std::string &program, const StrVec &args, const StrVec &environment,
               const std::string &display) {
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            LogFailure("RunCmd(%s) failed: no pipe for its standard error, error=%d",
                       display.c_str(), errno);
            throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".",
                                     kSource, __LINE__);
        }
        RunArgv argv;
        argv.AddCmd(program.c_str());
        for (const std::string &arg : args) argv.AddArg(arg.c_str());
        child.SetEnvironment(environment);
        child.SetErrorFd(errPipe[1]);
        Error e;
        int fds[2] = {-1, -1};
        fflush(stdout);
        child.RunChild(argv, RCF_PIPES | RCF_OWN_STDERR, fds, &e);
        close(errPipe[1]);
        err = errPipe[0];
        out = fds[0];
        in = fds[1];
        if (e.Test()) {
            StrBuf text;
            e.Fmt(&text);
            LogFailure("RunCmd(%s) failed: %s", display.c_str(), text.Text());
            throw QbGeneralException(GeneralTerminating, "Error calling " + program + ".",
                                     kSource, __LINE__);
        }
        stop.reset(new StopOnInterrupt(child.GetPid()));
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    }

    // False when the helper no longer reads.
    bool Send(const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            if (in < 0 || !Pump(true)) return false;
            const ssize_t n = write(in, text.data() + at, text.size() - at);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                Close(in);
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line of its standard output, without its line feed; false
    // once that has ended.  A last line without one counts, as for Git.
    bool ReadLine(std::string *line) {
        for (;;) {
            const size_t nl = buffer.find('\n', at);
            if (nl != std::string::npos) {
                line->assign(buffer, at, nl - at);
                at = nl + 1;
                if (at > 65536 && at * 2 > buffer.size()) {
                    buffer.erase(0, at);
                    at = 0;
                }
                return true;
            }
            if (out < 0) {
                if (at >= buffer.size()) return false;
                line->assign(buffer, at, std::string::npos);
                at = buffer.size();
                return true;
            }
            if (!Pump(false)) return false;
        }
    }

    // Git's goodbye (an empty line), then the helper's end; its exit status.
    int Finish() {
        Send("\n");
        Close(in);
        // Until it has ended and nothing more is there: a program it left
        // running may hold its pipes.
        bool ended = false;
        while (out >= 0 || err >= 0) {
            const int ready = Poll(ended ? 0 : 200, false);
            if (ready < 0) break;
            if (ready == 0) {
                if (ended) break;
                ended = child.PollChild(0);
            }
        }
        stop.reset();
        return child.WaitChild();
    }

    const std::string &Errors() const { return errors; }

private:
    static void Close(int &fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Waits up to ms for any of the pipes, reading what came; the number
    // of pipes that were ready, -1 on an error of poll.
    int Poll(int ms, bool wantWrite) {
        pollfd watch[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wantWrite ? in : -1, POLLOUT, 0}};
        int ready;
        while ((ready = poll(watch, 3, ms)) < 0 && errno == EINTR) {
        }
        if (ready <= 0) return ready;
        char block[65536];
        if (watch[0].revents) {
            const ssize_t n = read(out, block, sizeof block);
            if (n > 0)
                buffer.append(block, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                Close(out);
        }
        if (watch[1].revents) {
            const ssize_t n = read(err, block, sizeof block);
            if (n > 0)
                errors.append(block, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                Close(err);
        }
        if (watch[2].revents & (POLLERR | POLLHUP | POLLNVAL)) Close(in);
        return ready;
    }

    // Serves the pipes until the input can take more (wantWrite) or
    // something was read; false when the pipe wanted has gone.
    bool Pump(bool wantWrite) {
        for (;;) {
            if (wantWrite ? in < 0 : out < 0) return false;
            const size_t had = buffer.size();
            pollfd probe = {wantWrite ? in : -1, POLLOUT, 0};
            if (wantWrite && poll(&probe, 1, 0) > 0 && (probe.revents & POLLOUT)) return true;
            if (Poll(-1, wantWrite) < 0) return false;
            if (!wantWrite && buffer.size() > had) return true;
        }
    }

    RunCommand child;
    std::unique_ptr<StopOnInterrupt> stop;
    int in = -1, out = -1, err = -1;
    std::string buffer;  // standard output read ahead, from at on
    size_t at = 0;
    std::string errors;
};

// The URL Git's push to "origin" would use.
std::string OriginUrl() {
    int status = 0;
    const StrVec lines = CallGit({"config", "--get", "remote.origin.url"}, "", &status);
    return status == 0 && !lines.empty() ? lines.back() : std::string();
}

// The helper's environment: the hook's, and the repository as Git names
// it to a helper it starts.
StrVec HelperEnvironment() {
    StrVec environment = GitEnvironment();
    if (!getenv("GIT_DIR")) environment.push_back("GIT_DIR=.");
    return environment;
}

// Reads lines up to the empty line that ends an answer; false when the
// helper's output ended first.
bool ReadAnswer(HelperChild &helper, StrVec *lines) {
    std::string line;
    while (helper.ReadLine(&line)) {
        if (line.empty()) return true;
        if (lines) lines->push_back(line);
    }
    return false;
}

}  // namespace

bool ParseListedRef(const std::string &line, std::string *name, std::string *id) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 == line.size()) return false;
    const std::string value = line.substr(0, blank);
    const size_t end = line.find(' ', blank + 1);
    *name = line.substr(blank + 1, end == std::string::npos ? end : end - blank - 1);
    if (name->empty()) return false;
    if (value[0] == '@' || value == "?") {
        id->clear();
        return true;
    }
    if (!IsSha1(value)) return false;
    *id = value;
    for (char &c : *id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return true;
}

std::vector<DepotPushLine> DepotPushLines(const HookRefUpdateList &updates,
                                          const ListedRefs &listed,
                                          std::vector<bool> *heldBefore) {
    std::unordered_map<std::string, size_t> position;
    position.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) position.emplace(listed[i].first, i);
    // Git's list of the depot's refs, with the new ones appended.
    std::vector<std::pair<size_t, size_t>> order;  // (place, update)
    order.reserve(updates.size());
    for (size_t i = 0; i < updates.size(); ++i) {
        const auto found = position.find(updates[i].refName);
        order.emplace_back(found == position.end() ? listed.size() + i : found->second, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<DepotPushLine> lines;
    lines.reserve(order.size());
    if (heldBefore) heldBefore->assign(updates.size(), false);
    for (const auto &entry : order) {
        const HookRefUpdate &u = updates[entry.second];
        const bool deletion = u.newId == kZeroId;
        const bool listedRef = entry.first < listed.size();
        if (heldBefore)
            (*heldBefore)[entry.second] =
                deletion ? !listedRef : listedRef && listed[entry.first].second == u.newId;
        if (!deletion && listedRef && listed[entry.first].second == u.newId)
            continue;
        lines.push_back({deletion ? "push :" + u.refName : "push +" + u.newId + ":" + u.refName,
                         entry.second});
    }
    return lines;
}

bool ParseHelperStatus(const std::string &line, HelperStatus *status) {
    *status = HelperStatus();
    size_t start;
    if (StartsWith(line, "ok ")) {
        start = 3;
    } else if (StartsWith(line, "error ")) {
        start = 6;
        status->refused = true;
        status->summary = "[remote rejected]";
    } else {
        return false;
    }
    const size_t blank = line.find(' ', start);
    status->ref = line.substr(start, blank == std::string::npos ? blank : blank - start);
    if (blank == std::string::npos) return !status->ref.empty();
    std::string words = line.substr(blank + 1);
    std::string unquoted;
    if (!words.empty() && words[0] == '"' && UnquoteOptionValue(words, &unquoted)) words = unquoted;
    for (const auto &known : kStatusWords) {
        if (words != known.words) continue;
        if (known.mean != kNoReason) {
            status->refused = known.mean == kRefused;
            status->summary = known.summary;
        }
        status->reason = known.reason;
        return !status->ref.empty();
    }
    status->reason = words;
    return !status->ref.empty();
}

namespace {

// A ref named in a refusal: a long name by its start.
const size_t kShownRefBytes = 128;

std::string ShownRef(const std::string &name) {
    return name.size() > kShownRefBytes ? name.substr(0, kShownRefBytes) + "..." : name;
}

void ReplaceAll(std::string *text, const std::string &what, const std::string &with) {
    if (what.empty()) return;
    for (size_t at = text->find(what); at != std::string::npos;
         at = text->find(what, at + with.size()))
        text->replace(at, what.size(), with);
}

// The depot's reason as the client may see it: without the hand-over
// folder, a path of this host that the depot quotes with the file it was
// sent, and without a long ref name, which the line names already.
std::string ShownReason(std::string reason, const std::string &ref,
                        const std::string &handOverDir) {
    if (!handOverDir.empty()) ReplaceAll(&reason, handOverDir + "/", "");
    if (ref.size() > kShownRefBytes) {
        ReplaceAll(&reason, " '" + ref + "'", "");
        ReplaceAll(&reason, ref, ShownRef(ref));
    }
    return reason;
}

}  // namespace

std::string GitRefusalLine(const HelperStatus &status, const HookRefUpdate &update,
                           const std::string &handOverDir) {
    std::string summary = status.summary;
    if (summary.size() < static_cast<size_t>(kSummaryWidth))
        summary.append(kSummaryWidth - summary.size(), ' ');
    std::string line = " ! " + summary + " ";
    const bool deletion = update.newId == kZeroId;
    // Git names what went to a ref by its source, the new id here; the
    // depot's refusal of a deletion by the ref alone.
    if (!deletion)
        line += update.newId + " -> ";
    else if (status.summary != "[remote rejected]")
        line += "(delete) -> ";
    line += ShownRef(Prettify(update.refName));
    if (!status.reason.empty())
        line += " (" + ShownReason(status.reason, update.refName, handOverDir) + ")";
    return line;
}

DepotPushResult PushToDepot(const HookRefUpdateList &updates) {
    DepotPushResult result;
    const std::string url = OriginUrl();
    const std::string program = GetGitPath();
    // Git runs the helper of a URL's scheme as "git remote-SCHEME"; the
    // cache's origin is always the depot's v9qb:// URL.
    const StrVec args = {"remote-v9qb", "origin", url};
    result.display = MaskUrlCredentials(program + " " + Join(args, " "));
    UrlParts parts;
    if (ParseUrl(parts, url)) result.repoPath = parts.path;
    if (!StartsWith(url, "v9qb://")) {
        LogFailure("the cached repository's origin is no v9qb:// URL: '%s'",
                   LogSafeText(MaskUrlCredentials(url)).c_str());
        result.failure = "fatal: the cached repository has no depot to push to";
        result.exitStatus = 128;
        return result;
    }
    if (KorvoLevel() > 3) DebugLog::Printf("Launching %s\n", result.display.c_str());

    // Where the helper puts the files it sends the depot with the push.
    const char *handOver = getenv("KORVO_RCVPACK_DIR");
    const std::string handOverDir = handOver ? handOver : "";
    HelperChild helper;
    helper.Start(program, args, HelperEnvironment(), result.display);
    StrVec capabilities, listing;
    bool spoken = helper.Send("capabilities\n") && ReadAnswer(helper, &capabilities);
    bool push = false;
    for (const std::string &capability : capabilities) push = push || capability == "push";
    if (spoken && !push) {
        result.failure = "fatal: the remote helper cannot push";
        spoken = false;
    }
    spoken = spoken && helper.Send("list for-push\n") && ReadAnswer(helper, &listing);
    ListedRefs listed;
    if (spoken) {
        listed.reserve(listing.size());
        std::string name, id;
        for (const std::string &line : listing)
            if (ParseListedRef(line, &name, &id)) listed.emplace_back(name, id);
        listing = StrVec();
    }
    std::vector<DepotPushLine> lines;
    if (spoken) lines = DepotPushLines(updates, listed, &result.heldBefore);
    listed = ListedRefs();
    result.sent = lines.size();
    if (spoken && !lines.empty()) {
        std::string batch;
        for (const DepotPushLine &line : lines) batch += line.line + "\n";
        batch += "\n";
        spoken = helper.Send(batch);
        result.batchSent = spoken;
        batch = std::string();
        // What the helper says of each ref, by the ref's name.
        std::unordered_map<std::string, HelperStatus> said;
        said.reserve(lines.size());
        std::string line;
        bool ended = false;
        while (spoken && helper.ReadLine(&line)) {
            if (line.empty()) {
                ended = true;
                break;
            }
            HelperStatus status;
            if (!ParseHelperStatus(line, &status)) {
                result.failure = "fatal: the remote helper answered the push with '" +
                                 LogSafeText(line) + "'";
                break;
            }
            said[status.ref] = status;
        }
        spoken = spoken && ended;
        for (const DepotPushLine &pushed : lines) {
            const HookRefUpdate &u = updates[pushed.update];
            const auto found = said.find(u.refName);
            if (found == said.end() || !found->second.refused) continue;
            if (result.refused.empty())
                result.reason = found->second.reason.empty() ? found->second.summary
                                                             : found->second.reason;
            result.refused.push_back(GitRefusalLine(found->second, u, handOverDir));
        }
    }
    result.answered = spoken;
    result.exitStatus = helper.Finish();
    result.errors = helper.Errors();
    return result;
}

std::string HandOverFailure(const DepotPushResult &pushed) {
    const int status = pushed.exitStatus;
    std::string why;
    if (pushed.answered && !pushed.refused.empty()) {
        why = "the remote helper reported: " + pushed.reason;
    } else if (pushed.answered) {
        why = "the remote helper ended with exit status " + std::to_string(status);
    } else if (status > 128 && status < 128 + 65) {
        // Git's status for a helper a signal ended.
        why = "the remote helper was ended by signal " + std::to_string(status - 128) +
              " before it reported on the push";
    } else {
        why = "the remote helper ended before it reported on the push";
        if (status != 0) why += ", with exit status " + std::to_string(status);
    }
    if (!pushed.failure.empty()) why += ": " + pushed.failure;
    return why;
}

bool ListDepotRefs(const Config &config, const std::string &repoPath, RefTable *refs,
                   std::string *why) {
    // The settings of the sync's own listing (the helper's "list").
    ::V9Config settings(&config, "", "//" + repoPath);
    ShowRef listing(&settings);
    // A tag's peeled id says nothing of what the push left.
    RefTable peeled;
    try {
        listing.ListInto(refs, &peeled);
    } catch (const QbRuntimeException &e) {
        *why = e.what();
        return false;
    }
    if (listing.HasError()) {
        *why = listing.ErrorText();
        return false;
    }
    return true;
}

}  // namespace QB
