// The five leveled log streams.  Anything that can be written to a
// std::ostream can be written to a stream; when the stream's level is on,
// each piece goes straight to the debug log, which emits whole lines.  When
// it is off, an insertion costs one level test and formats nothing.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include "support/tunable.h"

namespace QB {

// Effective level of the korvo debug category on the calling thread.
inline int KorvoLevel()
{
    return Tunables::DebugLevel(DT_KORVO);
}

class LogStream {
public:
    explicit LogStream(int level);
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    // A stream of level N writes from effective korvo level N+1 on.
    bool Enabled() const { return level < KorvoLevel(); }
    int Level() const { return level; }

    template <class T>
    LogStream &operator<<(const T &value)
    {
        if constexpr (std::is_same_v<std::decay_t<T>, char *> ||
                      std::is_same_v<std::decay_t<T>, const char *>) {
            return InsertText(value);
        } else {
            if (!Enabled())
                return *this;
            buffer << value;
            HandOver();
            return *this;
        }
    }

    // std::endl, std::flush and the other manipulators.
    LogStream &operator<<(std::ostream &(*manip)(std::ostream &));

    // Like inserting the text, then Flush.
    void Write(const char *text);
    // Hands over what the buffer holds, without a level test.
    void Flush();

private:
    // A null pointer is written as "(null)".
    LogStream &InsertText(const char *text);
    void HandOver();

    std::ostringstream buffer;
    int level;
};

extern LogStream gLog1;
extern LogStream gLog2;
extern LogStream gLog3;
extern LogStream gLog4;
extern LogStream gLog5;

// Hands the whole of text to the debug log when level is on; empties text
// in every case.
void LogStreamText(int level, std::stringstream &text);

// The enter and exit trace of a function: "<signature> enter" when made and
// "<signature> exit" when its scope ends, exceptions included.  The korvo
// level is tested at each moment; a line is written above level 3.
void LogFunctionEnter(const char *signature);
void LogFunctionExit(const char *signature);

class FunctionTrace {
public:
    explicit FunctionTrace(const char *signature) : signature(signature)
    {
        LogFunctionEnter(signature);
    }
    ~FunctionTrace() { LogFunctionExit(signature); }
    FunctionTrace(const FunctionTrace &) = delete;
    FunctionTrace &operator=(const FunctionTrace &) = delete;

private:
    const char *signature;  // static text
};

// Traces the enclosing function under its compiler signature text.
#define QB_TRACE_FUNCTION() ::QB::FunctionTrace qbFunctionTrace(__PRETTY_FUNCTION__)

} // namespace QB
