// A bare Git repository built with Git's plumbing (fixed identities and
// dates), for tests that need real commits and packs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standin/gitrun.h"

namespace standin_test {

// Wraps one repository. Commit and Tag return object ids and move no ref; SetRef makes them
// reachable by name.
class TestRepo {
public:
    // A bare repository at dir, made when create; Git's HOME is under root.
    TestRepo(const std::string &root, const std::string &dir, bool create = true) : git(root), dir(dir)
    {
        // Without create the object stands for a repository made elsewhere, or one that does not
        // exist yet.
        if (!create)
            return;
        standin::GitCall init;
        // dir is an argument and not gitDir, as there is no repository to run in yet; "--" keeps a
        // leading dash from reading as an option.
        init.args = {"init", "--bare", "--quiet", "--", dir};
        standin::GitResult r;
        std::string why;
        EXPECT_TRUE(git.Run(init, &r, &why)) << why;
    }

    std::string Run(const std::vector<std::string> &args, const std::string &input = "")
    {
        standin::GitCall call;
        call.gitDir = dir;
        call.args = args;
        call.input = input;
        // With names and dates fixed, the same files, message and parents give the same commit id
        // on each run.
        call.env = {"GIT_AUTHOR_NAME=Ann", "GIT_AUTHOR_EMAIL=ann@example.com",
                    "GIT_COMMITTER_NAME=Ann", "GIT_COMMITTER_EMAIL=ann@example.com",
                    "GIT_AUTHOR_DATE=1700000000 +0000", "GIT_COMMITTER_DATE=1700000000 +0000"};
        standin::GitResult r;
        std::string why;
        // ASSERT can't be used in a function that returns a value, so after a failure the caller
        // goes on with whatever r.out holds.
        EXPECT_TRUE(git.Run(call, &r, &why)) << why;
        return r.out;
    }
    // Without a newline find gives npos, and substr returns the whole text.
    static std::string Line(const std::string &out) { return out.substr(0, out.find('\n')); }

    // A commit of files (name -> content) on parents.
    std::string Commit(const std::string &msg, const std::map<std::string, std::string> &files,
                       const std::vector<std::string> &parents = {})
    {
        // Input for mktree, one line a file: mode, type, id, a tab, then the name. mktree takes
        // one directory level, so names must not contain a slash.
        std::string tree;
        for (const auto &f : files)
            tree += "100644 blob " + Line(Run({"hash-object", "-w", "--stdin"}, f.second)) + "\t" +
                    f.first + "\n";
        std::vector<std::string> args = {"commit-tree", "-m", msg};
        for (const std::string &p : parents) {
            args.push_back("-p");
            args.push_back(p);
        }
        args.push_back(Line(Run({"mktree"}, tree)));
        return Line(Run(args));
    }
    void SetRef(const std::string &ref, const std::string &id) { Run({"update-ref", ref, id}); }
    // An annotated tag object (not yet under any ref).
    std::string Tag(const std::string &name, const std::string &target)
    {
        // The header says "type commit", so target must be a commit id; mktag checks this.
        std::string text = "object " + target + "\ntype commit\ntag " + name +
                           "\ntagger Ann <ann@example.com> 1700000000 +0000\n\nrelease " + name +
                           "\n";
        return Line(Run({"mktag"}, text));
    }
    // A pack of revs (pack-objects --revs input lines) written to path.
    void Pack(const std::string &path, const std::string &revs)
    {
        standin::GitCall call;
        call.gitDir = dir;
        call.args = {"pack-objects", "--revs", "--stdout", "-q"};
        call.input = revs;
        standin::GitResult r;
        std::string why;
        ASSERT_TRUE(git.Run(call, &r, &why)) << why;
        std::ofstream(path, std::ios::binary) << r.out;
    }
    std::map<std::string, std::string> Refs()
    {
        std::map<std::string, std::string> refs;
        struct stat st;
        // A missing repository counts as one without refs, where Run would fail the test.
        if (stat(dir.c_str(), &st) != 0)
            return refs;
        std::istringstream in(Run({"for-each-ref", "--format=%(refname) %(objectname)"}));
        std::string name, id;
        // Neither ref names nor ids contain blanks, so reading by words keeps the pairs together.
        while (in >> name >> id)
            refs[name] = id;
        return refs;
    }
    bool Has(const std::string &id)
    {
        standin::GitCall call;
        call.gitDir = dir;
        call.args = {"cat-file", "-e", id};
        standin::GitResult r;
        std::string why;
        // Calls git directly because a missing object is a valid answer here; through Run it would
        // fail the test.
        return git.Run(call, &r, &why);
    }

    standin::Git git;
    std::string dir;
};

}  // namespace standin_test
