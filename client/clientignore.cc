// Client::IsSystemIgnored: the library's own settings files and the ticket
// and trust files, which no server call may write, replace or remove.
// The protected set is a map of path patterns, rebuilt whenever the
// environment store reloads.
#include <cstring>
#include <vector>

#include "client/client.h"
#include "map/maptable.h"
#include "support/enviro.h"
#include "support/tunable.h"

namespace {

const char *const kDefaultLines[] = {
    ".../.v9enviro",
    ".../v9enviro.txt",
    ".../.v9config",
    ".../v9config.txt",
};

// Add runs this over each pattern and IsSystemIgnored over the tested path, so "a\b" and "a/b"
// compare as the same text.
void Slashes(StrBuf &s)
{
    for (int i = 0; i < s.Length(); i++)
        if (s[i] == '\\')
            s.Text()[i] = '/';
}

// The text stands on both sides of the map line because the caller only asks whether a path
// matches, not what it maps to. Empty text adds no line.
void Add(MapTable &t, const StrPtr &text, int type)
{
    StrBuf line(text);
    Slashes(line);
    if (line.Length())
        t.Insert(line, line, type);
}

bool Begins(const StrPtr &s, const char *prefix)
{
    size_t n = strlen(prefix);
    return static_cast<size_t>(s.Length()) >= n && !memcmp(s.Text(), prefix, n);
}

}  // namespace

bool Client::IsSystemIgnored(const char *path)
{
    // The table is kept between calls. It is built on the first call, and again once the store's
    // load count has passed the one recorded at the last build.
    if (!systemIgnore || enviro->GetLoadCount() > systemIgnoreLoad) {
        if (!systemIgnore)
            systemIgnore = new MapTable;
        systemIgnore->Clear();
        systemIgnoreLoad = enviro->GetLoadCount();

        std::vector<StrBuf> defaults;
        for (const char *line : kDefaultLines)
            defaults.emplace_back(line);
        const StrPtr *enviroFile = GetEnviroFile();
        if (enviroFile && enviroFile->Length())
            defaults.emplace_back(*enviroFile);
        defaults.emplace_back(GetConfig());

        StrBuf var;
        PortVar("_SYSTEMIGNORE", var);
        // A null value means no setting, so the defaults alone are used. A value that is set
        // replaces them, unless one of its items is "$defaults".
        const char *value = enviro->GetIgnoringConfig(var.Text());
        if (!value) {
            for (const StrBuf &d : defaults)
                Add(*systemIgnore, d, MapInclude);
        } else {
            StrBuf home;
            enviro->GetHome(&home);
            const char *p = value;
            for (;;) {
                const char *semi = strchr(p, ';');
                StrBuf item;
                // Items are separated by semicolons, and the last one runs to the end of the
                // string. Empty items, as in "a;;b", add nothing.
                item.Set(p, semi ? static_cast<int>(semi - p) : static_cast<int>(strlen(p)));
                int type = MapInclude;
                if (item.Length() && item[0] == '!') {
                    type = MapExclude;
                    item.Set(item.Text() + 1);
                }
                StrBuf line;
                if (!item.Length()) {
                    // skipped
                } else if (item == "$defaults") {
                    // The item's sign carries over to the whole group: "!$defaults" adds each
                    // default line as an exclusion.
                    for (const StrBuf &d : defaults)
                        Add(*systemIgnore, d, type);
                } else if (item == "$none") {
                    // Drops what the items before it added. Items after it still count, so
                    // "$none;x" leaves x.
                    systemIgnore->Clear();
                } else if (item == "$V9ENVIRO") {
                    if (enviroFile && enviroFile->Length())
                        Add(*systemIgnore, *enviroFile, type);
                } else if (item == "$V9CONFIG") {
                    Add(*systemIgnore, GetConfig(), type);
                } else if (Begins(item, "$home")) {
                    // Skips the five characters of "$home": with a home of /u/a, "$home/x" becomes
                    // /u/a/x.
                    line << home << (item.Text() + 5);
                    Add(*systemIgnore, line, type);
                } else if (item[0] == '*') {
                    const char *rest = item.Text() + 1;
                    const char *sep = strpbrk(rest, "/\\");
                    line << ".../" << (sep ? sep + 1 : rest);
                    Add(*systemIgnore, line, type);
                } else if (item[0] == '~') {
                    line << home << (item.Text() + 1);
                    Add(*systemIgnore, line, type);
                } else {
                    Add(*systemIgnore, item, type);
                }
                if (!semi)
                    break;
                p = semi + 1;
            }
        }

        // The trust and ticket lines go in after the loop, where "$none" can no longer clear them.
        Add(*systemIgnore, GetTrustFile(), MapInclude);
        const StrPtr &tickets = GetTicketFile();
        if (FileSys::IsRelative(tickets)) {
            const char *slash = nullptr;
            for (int i = 0; i < tickets.Length(); i++)
                if (tickets[i] == '/' || tickets[i] == '\\')
                    slash = tickets.Text() + i;
            // A relative ticket path keeps only its last component, as the directory it is
            // relative to is not known here: "a/b/t" becomes ".../t".
            StrBuf line(".../");
            line << (slash ? slash + 1 : tickets.Text());
            Add(*systemIgnore, line, MapInclude);
        } else {
            Add(*systemIgnore, tickets, MapInclude);
        }

        if (Tunables::DebugLevel(DT_MAP) > 4)
            systemIgnore->Dump("systemIgnore");
    }

    StrBuf p(path ? path : "");
    Slashes(p);
    return systemIgnore->Check(0, p) != nullptr;
}
