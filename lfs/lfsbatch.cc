/*
 * Turns a JSON batch body into an operation, a transfers text and a list of objects, and builds
 * the JSON answer to it. On the way in the text is measured, parsed into mPicoValue and then read
 * field by field, so AssignValues depends on a ReadJson before it. On the way out LfsBatchResponse
 * collects copies of ResponseObject, each with its own ActionObject list, and the first Serialize
 * generates the document and keeps it. The ToString methods write plain text straight from the
 * fields.
 */
#include "lfs/lfsbatch.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "korvo/qbhttp.h"
#include "support/jsondepth.h"
#include "util/qbexception.h"

namespace QB {

const char *const gLfsOperationNames[4] = {"unitialized_operation", "upload", "download", "verify"};

namespace {

const char kRequestSource[] = "lfs/lfsbatchrequest";
const char kResponseSource[] = "lfs/lfsbatchresponse";

[[noreturn]] void Fail(int code, const std::string &message, const char *source, int line)
{
    throw QbLfsException(code, message, source, line);
}

const picojson::object &GetObject(const picojson::value &container)
{
    if (!container.is<picojson::object>())
        Fail(LfsMessageValidate, "Badly formatted request.", kRequestSource, 36);
    return container.get<picojson::object>();
}

[[noreturn]] void BadField(const std::string &key)
{
    Fail(LfsMessageValidate, "Unable to parse field for key: \"" + key + "\".", kRequestSource, 67);
}

// The field reader: a present value of T's JSON type is the answer (read
// where it lies: an array of objects is not copied); anything else fails
// when the field is required and is null otherwise.
template <class T>
const T *GetValue(const picojson::value &container, const std::string &key, bool required)
{
    const picojson::object &members = GetObject(container);
    auto it = members.find(key);
    // No conversion is made: with T int64_t, 12 is accepted while 12.5 and "12" count as no value.
    // The pointer returned points into container and must not outlive it.
    if (it != members.end() && it->second.is<T>())
        return &it->second.get<T>();
    if (required)
        BadField(key);
    return nullptr;
}

// The text forms of items, separated by ", ".
template <class T>
std::ostream &WriteList(std::ostream &os, const std::vector<T> &items)
{
    const char *sep = "";
    for (const T &item : items) {
        item.ToString(os << sep);
        sep = ", ";
    }
    return os;
}

}  // namespace

bool IsValidLfsOid(const std::string &oid)
{
    if (oid.size() != 64)
        return false;
    for (char c : oid)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::ostream &LfsObject::ToString(std::ostream &os) const
{
    return os << "oid='" << mOid << "' size=" << mSize;
}

// Returns the error text, empty on success; the value goes to out. picojson stops right after the
// first value, so with whole set the rest is searched for anything but white space: "{} x" stops
// behind the brace and fails on the x, while "{} " passes.
std::string ParseLfsJson(const std::string &text, picojson::value *out, bool whole)
{
    std::string err;
    try {
        auto end = picojson::parse(*out, text.begin(), text.end(), &err);
        if (err.empty() && whole &&
            std::find_if(end, text.end(), [](char c) {
                return c != ' ' && c != '\t' && c != '\r' && c != '\n';
            }) != text.end())
            err = "syntax error: more data after the JSON value";
    } catch (const std::overflow_error &) {
        // picojson throws this for a number that is no finite double, such as 1e999; turned into
        // text here, it reaches callers the same way as a syntax error.
        err = "number out of range";
    }
    return err;
}

LfsBatchRequest::~LfsBatchRequest() = default;

void LfsBatchRequest::Parse(std::istream &in)
{
    ReadJson(in);
    AssignValues();
}

void LfsBatchRequest::Parse(const std::string &text)
{
    ReadJson(text);
    AssignValues();
}

void LfsBatchRequest::ReadJson(std::istream &in)
{
    ReadJson(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

void LfsBatchRequest::ReadJson(const std::string &text)
{
    // The reader recurses once per level and spends far more memory per
    // value than its text: the text is measured before it sees it.
    JsonShape shape;
    // shape lives outside the try so that the handler can still read the depth measured before the
    // throw and choose between the two status codes.
    try {
        MeasureJsonRequest(text, &shape);
    } catch (const QbHttpException &e) {
        // Nesting is no matter of size: such a body is a bad request.
        if (shape.depth > JsonMaxDepth)
            throw QbHttpException(HttpBadRequest, e.what(), e.File(), e.Line());
        throw;
    }
    picojson::set_last_error(ParseLfsJson(text, &mPicoValue, true));
    if (!picojson::get_last_error().empty())
        Fail(LfsMessageParse, picojson::get_last_error(), kRequestSource, 129);
}

// Fields are read in a fixed order, transfers, operation, objects, so a bad operation leaves
// mObjects untouched. Objects are appended: a second call on the same request adds to the list.
void LfsBatchRequest::AssignValues()
{
    if (const std::string *transfers = GetValue<std::string>(mPicoValue, "transfers", false))
        mTransfers = *transfers;
    // Dereferenced without a test because a required field is either returned or ends in
    // BadField's exception; the same holds for "objects", "oid" and "size" below.
    const std::string operation = *GetValue<std::string>(mPicoValue, "operation", true);
    if (operation == "upload")
        mOperation = kLfsUpload;
    else if (operation == "download")
        mOperation = kLfsDownload;
    else if (operation == "verify")
        mOperation = kLfsVerify;
    else
        Fail(LfsMessageParse, "Unknown operation.", kRequestSource, 151);
    for (const picojson::value &element : *GetValue<picojson::array>(mPicoValue, "objects", true)) {
        const std::string &oid = *GetValue<std::string>(element, "oid", true);
        const int64_t size = *GetValue<int64_t>(element, "size", true);
        // No object has a negative size.
        if (size < 0)
            BadField("size");
        mObjects.emplace_back(oid, size);
        // An oid listed twice with sizes 10 and 20 stays as two entries in mObjects, while the map
        // keeps the later size, so GetSize gives 20.
        mObjectSizes[oid] = size;
    }
}

int64_t LfsBatchRequest::GetSize(const std::string &oid) const
{
    auto it = mObjectSizes.find(oid);
    return it == mObjectSizes.end() ? 0 : it->second;
}

std::ostream &LfsBatchRequest::ToString(std::ostream &os) const
{
    const int op = mOperation >= 0 && mOperation < 4 ? mOperation : 0;
    os << "operation='" << gLfsOperationNames[op] << "' transfers='" << mTransfers
       << "' objects={";
    for (const LfsObject &o : mObjects)
        o.ToString(os << "[") << "]";
    return os << "}";
}

picojson::object ActionObject::GeneratePicoValue() const
{
    picojson::object action;
    action["href"] = picojson::value(mHref);
    if (!mExpiresAt.empty())
        action["expires_at"] = picojson::value(mExpiresAt);
    // The header object is written even when empty. Since it is a map, a name added twice keeps
    // its last value here, whereas ToString lists both.
    picojson::object header;
    for (const auto &h : mHeaders)
        header[h.first] = picojson::value(h.second);
    action["header"] = picojson::value(header);
    return action;
}

std::ostream &ActionObject::ToString(std::ostream &os) const
{
    os << "action=" << mName << ", href=" << mHref;
    if (!mExpiresAt.empty())
        os << ", expirtation=" << mExpiresAt;
    if (!mHeaders.empty()) {
        os << "header [";
        const char *sep = "";
        for (const auto &h : mHeaders) {
            os << sep << h.first << "=" << (h.first == "Authorization" ? "******" : h.second);
            sep = ", ";
        }
        os << "]";
    }
    return os;
}

picojson::object ResponseObject::GeneratePicoValue() const
{
    picojson::object answer;
    answer["oid"] = picojson::value(mOid);
    answer["size"] = picojson::value(mSize);
    // Code 0 means no error. Any other code needs a message; the exception thrown without one
    // passes through LfsBatchResponse::GeneratePicoValue before it stores a document, so
    // mPicoValue keeps its earlier state.
    if (mErrorCode != 0) {
        picojson::object error;
        error["code"] = picojson::value(static_cast<int64_t>(mErrorCode));
        if (mErrorMessage.empty())
            Fail(LfsMessageParse, "Error code without error string.", kResponseSource, 188);
        error["message"] = picojson::value(mErrorMessage);
        answer["error"] = picojson::value(error);
    }
    picojson::object actions;
    // mName is the key, and the ActionObject constructors leave it empty, so it has to be set
    // before AddAction copies the action. Of two actions with one name only the later is written.
    for (const ActionObject &a : mActions)
        actions[a.mName] = picojson::value(a.GeneratePicoValue());
    answer["actions"] = picojson::value(actions);
    return answer;
}

std::ostream &ResponseObject::ToString(std::ostream &os) const
{
    os << "oid=" << mOid << ", size=" << mSize;
    if (mErrorCode != 0 && mErrorCode != 200) {
        os << ", Error: code=" << mErrorCode;
        if (!mErrorMessage.empty())
            os << ", message=" << mErrorMessage;
    }
    if (!mActions.empty()) {
        WriteList(os << "Actions [", mActions) << "]";
    }
    return os;
}

void LfsBatchResponse::GeneratePicoValue()
{
    picojson::object document;
    if (!mMessage.empty())
        document["message"] = picojson::value(mMessage);
    if (!mRequestId.empty())
        document["request_id"] = picojson::value(mRequestId);
    if (!mDocumentationUrl.empty())
        document["documentation_url"] = picojson::value(mDocumentationUrl);
    picojson::array objects;
    for (const ResponseObject &o : mObjects)
        objects.emplace_back(o.GeneratePicoValue());
    document["objects"] = picojson::value(objects);
    mPicoValue = picojson::value(document);
}

std::string LfsBatchResponse::Serialize()
{
    // null marks a document not yet generated; a generated one is an object even when it holds no
    // more than an empty "objects" array. Calling GeneratePicoValue directly rebuilds it from the
    // current fields.
    if (mPicoValue.is<picojson::null>())
        GeneratePicoValue();
    return mPicoValue.serialize();
}

// Reads mObjects and not the stored document, so objects added after Serialize do show here.
std::ostream &LfsBatchResponse::ToString(std::ostream &os) const
{
    WriteList(os << "LfsBatchResponse: { objects[", mObjects) << "]";
    if (!mMessage.empty())
        os << " message=\"" << mMessage << "\"";
    if (!mRequestId.empty())
        os << " request_id=\"" << mRequestId << "\"";
    if (!mDocumentationUrl.empty())
        os << " documentation_url=\"" << mDocumentationUrl << "\"";
    return os << " }";
}

}  // namespace QB
