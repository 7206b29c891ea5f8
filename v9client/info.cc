/*
 * Gathers the server's answer to "info" into a map from field name to value. InfoMap clears the
 * map and runs the command, and OutputStat adds the fields of each record as it arrives; a name
 * that comes twice keeps its later value.
 */
#include "v9client/info.h"

#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qblog.h"

namespace QB {

Info::Info(V9Config *config) : V9Client(config) {}

Info::~Info() = default;

const StrMap &Info::InfoMap()
{
    FunctionTrace trace("const StrMap& QB::Info::InfoMap()");
    info.clear();
    if (RunCommand("info", {}, nullptr) && mHasError)
        gLog5 << "Error running info: " + mErrorText << std::endl;
    return info;
}

void Info::OutputStat(StrDict *varList)
{
    FunctionTrace trace("virtual void QB::Info::OutputStat(StrDict*)");
    StrPtr name, value;
    for (int i = 0; varList->GetVarAt(i, name, value); i++) {
        if (name == "func")
            continue;
        std::string key(name.Text(), static_cast<size_t>(name.Length()));
        std::string text(value.Text(), static_cast<size_t>(value.Length()));
        // The log line comes before the move below, which gives the contents of text away.
        gLog5 << "    " << key << ": " << text << std::endl;
        info[key] = std::move(text);
    }
}

}  // namespace QB
