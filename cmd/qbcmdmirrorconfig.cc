// The mirror settings members of Cmd: the depot's repository spec, and the
// local ".mirror.config" for servers that cannot hold them all.
#include <iostream>

#include "cmd/qbcmd.h"
#include "cmd/qbrepospec.h"
#include "korvo/qbenv.h"
#include "mirror/urlmask.h"
#include "util/qbconfig.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kDescription[] = "Description";
const char kMirroredFrom[] = "MirroredFrom";
const char kRepo[] = "Repo";
const char kServerId[] = "KorvoMirrorServerId";
const char kSecretToken[] = "KorvoMirrorSecretToken";
const char kExcludedBranches[] = "KorvoMirrorExcludedBranches";
const char kHideFetchUrl[] = "KorvoMirrorHideFetchUrl";
const char kStatus[] = "KorvoMirrorStatus";

std::string Field(const StrMap &spec, const char *name) {
    const auto it = spec.find(name);
    return it == spec.end() ? std::string() : it->second;
}

void FillEmpty(std::string &field, const std::string &value) {
    if (field.empty()) field = value;
}

std::string WithoutDotSlash(const std::string &dir) {
    return dir.compare(0, 2, "./") == 0 ? dir.substr(2) : dir;
}

// The spec of repo, with the server's level; false (logged) on a server error.
bool ReadSpec(CmdV9Config *config, const std::string &repo, StrMap *spec, int *level) {
    std::unique_ptr<RepoSpecConversation> conversation = MakeRepoSpecConversation(config);
    if (conversation->ReadRepo(*spec, RepoSpecName(repo), level)) return true;
    gLog1 << "CreateRepo::ReadRepo(), An error was generated\n"
          << "in the ReadRepo() call: \"" << conversation->ErrorText() << "\"" << std::endl;
    return false;
}

// The still-empty fields of record from other (a spec read or a file).
void FillEmptyFields(MirrorConfig &record, const MirrorConfig &other) {
    FillEmpty(record.upstreamUrl, other.upstreamUrl);
    FillEmpty(record.downstreamRepo, other.downstreamRepo);
    FillEmpty(record.secretToken, other.secretToken);
    FillEmpty(record.excludedBranches, other.excludedBranches);
    FillEmpty(record.hideFetchUrl, other.hideFetchUrl);
    FillEmpty(record.status, other.status);
}

MirrorConfig FromSpec(const StrMap &spec, const std::string &repoName) {
    MirrorConfig record;
    record.repoName = repoName;
    record.upstreamUrl = Field(spec, kMirroredFrom);
    record.downstreamRepo = Field(spec, kRepo);
    record.secretToken = Field(spec, kSecretToken);
    record.excludedBranches = Field(spec, kExcludedBranches);
    record.hideFetchUrl = Field(spec, kHideFetchUrl);
    record.status = Field(spec, kStatus);
    record.found = true;
    return record;
}

}  // namespace

const std::string &Cmd::CommandRepo() const {
    return mEnv->mRepoName;
}

bool Cmd::CreateDownstreamRepo(const MirrorConfig &record, bool isHttp) {
    return WriteDownstreamSpec(record, CommandRepo().empty() ? "//" + record.repoName : "",
                               isHttp, true);
}

bool Cmd::WriteDownstreamSpec(const MirrorConfig &record, const std::string &target,
                              bool isHttp, bool removeCacheOnHttpError) {
    // The description is for people: it never carries the credentials.
    StrMap fields = {
        {kDescription, "Mirror of " + UrlForDisplay(record.upstreamUrl)},
        {kMirroredFrom, record.upstreamUrl},
        {kServerId, GetV9Config()->GetServerId()},
        {kSecretToken, record.secretToken},
        {kStatus, record.status},
    };
    std::unique_ptr<RepoSpecConversation> spec = MakeRepoSpecConversation(GetV9Config());
    int level = 0;
    if (spec->Create(fields, target, &level)) return true;
    const MirrorSpecLevel &accepts = MirrorSpecLevelOf(level);
    if (accepts.retry) {
        fields.erase(kSecretToken);
        fields.erase(kStatus);
        if (!accepts.retryKeepsServerId) fields.erase(kServerId);
        spec->ClearError();
        if (spec->Create(fields, target, &level)) return true;
    }
    const std::string error = spec->ErrorText();
    if (!isHttp) {
        std::cerr << "Error creating downstream repo " << record.downstreamRepo << "\n"
                  << error << std::endl;
        return false;
    }
    if (removeCacheOnHttpError && !record.repoName.empty() && record.repoName != ".")
        RemoveDir(record.repoName, true, true);
    throw QbHttpException(HttpBadRequest,
                          "Error: creating downstream repo " + record.downstreamRepo + "\n" + error,
                          "cmd/qbcmdmirrorwebhookadd", 44);
}

bool Cmd::StoreMirrorConfig(const MirrorConfig &record) {
    MirrorConfig copy = record;
    const std::string target = CommandRepo().empty() ? record.repoName : CommandRepo();
    StrMap spec;
    int level = 0;
    if (!ReadSpec(GetV9Config(), target, &spec, &level)) return false;

    FillEmpty(copy.repoName, target);
    FillEmptyFields(copy, FromSpec(spec, target));
    copy.found = true;
    const bool stored = WriteDownstreamSpec(
        copy, CommandRepo().empty() ? "//" + WithoutDotSlash(target) : "", IsHttpRequest(), false);
    if (!MirrorSpecLevelOf(level).keepsLocalFile) return stored;

    // This server cannot hold everything: the file keeps the whole record,
    // and decides the result.
    const MirrorConfig local = readMirrorConfig(target);
    if (local.found) {
        FillEmpty(copy.repoName, target);
        FillEmptyFields(copy, local);
        copy.found = true;
    }
    return WriteMirrorConfig(copy, mConfig->authGroup);
}

void Cmd::MigrateMirrorConfig(const std::string &repo) {
    const std::string dir = repo.empty() ? CommandRepo() : repo;
    if (dir.empty()) return;
    const std::string file = JoinPath(dir, kMirrorConfigFile);
    if (!IsFile(file.c_str())) return;
    const MirrorConfig local = readMirrorConfig(dir);
    if (!local.found) return;
    StrMap spec;
    int level = 0;
    if (!ReadSpec(GetV9Config(), dir, &spec, &level)) return;
    if (MirrorSpecLevelOf(level).keepsLocalFile) return;
    // A file kept after an earlier move holds only what the repository form lacks; its
    // other values are older than the form's and must not go over them.
    if (!Field(spec, kSecretToken).empty() && !Field(spec, kStatus).empty()) return;
    // The settings go into the repository spec of the directory they were read from,
    // whichever repository the command itself serves.
    if (!WriteDownstreamSpec(local, "//" + WithoutDotSlash(dir), IsHttpRequest(), false)) return;
    // Excluded branches and a hidden fetch URL are set on the server, never
    // written by the service: an administrator's values stay in the file,
    // and reads go on merging them.
    if (local.excludedBranches.empty() && local.hideFetchUrl != "true") RemoveFile(file);
}

MirrorConfig Cmd::GetMirrorConfig(const std::string &repo) {
    MigrateMirrorConfig(repo);
    // Spec and local file both belong to the repository asked about.
    const std::string which = repo.empty() ? CommandRepo() : repo;
    if (which.empty()) return MirrorConfig();
    StrMap spec;
    int level = 0;
    if (!ReadSpec(GetV9Config(), which, &spec, &level)) return MirrorConfig();
    if (!MirrorSpecLevelOf(level).keepsLocalFile) {
        if (spec.find(kMirroredFrom) == spec.end()) return MirrorConfig();
        MirrorConfig record = FromSpec(spec, WithoutDotSlash(which));
        // A file still here is one whose migration the server refused: until
        // its settings are in the repository spec, they fill what it lacks.
        if (IsFile(JoinPath(which, kMirrorConfigFile).c_str())) {
            const MirrorConfig pending = readMirrorConfig(which);
            if (pending.found) FillEmptyFields(record, pending);
        }
        return record;
    }
    const MirrorConfig local = readMirrorConfig(which);
    return local.found ? local : MirrorConfig();
}

bool Cmd::IsMirroredRepo() {
    return !GetMirrorConfig(CommandRepo()).upstreamUrl.empty();
}

std::string Cmd::GetMirrorUpstreamUrl() {
    const MirrorConfig record = GetMirrorConfig(CommandRepo());
    return record.found ? record.upstreamUrl : "cannot determine mirror upstreamUrl";
}

}  // namespace QB
