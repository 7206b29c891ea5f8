// The three-way merge writer fed a chunk stream as the server sends it,
// then judged, resolved through the dialogue and moved into place.  Input:
// one chunk per line, "bits:text" (the text gets its line end back); lines
// starting with '?' are answers to the dialogue; a first byte 'n' makes it
// the merge without a base, 's' shows all runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "client/clientmerge.h"
#include "support/error.h"

namespace {

std::string dir;

void RemoveDir() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

class Answers : public MergeUser {
public:
    std::deque<std::string> answers;
    FileSys *File(FileSysType type) override { return FileSys::Create(type); }
    void Message(Error *) override {}
    void Prompt(const StrPtr &, StrBuf &rsp, int, Error *e) override {
        if (answers.empty()) {
            e->SysError("read", "terminal");
            return;
        }
        rsp.Set(answers.front().c_str());
        answers.pop_front();
    }
    void Edit(FileSys *, Error *) override {}
    void Diff(FileSys *, FileSys *, int, char *, Error *) override {}
    void Merge(FileSys *, FileSys *, FileSys *, FileSys *, Error *) override {}
    void Help(const char *const *) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-fuzz-merge.XXXXXX";
        if (!mkdtemp(&t[0])) abort();
        dir = t;
        atexit(RemoveDir);
    }
    std::string in(reinterpret_cast<const char *>(data), size);
    Answers ui;
    bool noBase = size && in[0] == 'n';
    std::unique_ptr<ClientMerge3> m(noBase ? new ClientMerge32(&ui, FTYPE_TEXT, FTYPE_TEXT, FTYPE_TEXT, FTYPE_TEXT)
                                           : new ClientMerge3(&ui, FTYPE_TEXT, FTYPE_TEXT, FTYPE_TEXT, FTYPE_TEXT));
    if (size && in[0] == 's') m->ShowAllRuns();
    StrBuf path((dir + "/file").c_str());
    Error e;
    m->OpenFiles(&path, &e, nullptr, 0);
    if (e.Test()) abort();
    size_t at = 0;
    while (at < in.size()) {
        size_t nl = in.find('\n', at);
        std::string line = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? in.size() : nl + 1;
        if (!line.empty() && line[0] == '?') {
            ui.answers.push_back(line.substr(1));
            continue;
        }
        size_t colon = line.find(':');
        StrBuf bits(line.substr(0, colon).c_str());
        StrBuf text(colon == std::string::npos ? "" : (line.substr(colon + 1) + "\n").c_str());
        m->Write(&text, &bits, &e);
    }
    m->CloseFiles(&e);
    for (int mode = CMF_AUTO; mode <= CMF_FORCE; mode++) m->AutoResolve(mode);
    m->ResultIsClean();
    m->DetectResult();
    m->MergedDigest();
    Error re;
    int r = m->Resolve(&re);
    Error se;
    m->Select(r, &se);
    return 0;
}
