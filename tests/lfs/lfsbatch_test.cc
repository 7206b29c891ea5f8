// The batch messages: what a request document is read into (and which
// faults refuse it, with which text), and the exact JSON of answers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lfs/lfsbatch.h"
#include "util/qbexception.h"

namespace {

// Records what one parse left behind, whether it succeeded or threw. The request text is kept next
// to the error, so a case can state which fields survived a fault.
struct Outcome {
    std::string text;     // request text form after the parse
    std::string error;    // exception message, empty when none
    // Stays -1 when nothing was thrown. Otherwise it holds Code() of a QbLfsException or
    // HttpStatus() of a QbHttpException, so two kinds of number share this field and a case has to
    // know which one it expects.
    int code = -1;        // exception code
};

// Parses body into the caller's request and turns the two expected exception types into plain
// values; another type is not caught here. The request belongs to the caller, so a test can go on
// asking it questions after the parse.
Outcome ParseText(const std::string &body, QB::LfsBatchRequest *request)
{
    Outcome o;
    std::istringstream in(body);
    try {
        request->Parse(in);
    } catch (const QB::QbLfsException &e) {
        o.error = e.what();
        o.code = e.Code();
    } catch (const QB::QbHttpException &e) {
        o.error = e.what();
        o.code = e.HttpStatus();
    }
    // Runs after a caught exception too. That is how the tables can show that objects read before
    // a faulty one stay in the request.
    std::ostringstream text;
    request->ToString(text);
    o.text = text.str();
    return o;
}

struct RequestCase {
    // A std::string and not a C string because one case ends in a NUL byte: its 37 characters of
    // JSON plus the NUL give the length 38. Cut at the NUL it would be a valid document and the
    // case would prove nothing.
    std::string body;
    const char *text;
    const char *error;
    int code;
};

// Faults come in two stages. Syntax errors, trailing data and an out-of-range number give
// LfsMessageParse and leave the request as constructed. A missing or mistyped member gives
// LfsMessageValidate and keeps what was read before it: with sizes 1 and -1, object a stays and b
// is not added. An unknown operation word is well-formed JSON, yet it is reported with
// LfsMessageParse.
TEST(LfsBatchRequest, ReadsDocumentsAndRefusesFaults)
{
    // Some rules show only in the data. Operation is checked before objects, so a bad objects
    // value goes unreported when operation is missing. A transfers array reads as empty text, and
    // the extra member x is ignored. A size has to be written as an integer: 12.0 and 1e3 are
    // refused although their values are whole, as is 9223372036854775808, one above the largest
    // signed 64-bit number. In the last case the error text drops the tab and stops at the line
    // end, giving xzz.
    const RequestCase cases[] = {
        {R"({"operation":"download","objects":[]})", "operation='download' transfers='' objects={}",
         "", -1},
        {R"({"operation":"upload","transfers":"basic","objects":[{"oid":"ab12","size":7},{"oid":"cd34","size":9,"x":1}]})",
         "operation='upload' transfers='basic' objects={[oid='ab12' size=7][oid='cd34' size=9]}", "", -1},
        {R"({"operation":"verify","transfers":["basic"],"objects":[{"oid":"a","size":0}]})",
         "operation='verify' transfers='' objects={[oid='a' size=0]}", "", -1},
        // No object has a negative size.
        {R"({"operation":"upload","objects":[{"oid":"a","size":1},{"oid":"b","size":-1}]})",
         "operation='upload' transfers='' objects={[oid='a' size=1]}",
         "Unable to parse field for key: \"size\".", QB::LfsMessageValidate},
        // One document, nothing after it but white space.
        {"{\"operation\":\"download\",\"objects\":[]} \r\n\t",
         "operation='download' transfers='' objects={}", "", -1},
        {R"({"operation":"download","objects":[]}{"operation":"upload"})",
         "operation='unitialized_operation' transfers='' objects={}",
         "syntax error: more data after the JSON value", QB::LfsMessageParse},
        {std::string("{\"operation\":\"download\",\"objects\":[]}\0", 38),
         "operation='unitialized_operation' transfers='' objects={}",
         "syntax error: more data after the JSON value", QB::LfsMessageParse},
        {R"({"operation":"Upload","objects":[]})", "operation='unitialized_operation' transfers='' objects={}",
         "Unknown operation.", QB::LfsMessageParse},
        {R"({"objects":"not looked at"})", "operation='unitialized_operation' transfers='' objects={}",
         "Unable to parse field for key: \"operation\".", QB::LfsMessageValidate},
        {R"({"operation":"upload"})", "operation='upload' transfers='' objects={}",
         "Unable to parse field for key: \"objects\".", QB::LfsMessageValidate},
        {R"([1])", "operation='unitialized_operation' transfers='' objects={}",
         "Badly formatted request.", QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"oid":"a","size":1},"b"]})",
         "operation='upload' transfers='' objects={[oid='a' size=1]}", "Badly formatted request.",
         QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"size":1}]})", "operation='upload' transfers='' objects={}",
         "Unable to parse field for key: \"oid\".", QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"oid":"a","size":12.0}]})",
         "operation='upload' transfers='' objects={}", "Unable to parse field for key: \"size\".",
         QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"oid":"a","size":1e3}]})",
         "operation='upload' transfers='' objects={}", "Unable to parse field for key: \"size\".",
         QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"oid":"a","size":"12"}]})",
         "operation='upload' transfers='' objects={}", "Unable to parse field for key: \"size\".",
         QB::LfsMessageValidate},
        {R"({"operation":"upload","objects":[{"oid":"a","size":9223372036854775808}]})",
         "operation='upload' transfers='' objects={}", "Unable to parse field for key: \"size\".",
         QB::LfsMessageValidate},
        // A number beyond a double's range: the reader throws for it.
        {R"({"operation":"upload","objects":[{"oid":"a","size":1e999}]})",
         "operation='unitialized_operation' transfers='' objects={}", "number out of range",
         QB::LfsMessageParse},
        {"", "operation='unitialized_operation' transfers='' objects={}",
         "syntax error at line 1 near: ", QB::LfsMessageParse},
        {"{\"operation\":\n\"upload\" x\tzz\n}", "operation='unitialized_operation' transfers='' objects={}",
         "syntax error at line 2 near: xzz", QB::LfsMessageParse},
    };
    for (const RequestCase &c : cases) {
        // A new request for each case, since a failed parse can leave fields set that would show
        // up in the next text form.
        QB::LfsBatchRequest request;
        const Outcome o = ParseText(c.body, &request);
        EXPECT_EQ(o.text, c.text) << c.body;
        EXPECT_EQ(o.error, c.error) << c.body;
        EXPECT_EQ(o.code, c.code) << c.body;
    }
}

// Beyond the limits of a request body a text is refused before the
// reader sees it, with its sizes alone: 413, or 400 for one that nests
// too deep (no matter of size).
TEST(LfsBatchRequest, BodiesBeyondTheLimitsAreMeasuredNotParsed)
{
    // Counting each object, its oid and its size as one value, 100001 entries make 300003 and so
    // pass the limit of 300000.
    std::string many = R"({"operation":"upload","objects":[)";
    for (int i = 0; i < 100001; i++)
        many += R"({"oid":"","size":0},)";
    // Overwrites the comma after the last entry with the closing bracket. The text is then valid
    // JSON, so the number of values is what refuses it and not a syntax error.
    many.back() = ']';
    many += "}";
    // Nests through objects where the other deep body uses arrays, so both kinds of bracket have
    // to count towards the depth. Neither body is ever closed; the depth message still comes
    // instead of a syntax error.
    std::string deepObjects;
    for (int i = 0; i < 60000; i++)
        deepObjects += "{\"a\":";
    const struct {
        std::string body;
        const char *says;
        int code;
    } cases[] = {
        {std::string(100000, '['), "nests deeper than 64 levels", 400},
        {deepObjects, "nests deeper than 64 levels", 400},
        {many, "holds more than 300000 JSON values", 413},
    };
    for (const auto &c : cases) {
        QB::LfsBatchRequest request;
        const Outcome o = ParseText(c.body, &request);
        EXPECT_EQ(o.code, c.code);
        // Looks for a part of the message, so the rest may vary with the body.
        EXPECT_NE(o.error.find(c.says), std::string::npos) << o.error;
        // The operation stands at the very front of the long body, yet it is not set: the refusal
        // comes before a single field is stored.
        EXPECT_EQ(o.text, "operation='unitialized_operation' transfers='' objects={}");
    }
}

// Objects() keeps the entries as they came, in document order, while GetSize looks up by id and
// gives the later entry: sizes 5 and 7 for the same id yield 7.
TEST(LfsBatchRequest, RepeatedIdsStayAndTheLastSizeCounts)
{
    QB::LfsBatchRequest request;
    const Outcome o = ParseText(
        R"({"operation":"download","objects":[{"oid":"a","size":5},{"oid":"a","size":7}]})", &request);
    ASSERT_EQ(o.error, "");
    // Has to be an ASSERT, because the next line indexes the list and would read past its end if
    // no object had been kept.
    ASSERT_EQ(request.Objects().size(), 2u);
    EXPECT_EQ(request.Objects()[0].mSize, 5);
    EXPECT_EQ(request.GetSize("a"), 7);
    // An unknown id gives 0, the same answer as an object of size zero, so GetSize cannot tell a
    // caller whether the id was in the request.
    EXPECT_EQ(request.GetSize("b"), 0);
    EXPECT_EQ(request.Operation(), QB::kLfsDownload);
}

// Three objects cover the combinations: an action alone, an error alone, and both. The actions
// member is written even when it is empty, while error appears only with a non-zero code.
TEST(LfsBatchResponse, WritesKeysInByteOrderCompactlyWithEscapedSlashes)
{
    // With an empty expiry the JSON has no expires_at member, but header is still written as an
    // empty object.
    QB::ActionObject plain("http://h/r", "");
    // This name becomes the key under actions in the JSON, so it is set before the action is
    // handed to a response object.
    plain.mName = "upload";
    QB::ActionObject full("https://h:8443/d/r/info/lfs/objects/ab", "0001-01-01T00:00:00Z");
    full.mName = "download";
    full.AddHeader("Accept", "application/vnd.git-lfs");
    full.AddHeader("Authorization", "Basic c2VjcmV0");
    // The same header name twice: a JSON object has one value per key, so the later 2 wins there,
    // while the text form lists both X=1 and X=2.
    full.AddHeader("X", "1");
    full.AddHeader("X", "2");

    QB::ResponseObject found("ab", 12, 0, "");
    found.AddAction(full);
    QB::ResponseObject missing("cd", 3, 404, "oid not found");
    QB::ResponseObject both("ef", 1, 422, "bad\t\"x\"\x7f\x01");
    both.AddAction(plain);

    QB::LfsBatchResponse response;
    response.AddObject(found);
    response.AddObject(missing);
    response.AddObject(both);
    EXPECT_EQ(response.Serialize(),
              R"({"objects":[)"
              R"({"actions":{"download":{"expires_at":"0001-01-01T00:00:00Z","header":{"Accept":"application\/vnd.git-lfs","Authorization":"Basic c2VjcmV0","X":"2"},"href":"https:\/\/h:8443\/d\/r\/info\/lfs\/objects\/ab"}},"oid":"ab","size":12},)"
              R"({"actions":{},"error":{"code":404,"message":"oid not found"},"oid":"cd","size":3},)"
              R"({"actions":{"upload":{"header":{},"href":"http:\/\/h\/r"}},"error":{"code":422,"message":"bad\t\"x\"\u007f\u0001"},"oid":"ef","size":1}]})");

    // The document is kept once generated.
    const std::string first = response.Serialize();
    // Serialising while still empty fixes the document, so the object added afterwards does not
    // appear. Objects have to be added before the first Serialize call.
    QB::LfsBatchResponse later;
    later.Serialize();
    later.AddObject(missing);
    EXPECT_EQ(later.Serialize(), R"({"objects":[]})");
    EXPECT_EQ(response.Serialize(), first);

    EXPECT_EQ(QB::LfsBatchResponse().Serialize(), R"({"objects":[]})");
    // The three arguments are message, request id and documentation URL. The case above shows that
    // empty ones are left out of the JSON.
    EXPECT_EQ(QB::LfsBatchResponse("m/1", "id", "u").Serialize(),
              R"({"documentation_url":"u","message":"m\/1","objects":[],"request_id":"id"})");

    std::ostringstream text;
    // The JSON has to carry the Authorization value in full for the client, but the text form
    // replaces it with asterisks. Slashes and control characters are written here without escapes.
    response.ToString(text);
    EXPECT_EQ(text.str(),
              "LfsBatchResponse: { objects[oid=ab, size=12Actions [action=download, "
              "href=https://h:8443/d/r/info/lfs/objects/ab, expirtation=0001-01-01T00:00:00Z"
              "header [Accept=application/vnd.git-lfs, Authorization=******, X=1, X=2]], "
              "oid=cd, size=3, Error: code=404, message=oid not found, "
              "oid=ef, size=1, Error: code=422, message=bad\t\"x\"\x7f\x01"
              "Actions [action=upload, href=http://h/r]] }");
    // Checks the masking on its own, so it still holds if the expected layout above is ever
    // rewritten.
    EXPECT_EQ(text.str().find("c2VjcmV0"), std::string::npos);
}

// A non-zero code with an empty message makes Serialize throw. The failed attempt must not count
// as a generated document, or the second call would return an unfinished text instead of throwing
// again.
TEST(LfsBatchResponse, AnErrorCodeNeedsAMessageAndTheNextTryGeneratesAgain)
{
    QB::LfsBatchResponse response;
    response.AddObject(QB::ResponseObject("a", 1, 501, ""));
    try {
        response.Serialize();
        // Reached only if Serialize returned normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const QB::QbLfsException &e) {
        EXPECT_STREQ(e.what(), "Error code without error string.");
        EXPECT_EQ(e.Code(), QB::LfsMessageParse);
    }
    EXPECT_THROW(response.Serialize(), QB::QbLfsException);
}

TEST(LfsOid, OnlyLowerCaseHexOfSixtyFourCharacters)
{
    const std::string good(64, 'a');
    EXPECT_TRUE(QB::IsValidLfsOid(good));
    EXPECT_TRUE(QB::IsValidLfsOid("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // The first three strings have the wrong length. The other four are exactly 64 characters
    // long, so the character check alone has to refuse them. The slash is the byte just before the
    // digit 0, which tests the edge of the range, and the NUL case would slip past a check that
    // stops at the end of a C string.
    for (const std::string &bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "A", std::string(62, 'a') + "/.",
                                   std::string(63, 'a') + std::string(1, '\0'),
                                   std::string("../") + std::string(61, 'a')})
        EXPECT_FALSE(QB::IsValidLfsOid(bad)) << bad;
}

}  // namespace
