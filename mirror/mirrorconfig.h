// The settings of one mirrored repository and the files kept beside its
// cached repository: ".mirror.config" (the settings, for servers that cannot
// hold them all in the repository spec), ".mirror.lock" (held by the
// repository's daemon) and ".mirror.log" (one line per event).  Paths are
// relative to the working directory, the repository cache.  Every process
// of an installation locks these files the same way: fcntl record locks on
// the whole file, shared to read the settings, exclusive to write them or to
// append to the log.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <ostream>
#include <string>

namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

namespace QB {

struct MirrorConfig {
    std::string repoName;          // cache directory, never with a leading "./"
    std::string fetchUrl;          // the file reader sets it to upstreamUrl
    std::string upstreamUrl;
    std::string downstreamRepo;    // "//depot/repo"
    std::string secretToken;
    std::string excludedBranches;  // ":"-separated branch names
    std::string status;            // "enabled" or "disabled"
    std::string hideFetchUrl;      // "true" hides upstreamUrl in the push refusal
    bool found = false;            // read completely
};

extern const char kMirrorConfigFile[];  // ".mirror.config"
extern const char kMirrorLockFile[];    // ".mirror.lock"
extern const char kMirrorLogFile[];     // ".mirror.log"

// The eight-line JSON text of the file; repoName, fetchUrl and found are not
// part of it.
std::ostream &WriteMirrorConfigJson(std::ostream &os, const MirrorConfig &record);

// Writes record.repoName/.mirror.config.  An existing file is rewritten under
// the exclusive lock; a new one is created 0600 (with the given group),
// since it holds the webhook secret.  False when the
// group is unknown, a value is not UTF-8 text, or the file cannot be locked
// or written.
bool WriteMirrorConfig(const MirrorConfig &record, const std::string &group);

// Reads dir/.mirror.config under a shared lock.  Never throws: a missing,
// unreadable or incomplete file is logged and gives found false.
MirrorConfig readMirrorConfig(const std::string &dir);

// Fills a record from a parsed file; a missing required key is logged and
// leaves found false with the fields before it filled.
MirrorConfig mrrorConfigFromPtree(const boost::property_tree::ptree &tree,
                                  const std::string &repoName, const std::string &path);

// The parse step of readMirrorConfig over the file's text: the JSON reader
// and mrrorConfigFromPtree.  Throws the reader's error for text that is not
// JSON.
MirrorConfig MirrorConfigFromText(const std::string &text, const std::string &repoName,
                                  const std::string &path);

// A settings text with its secret token and URL credentials masked, for
// the log.  Works on any text, since a dumped file is often not valid JSON:
// the value after each "secret_token" key goes, wherever the file breaks
// its lines (a string to its closing quote or the end of the text, anything
// else to the next ",", "}" or line end).
std::string MaskConfigText(const std::string &text);

// Writes the file's text to the log at level 3, with the secret token and
// URL credentials masked.
void DumpMirrorConfig(const std::string &path);

// Appends "<local time>  <message>" to dir/.mirror.log under the exclusive
// lock.  The file must exist: a missing or unlockable log throws the file
// lock's boost::interprocess::interprocess_exception.
void writeMirrorLog(const std::string &dir, const std::string &message);

// One line of the mirror log, without its newline: "2024-Mar-05 07:08:09",
// two blanks and the message.
std::string MirrorLogLine(const boost::posix_time::ptime &when, const std::string &message);

}  // namespace QB
