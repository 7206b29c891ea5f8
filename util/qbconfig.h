// The service's configuration (the JSON file named by KORVO_CONFIG) and the
// program's identity: its name in messages, version banner and usage text.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "util/qbutils.h"

namespace QB {

// One log section: its file path and its debug settings, in file order.
struct LogSection {
    std::string path;
    StrVec levels;
};

class Config {
public:
    // Reads the whole file; throws QbConfigException (never a partial result).
    static Config Load(const char *path);

    // True when reposDir has less than minDiskSpace GiB free, or when the
    // free space cannot be read.  Writes the reason to the debug log.
    bool RepoCacheSpaceLow() const;

    std::string logPath;          // kept, not opened: the service logs to syslog
    StrVec logLevels;             // each applied with Tunables::ApplyDebugSetting
    std::string reposDir;
    std::string v9User;
    std::string v9Port;
    std::string v9TicketsFile;
    std::string v9TrustFile;
    std::string authKeysFile;
    std::string gitExecPath;
    std::string envPath;
    std::string authGroup;
    std::string serverId;
    long minDiskSpace = 10;       // GiB
    std::string helperLogPath;
    StrVec helperLogLevels;

    // Found by Load for "korvo test": dotted names of keys nothing reads,
    // and "key: why" for values not of their key's kind.
    StrVec unknownKeys;
    StrVec badValues;
};

// What "korvo test" finds wrong on this host with the configuration, one
// "key: why" each, in key order, without asking the server: a cache folder
// that is not there or that this account cannot write, a server address
// that is none, no service account, a tickets file it cannot read or whose folder it cannot
// write (a trust file it cannot read, for a TLS server), a keys file whose
// folder it cannot write, a Git exec folder without Git's services, a PATH
// for the forced command that does not find korvo, git and git-remote-v9qb,
// a group for the mirror files that is none of the account's.
StrVec DeploymentProblems(const Config &config);

// The limit on every wait for the server (net.maxwait) where nothing sets
// one, in seconds.
const int kDefaultMaxWait = 60;

// The debug settings of a log section, over korvo's own defaults (a time
// limit on every wait for the server, net.maxwait, of kDefaultMaxWait
// seconds).  What they set, the client library's settings files (the
// enviro file) do not change.
void ApplyLevels(const StrVec &levels);

// The limit on each wait for the server (seconds, 0 none) that a program
// started with these levels keeps, and where it comes from: section (the
// levels' key) when they set it, else the settings file of the client
// library that last named it, else nothing (kDefaultMaxWait).  The files
// count as far as this process has read them.
struct WaitLimit {
    int seconds;
    std::string source;
};
WaitLimit MaxWaitOf(const StrVec &levels, const std::string &section);

// path = the optional "path" child or defaultPath; levels = the values of the
// children of the required "levels" child (throws ptree_bad_path without it).
LogSection ReadLogSection(const boost::property_tree::ptree &section,
                          const std::string &defaultPath);

std::string ProgramName();
// Keeps the last "/"-separated component of argv0; an argv0 without any
// component leaves the name unchanged.
void SetProgramName(const std::string &argv0);

// The version banner, ending with "Rev. KORVO/.../<change> (<date>).\n".
std::string VersionString();

// Usage line and help text on standard error, preceded by
// "unknown option '<badOption>'" when badOption is given.
void PrintUsage(const char *badOption);

} // namespace QB
