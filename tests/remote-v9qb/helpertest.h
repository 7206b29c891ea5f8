// Fixtures of the remote helper's tests: a private folder with a local Git
// repository and a "depot" bare repository, refs maps that count their
// loads, and a server side that packs from the depot repository with real
// Git (or answers as a test tells it to).
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "remote-v9qb/callgit.h"
#include "tests/util/debugcapture.h"
#include "remote-v9qb/fetch.h"
#include "remote-v9qb/helper.h"
#include "remote-v9qb/refsmap.h"
#include "util/qbexception.h"
#include "util/qbfiles.h"
#include "util/qbutils.h"

namespace helpertest {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file of bytes random bytes, which no compression makes smaller.
inline void WriteRandomFile(const std::string &path, int bytes, unsigned seed)
{
    std::ofstream out(path, std::ios::binary);
    unsigned state = seed;
    for (int i = 0; i < bytes; ++i) {
        state = state * 1103515245u + 12345u;
        out.put(static_cast<char>(state >> 24));
    }
}

// What the code under test writes to standard error while it lives.
struct StderrCapture {
    std::ostringstream text;
    std::streambuf *saved = std::cerr.rdbuf(text.rdbuf());
    ~StderrCapture() { std::cerr.rdbuf(saved); }
};

// Entries of dir other than "." and "..".
inline std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const QB::DirEntry &e : QB::ListDir(dir, "", 0))
        if (e.name != "." && e.name != "..")
            names.push_back(e.name);
    return names;
}

// A tmpfs mounted on the folder dir, with mount(2)'s options ("size=1m"),
// for as long as the object lives.  Mounted() is false, and errno says
// why, when none can be mounted here.
class Tmpfs {
public:
    Tmpfs(const std::string &dir, const std::string &options) : mDir(dir)
    {
        mMounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mMounted)
            umount2(mDir.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool Mounted() const { return mMounted; }

private:
    std::string mDir;
    bool mMounted = false;
};

// A server map filled from a table; counts its loads.
class TableRefsMap : public QB::RefsMap {
public:
    TableRefsMap(const QB::Config *config, const std::string &url) : RefsMap(config, Parse(url)) {}
    void Load() override
    {
        ++loads;
        mRefs = table;
        mPeeled = peeled;
        mHeadRef = head;
        mLoaded = true;
    }
    static QB::UrlParts Parse(const std::string &url)
    {
        QB::UrlParts parts;
        QB::ParseUrl(parts, url);
        return parts;
    }
    std::map<std::string, std::string> table;
    std::map<std::string, std::string> peeled;  // tag name to what it peels to
    std::string head;
    int loads = 0;
};

// The server side: packs what is asked from a bare repository with Git.
class FakeDepot : public QB::DepotCalls {
public:
    std::string PackObjects(::V9Config &settings, const std::string &dir,
                            const QB::StrVec &revs) override
    {
        ++packCalls;
        repoNames.push_back(settings.GetRepoName());
        lastRevs = revs;
        if (beforePack)
            beforePack();
        std::string input;
        for (const std::string &rev : revs) {
            std::string::size_type dots = rev.find("..");
            if (dots == std::string::npos)
                input += rev + "\n";
            else
                input += "^" + rev.substr(0, dots) + "\n" + rev.substr(dots + 2) + "\n";
        }
        QB::StrVec out = QB::CallGit(
            {"--git-dir=" + depotDir, "pack-objects", "-q", "--revs", dir + "/pack"}, input);
        EXPECT_EQ(1u, out.size()) << QB::Join(out, "\n");
        std::string name = out.empty() ? "" : "pack-" + out[0] + ".pack";
        unlink((dir + "/pack-" + (out.empty() ? "" : out[0]) + ".idx").c_str());
        if (mangle)
            name = mangle(dir, name);
        return name;
    }
    void ReceivePack(::V9Config &settings, const std::string &packPath,
                     const QB::RefUpdateList &updates, QB::StrVec *notes) override
    {
        ++receiveCalls;
        receiveUser = settings.GetUser();
        receiveRepo = settings.GetRepoName();
        receivedUpdates = updates;
        receivedPack = ReadFile(packPath);
        *notes = receiveNotes;
        if (!refuse.empty())
            throw QB::QbV9Exception(QB::V9OtherError, refuse, "test", 1);
    }

    std::string depotDir;
    int packCalls = 0;
    std::vector<std::string> repoNames;
    QB::StrVec lastRevs;
    std::function<void()> beforePack;
    // Changes what the server writes and names: (dir, name) -> name.
    std::function<std::string(const std::string &, const std::string &)> mangle;

    int receiveCalls = 0;
    std::string receiveUser, receiveRepo, receivedPack, refuse;
    QB::StrVec receiveNotes;  // what the server says besides an error
    QB::RefUpdateList receivedUpdates;
};

// A private folder with the local repository "work" (GIT_DIR set to its
// .git, the working directory there) and the bare "depot.git"; TMPDIR and
// HOME under it.
class HelperTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/v9qbtest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        work = base + "/work";
        depot = base + "/depot.git";
        tmp = base + "/tmp";
        mkdir(tmp.c_str(), 0700);
        ASSERT_NE(nullptr, getcwd(savedCwd, sizeof savedCwd));
        Env("HOME", base);
        Env("TMPDIR", tmp);
        Env("GIT_CONFIG_NOSYSTEM", "1");
        Env("GIT_CONFIG_GLOBAL", "/dev/null");
        Env("GIT_AUTHOR_NAME", "Ann");
        Env("GIT_AUTHOR_EMAIL", "ann@example.com");
        Env("GIT_COMMITTER_NAME", "Ann");
        Env("GIT_COMMITTER_EMAIL", "ann@example.com");
        Env("GIT_AUTHOR_DATE", "1700000000 +0000");
        Env("GIT_COMMITTER_DATE", "1700000000 +0000");
        unsetenv("GIT_DIR");
        unsetenv("REMOTE_USER");
        unsetenv("KORVO_RCVPACK_DIR");
        unsetenv("KORVO_RCVPACK_FILE");
        Git({"init", "-q", "--bare", depot});
        Git({"init", "-q", work});
        ASSERT_EQ(0, chdir(work.c_str()));
        Env("GIT_DIR", work + "/.git");
        gGitDir = work + "/.git";
        config.reposDir = base;
        config.minDiskSpace = 0;
        depotCalls.depotDir = depot;
        server.reset(new TableRefsMap(&config, url));
        local.reset(new LocalRefsMap(&config, TableRefsMap::Parse(url)));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, chdir(savedCwd));
        for (const auto &saved : savedEnv) {
            if (saved.second.first)
                setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
            else
                unsetenv(saved.first.c_str());
        }
        gGitDir = ".";
        gRemoteName.clear();
        QB::RemoveDir(base, true, true);
    }

    void Env(const std::string &name, const std::string &value)
    {
        if (!savedEnv.count(name)) {
            const char *old = getenv(name.c_str());
            savedEnv[name] = {old != nullptr, old ? old : ""};
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    static std::string Git(const QB::StrVec &args, const std::string &input = "")
    {
        int status = 0;
        QB::StrVec out = QB::CallGit(args, input, &status);
        EXPECT_EQ(0, status) << QB::Join(args, " ") << ": " << QB::Join(out, "\n");
        return out.empty() ? "" : out[0];
    }
    // A commit with one file in gitDir; its id.
    static std::string Commit(const std::string &gitDir, const std::string &text,
                              const QB::StrVec &parents = {})
    {
        const std::string blob = Git({"--git-dir=" + gitDir, "hash-object", "-w", "--stdin"}, text);
        const std::string tree =
            Git({"--git-dir=" + gitDir, "mktree"}, "100644 blob " + blob + "\tfile\n");
        QB::StrVec args = {"--git-dir=" + gitDir, "commit-tree", "-m", text};
        for (const std::string &p : parents) {
            args.push_back("-p");
            args.push_back(p);
        }
        args.push_back(tree);
        return Git(args);
    }
    static void SetRef(const std::string &gitDir, const std::string &ref, const std::string &id)
    {
        Git({"--git-dir=" + gitDir, "update-ref", ref, id});
    }
    static bool Has(const std::string &gitDir, const std::string &id)
    {
        int status = 0;
        QB::CallGit({"--git-dir=" + gitDir, "cat-file", "-e", id}, "", &status);
        return status == 0;
    }
    std::string LocalGitDir() const { return work + "/.git"; }
    std::string PackDir() const { return work + "/.git/objects/pack"; }

    std::string base, work, depot, tmp;
    char savedCwd[4096];
    std::map<std::string, std::pair<bool, std::string>> savedEnv;
    // The remote's URL, read by SetUp.
    std::string url = "v9qb://127.0.0.1:1666/d/r";
    QB::Config config;
    FakeDepot depotCalls;
    std::unique_ptr<TableRefsMap> server;
    std::unique_ptr<LocalRefsMap> local;
    DebugCapture log;  // the debug log's lines, off standard output
};

}  // namespace helpertest
