#include "cmd/qbreceiverules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qbgitenv.h"
#include "util/qblog.h"

namespace QB {

const char kReceiveSettingsPattern[] =
    "^(receive\\.(denydeletes|denydeletecurrent|denynonfastforwards|hiderefs)|transfer\\.hiderefs)$";

namespace {

const char kSource[] = "cmd/qbreceiverules";
const std::string kZeroId(40, '0');

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool SameWord(const std::string &text, const char *word) {
    return strcasecmp(text.c_str(), word) == 0;
}

// Git in the hook's environment (the one receive-pack gave it), or in
// environment when given.  Standard error joins the output only with
// withErrors.  Returns Git's exit status; throws when Git cannot run.
int GitText(const StrVec &args, const std::string &input, bool withErrors, std::string *out,
            const StrVec *environment = nullptr) {
    RunArgv argv;
    argv.AddCmd(GetGitPath().c_str());
    for (const std::string &arg : args) argv.AddArg(arg.c_str());
    RunCommandIo child;
    if (environment) child.SetEnvironment(*environment);
    int sink = -1;
    int flags = RCF_PIPES;
    if (!withErrors) {
        sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink < 0)
            throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, __LINE__);
        child.SetErrorFd(sink);
        flags |= RCF_OWN_STDERR;
    }
    Error e;
    StrBuf in, text;
    in.Set(input.data(), static_cast<int>(input.size()));
    child.RunChild(argv, flags, child.Fds(), &e);
    if (sink >= 0) close(sink);
    const int status = child.RunIo(in, &text, &e);
    if (e.GetSeverity() >= E_FAILED) {
        LogFailure("git %s could not be run", Join(args, " ").c_str());
        throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, __LINE__);
    }
    out->assign(text.Text(), text.Length());
    return status;
}

bool IsDeletion(const HookRefUpdate &u) {
    return u.newId == kZeroId;
}

// A name that is not a valid ref is shown the way a log shows outside text.
std::string FunnyRefRefusal(const std::string &ref) {
    return "refusing to create funny ref '" + LogSafeText(ref) + "' remotely";
}

// Git's integer of a boolean setting: digits with an optional k, m or g.
bool ParseConfigInt(const std::string &text, long long *value) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long long n = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) return false;
    const std::string unit(end);
    if (!unit.empty() && !(unit.size() == 1 && strchr("kKmMgG", unit[0]))) return false;
    *value = n;
    return true;
}

}  // namespace

bool GitConfigBool(const std::string *value) {
    if (!value) return true;
    if (value->empty()) return false;
    for (const char *yes : {"true", "yes", "on"})
        if (SameWord(*value, yes)) return true;
    for (const char *no : {"false", "no", "off"})
        if (SameWord(*value, no)) return false;
    long long n = 0;
    return !ParseConfigInt(*value, &n) || n != 0;
}

ReceiveSettings ParseReceiveSettings(const std::string &configOutput) {
    ReceiveSettings settings;
    size_t start = 0;
    while (start < configOutput.size()) {
        size_t end = configOutput.find('\0', start);
        if (end == std::string::npos) end = configOutput.size();
        const std::string entry = configOutput.substr(start, end - start);
        start = end + 1;
        const size_t newline = entry.find('\n');
        std::string key = entry.substr(0, newline);
        for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const bool hasValue = newline != std::string::npos;
        const std::string value = hasValue ? entry.substr(newline + 1) : std::string();
        const std::string *given = hasValue ? &value : nullptr;
        if (key == "receive.denydeletes") {
            settings.denyDeletes = GitConfigBool(given);
        } else if (key == "receive.denynonfastforwards") {
            settings.denyNonFastForwards = GitConfigBool(given);
        } else if (key == "receive.denydeletecurrent") {
            if (hasValue && (SameWord(value, "ignore") || SameWord(value, "warn")))
                settings.denyDeleteCurrent = false;
            else if (hasValue && (SameWord(value, "refuse") || SameWord(value, "updateinstead")))
                settings.denyDeleteCurrent = true;
            else
                settings.denyDeleteCurrent = GitConfigBool(given);
        } else if (key == "receive.hiderefs" || key == "transfer.hiderefs") {
            // Git refuses a hideRefs without a value before any push.
            if (!hasValue) continue;
            std::string ref = value;
            while (!ref.empty() && ref.back() == '/') ref.pop_back();
            settings.hideRefs.push_back(ref);
        }
    }
    return settings;
}

bool RefIsHidden(const std::string &ref, const StrVec &hideRefs) {
    for (auto it = hideRefs.rbegin(); it != hideRefs.rend(); ++it) {
        std::string match = *it;
        const bool negated = !match.empty() && match[0] == '!';
        if (negated) match.erase(0, 1);
        // Without a namespace the full name is the name.
        if (!match.empty() && match[0] == '^') match.erase(0, 1);
        if (StartsWith(ref, match) && (ref.size() == match.size() || ref[match.size()] == '/'))
            return !negated;
    }
    return false;
}

bool IsFunnyRefName(const std::string &ref) {
    return !StartsWith(ref, "refs/") || !GitRefNameFault(ref).empty() ||
           ref.find('/', 5) == std::string::npos;
}

std::string ReceiveRefusal(const HookRefUpdate &update, const ReceiveSettings &settings,
                           const std::string &head, ReceiveObjects &objects) {
    const std::string &ref = update.refName;
    const bool deletion = IsDeletion(update);
    // In receive-pack's order: hidden refs are refused before the hook runs,
    // the rest after it, one ref at a time.
    if (RefIsHidden(ref, settings.hideRefs))
        return (deletion ? "deny deleting a hidden ref: " : "deny updating a hidden ref: ") + ref;
    if (IsFunnyRefName(ref)) return FunnyRefRefusal(ref);
    if (!deletion && objects.TypeOf(update.newId).empty())
        return "unpack should have generated " + update.newId + ", but I can't find it!";
    if (deletion && update.oldId != kZeroId) {
        if (settings.denyDeletes && StartsWith(ref, "refs/heads/"))
            return "denying ref deletion for " + ref;
        if (settings.denyDeleteCurrent && ref == head)
            return "refusing to delete the current branch: " + ref;
    }
    if (settings.denyNonFastForwards && !deletion && update.oldId != kZeroId &&
        StartsWith(ref, "refs/heads/")) {
        if (objects.TypeOf(update.oldId) != "commit" || objects.TypeOf(update.newId) != "commit")
            return "bad sha1 objects for " + ref;
        if (!objects.IsAncestor(update.oldId, update.newId))
            return "denying non-fast-forward " + ref + " (you should pull first)";
    }
    return std::string();
}

GitReceiveObjects::GitReceiveObjects(const StrVec &ids) {
    std::string input;
    std::set<std::string> asked;
    for (const std::string &id : ids)
        if (id != kZeroId && IsSha1(id) && asked.insert(id).second) input += id + "\n";
    if (input.empty()) return;
    // "<id> <type> <size>", or "<id> missing".
    std::string out;
    GitText({"cat-file", "--batch-check"}, input, false, &out);
    for (const std::string &line : Split(out, "\n")) {
        const StrVec words = Split(line, " ");
        if (words.size() == 3 && asked.count(words[0])) types[words[0]] = words[1];
    }
}

std::string GitReceiveObjects::TypeOf(const std::string &id) {
    const auto it = types.find(id);
    return it == types.end() ? std::string() : it->second;
}

bool GitReceiveObjects::IsAncestor(const std::string &ancestor, const std::string &descendant) {
    std::string out;
    return GitText({"merge-base", "--is-ancestor", ancestor, descendant}, "", false, &out) == 0;
}

ReceiveSettings ReadReceiveSettings() {
    std::string out;
    // Exit status 1: none of the keys is set.
    GitText({"config", "-z", "--get-regexp", kReceiveSettingsPattern}, "", false, &out);
    return ParseReceiveSettings(out);
}

std::string ReadHeadRef() {
    std::string out;
    if (GitText({"symbolic-ref", "-q", "HEAD"}, "", false, &out) != 0) return std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

StrVec ReceiveRefusals(const HookRefUpdateList &updates, const StrVec &funny, bool oneAtATime) {
    StrVec refusals;
    for (const std::string &ref : funny) refusals.push_back(FunnyRefRefusal(ref));
    if (updates.empty()) return refusals;

    const ReceiveSettings settings = ReadReceiveSettings();
    const std::string head = ReadHeadRef();
    StrVec ids;
    for (const HookRefUpdate &u : updates) {
        ids.push_back(u.oldId);
        ids.push_back(u.newId);
    }
    GitReceiveObjects objects(ids);
    for (const HookRefUpdate &u : updates) {
        const std::string why = ReceiveRefusal(u, settings, head, objects);
        if (!why.empty()) refusals.push_back(why);
    }
    if (!refusals.empty()) return refusals;
    const std::string fault = RefTransactionFault(updates, objects, oneAtATime);
    if (!fault.empty()) refusals.push_back(fault);
    return refusals;
}

namespace {

bool IsCreation(const HookRefUpdate &u) {
    return u.oldId == kZeroId && u.newId != kZeroId;
}

// A ref of refs whose name is a folder of name, or lies in the folder
// name; empty when none.  The ref store cannot hold both.
std::string NameClash(const std::set<std::string> &refs, const std::string &name) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
        if (refs.count(name.substr(0, slash))) return name.substr(0, slash);
    const std::string folder = name + "/";
    const auto below = refs.lower_bound(folder);
    if (below != refs.end() && StartsWith(*below, folder)) return *below;
    return std::string();
}

// Whether every creation of the push (but those made after deletions)
// finds its name free: no ref of that name, none that is a folder of it or
// lies in it, none of the push's other refs either, no lock file of it, and
// a commit for a branch.  Conservative: anything else goes to the dry run.
bool CreationsClear(const HookRefUpdateList &updates, const std::vector<bool> &afterDeletion,
                    const std::set<std::string> &names, ReceiveObjects &objects) {
    std::set<std::string> pushed;
    for (const HookRefUpdate &u : updates)
        if (!IsDeletion(u)) pushed.insert(u.refName);
    const char *gitDir = getenv("GIT_DIR");
    const std::string repo = gitDir && *gitDir ? gitDir : ".";
    for (size_t i = 0; i < updates.size(); ++i) {
        const HookRefUpdate &u = updates[i];
        if (!IsCreation(u) || afterDeletion[i]) continue;
        struct stat st;
        if (names.count(u.refName) || !NameClash(names, u.refName).empty() ||
            !NameClash(pushed, u.refName).empty() ||
            (StartsWith(u.refName, "refs/heads/") && objects.TypeOf(u.newId) != "commit") ||
            lstat((repo + "/" + u.refName + ".lock").c_str(), &st) == 0)
            return false;
    }
    return true;
}

}  // namespace

std::set<std::string> ReadRefNames() {
    std::string out;
    if (GitText({"for-each-ref", "--format=%(refname)"}, "", false, &out) != 0) {
        LogFailure("git for-each-ref failed");
        throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, __LINE__);
    }
    std::set<std::string> names;
    for (const std::string &name : Split(out, "\n"))
        if (!name.empty()) names.insert(name);
    return names;
}

std::string SequentialNameClash(const HookRefUpdateList &updates, const std::set<std::string> &refs,
                                std::vector<bool> *afterDeletion) {
    afterDeletion->assign(updates.size(), false);
    std::set<std::string> now = refs;
    for (size_t i = 0; i < updates.size(); ++i) {
        const HookRefUpdate &u = updates[i];
        if (IsDeletion(u)) {
            now.erase(u.refName);
            continue;
        }
        if (!IsCreation(u)) continue;
        const std::string clash = NameClash(now, u.refName);
        if (!clash.empty())
            return "cannot lock ref '" + u.refName + "': '" + clash + "' exists; cannot create '" +
                   u.refName + "'";
        (*afterDeletion)[i] = !NameClash(refs, u.refName).empty();
        now.insert(u.refName);
    }
    return std::string();
}

std::string RefTransactionFault(const HookRefUpdateList &updates, ReceiveObjects &objects,
                                bool oneAtATime) {
    // Without --atomic receive-pack makes the updates one at a time, in
    // input order: a deletion makes room for a later creation in the
    // folder it leaves (a branch renamed into or out of a folder), which
    // one transaction with the refs as they are now would refuse.  Such
    // creations are checked here and left out of the transaction.
    std::vector<bool> afterDeletion(updates.size(), false);
    bool deletes = false, creates = false;
    for (const HookRefUpdate &u : updates) {
        deletes = deletes || IsDeletion(u);
        creates = creates || IsCreation(u);
    }
    std::set<std::string> names;
    if (creates) names = ReadRefNames();
    if (oneAtATime && deletes && creates) {
        const std::string clash = SequentialNameClash(updates, names, &afterDeletion);
        if (!clash.empty()) return clash;
        for (size_t i = 0; i < updates.size(); ++i) {
            const HookRefUpdate &u = updates[i];
            if (afterDeletion[i] && StartsWith(u.refName, "refs/heads/") &&
                objects.TypeOf(u.newId) != "commit")
                return "cannot update ref '" + u.refName + "': trying to write non-commit object " +
                       u.newId + " to branch '" + u.refName + "'";
        }
    }
    // A dry run locks every ref, a file each: creations that nothing stands
    // in the way of are left out of it, as long as none of them needs Git's
    // word.
    const bool creationsClear = creates && CreationsClear(updates, afterDeletion, names, objects);
    std::string commands = "start\n";
    size_t made = 0;
    for (size_t i = 0; i < updates.size(); ++i) {
        const HookRefUpdate &u = updates[i];
        if (afterDeletion[i] || (creationsClear && IsCreation(u))) continue;
        ++made;
        if (IsDeletion(u)) {
            // receive-pack deletes a ref whose old object it lacks without
            // comparing: it may be corrupt, or not there at all.
            if (u.oldId == kZeroId || objects.TypeOf(u.oldId).empty())
                commands += "delete " + u.refName + "\n";
            else
                commands += "delete " + u.refName + " " + u.oldId + "\n";
        } else if (u.oldId == kZeroId) {
            commands += "create " + u.refName + " " + u.newId + "\n";
        } else {
            commands += "update " + u.refName + " " + u.newId + " " + u.oldId + "\n";
        }
    }
    if (made == 0) return std::string();
    commands += "prepare\nabort\n";
    // Git makes no ref transaction inside the push's quarantine; the pushed
    // objects stay visible through the object directories.
    StrVec environment;
    for (const std::string &entry : GitEnvironment())
        if (!StartsWith(entry, "GIT_QUARANTINE_PATH=")) environment.push_back(entry);
    std::string out;
    if (GitText({"update-ref", "--stdin"}, commands, true, &out, &environment) == 0)
        return std::string();
    for (std::string line : Split(out, "\n")) {
        for (const char *prefix : {"fatal: ", "error: ", "prepare: "})
            if (StartsWith(line, prefix)) line.erase(0, strlen(prefix));
        if (line != "start: ok" && !line.empty()) return line;
    }
    return "the ref updates could not be prepared";
}

}  // namespace QB
