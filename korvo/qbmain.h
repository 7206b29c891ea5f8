// The steps of korvo's main, kept in the library so that they can be run
// with another command factory.
#pragma once

#include <string>

namespace QB {

class Cmd;
class Config;
class Env;
class QbRuntimeException;

using CmdFactory = Cmd *(*)(const Config &config, const Env &env);

// The whole request: start-up, parse, built-in requests, the command from
// factory, the exception handlers.  Returns the process exit status.
int RunService(int argc, char **argv, char **envp, CmdFactory factory);

// "<program> caught <kind> exception[: <what>]"; also written to the debug log.
std::string FormatCaughtMessage(const std::string &kind, const std::string &what);
// "<program> caught unknown exception", the text for the client; the debug
// log also gets what the exception said.
std::string CaughtForeignException(const std::string &what);
// "<program>: <message>[ '<argument>']"; also written to the debug log.
std::string FormatProgramMessage(const std::string &message, const std::string &argument);

// Reports an exception that ended the request: an HTTP error reply under
// CGI (an LFS JSON body when isLfs), else its message on standard error;
// the full description goes to the debug log.
void ReportRuntimeException(const QbRuntimeException &e, bool isLfs);
// The reply or message alone, without the description.
void ReplyRuntimeException(const QbRuntimeException &e, bool isLfs);

}  // namespace QB
