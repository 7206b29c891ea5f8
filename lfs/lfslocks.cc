/*
 * Reads the body of a lock request into plain strings and writes lock answers as JSON. ReadJson
 * measures, parses and stores the body, after which AssignValues copies the members it knows. An
 * answer is shaped by mType, which AddLock uses to pick one of two lists and GeneratePicoValue
 * uses again to choose the members, so it must not change in between. Serialize generates the
 * document once and keeps it.
 */
#include "lfs/lfslocks.h"

#include <iterator>

#include "support/jsondepth.h"
#include "util/qbexception.h"
#include "util/qblog.h"

namespace QB {

namespace {

const char kRequestSource[] = "lfs/lfslocksrequest";
// A locks body holds a path, a ref and a flag or two: far fewer values.
const size_t kMaxLockValues = 1024;

picojson::array LockArray(const std::vector<LockObject> &locks)
{
    picojson::array out;
    for (const LockObject &l : locks)
        out.emplace_back(l.GeneratePicoValue());
    return out;
}

}  // namespace

LfsLocksRequest::~LfsLocksRequest() = default;

void LfsLocksRequest::Parse(std::istream &in)
{
    ReadJson(in);
    AssignValues();
}

void LfsLocksRequest::ReadJson(std::istream &in)
{
    // The reader recurses once per level and spends memory per value:
    // measure the text before it sees it.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JsonShape shape;
    // After a refusal the depth in shape tells which limit to name; a text that is not too deep is
    // reported as having too many values.
    if (!JsonShapeWithin(text.data(), text.size(), JsonMaxDepth, kMaxLockValues, &shape))
        throw QbLfsException(LfsMessageParse,
                             shape.depth > JsonMaxDepth
                                 ? "nesting deeper than " + std::to_string(JsonMaxDepth) +
                                       " levels"
                                 : "more than " + std::to_string(kMaxLockValues) + " values",
                             kRequestSource, 64);
    // Parsed into a local value first, so a body that fails leaves the earlier mPicoValue in
    // place.
    picojson::value parsed;
    picojson::set_last_error(ParseLfsJson(text, &parsed));
    if (!picojson::get_last_error().empty())
        throw QbLfsException(LfsMessageParse, picojson::get_last_error(), kRequestSource, 64);
    mPicoValue = parsed;
}

void LfsLocksRequest::AssignValues()
{
    // The typed access throws picojson's own error for a body that is no
    // object and for a "ref" whose "name" is no string.
    const picojson::object &members = mPicoValue.get<picojson::object>();
    // The map yields its keys in byte order, not in the order of the body, so a "ref" that throws
    // does so after "force" and "path" are already stored. Unknown members are skipped, as is a
    // "ref" that is no object.
    for (const auto &member : members) {
        if (member.first == "path") {
            mPath = member.second.to_str();
            gLog5 << "AssignValues: depotFile=" << mPath << std::endl;
        } else if (member.first == "force") {
            // to_str takes both JSON forms: the flag true and the string "true" each end up as the
            // text true.
            mForce = member.second.to_str();
            gLog5 << "AssignValues: force=" << mForce << std::endl;
        } else if (member.first == "ref" && member.second.is<picojson::object>()) {
            const picojson::object &ref = member.second.get<picojson::object>();
            auto name = ref.find("name");
            // Stands in for a missing "name": asking null for a string throws, so absence and a
            // wrong type fail in the same way.
            const picojson::value none;
            mRef = (name == ref.end() ? none : name->second).get<std::string>();
            gLog5 << "AssignValues: ref=" << mRef << std::endl;
        }
    }
}

std::ostream &LfsLocksRequest::ToString(std::ostream &os) const
{
    os << "{";
    if (!mPath.empty())
        os << ", path=" << mPath;
    if (!mRef.empty())
        os << ", ref=" << mRef;
    if (!mLockId.empty())
        os << ", lockid=" << mLockId;
    if (!mForce.empty())
        os << ", force=" << mForce;
    return os << "}";
}

picojson::object LockObject::GeneratePicoValue() const
{
    picojson::object lock;
    lock["id"] = picojson::value(mId);
    lock["path"] = picojson::value(mPath);
    if (!mLockedAt.empty())
        lock["locked_at"] = picojson::value(mLockedAt);
    picojson::object owner;
    owner["name"] = picojson::value(mOwner);
    lock["owner"] = picojson::value(owner);
    return lock;
}

std::ostream &LockObject::ToString(std::ostream &os) const
{
    os << "lockid=" << mId << ", path=" << mPath;
    if (!mLockedAt.empty())
        os << ", created=" << mLockedAt;
    return os << ", owner=" << mOwner;
}

// The list is chosen on arrival, so mType and mUser must both be set before the first call. With
// kVerify and mUser "u1", a lock of "u2" goes to mTheirLocks; with kList the same lock goes to
// mLocks.
void LfsLocksResponse::AddLock(const LockObject &lock)
{
    if (mType == kVerify && lock.mOwner != mUser)
        mTheirLocks.push_back(lock);
    else
        mLocks.push_back(lock);
}

void LfsLocksResponse::GeneratePicoValue()
{
    picojson::object document;
    if (!mMessage.empty())
        document["message"] = picojson::value(mMessage);
    if (!mRequestId.empty())
        document["request_id"] = picojson::value(mRequestId);
    if (!mDocumentationUrl.empty())
        document["documentation_url"] = picojson::value(mDocumentationUrl);
    picojson::array ours = LockArray(mLocks);
    // A single answer reports the lock added last; with none added, "lock" is written as null.
    const picojson::value last = ours.empty() ? picojson::value() : ours.back();
    gLog5 << "GeneratePicoValue: mType " << mType << std::endl;
    if (mType == kList) {
        document["locks"] = picojson::value(ours);
    } else if (mType == kVerify) {
        // A verify answer without locks has "ours" as [] and no "theirs"; one lock on either side
        // brings in "theirs", which may then be [].
        const bool any = !mLocks.empty() || !mTheirLocks.empty();
        document["ours"] = picojson::value(ours);
        if (any)
            document["theirs"] = picojson::value(LockArray(mTheirLocks));
    } else {
        document["lock"] = last;
    }
    mPicoValue = picojson::value(document);
}

std::string LfsLocksResponse::Serialize()
{
    if (mPicoValue.is<picojson::null>())
        GeneratePicoValue();
    return mPicoValue.serialize();
}

// Lists mLocks alone; in a verify answer those are the locks of mUser.
std::ostream &LfsLocksResponse::ToString(std::ostream &os) const
{
    os << "LfsLocksResponse: { locks[";
    const char *sep = "";
    for (const LockObject &l : mLocks) {
        l.ToString(os << sep);
        sep = ", ";
    }
    os << "]";
    if (!mMessage.empty())
        os << " message=\"" << mMessage << "\"";
    if (!mRequestId.empty())
        os << " request_id=\"" << mRequestId << "\"";
    if (!mDocumentationUrl.empty())
        os << " documentation_url=\"" << mDocumentationUrl << "\"";
    return os << " }";
}

}  // namespace QB
