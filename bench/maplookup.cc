// View map lookups: the index against a scan of every line, on client-view
// shaped maps of 1k and 10k lines.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "map/maptable.h"

namespace {

// The deciding line by looking at every line.
MapItem *Scan(MapTable &t, const StrPtr &path)
{
    // The walk from the head stops at the first matching include or exclude. A matching ditto does
    // not stop it: the first one is remembered and is the answer if an exclude follows or no other
    // line matches. An exclude without an earlier ditto gives null.
    MapItem *ditto = nullptr;
    for (MapItem *m = t.Head(); m; m = m->Next()) {
        MapParams p;
        if (!m->Half(0)->Match(path, p)) continue;
        if (m->Type() == MapDitto) {
            if (!ditto) ditto = m;
            continue;
        }
        return m->Type() == MapExclude ? ditto : m;
    }
    return ditto;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Run(int lines, int lookups)
{
    // Seeding with the line count makes each map size repeat the same lookups on every run.
    std::mt19937 rng(lines);
    MapTable t;
    for (int i = 0; i < lines; ++i) {
        std::string dir = "//depot/p" + std::to_string(i / 40) + "/d" + std::to_string(i % 40);
        std::string ws = "//ws/p" + std::to_string(i / 40) + "/d" + std::to_string(i % 40);
        // Each line has a directory of its own, so a path matches at most one: i = 47 gives p1/d7
        // and an exclude of its gen folder.
        switch (i % 10) {
        case 7:
            t.Insert(StrPtr((dir + "/gen/...").c_str()), StrPtr((ws + "/gen/...").c_str()), MapExclude);
            break;
        case 8:
            t.Insert(StrPtr((dir + "/*.h").c_str()), StrPtr((ws + "/inc/*.h").c_str()), MapInclude);
            break;
        case 9:
            t.Insert(StrPtr((dir + "/...").c_str()), StrPtr((ws + "/copy/...").c_str()), MapDitto);
            break;
        default:
            t.Insert(StrPtr((dir + "/...").c_str()), StrPtr((ws + "/...").c_str()), MapInclude);
        }
    }
    std::vector<std::string> paths;
    for (int i = 0; i < lookups; ++i) {
        // A tenth more directories than the map holds: with 1000 lines n reaches 1099, so about
        // one lookup in eleven matches nothing and makes Scan walk the whole table.
        int n = rng() % (lines + lines / 10);
        paths.push_back("//depot/p" + std::to_string(n / 40) + "/d" + std::to_string(n % 40) +
                        (rng() % 3 ? "/src/f.c" : rng() % 2 ? "/gen/x.o" : "/a.h"));
    }

    auto start = std::chrono::steady_clock::now();
    // Built once all lines are inserted, and timed apart from the lookups, for side 0, the side
    // that Check and Scan both match.
    t.MakeTree(0);
    double build = Seconds(start);

    int disagree = 0;
    std::vector<MapItem *> found(paths.size());
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < paths.size(); ++i) found[i] = t.Check(0, StrPtr(paths[i].c_str()));
    double indexed = Seconds(start);

    start = std::chrono::steady_clock::now();
    // Pointers are compared, so agreement means the very same line of the table, not just an equal
    // one.
    for (size_t i = 0; i < paths.size(); ++i)
        if (Scan(t, StrPtr(paths[i].c_str())) != found[i]) ++disagree;
    double scanned = Seconds(start);

    printf("%6d lines: index built in %.2f ms (depth %d); %d lookups: index %.2f us each, scan %.2f us each "
           "(%.0fx); %d disagree\n",
           lines, build * 1e3, t.TreeDepth(0), lookups, indexed / lookups * 1e6, scanned / lookups * 1e6,
           scanned / indexed, disagree);
}

}  // namespace

int main()
{
    Run(1000, 20000);
    // Fewer lookups because the scan's cost grows with lines times lookups: at most 50 million
    // line tests here against 20 million above.
    Run(10000, 5000);
    return 0;
}
