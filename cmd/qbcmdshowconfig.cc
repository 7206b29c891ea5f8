/*
 * Prints a configuration file's settings to standard output, then the wait limit of each of two
 * programs. The file is loaded into a Config local to the call, so the output shows what is on
 * disk now and not what mConfig holds. Both sets of log levels feed the output twice, once as
 * plain lines and once as input to the limits.
 */
#include "cmd/qbcmdshowconfig.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/enviro.h"
#include "support/strbuf.h"
#include "util/qbconfig.h"
#include "util/qblog.h"

namespace QB {

int CmdShowConfig::operator()() {
    QB_TRACE_FUNCTION();
    const char *path = getenv("KORVO_CONFIG");
    // Only an unset variable stops here, with no output; an empty value still goes to Load.
    if (!path) return 1;
    const Config config = Config::Load(path);

    // The order here is the output order; the number becomes text so that one loop prints every
    // entry.
    const std::pair<const char *, std::string> fixed[] = {
        {"reposDir", config.reposDir},
        {"v9User", config.v9User},
        {"v9Port", config.v9Port},
        {"v9TicketsFile", config.v9TicketsFile},
        {"minDiskSpace", std::to_string(config.minDiskSpace)},
        {"v9TrustFile", config.v9TrustFile},
        {"authKeysFile", config.authKeysFile},
        {"gitExecPath", config.gitExecPath},
        {"envPath", config.envPath},
        {"authGroup", config.authGroup},
        {"serverId", config.serverId},
    };
    // Each entry supplies its own "=": "server=3" prints as "config.korvo.log.levels.server=3".
    for (const std::string &level : config.logLevels)
        std::cout << "config.korvo.log.levels." << level << std::endl;
    for (const auto &entry : fixed)
        std::cout << "config.korvo." << entry.first << "=" << entry.second << std::endl;
    for (const std::string &level : config.helperLogLevels)
        std::cout << "config.v9qb.log.levels." << level << std::endl;

    // The limit each program keeps on a wait for the server: a request's
    // client library reads the enviro file first, as this one does.
    Enviro settings;
    settings.LoadConfig(StrBuf(config.reposDir.c_str()));
    const std::pair<const char *, WaitLimit> waits[] = {
        {"korvo", MaxWaitOf(config.logLevels, "korvo.log.levels")},
        {"v9qb", MaxWaitOf(config.helperLogLevels, "v9qb.log.levels")},
    };
    for (const auto &wait : waits) {
        const WaitLimit &limit = wait.second;
        // Zero seconds with an empty source prints "korvo.net.maxwait=0 (no limit; the default)".
        std::cout << wait.first << ".net.maxwait=" << limit.seconds << " ("
                  << (limit.seconds == 0 ? "no limit; " : "")
                  << (limit.source.empty() ? "the default" : "from " + limit.source) << ")"
                  << std::endl;
    }
    return 0;
}

}  // namespace QB
