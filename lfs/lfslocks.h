// The Git LFS locking exchange: the body a client posts to create, verify
// or release a lock, one lock as the service reports it, and the answer
// for one lock, a list or a verify.  Objects are written with their keys
// in byte order (picojson's ordered map), compactly, with "/" escaped.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lfs/lfsvalidator.h"

namespace QB {

class LfsLocksRequest : public LfsValidator {
public:
    LfsLocksRequest() = default;
    ~LfsLocksRequest() override;

    // ReadJson, then AssignValues.
    void Parse(std::istream &in);
    // QbLfsException LfsMessageParse for a text that is no JSON value (or
    // one nested or sized beyond what a locks body can need).
    void ReadJson(std::istream &in);
    // A document that is no object, or a "ref" object without a string
    // "name", fails with picojson's std::runtime_error.
    void AssignValues();

    std::ostream &ToString(std::ostream &os) const override;

    std::string mPath;
    std::string mRef;
    std::string mLockId;
    std::string mForce;
    std::string mRequestMethod;
    std::string mQueryString;
};

class LockObject {
public:
    LockObject() = default;
    LockObject(const std::string &id, const std::string &path, const std::string &lockedAt,
               const std::string &owner)
        : mId(id), mPath(path), mLockedAt(lockedAt), mOwner(owner) {}
    virtual ~LockObject() = default;
    LockObject(const LockObject &) = default;
    LockObject &operator=(const LockObject &) = default;

    picojson::object GeneratePicoValue() const;
    virtual std::ostream &ToString(std::ostream &os) const;

    std::string mId;
    std::string mPath;
    std::string mLockedAt;  // may be empty
    std::string mOwner;
};

class LfsLocksResponse {
public:
    enum Kind { kSingle = 0, kList = 1, kVerify = 2 };

    LfsLocksResponse() = default;
    LfsLocksResponse(const std::string &message, const std::string &requestId,
                     const std::string &documentationUrl)
        : mMessage(message), mRequestId(requestId), mDocumentationUrl(documentationUrl) {}
    virtual ~LfsLocksResponse() = default;

    // In a verify answer a lock of another owner than mUser goes to the
    // other users' list.
    void AddLock(const LockObject &lock);
    void GeneratePicoValue();
    // The document as first generated: locks added later do not show.
    std::string Serialize();
    virtual std::ostream &ToString(std::ostream &os) const;

    picojson::value mPicoValue;
    std::vector<LockObject> mLocks;
    std::vector<LockObject> mTheirLocks;
    std::string mUser;
    std::string mMessage;
    std::string mRequestId;
    std::string mDocumentationUrl;
    int mType = kSingle;
};

inline std::ostream &operator<<(std::ostream &os, const LockObject &o) { return o.ToString(os); }
inline std::ostream &operator<<(std::ostream &os, const LfsLocksResponse &o)
{
    return o.ToString(os);
}

}  // namespace QB
