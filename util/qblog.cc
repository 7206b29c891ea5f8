#include "util/qblog.h"

#include "support/debug.h"

namespace QB {

LogStream gLog1(1);
LogStream gLog2(2);
LogStream gLog3(3);
LogStream gLog4(4);
LogStream gLog5(5);

LogStream::LogStream(int level) : buffer(std::ios::out), level(level) {}

LogStream &LogStream::operator<<(std::ostream &(*manip)(std::ostream &))
{
    if (!Enabled())
        return *this;
    buffer << manip;
    HandOver();
    return *this;
}

LogStream &LogStream::InsertText(const char *text)
{
    if (!Enabled())
        return *this;
    buffer << (text ? text : "(null)");
    HandOver();
    return *this;
}

void LogStream::Write(const char *text)
{
    if (!Enabled())
        return;
    buffer << (text ? text : "(null)");
    Flush();
}

void LogStream::Flush()
{
    HandOver();
}

void LogStream::HandOver()
{
    std::string text = buffer.str();
    if (!text.empty())
        DebugLog::Printf("%s", text.c_str());
    buffer.str(std::string());
    // A failed insertion must not silence the stream for the rest of the run.
    buffer.clear();
}

void LogStreamText(int level, std::stringstream &text)
{
    if (level < KorvoLevel()) {
        std::string content = text.str();
        if (!content.empty())
            DebugLog::Printf("%s", content.c_str());
    }
    text.str(std::string());
    text.clear();
}

void LogFunctionEnter(const char *signature)
{
    if (KorvoLevel() > 3)
        DebugLog::Printf("%s enter\n", signature);
}

void LogFunctionExit(const char *signature)
{
    if (KorvoLevel() > 3)
        DebugLog::Printf("%s exit\n", signature);
}

} // namespace QB
