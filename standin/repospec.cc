#include "standin/repospec.h"

#include <time.h>

#include "standin/names.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

enum FieldFlags : unsigned {
    FIELD_MULTILINE = 1,  // may hold line ends
    FIELD_KEPT = 2,       // the server's: output only, ignored in a form
};

struct RepoField {
    const char *name;
    int minLevel;  // the server level from which it is known
    unsigned flags;
    const char *attributes;  // of the field in the form definition
};

// Form order.  The mirror settings come with server levels: the server id
// from 49, the rest from 51 (what a server of 50 or lower does not accept
// stays in the service's local file).
const RepoField kFields[] = {
    {"Repo", 0, 0, "code:1001;rq;ro;fmt:L;len:128"},
    {"Owner", 0, 0, "code:1002;fmt:R;len:32"},
    {"Created", 0, FIELD_KEPT, "code:1003;type:date;ro;fmt:L;len:20"},
    {"Description", 0, FIELD_MULTILINE, "code:1006;type:text;len:128"},
    {"Options", 0, 0, "code:1009;type:select;len:10;val:lfs/nolfs"},
    {"DefaultBranch", 0, 0, "code:1007;fmt:L;len:32"},
    {"MirroredFrom", 0, 0, "code:1008;fmt:R;len:32"},
    {"KorvoMirrorServerId", 49, 0, "code:1010;fmt:L;len:32"},
    {"KorvoMirrorSecretToken", 51, 0, "code:1011;type:line;len:64"},
    {"KorvoMirrorStatus", 51, 0, "code:1012;type:line;len:64"},
    {"KorvoMirrorExcludedBranches", 51, 0, "code:1013;type:line;len:128"},
    {"KorvoMirrorHideFetchUrl", 51, 0, "code:1014;type:line;len:10"},
};

const RepoField *FindField(const std::string &name)
{
    for (const RepoField &f : kFields)
        if (name == f.name)
            return &f;
    return nullptr;
}

bool IsNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

// "Name:" and one optional blank or tab (the client library's own forms)
// at the start of a line: the field's name and where its value starts;
// false for a continuation line.
bool FieldStart(const std::string &line, std::string *name, size_t *value)
{
    if (line.empty() || !IsNameStart(line[0]))
        return false;
    size_t i = 1;
    while (i < line.size() && IsNameChar(line[i]))
        i++;
    if (i >= line.size() || line[i] != ':' ||
        (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t'))
        return false;
    *name = line.substr(0, i);
    *value = i + 1 < line.size() ? i + 2 : i + 1;
    return true;
}

bool BadValue(Error *e, const std::string &field, const char *text)
{
    e->Set(MsgServer::SpecBadValue) << field.c_str() << text;
    return false;
}

// The value rules of one field: the form may carry only what the server
// could store and show again.
bool CheckValue(const RepoField &f, std::string *value, Error *e)
{
    for (unsigned char c : *value) {
        bool lineEnd = c == '\n' && (f.flags & FIELD_MULTILINE);
        if ((c < ' ' && c != '\t' && !lineEnd) || c == 0x7f)
            return BadValue(e, f.name,
                            f.flags & FIELD_MULTILINE ? "control characters"
                                                      : "one line without control characters");
    }
    std::string name = f.name;
    if (name == "Repo") {
        std::string canonical = CanonicalRepo(*value);
        if (canonical.empty())
            return BadValue(e, name, "a repository name, //depot/name");
        *value = canonical;
    } else if (name == "Owner") {
        if (!CheckName(NAME_USER, *value, nullptr))
            return BadValue(e, name, "a user name");
    } else if (name != "Description" && value->find(' ') != std::string::npos) {
        // Refs, URLs, words and switches hold no blanks.
        return BadValue(e, name, "a value without blanks");
    }
    return true;
}

}  // namespace

bool ParseRepoSpec(const std::string &text, int level, RepoSpec *out, Error *e)
{
    out->clear();
    if (text.size() > kMaxRepoForm) {
        e->Set(MsgServer::SpecTooLarge) << static_cast<int>(kMaxRepoForm);
        return false;
    }
    std::string body = text;
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    RepoSpec fields;
    std::string current;
    // A field with nothing after its colon whose value follows as an
    // indented block, one tab before each line.
    bool block = false;
    bool blockStarted = false;  // an empty first line of a block counts too
    bool any = false;
    int lineNo = 0;
    size_t at = 0;
    while (!body.empty() && at <= body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        lineNo++;
        std::string name;
        size_t value = 0;
        if (!FieldStart(line, &name, &value)) {
            if (!any) {
                e->Set(MsgPlain::SpecErrorAtLine) << lineNo;
                e->Set(MsgPlain::SpecSyntax) << line.c_str();
                return false;
            }
            std::string &v = fields[current];
            if (block && !line.empty() && line[0] == '\t')
                v += (blockStarted ? "\n" : "") + line.substr(1);
            else
                v += "\n" + line;
            blockStarted = true;
            continue;
        }
        const RepoField *f = FindField(name);
        if (!f || f->minLevel > level) {
            e->Set(MsgPlain::SpecErrorAtLine) << lineNo;
            e->Set(MsgPlain::SpecUnknownField) << name.c_str();
            return false;
        }
        if (fields.count(name)) {
            e->Set(MsgPlain::SpecErrorAtLine) << lineNo;
            e->Set(MsgPlain::SpecTooManyEntries) << name.c_str();
            return false;
        }
        fields[name] = line.substr(value);
        block = fields[name].empty();
        blockStarted = false;
        current = name;
        any = true;
    }
    RepoSpec spec;
    for (auto &kv : fields) {
        const RepoField &f = *FindField(kv.first);
        // Blank lines after a one-line value are only spacing.
        if (!(f.flags & FIELD_MULTILINE))
            while (!kv.second.empty() && kv.second.back() == '\n')
                kv.second.pop_back();
        if ((f.flags & FIELD_KEPT) || kv.second.empty())
            continue;
        if (!CheckValue(f, &kv.second, e))
            return false;
        spec[kv.first] = kv.second;
    }
    if (!spec.count("Repo")) {
        e->Set(MsgPlain::SpecMissingField) << "Repo";
        return false;
    }
    *out = spec;
    return true;
}

Fields RepoSpecFields(const RepoSpec &spec, int level)
{
    Fields out;
    for (const RepoField &f : kFields) {
        auto it = spec.find(f.name);
        if (it != spec.end() && f.minLevel <= level)
            out.push_back({f.name, it->second});
    }
    return out;
}

std::string RepoSpecDef(int level)
{
    std::string def;
    for (const RepoField &f : kFields)
        if (f.minLevel <= level)
            def += std::string(f.name) + ";" + f.attributes + ";;";
    return def;
}

RepoSpec RepoTemplate(const std::string &repo, const std::string &owner)
{
    RepoSpec spec = {
        {"Repo", repo},
        {"Description", "Created by " + owner + ".\n"},
        {"Options", "nolfs"},
    };
    if (!owner.empty())
        spec["Owner"] = owner;
    return spec;
}

RepoSpec UpdatedRepoSpec(const RepoSpec &stored, const RepoSpec &form, int level)
{
    RepoSpec out = form;
    for (const auto &kv : stored) {
        const RepoField *f = FindField(kv.first);
        if (!f || f->minLevel > level || (f->flags & FIELD_KEPT))
            out[kv.first] = kv.second;
    }
    return out;
}

}  // namespace standin
