/*
 * Runs two graph commands and keeps what their tagged rows say. ShowRef sorts each row in
 * OutputStat while the command runs: the HEAD row sets mHeadRef, while plain refs and peeled ids
 * go to the caller's tables during ListInto and otherwise to the object's own lists. PackObjects
 * keeps the packName its rows carry. A server error is only logged by ShowRef, but PackObjects
 * throws it.
 */
#include "v9client/packobjects.h"

#include <utility>

#include "support/strdict.h"
#include "util/gitref.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kSource[] = "v9client/packobjects";

// The field as text, NULs included; present tells whether the row had it.
std::string Field(StrDict *row, const char *name, bool *present)
{
    StrPtr *value = row->GetVar(name);
    *present = value != nullptr;
    return value ? std::string(value->Text(), static_cast<size_t>(value->Length())) : std::string();
}

void Reject(const char *what, const std::string &name, const std::string &why)
{
    gLog3 << "show-ref: ignored " << what << " '" << name << "': " << why << std::endl;
}

}  // namespace

ShowRef::ShowRef(V9Config *config) : V9Client(config) {}

ShowRef::~ShowRef() = default;

const RefList &ShowRef::Refs()
{
    FunctionTrace trace("const RefList& QB::ShowRef::Refs()");
    mRefs.clear();
    mPeeled.clear();
    Run();
    return mRefs;
}

// The targets are set only for the length of the run, as the object does not own them: a later
// Refs() must collect into the lists again, not write to a table that may be gone. RunCommand can
// throw, so the catch resets them too.
void ShowRef::ListInto(RefTable *table, RefTable *peeled)
{
    FunctionTrace trace("void QB::ShowRef::ListInto(RefTable*, RefTable*)");
    mInto = table;
    mPeeledInto = peeled;
    try {
        Run();
    } catch (...) {
        mInto = mPeeledInto = nullptr;
        throw;
    }
    mInto = mPeeledInto = nullptr;
}

void ShowRef::Run()
{
    RunCommand("graph", {"show-ref", "-n", mConfig->GetRepoName()}, nullptr);
    if (mHasError)
        gLog5 << "Error running show-ref: " << mErrorText << std::endl;
}

void ShowRef::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::ShowRef::OutputStat(StrDict*)");
    bool hasName, hasType, hasSha;
    std::string name = Field(varList, "name", &hasName);
    const std::string type = Field(varList, "type", &hasType);
    std::string sha = Field(varList, "sha", &hasSha);
    if (gLog3.Enabled())
        gLog3 << "{ref: type=" << (hasType ? type : "<none>")
              << ", name=" << (hasName ? name : "<none>") << ", sha=" << (hasSha ? sha : "<none>")
              << "}" << std::endl;
    // A row without an id goes on with an empty sha, which a plain ref may have.
    if (!hasType || !hasName)
        return;
    const std::string fault = GitRefNameFault(name);
    if (type == "HEAD") {
        // It becomes the local HEAD through git symbolic-ref.
        if (!fault.empty())
            Reject("HEAD", name, fault);
        else if (name.compare(0, 5, "refs/") != 0)
            Reject("HEAD", name, "it does not name a ref under refs/");
        else
            mHeadRef = name;
        return;
    }
    if (type == "head" || type == "have")
        return;
    static const std::string kPeeled = "^{}";
    // This test comes before the fault check below, because Git allows no '^' in a ref name and
    // the row would be dropped there. "refs/tags/v1^{}" (15 characters) is cut to "refs/tags/v1"
    // (12) and checked again under that name. A bare "^{}" is not longer than the suffix and falls
    // through.
    if (name.size() > kPeeled.size() &&
        name.compare(name.size() - kPeeled.size(), kPeeled.size(), kPeeled) == 0) {
        name.resize(name.size() - kPeeled.size());
        const std::string tagFault = GitRefNameFault(name);
        if (!tagFault.empty())
            Reject("peeled id of", name, tagFault);
        else if (!IsSha1(sha))
            Reject("peeled id of", name, "its id is not 40 hexadecimal digits");
        else if (mPeeledInto)
            mPeeledInto->Add(name, sha);
        else
            mPeeled.emplace_back(std::move(name), std::move(sha));
        return;
    }
    if (!fault.empty()) {
        Reject("ref", name, fault);
        return;
    }
    if (!sha.empty() && !IsSha1(sha)) {
        Reject("ref", name, "its id is not 40 hexadecimal digits");
        return;
    }
    if (mInto)
        mInto->Add(name, sha);
    else
        mRefs.emplace_back(std::move(name), std::move(sha));
}

PackObjects::PackObjects(V9Config *config) : V9Client(config) {}

PackObjects::~PackObjects() = default;

std::string PackObjects::Pack(const std::string &outDir, const StrVec &revs)
{
    FunctionTrace trace("std::string QB::PackObjects::Pack(const string&, const StrVec&)");
    const StrVec args = {"pack-objects", "-n", mConfig->GetRepoName(), "-o", outDir};
    SetClientPath({outDir});
    // The rows reach OutputStat before this returns, so packName is set by then, or left as it was
    // when no row had the field.
    RunCommand("graph", args, revs, nullptr);
    if (mHasError) {
        const std::string text = "Error running pack-objects: " + mErrorText;
        gLog5 << text << std::endl;
        throw QbV9Exception(V9OtherError, text, kSource, __LINE__);
    }
    return packName;
}

void PackObjects::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::PackObjects::OutputStat(StrDict*)");
    if (StrPtr *name = varList->GetVar("packName"))
        packName.assign(name->Text(), static_cast<size_t>(name->Length()));
}

}  // namespace QB
