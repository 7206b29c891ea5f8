/*
 * Turns a category's integer error code into the HTTP status, status text and code name of a
 * failed request. Each concrete exception hands its category's table to the base class and keeps
 * its own code; the base looks the pair up whenever one of them is asked for, so nothing is
 * resolved at the throw. The tables are function-local statics, so exceptions and their copies can
 * share a bare pointer to them. DescribeException renders a caught exception through Print and
 * logs the same text it returns.
 */
#include "util/qbexception.h"

#include <sstream>

#include "support/debug.h"
#include "util/qblog.h"


namespace QB {

namespace {

// Stands in for a code that its table does not have. The reference stays valid because the entry
// is static.
const ErrorCodeEntry &OutOfRangeEntry()
{
    static const ErrorCodeEntry entry{-1, 500, "Internal Server Error", "UnknownCode"};
    return entry;
}

} // namespace

const ErrorCodeTable &HttpErrorCodes()
{
    static const ErrorCodeEntry rows[] = {
        {0, 400, "Bad Request", "HttpBadRequest"},
        {1, 401, "Unauthorized", "HttpUnauthorized"},
        {2, 403, "Forbidden", "HttpForbidden"},
        {3, 500, "Internal Server Error", "HttpInternalServerError"},
        {4, 501, "Not Implemented", "HttpNotImplemented"},
        {5, 503, "Service Unavailable", "HttpServiceUnavailable"},
        {6, 413, "Payload Too Large", "HttpPayloadTooLarge"},
    };
    // The count is written by hand and bounds the lookup in Entry: a new code needs its
    // enumerator, its row at the same position and a higher count together, or it reads as
    // UnknownCode.
    static const ErrorCodeTable table{rows, 7};
    return table;
}

const ErrorCodeTable &SshErrorCodes()
{
    // Numbering is per category: code 0 is a 500 here but a 400 among the HTTP codes, so a code
    // means nothing without its table.
    static const ErrorCodeEntry rows[] = {
        {0, 500, "Internal Server Error", "SshInternalServerError"},
        {1, 400, "Bad Request", "SshBadRequest"},
        {2, 401, "Unauthorized", "SshUnauthorized"},
    };
    static const ErrorCodeTable table{rows, 3};
    return table;
}

const ErrorCodeTable &V9ErrorCodes()
{
    // V9GitServerTicket is the service account's failure and answers 503: a 401 would make Git
    // drop the user's stored password.
    static const ErrorCodeEntry rows[] = {
        {0, 503, "Service Unavailable", "V9ConnectionFailed"},
        {1, 401, "Unauthorized", "V9NotAuthenticated"},
        // Git keeps a stored password unless the answer is 401: only the
        // login itself answers so.
        {2, 403, "Forbidden", "V9NotAuthorized"},
        {3, 503, "Service Unavailable", "V9GitServerTicket"},
        {4, 500, "Internal Server Error", "V9OtherError"},
        // No read permission and no repository look alike, so that nobody
        // learns which private repositories exist.
        {5, 404, "Not Found", "V9NotFound"},
        // The same answer, which is no refusal: the repository is not
        // there yet, and the user may create it.
        {6, 404, "Not Found", "V9NotYetCreated"},
    };
    static const ErrorCodeTable table{rows, 7};
    return table;
}

const ErrorCodeTable &GitErrorCodes()
{
    static const ErrorCodeEntry rows[] = {
        {0, 500, "Internal Server Error", "GitRepoInitFailed"},
        {1, 400, "Bad Request", "GitRepoNotFound"},
    };
    static const ErrorCodeTable table{rows, 2};
    return table;
}

const ErrorCodeTable &ConfigErrorCodes()
{
    static const ErrorCodeEntry rows[] = {
        {0, 500, "Internal Server Error", "ConfigEnvironmentNotSet"},
        {1, 500, "Internal Server Error", "ConfigFileMissing"},
        {2, 500, "Internal Server Error", "ConfigParseError"},
        {3, 500, "Internal Server Error", "ConfigMissingKey"},
    };
    static const ErrorCodeTable table{rows, 4};
    return table;
}

const ErrorCodeTable &GeneralErrorCodes()
{
    static const ErrorCodeEntry rows[] = {
        {0, 500, "Internal Server Error", "GeneralTerminating"},
        {1, 500, "Internal Server Error", "GeneralSpecialCmdFailed"},
    };
    static const ErrorCodeTable table{rows, 2};
    return table;
}

const ErrorCodeTable &LfsErrorCodes()
{
    static const ErrorCodeEntry rows[] = {
        {0, 400, "Bad Request", "LfsSchemaParse"},
        {1, 400, "Bad Request", "LfsMessageParse"},
        {2, 400, "Bad Request", "LfsMessageValidate"},
        {3, 400, "Bad Request", "LfsMissingHost"},
        {4, 400, "Bad Request", "LfsBadOID"},
    };
    static const ErrorCodeTable table{rows, 5};
    return table;
}

QbRuntimeException::QbRuntimeException(const std::string &message, const std::string &file,
                                       int line, const ErrorCodeTable &table)
    : std::runtime_error(message), line(line), file(file), table(&table)
{
}

QbRuntimeException::~QbRuntimeException() = default;

std::string QbRuntimeException::Name() const
{
    return "QbRuntimeException";
}

const ErrorCodeEntry &QbRuntimeException::Entry() const
{
    // Code() is pure virtual in this class, so no lookup can be made while the base constructor
    // runs.
    int code = Code();
    // Position is the key; the row's own code field is not consulted. With the seven V9 rows, code
    // 6 gives V9NotYetCreated and code 7 falls to the generic entry.
    if (code < 0 || code >= table->count)
        return OutOfRangeEntry();
    return table->entries[code];
}

int QbRuntimeException::HttpStatus() const
{
    return Entry().httpStatus;
}

std::string QbRuntimeException::StatusText() const
{
    return Entry().text;
}

std::string QbRuntimeException::CodeName() const
{
    return Entry().codeName;
}

std::ostream &QbRuntimeException::Print(std::ostream &os) const
{
    // A log message replaces what() in this output only; what() itself keeps the client's text. No
    // newline is written here, DescribeException adds it.
    os << Name() << " " << CodeName() << ": thrown at " << file << "(" << line
       << "): " << (logMessage.empty() ? what() : logMessage.c_str());
    return os;
}

// Defines the constructor and Name of one class declared by KORVO_QB_EXCEPTION. Calling the table
// function during construction builds the table on its first use, and #Class keeps the printed
// name equal to the class name.
#define KORVO_QB_EXCEPTION_IMPL(Class, Table)                                          \
    Class::Class(int code, const std::string &message, const std::string &file, int line) \
        : QbRuntimeException(message, file, line, Table()), code(code)                 \
    {                                                                                  \
    }                                                                                  \
    std::string Class::Name() const { return #Class; }

KORVO_QB_EXCEPTION_IMPL(QbHttpException, HttpErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbSshException, SshErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbV9Exception, V9ErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbGitException, GitErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbConfigException, ConfigErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbGeneralException, GeneralErrorCodes)
KORVO_QB_EXCEPTION_IMPL(QbLfsException, LfsErrorCodes)

#undef KORVO_QB_EXCEPTION_IMPL

QbLogicException::QbLogicException(const std::string &message) : std::logic_error(message) {}

QbLogicException::~QbLogicException() = default;

std::ostream &QbLogicException::Print(std::ostream &os) const
{
    return os << what();
}

std::string DescribeException(const QbRuntimeException &e, const std::string &program)
{
    std::ostringstream text;
    if (!program.empty())
        text << program << " caught exception: ";
    else
        text << "Caught exception: ";
    e.Print(text) << "\n";
    std::string result = text.str();
    // Passed as an argument and not as the format, since the message inside may hold percent
    // signs.
    LogFailure("%s", result.c_str());
    return result;
}

} // namespace QB
