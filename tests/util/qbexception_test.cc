/*
 * Checks that each exception category turns its numeric code into an HTTP status, a status text
 * and a code name, and that the printed description has a fixed form. A table drives one pass over
 * the categories and codes, building each exception through a factory and reading it through the
 * base class. The other tests cover copies, a separate log message, codes outside a table, and the
 * text that DescribeException returns and also sends to the debug log.
 */
#include "util/qbexception.h"

#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/util/debugcapture.h"

namespace {

using Factory = std::function<std::unique_ptr<QB::QbRuntimeException>(int)>;

// Returns a function that builds an E from a code alone, with message, source and line fixed, so
// that classes with different types fit in one table. The result is held by a base pointer, which
// means the checks see what a handler for the base class would.
template <class E>
Factory Make()
{
    return [](int code) {
        return std::unique_ptr<QB::QbRuntimeException>(new E(code, "msg", "util/x", 7));
    };
}

// One expected mapping: make is called with code, and the other fields are what the resulting
// exception must report.
struct CodeRow {
    const char *className;
    Factory make;
    int code;
    // Different codes may share a status: V9ConnectionFailed and V9GitServerTicket both give 503,
    // so the code name is needed to tell them apart.
    int status;
    const char *text;
    const char *codeName;
};

// Every category and code, as main reports them.
const CodeRow kRows[] = {
    {"QbHttpException", Make<QB::QbHttpException>(), 0, 400, "Bad Request", "HttpBadRequest"},
    {"QbHttpException", Make<QB::QbHttpException>(), 1, 401, "Unauthorized", "HttpUnauthorized"},
    {"QbHttpException", Make<QB::QbHttpException>(), 2, 403, "Forbidden", "HttpForbidden"},
    {"QbHttpException", Make<QB::QbHttpException>(), 3, 500, "Internal Server Error", "HttpInternalServerError"},
    {"QbHttpException", Make<QB::QbHttpException>(), 4, 501, "Not Implemented", "HttpNotImplemented"},
    {"QbHttpException", Make<QB::QbHttpException>(), 5, 503, "Service Unavailable", "HttpServiceUnavailable"},
    {"QbHttpException", Make<QB::QbHttpException>(), 6, 413, "Payload Too Large", "HttpPayloadTooLarge"},
    {"QbSshException", Make<QB::QbSshException>(), 0, 500, "Internal Server Error", "SshInternalServerError"},
    {"QbSshException", Make<QB::QbSshException>(), 1, 400, "Bad Request", "SshBadRequest"},
    {"QbSshException", Make<QB::QbSshException>(), 2, 401, "Unauthorized", "SshUnauthorized"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 0, 503, "Service Unavailable", "V9ConnectionFailed"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 1, 401, "Unauthorized", "V9NotAuthenticated"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 2, 403, "Forbidden", "V9NotAuthorized"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 3, 503, "Service Unavailable", "V9GitServerTicket"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 4, 500, "Internal Server Error", "V9OtherError"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 5, 404, "Not Found", "V9NotFound"},
    {"QbV9Exception", Make<QB::QbV9Exception>(), 6, 404, "Not Found", "V9NotYetCreated"},
    {"QbGitException", Make<QB::QbGitException>(), 0, 500, "Internal Server Error", "GitRepoInitFailed"},
    {"QbGitException", Make<QB::QbGitException>(), 1, 400, "Bad Request", "GitRepoNotFound"},
    {"QbConfigException", Make<QB::QbConfigException>(), 0, 500, "Internal Server Error", "ConfigEnvironmentNotSet"},
    {"QbConfigException", Make<QB::QbConfigException>(), 1, 500, "Internal Server Error", "ConfigFileMissing"},
    {"QbConfigException", Make<QB::QbConfigException>(), 2, 500, "Internal Server Error", "ConfigParseError"},
    {"QbConfigException", Make<QB::QbConfigException>(), 3, 500, "Internal Server Error", "ConfigMissingKey"},
    {"QbGeneralException", Make<QB::QbGeneralException>(), 0, 500, "Internal Server Error", "GeneralTerminating"},
    {"QbGeneralException", Make<QB::QbGeneralException>(), 1, 500, "Internal Server Error", "GeneralSpecialCmdFailed"},
    {"QbLfsException", Make<QB::QbLfsException>(), 0, 400, "Bad Request", "LfsSchemaParse"},
    {"QbLfsException", Make<QB::QbLfsException>(), 1, 400, "Bad Request", "LfsMessageParse"},
    {"QbLfsException", Make<QB::QbLfsException>(), 2, 400, "Bad Request", "LfsMessageValidate"},
    {"QbLfsException", Make<QB::QbLfsException>(), 3, 400, "Bad Request", "LfsMissingHost"},
    {"QbLfsException", Make<QB::QbLfsException>(), 4, 400, "Bad Request", "LfsBadOID"},
};

TEST(QbException, EveryCategoryAndCodeMapsThroughItsTable)
{
    for (const CodeRow &row : kRows) {
        // Names the row in a failure message, as all rows run through the same checks.
        SCOPED_TRACE(std::string(row.className) + " " + row.codeName);
        auto e = row.make(row.code);
        EXPECT_EQ(e->Name(), row.className);
        EXPECT_EQ(e->Code(), row.code);
        EXPECT_EQ(e->HttpStatus(), row.status);
        EXPECT_EQ(e->StatusText(), row.text);
        EXPECT_EQ(e->CodeName(), row.codeName);
        std::ostringstream printed;
        e->Print(printed);
        // The line number stands in brackets after the source, as in "QbSshException
        // SshUnauthorized: thrown at util/x(7): msg". Print adds no newline.
        EXPECT_EQ(printed.str(),
                  std::string(row.className) + " " + row.codeName + ": thrown at util/x(7): msg");
    }
}

TEST(QbException, TablesMatchTheCodeEnumerations)
{
    // Codes start at 0, so the last enumerator plus one must be the number of entries. A code
    // added after the last one needs a table entry and a change to the line here that names the
    // last enumerator.
    EXPECT_EQ(QB::HttpErrorCodes().count, QB::HttpPayloadTooLarge + 1);
    EXPECT_EQ(QB::SshErrorCodes().count, QB::SshUnauthorized + 1);
    EXPECT_EQ(QB::V9ErrorCodes().count, QB::V9NotYetCreated + 1);
    EXPECT_EQ(QB::GitErrorCodes().count, QB::GitRepoNotFound + 1);
    EXPECT_EQ(QB::ConfigErrorCodes().count, QB::ConfigMissingKey + 1);
    EXPECT_EQ(QB::GeneralErrorCodes().count, QB::GeneralSpecialCmdFailed + 1);
    EXPECT_EQ(QB::LfsErrorCodes().count, QB::LfsBadOID + 1);
    // Each entry must sit at the index equal to its code; an entry out of order would fail here
    // even with the right count.
    for (const QB::ErrorCodeTable *t :
         {&QB::HttpErrorCodes(), &QB::SshErrorCodes(), &QB::V9ErrorCodes(), &QB::GitErrorCodes(),
          &QB::ConfigErrorCodes(), &QB::GeneralErrorCodes(), &QB::LfsErrorCodes()})
        for (int i = 0; i < t->count; ++i)
            EXPECT_EQ(t->entries[i].code, i);
}

TEST(QbException, CaughtAsBaseKeepsMessageAndThrowSite)
{
    try {
        // The percent sign must come through unchanged, which shows the message is not used as a
        // format string.
        throw QB::QbConfigException(QB::ConfigEnvironmentNotSet, "KORVO_CONFIG not set 100%",
                                    "util/qbconfig", 42);
    } catch (const QB::QbRuntimeException &e) {
        EXPECT_STREQ(e.what(), "KORVO_CONFIG not set 100%");
        EXPECT_EQ(e.File(), "util/qbconfig");
        EXPECT_EQ(e.Line(), 42);
        EXPECT_EQ(e.HttpStatus(), 500);
        // Returning from the handler skips the failure below. An exception of an unrelated type
        // would leave the test and be reported by GoogleTest.
        return;
    }
    FAIL() << "not caught as QbRuntimeException";
}

TEST(QbException, CopiesReportLikeTheOriginal)
{
    QB::QbV9Exception original(QB::V9GitServerTicket, "no ticket", "v9client/v9client", 12);
    QB::QbV9Exception copy(original);
    // Starts with another code, message, source and line, so a field missed by assignment would
    // show in the printed text.
    QB::QbV9Exception assigned(QB::V9OtherError, "other", "elsewhere", 1);
    assigned = original;
    QB::QbV9Exception &self = assigned;
    // Assigning an object to itself, here through a reference, must leave it unchanged.
    assigned = self;

    std::ostringstream a, b, c;
    original.Print(a);
    copy.Print(b);
    assigned.Print(c);
    // The looked-up values must survive both copy construction and assignment, not just the code.
    for (const QB::QbV9Exception *e : {&copy, &assigned}) {
        EXPECT_EQ(e->HttpStatus(), 503);
        EXPECT_EQ(e->StatusText(), "Service Unavailable");
        EXPECT_EQ(e->CodeName(), "V9GitServerTicket");
    }
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(a.str(), c.str());
}

// A log message stands in the description in place of the client's
// text, and travels with copies.
TEST(QbException, TheLogMessageReplacesTheMessageInTheDescription)
{
    QB::QbV9Exception e(QB::V9NotFound, "not readable by 'alice'", "v9client/checkperm", 7);
    // Set before the copy is made, so the copy has to carry it along.
    e.SetLogMessage("the service account may not ask");
    const QB::QbV9Exception copy(e);
    std::ostringstream out;
    copy.Print(out);
    EXPECT_EQ(out.str(),
              "QbV9Exception V9NotFound: thrown at v9client/checkperm(7): the service account may not ask");
    // Only the description changes; what() still returns the text meant for the client.
    EXPECT_STREQ(copy.what(), "not readable by 'alice'");
}

TEST(QbException, CodeOutsideItsTableReadsAsGeneric500)
{
    // The SSH table ends at code 2, so 17 lies past its end and must not be looked up as an entry.
    QB::QbSshException e(17, "bad code", "x", 1);
    EXPECT_EQ(e.HttpStatus(), 500);
    EXPECT_EQ(e.StatusText(), "Internal Server Error");
    // A negative code falls below the table, so the lower bound matters as well as the upper one.
    QB::QbHttpException negative(-1, "bad code", "x", 1);
    EXPECT_EQ(negative.HttpStatus(), 500);
}

TEST(QbException, DescribeNamesProgramAndReachesTheDebugLog)
{
    // Must exist before DescribeException is called, as it collects only lines logged during its
    // lifetime.
    DebugCapture capture;
    QB::QbConfigException e(QB::ConfigEnvironmentNotSet, "KORVO_CONFIG not set", "util/qbconfig", 9);
    std::string text = QB::DescribeException(e, "korvo");
    // The program name leads the text, and a newline ends it, which Print alone does not write.
    EXPECT_EQ(text, "korvo caught exception: QbConfigException ConfigEnvironmentNotSet: "
                    "thrown at util/qbconfig(9): KORVO_CONFIG not set\n");
    // The log receives the same text as the caller. Take also empties the capture, so the check
    // further down sees the second description alone.
    EXPECT_EQ(capture.Take(), text);

    // Format directives in the message must reach both the returned text and the log literally.
    QB::QbLfsException percent(QB::LfsBadOID, "bad oid %s%n 100%", "cmd/lfs", 3);
    // With no program name the sentence starts with a capital: "Caught exception" instead of
    // "korvo caught exception".
    text = QB::DescribeException(percent, "");
    EXPECT_EQ(text, "Caught exception: QbLfsException LfsBadOID: thrown at cmd/lfs(3): bad oid %s%n 100%\n");
    EXPECT_EQ(capture.Take(), text);
}

// This type prints its bare message, with no class name, code name or throw site around it.
TEST(QbLogicException, PrintWritesMessageOnly)
{
    QB::QbLogicException e("broken invariant");
    std::ostringstream out;
    e.Print(out);
    EXPECT_EQ(out.str(), "broken invariant");
    EXPECT_STREQ(e.what(), "broken invariant");
}

} // namespace
