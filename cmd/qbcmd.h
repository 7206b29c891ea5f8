// The base of every command and the factory that picks the command for a
// request.  main owns the command it gets and releases it with DeleteCmd.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mirror/mirrorconfig.h"
#include "mirror/mirrorupdate.h"
#include "util/qbutils.h"
#include "v9client/v9config.h"

namespace QB {

class RepoFileLock;
class RepoMakingLock;

class Config;
class Env;

// The server settings of a command, handed to every server conversation it
// holds: the configuration's server, files and service account, the
// request's user and repository.
class CmdV9Config : public V9Config {
public:
    CmdV9Config(const Config &config, const Env &env);

    std::string GetV9Port() override;
    std::string GetUser() override;
    std::string GetV9TicketsFile() override;
    std::string GetV9TrustFile() override;
    std::string GetV9User() override;
    std::string GetRepoName() override;
    std::string GetServerId() override;

private:
    const Config *mConfig;  // not owned
    const Env *mEnv;        // not owned
};

class Cmd {
public:
    Cmd(const Config &config, const Env &env);
    Cmd(const Cmd &) = delete;
    Cmd &operator=(const Cmd &) = delete;

    // Runs the command; the result is the process exit status.  Failures
    // are thrown as QbRuntimeException subclasses.
    virtual int operator()() = 0;
    // The command line, an sshd forced command, or a Git hook of either.
    virtual bool IsSshRequest();
    // A CGI request (or a Git hook run for one).
    virtual bool IsHttpRequest();
    // Virtual: main deletes every command through this base.
    virtual ~Cmd();

    CmdV9Config *GetV9Config();
    const std::string &ReposDir() const;

    // The repository cache: one bare repository per depot repository,
    // named by the request's repository name below the cache root, with a
    // v9qb:// origin and the two hooks.  The members below work in the
    // cache root, which ChdirToReposDir makes the working directory.

    // Throws QbGeneralException when the cache root cannot be entered.
    void ChdirToReposDir();
    // The cache holds the request's repository: a bare repository (HEAD,
    // objects, refs) under its name.
    bool RepoExistsInKorvo();
    bool RepoExistsInV9d();
    // The server has no such repository and the request user may create it.
    bool MayCreateMissingRepo();
    // The server has the repository, or the request is a push (which may
    // create it).
    bool CanCreateRepo();
    // git init --bare, origin, hooks; 1 when git init failed, or the origin
    // could not be set or a hook written (a repository made here is then
    // removed again), else 0.  A repository that is there already (left
    // half-made) is made again in place; its hooks go first and come last,
    // so that it has them only once it is whole.
    int InitRepo();
    int InitRepo(const std::string &repo);
    // Over HTTP, checks the request user's password with the server;
    // throws QbV9Exception when it is refused.
    void LoginUser();
    bool DeleteRepoSpec(const std::string &repo);
    // Runs program (split at blanks) with args, each one argument, in the
    // Git environment.  With capture the child's standard output and error
    // come back as one text, its exit status not examined; without, it
    // runs on korvo's own standard streams and must exit 0.  Throws
    // QbGeneralException "Error calling <program>." on failure.  With
    // capture, *status (when given) gets the child's exit status.
    std::string RunCmd(std::string program, const StrVec &args, bool capture,
                       int *status = nullptr);
    // git-upload-pack or git-receive-pack over SSH, git http-backend over
    // CGI, on the cached repository.  Always 0; throws on failure.
    int RunGitService();
    // Brings the cached repository up to date from the depot (creating it
    // when it may); 1 when the fetch failed.
    int SyncRepo(bool requireServerRepo);
    // SyncRepo under the repository's lock, stale push quarantines swept
    // first; skipped when a sync that started after this request arrived
    // has succeeded meanwhile.
    int SyncRepoLocked(bool requireServerRepo);
    // The locked sync, then the Git service; a sync that fails ends the
    // request with QbHttpException HttpServiceUnavailable.
    int SyncAndServe(bool requireServerRepo);
    // Repacks the cached repository into one pack and hands it to the
    // depot; 1 when git repack failed.
    int RepackRepo();
    // RepackRepo under the repository's lock, stale quarantines swept first.
    int RepackRepoLocked();

    // Mirror settings.  They live in the depot's repository spec; servers of
    // protocol level 50 or lower cannot hold them all there, so for those the
    // whole record is also kept in the repository's ".mirror.config".  All run
    // in the repository cache directory.  An empty repository argument means
    // the command's own.

    // Stores the record; its empty fields keep the stored values.
    bool StoreMirrorConfig(const MirrorConfig &record);
    // Moves a ".mirror.config" of an older server into the repository spec once the
    // server holds everything, and deletes the file.
    void MigrateMirrorConfig(const std::string &repo = std::string());
    MirrorConfig GetMirrorConfig(const std::string &repo = std::string());
    bool IsMirroredRepo();
    std::string GetMirrorUpstreamUrl();
    // Creates the mirror's depot repository or updates its spec.  On failure
    // a command-line request gets the reason on standard error and false; an
    // HTTP request loses the new cache directory record.repoName and gets
    // QbHttpException (400).
    bool CreateDownstreamRepo(const MirrorConfig &record, bool isHttp);

    // Mirror creation (mirror add).
    // Another depot repository mirrors url already: its MirroredFrom and its
    // settings' upstream URL are url, compared without credentials.
    bool IsAlreadyMirrored(const std::string &url);
    // The cache directory of a new mirror with its settings (still
    // "disabled"), lock and log files, and a bare repository whose remote
    // "upstream" is fetched at once.  upstream carries the credentials that
    // go to the repository's credential file, never into its URL.
    bool CreateMirrorCacheRepo(const MirrorConfig &record, const std::string &group, bool isHttp,
                               const UpstreamUrl *upstream = nullptr);

protected:
    const Config *mConfig;  // not owned
    const Env *mEnv;        // not owned
    // Why the server can have no such repository, when the last SyncRepo of
    // a repository not in the cache found so (CheckPerm::NoRepository);
    // empty otherwise.
    std::string mNoRepository;

private:
    // target: the repository spec to write, "//depot/repo.git", or empty for the
    // command's repository.  removeCacheOnHttpError: only a mirror being
    // added may lose its cache directory; stored and migrated settings are
    // kept whatever the server says.
    bool WriteDownstreamSpec(const MirrorConfig &record, const std::string &target, bool isHttp,
                             bool removeCacheOnHttpError);
    const std::string &CommandRepo() const;
    // Takes the lock of the request's cached repository; false, holding
    // its making lock instead, when the repository is not in the cache.
    bool LockRepo(RepoFileLock *lock, RepoMakingLock *making);

    std::unique_ptr<CmdV9Config> mV9Config;
    // When the request arrived: a sync that started later saw the depot as
    // this request may expect it.
    int64_t mArrived;
};

// Both hooks of the cached repository repo are there, whole and executable:
// its making (InitRepo) got to its end.
bool RepoHooksInPlace(const std::string &repo);

// The "@" information command named by the request's repository, or null.
Cmd *CreateSpecialCmd(const Config &config, const Env &env);

// A new command for the request, or null when no command fits it.  An
// "@" repository name picks its "@" command whatever the command name.  An
// exception raised while the command is built reaches the caller.
Cmd *CreateCmd(const Config &config, const Env &env);

// Releases a command from CreateCmd, with everything it owns; null is fine.
void DeleteCmd(Cmd *cmd);

}  // namespace QB
