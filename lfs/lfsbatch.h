// The Git LFS batch exchange: the request a client posts, the answer the
// service writes, and the object records shared with the server's object
// status query.  Objects are written with their keys in byte order
// (picojson's ordered map), compactly, with "/" escaped.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lfs/lfsvalidator.h"

namespace QB {

// The names of the operations, by code (0 is a request not yet read).
extern const char *const gLfsOperationNames[4];
enum LfsOperation { kLfsUninitialized = 0, kLfsUpload = 1, kLfsDownload = 2, kLfsVerify = 3 };

// A Git LFS object id is the SHA-256 of the content in lower-case hex.
bool IsValidLfsOid(const std::string &oid);

class LfsObject {
public:
    LfsObject() = default;
    LfsObject(std::string oid, int64_t size) : mOid(std::move(oid)), mSize(size) {}
    LfsObject(const LfsObject &) = default;
    LfsObject(LfsObject &&) = default;
    LfsObject &operator=(const LfsObject &) = default;
    LfsObject &operator=(LfsObject &&) = default;
    virtual ~LfsObject() = default;
    virtual std::ostream &ToString(std::ostream &os) const;

    std::string mOid;
    int64_t mSize = 0;
};

using LfsObjVect = std::vector<LfsObject>;

class LfsBatchRequest : public LfsValidator {
public:
    LfsBatchRequest() = default;
    ~LfsBatchRequest() override;

    // ReadJson, then AssignValues; QbLfsException on any fault, with the
    // fields filled as far as they were read.  A text beyond the limits of
    // a JSON request body (MeasureJsonRequest, korvo/qbhttp.h) is refused
    // before it is parsed with QbHttpException: HttpPayloadTooLarge, or
    // HttpBadRequest for one that nests too deep.
    void Parse(std::istream &in);
    void Parse(const std::string &text);
    // One JSON value, and nothing but white space after it.
    void ReadJson(std::istream &in);
    void ReadJson(const std::string &text);
    void AssignValues();

    int64_t GetSize(const std::string &oid) const;
    int Operation() const { return mOperation; }
    const LfsObjVect &Objects() const { return mObjects; }
    const std::string &Transfers() const { return mTransfers; }

    std::ostream &ToString(std::ostream &os) const override;

private:
    int mOperation = kLfsUninitialized;
    std::string mTransfers;
    LfsObjVect mObjects;
    std::map<std::string, int64_t> mObjectSizes;
};

class ActionObject {
public:
    ActionObject() = default;
    ActionObject(std::string href, std::string expiresAt)
        : mHref(std::move(href)), mExpiresAt(std::move(expiresAt)) {}
    virtual ~ActionObject() = default;
    ActionObject(const ActionObject &) = default;
    ActionObject &operator=(const ActionObject &) = default;

    void AddHeader(std::string name, std::string value)
    {
        mHeaders.emplace_back(std::move(name), std::move(value));
    }
    picojson::object GeneratePicoValue() const;
    // The Authorization value never appears: six asterisks stand in.
    virtual std::ostream &ToString(std::ostream &os) const;

    std::string mName;
    std::string mHref;
    std::string mExpiresAt;
    std::vector<std::pair<std::string, std::string>> mHeaders;
};

class ResponseObject {
public:
    ResponseObject() = default;
    ResponseObject(std::string oid, int64_t size, int errorCode, std::string errorMessage)
        : mOid(std::move(oid)), mSize(size), mErrorCode(errorCode),
          mErrorMessage(std::move(errorMessage)) {}
    virtual ~ResponseObject() = default;
    ResponseObject(const ResponseObject &) = default;
    ResponseObject &operator=(const ResponseObject &) = default;

    void AddAction(const ActionObject &action) { mActions.push_back(action); }
    // Throws QbLfsException when an error code has no message.
    picojson::object GeneratePicoValue() const;
    virtual std::ostream &ToString(std::ostream &os) const;

    std::string mOid;
    int64_t mSize = 0;
    std::vector<ActionObject> mActions;
    int mErrorCode = 0;
    std::string mErrorMessage;
};

class LfsBatchResponse {
public:
    LfsBatchResponse() = default;
    LfsBatchResponse(std::string message, std::string requestId, std::string documentationUrl)
        : mMessage(std::move(message)), mRequestId(std::move(requestId)),
          mDocumentationUrl(std::move(documentationUrl)) {}
    virtual ~LfsBatchResponse() = default;

    void AddObject(const ResponseObject &object) { mObjects.push_back(object); }
    void GeneratePicoValue();
    // The document as first generated: objects added later do not show.
    std::string Serialize();
    virtual std::ostream &ToString(std::ostream &os) const;

    const std::vector<ResponseObject> &Objects() const { return mObjects; }

private:
    picojson::value mPicoValue;
    std::vector<ResponseObject> mObjects;
    std::string mMessage;
    std::string mRequestId;
    std::string mDocumentationUrl;
};

inline std::ostream &operator<<(std::ostream &os, const LfsObject &o) { return o.ToString(os); }
inline std::ostream &operator<<(std::ostream &os, const ActionObject &o) { return o.ToString(os); }
inline std::ostream &operator<<(std::ostream &os, const ResponseObject &o) { return o.ToString(os); }
inline std::ostream &operator<<(std::ostream &os, const LfsBatchResponse &o)
{
    return o.ToString(os);
}

}  // namespace QB
