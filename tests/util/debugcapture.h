// Test helper: collects the calling thread's debug-log lines and sets the
// korvo level for the duration of a test.
#pragma once

#include <string>

#include "support/debug.h"
#include "support/strbuf.h"
#include "support/tunable.h"

class DebugCapture {
public:
    explicit DebugCapture(int korvoLevel = 0) : savedLevel(Tunables::Value(DT_KORVO))
    {
        config.callback = &DebugCapture::Collect;
        config.context = this;
        previous = V9DebugConfig::Current();
        V9DebugConfig::SetCurrent(&config);
        Tunables::SetValue(DT_KORVO, korvoLevel);
    }
    ~DebugCapture()
    {
        Tunables::SetValue(DT_KORVO, savedLevel);
        V9DebugConfig::SetCurrent(previous);
    }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    // Complete lines so far, and forget them.
    std::string Take()
    {
        std::string out;
        out.swap(lines);
        return out;
    }

private:
    static void Collect(void *context, StrBuf *line)
    {
        static_cast<DebugCapture *>(context)->lines.append(line->Text(), line->Length());
    }

    V9DebugConfig config;
    V9DebugConfig *previous = nullptr;
    int savedLevel;
    std::string lines;
};
