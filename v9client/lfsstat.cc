/*
 * Asks the server about a list of LFS objects in one "graph lfs-stat" run and gathers their sizes.
 * GetStats checks the ids, sends them together and then compares the number of entries in
 * mObjects, which OutputStat fills, with the number asked for. An id that comes back without a
 * size still makes an entry, with size 0, so the counts can agree even when the depot lacks some
 * objects.
 */
#include "v9client/lfsstat.h"

#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kMismatch[] =
    "Malformed response by v9d, mismatch number of return results from graph lfs-stats command.";

bool NameIs(const StrPtr &name, const char *wanted)
{
    return StrPtr::CompareByCaseMode(name.Text(), wanted) == 0;
}

}  // namespace

LfsStat::LfsStat(V9Config *config) : V9Client(config) {}

LfsStat::~LfsStat() = default;

bool LfsStat::GetStats(const LfsObjVect &objects)
{
    FunctionTrace trace("bool QB::LfsStat::GetStats(const LfsObjVect&)");
    const std::string user = RequestUser();
    gLog5 << "GetStats: lookup user=" << user << ", for repo: " << RepoPath() << std::endl;
    StrVec args = {"lfs-stat", "-u", user, "-n", RepoPath()};
    for (const LfsObject &o : objects) {
        // An id becomes a server argument, and later a path and a URL.
        if (!IsValidLfsOid(o.mOid)) {
            // No command has run at this point, so the error state is set by hand for callers to
            // read as they would a server error. One bad id stops the whole lookup.
            mHasError = true;
            mErrorText = "Invalid oid.";
            gLog5 << "GetStats: An error was generated: " << mErrorText << std::endl;
            return false;
        }
        args.push_back(o.mOid);
    }
    RunCommand("graph", args, nullptr);
    if (mHasError) {
        gLog5 << "GetStats: An error was generated when looking up LFS objects." << std::endl;
        gLog5 << "cmd=\"graph " << Join(args, " ") << "\"" << std::endl;
        return false;
    }
    // Three ids asked and two entries received end in kMismatch, and so does a returned id that is
    // malformed, even when the count is right.
    bool valid = mObjects.size() == objects.size();
    for (const LfsObject &o : mObjects)
        valid = valid && IsValidLfsOid(o.mOid);
    if (!valid) {
        mHasError = true;
        mErrorText = kMismatch;
        gLog5 << "GetStats: An error was generated: " << mErrorText << std::endl;
        return false;
    }
    return true;
}

void LfsStat::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::LfsStat::OutputStat(StrDict*)");
    StrPtr name, value;
    // One record can hold several objects as a flat row of variables, so the loop goes by
    // position. The row oid=A, size=5, oid=B yields (A, 5) and (B, 0).
    for (int i = 0; varList->GetVarAt(i, name, value); i++) {
        gLog5 << "index: " << i << ", var: \"" << name.Text() << "\" val:  \"" << value.Text()
              << "\"." << std::endl;
        if (NameIs(name, "func")) {
            gLog5 << "Skipping over function." << std::endl;
            continue;
        }
        if (!NameIs(name, "oid"))
            continue;
        const std::string oid(value.Text(), static_cast<size_t>(value.Length()));
        int64_t size = 0;
        StrPtr nextName, nextValue;
        // A size belongs to an oid only when it comes directly after it. For an oid that is last
        // in the record GetVarAt finds nothing, and the size stays 0.
        if (varList->GetVarAt(i + 1, nextName, nextValue) && NameIs(nextName, "size")) {
            size = StrPtr::TextToInt64(nextValue.Text());
            gLog5 << "oid: \"" << oid << "\" size: \"" << size << "\" FOUND." << std::endl;
            // Steps over the size just used; with the loop's own increment, the next turn starts
            // at the variable after it.
            i++;
        } else {
            gLog5 << "oid: \"" << oid << "\" not in graph depot." << std::endl;
        }
        gLog5 << "Adding to results: oid: \"" << oid << "\" size: \"" << size << "\"." << std::endl;
        mObjects.emplace_back(oid, size);
    }
    gLog5 << "received " << mObjects.size() << " results" << std::endl;
}

}  // namespace QB
