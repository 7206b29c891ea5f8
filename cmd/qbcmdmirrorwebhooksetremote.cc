/*
 * Moves mirrors from one upstream to another by replacing a leading piece of their URLs. SetRemote
 * asks the server for the mirrors that hold the old text, keeps those whose URL begins with it,
 * and requires the server, the stored settings and the Git remote to agree before it changes one.
 * It then stores the new settings, replaces the Git remote and writes the credentials, in that
 * order. A mirror that fails does not stop the rest: its line goes into the report and into
 * mFailures, which the command operator writes to the log after SetRemote returns.
 */
#include "cmd/qbcmdmirrorwebhooksetremote.h"

#include <sys/stat.h>

#include <iostream>

#include "cmd/qbcmdmirrorwebhooklist.h"
#include "cmd/qbmirroradmin.h"
#include "korvo/qbenv.h"
#include "korvo/qbhttp.h"
#include "mirror/mirrorcredentials.h"
#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"
#include "support/debug.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"
#include "v9client/repos.h"

namespace QB {

namespace {

std::string ReplaceFirst(const std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    const std::string::size_type at = text.find(from);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// A Git command line as the report shows it.
std::string Shown(const StrVec &args) {
    // Only the program path is masked. The arguments are joined as they are, so callers must pass
    // URLs that already lack credentials.
    return UrlForDisplay(GetGitPath()) + " " + Join(args, " ");
}

}  // namespace

void DebugLogAt(int level, const std::string &text) {
    // The comparison is strict: text given with level 3 appears from debug level 4 on. Nothing is
    // masked here, so callers pass URLs through UrlForDisplay first.
    if (KorvoLevel() > level) DebugLog::Printf("%s\n", text.c_str());
}

int CmdMirrorWebhookSetRemote::operator()() {
    QB_TRACE_FUNCTION();
    ChdirToReposDir();
    LoginUser();
    // A missing argument counts as an empty text; SetRemote gives that a meaning of its own.
    const std::string oldText = mEnv->mArgs.size() > 0 ? mEnv->mArgs[0] : std::string();
    const std::string newText = mEnv->mArgs.size() > 1 ? mEnv->mArgs[1] : std::string();
    bool failed = false;
    const std::string report = SetRemote(oldText, newText, mEnv->mDryRun, &failed);
    if (KorvoLevel() > 3) DebugLog::Printf("%s", report.c_str());
    // Each mirror left as it was is a line of korvo's log.
    for (const std::string &line : mFailures) LogMirrorFailure("mirrorhooks-setremote", line);
    // A CGI reply needs its head, or the web server has none to send.
    if (IsHttpRequest()) {
        BeginHttpReply();
        std::cout << "Status: 200 OK\nContent-Type: text/plain\n\n";
    }
    std::cout << report << std::flush;
    // Over HTTP the status is 200 even when mirrors were left as they were; the report's lines and
    // this return value carry the failure.
    return failed ? 1 : 0;
}

std::string CmdMirrorWebhookSetRemote::SetRemote(const std::string &oldText,
                                                 const std::string &newText, bool dryRun,
                                                 bool *failed) {
    QB_TRACE_FUNCTION();
    bool ignored = false;
    // Lets the code below set the flag without testing for a null "failed".
    bool &anyFailed = failed ? *failed : ignored;
    anyFailed = false;
    mFailures.clear();
    // A mirror left as it was: its line of the report, and of the log.
    auto leftAsItWas = [&](const std::string &line) {
        // One call keeps the log line, sets the failure flag and returns the report line, so the
        // three cannot drift apart.
        mFailures.push_back(line);
        anyFailed = true;
        return line + "\n";
    };
    const std::string none = "No mirrored repos.\n";
    DebugLogAt(3, "webhook-setRemote oldRemote:" + UrlForDisplay(oldText) +
                      "  newRemote: " + UrlForDisplay(newText));
    // The URLs it makes begin with the new text: over HTTP that must be an
    // upstream the request user could have given to mirror add.
    if (IsHttpRequest() && (!oldText.empty() || !newText.empty()) && !IsHttpUpstreamUrl(newText))
        throw QbHttpException(HttpBadRequest,
                              "Error: over HTTP an upstream URL must be an http or https URL: " +
                                  UrlForDisplay(newText),
                              "cmd/qbcmdmirrorwebhooksetremote", __LINE__);
    Repos repos(GetV9Config());
    const MirroredFromTupleList pairs = MirroredRepos(repos, oldText);
    if (pairs.empty()) return none;

    // "aside" collects the repositories without a usable record and is added after the loop, so
    // they come last in the report.
    std::string report, aside;
    if (dryRun)
        report = "This is a report of a trial run. No MirroredFrom urls are changed.\n"
                 "Execute without the '-n' option to update the urls.\n\n";
    MirrorDepotFilter filter(*this);
    for (const auto &pair : pairs) {
        const std::string &server = pair.first, &m = pair.second;
        DebugLogAt(3, "webhook-setRemote repo:" + server + "   current url:" + UrlForDisplay(m));
        if (m.compare(0, oldText.size(), oldText) != 0) {
            DebugLogAt(3, "skipping " + UrlForDisplay(m));
            continue;
        }
        // Mirrors of depots the user administers no more than others.
        std::string path;
        if (!MirrorCachePath(server, &path) || !filter.Allows(server)) continue;
        MirrorConfig record = GetMirrorConfig(path);
        std::string display = WithoutGitSuffix(server);
        if (!record.found) {
            struct stat st;
            // A repository another instance mirrors is no failure of this one.
            const bool invalid = stat(JoinPath(path, kMirrorConfigFile).c_str(), &st) == 0;
            // Only an invalid config counts as a failure and makes the command return 1; a missing
            // one is merely mentioned.
            aside += invalid ? leftAsItWas(display + " <<< Error: Invalid mirror config. Skipping.")
                             : display + " <<< Not mirrored by this Korvo instance ( no mirror "
                                         "config ). Skipping.\n";
            continue;
        }
        display = WithoutGitSuffix(record.downstreamRepo);
        const std::string oldUrl = record.upstreamUrl;
        const std::string storedClean = RemoveUrlCredentials(oldUrl);
        const std::string gitClean = RemoveUrlCredentials(GitUpstreamUrl(record));
        // The server's URL must equal the stored one, and Git's too if there is one; an empty
        // gitClean is not counted as a difference. Otherwise it would be unclear which URL to
        // rewrite, so the mirror is skipped.
        if ((!gitClean.empty() && m != gitClean) || m != storedClean) {
            report += leftAsItWas(" Skipping " + display + " : urls differ: R:" + UrlForDisplay(m) +
                                  " G:" + UrlForDisplay(gitClean) +
                                  " C:" + UrlForDisplay(storedClean));
            continue;
        }
        UrlParts parts;
        const std::string cleanNew =
            SplitHttpUrlCredentials(parts, newText) ? parts.plainUrl : newText;
        record.fetchUrl = ReplaceFirst(oldUrl, oldText, newText);
        record.upstreamUrl = ReplaceFirst(oldUrl, oldText, cleanNew);
        const std::string shownOld = UrlForDisplay(oldUrl), shownNew = UrlForDisplay(record.upstreamUrl);
        DebugLogAt(3, "repoName: " + display + "  current config.upstreamUrl: " + shownOld +
                          "  new config.upstreamUrl: " + shownNew);
        // A trial run stops here, after all the checks and before the first change, so it reports
        // skipped mirrors, and returns 1 for them, just as a real run does.
        if (dryRun) {
            report += display + ": updating remote url from " + shownOld + " to " + shownNew + "\n";
            continue;
        }
        // Stored before Git is touched: when this fails, the cached repository's remote is still
        // the old one.
        if (!StoreMirrorConfig(record)) {
            report += leftAsItWas(display + " Failed updating config file with " + shownNew);
            continue;
        }

        // Git's remote gets the URL without credentials; they go to the
        // cache's credential file, never onto a command line.
        const std::string gitUrl = UpstreamUrlForGit(record.fetchUrl);
        const StrVec removeArgs = {"remote", "remove", "upstream"};
        // The "--" ends the options, so a URL that starts with "-" cannot be read as one. The old
        // remote has to be removed first because "git remote add" refuses a name that exists.
        const StrVec addArgs = {"remote", "add", "--mirror=fetch", "upstream", "--", gitUrl};
        // The Git commands and the "." given to StoreUpstreamCredentials work on the current
        // directory. Every way out below must change back to this one, or the relative cache paths
        // of the following mirrors would point to the wrong place.
        const std::string back = GetCwd();
        try {
            if (!ChangeDir(record.repoName.c_str())) throw std::runtime_error("no repository");
            int status = -1;
            RunCmd(GetGitPath(), removeArgs, true, &status);
            if (status != 0) {
                const std::string c1 = Shown(removeArgs);
                DebugLogAt(1, " Failed removing old git repo remote " + c1);
                report += leftAsItWas(display + " Failed removing old git repo remote " + c1);
                ChangeDir(back.c_str());
                continue;
            }
            RunCmd(GetGitPath(), addArgs, true, &status);
            std::string why;
            // The credentials are written only once the remote was added. "why" stays empty when
            // Git itself failed, hence the test before it is logged.
            if (status != 0 || !StoreUpstreamCredentials(".", record.fetchUrl, &why)) {
                const std::string c2 = Shown(addArgs);
                if (!why.empty()) DebugLogAt(1, why);
                DebugLogAt(1, " Failed updating old git repo remote " + c2);
                report += leftAsItWas(display + " Failed updating git repo remote " + c2);
                ChangeDir(back.c_str());
                continue;
            }
            ChangeDir(back.c_str());
            report += display + ": updating git remote " + shownOld + " to " + shownNew +
                      (record.status == "disabled" ? " [disabled]" : "") + "\n";
        } catch (const std::exception &) {
            ChangeDir(back.c_str());
            report += leftAsItWas(display + " Failed updating git remote " + display);
        }
    }
    report += aside;
    // Empty when every pair was passed over without a line, for instance when no URL began with
    // the old text. A trial run never gets here empty, as its report starts with the notice.
    return report.empty() ? none : report;
}

}  // namespace QB
