// Helpers of the merge tests: a scripted user that answers prompts from a
// list and records what it was shown and asked to do, and a workspace in a
// private directory.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/clientmerge.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "tests/files/filetest.h"

namespace mergetest {

inline std::string Text(const Error &e)
{
    StrBuf b;
    e.Fmt(&b);
    return std::string(b.Text(), b.Length());
}

inline std::string Md5(const std::string &s)
{
    MD5 m;
    m.Update(s.data(), s.size());
    StrBuf out;
    m.Final(&out);
    return out.Text();
}

// What the user saw and did, one entry each, in order: "msg: ...",
// "prompt: ...", "edit: path", "diff: a b paged flags", "merge: ...",
// "help: first line".
class ScriptedUser : public MergeUser {
public:
    std::deque<std::string> answers;
    std::vector<std::string> log;
    std::vector<std::string> messages;
    std::vector<std::string> prompts;
    std::vector<std::string> help;
    std::function<void(FileSys *, Error *)> onEdit;
    std::function<void(FileSys *, FileSys *, FileSys *, FileSys *, Error *)> onMerge;

    FileSys *File(FileSysType type) override { return FileSys::Create(type); }

    void Message(Error *e) override
    {
        messages.push_back(Text(*e));
        log.push_back("msg: " + messages.back());
    }

    void Prompt(const StrPtr &msg, StrBuf &rsp, int, Error *e) override
    {
        prompts.push_back(msg.Text());
        log.push_back("prompt: " + prompts.back());
        rsp.Clear();
        if (answers.empty()) {
            errno = EIO;
            e->SysError("read", "terminal");
            return;
        }
        rsp.Set(answers.front().c_str());
        answers.pop_front();
    }

    void Edit(FileSys *f, Error *e) override
    {
        log.push_back(std::string("edit: ") + Name(f));
        if (onEdit)
            onEdit(f, e);
    }

    void Diff(FileSys *f1, FileSys *f2, int doPage, char *flags, Error *) override
    {
        log.push_back(std::string("diff: ") + Name(f1) + " " + Name(f2) + " " + std::to_string(doPage) + " [" +
                      (flags ? flags : "(null)") + "]");
    }

    void Merge(FileSys *b, FileSys *t, FileSys *y, FileSys *r, Error *e) override
    {
        log.push_back(std::string("merge: ") + Name(b) + " " + Name(t) + " " + Name(y) + " " + Name(r));
        if (onMerge)
            onMerge(b, t, y, r, e);
    }

    void Help(const char *const *lines) override
    {
        for (; *lines; lines++)
            help.push_back(*lines);
        log.push_back("help: " + (help.empty() ? std::string() : help.front()));
    }

    // Names the test gave the merge's files, else their paths.
    std::function<std::string(FileSys *)> namer;
    std::string Name(FileSys *f) { return namer ? namer(f) : (f ? f->Name()->Text() : "(none)"); }
};

// The files of a directory, "." and ".." left out, sorted.
inline std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *ent = readdir(d)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace mergetest
