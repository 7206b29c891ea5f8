// The service's exception family.  Every failure that ends a request is a
// QbRuntimeException subclass; its category's code table turns the integer
// code into the HTTP status, status text and code name that main reports.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace QB {

struct ErrorCodeEntry {
    int code;            // equals the entry's position in its table
    int httpStatus;
    std::string text;    // HTTP status text
    std::string codeName;
};

// Codes of each category, numbered as their tables.
enum HttpCode {
    HttpBadRequest,
    HttpUnauthorized,
    HttpForbidden,
    HttpInternalServerError,
    HttpNotImplemented,
    HttpServiceUnavailable,
    HttpPayloadTooLarge,
};

enum SshCode {
    SshInternalServerError,
    SshBadRequest,
    SshUnauthorized,
};

enum V9Code {
    V9ConnectionFailed,
    V9NotAuthenticated,
    V9NotAuthorized,
    V9GitServerTicket,  // the service account's own failure
    V9OtherError,
    V9NotFound,
    V9NotYetCreated,  // no such repository yet, asked about by who may create it
};

enum GitCode {
    GitRepoInitFailed,
    GitRepoNotFound,
};

enum ConfigCode {
    ConfigEnvironmentNotSet,
    ConfigFileMissing,
    ConfigParseError,
    ConfigMissingKey,
};

enum GeneralCode {
    GeneralTerminating,
    GeneralSpecialCmdFailed,
};

enum LfsCode {
    LfsSchemaParse,
    LfsMessageParse,
    LfsMessageValidate,
    LfsMissingHost,
    LfsBadOID,
};

// One category's code table.  Built on first use, so exceptions thrown from
// other static initialisers still find it; never changed afterwards.
struct ErrorCodeTable {
    const ErrorCodeEntry *entries;
    int count;
};

const ErrorCodeTable &HttpErrorCodes();
const ErrorCodeTable &SshErrorCodes();
const ErrorCodeTable &V9ErrorCodes();
const ErrorCodeTable &GitErrorCodes();
const ErrorCodeTable &ConfigErrorCodes();
const ErrorCodeTable &GeneralErrorCodes();
const ErrorCodeTable &LfsErrorCodes();

class QbRuntimeException : public std::runtime_error {
public:
    QbRuntimeException(const QbRuntimeException &) = default;
    QbRuntimeException &operator=(const QbRuntimeException &) = default;
    ~QbRuntimeException() override;

    virtual std::string Name() const;
    // Name, code name, throw site and message (or the log message) on one
    // line.
    virtual std::ostream &Print(std::ostream &os) const;
    virtual int HttpStatus() const;
    virtual std::string StatusText() const;
    virtual std::string CodeName() const;
    virtual int Code() const = 0;

    int Line() const { return line; }
    const std::string &File() const { return file; }

    // What the log says in place of the message, when the client's text
    // would tell the administrator the wrong story (a refusal that the
    // service account caused, answered as the user's).
    void SetLogMessage(const std::string &text) { logMessage = text; }
    const std::string &LogMessage() const { return logMessage; }

protected:
    QbRuntimeException(const std::string &message, const std::string &file, int line,
                       const ErrorCodeTable &table);

private:
    // The entry of Code(); a code outside the table (a raiser's bug) reads as
    // a generic 500 rather than past the table's end.
    const ErrorCodeEntry &Entry() const;

    int line;
    std::string file;                 // source path without extension
    const ErrorCodeTable *table;      // not owned
    std::string logMessage;           // empty: what() is logged
};

#define KORVO_QB_EXCEPTION(Class)                                                     \
    class Class : public QbRuntimeException {                                         \
    public:                                                                           \
        Class(int code, const std::string &message, const std::string &file, int line); \
        std::string Name() const override;                                            \
        int Code() const override { return code; }                                    \
                                                                                      \
    private:                                                                          \
        int code;                                                                     \
    };

KORVO_QB_EXCEPTION(QbHttpException)
KORVO_QB_EXCEPTION(QbSshException)
KORVO_QB_EXCEPTION(QbV9Exception)
KORVO_QB_EXCEPTION(QbGitException)
KORVO_QB_EXCEPTION(QbConfigException)
KORVO_QB_EXCEPTION(QbGeneralException)
KORVO_QB_EXCEPTION(QbLfsException)

#undef KORVO_QB_EXCEPTION

// Programming errors; nothing raises it, main still catches it.
class QbLogicException : public std::logic_error {
public:
    explicit QbLogicException(const std::string &message);
    ~QbLogicException() override;
    virtual std::ostream &Print(std::ostream &os) const;
};

// "<program> caught exception: " (or "Caught exception: " without a program),
// the exception's Print text and a newline; also written to the debug log.
std::string DescribeException(const QbRuntimeException &e, const std::string &program);

} // namespace QB
