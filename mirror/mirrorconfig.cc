/*
 * Keeps a mirrored repository's settings as a small JSON file in its directory and appends
 * timestamped lines to a log beside it. Writing turns a MirrorConfig into JSON text first, then
 * either links a finished new file into place or rewrites the existing one under an exclusive
 * lock. Reading takes a shared lock on the same file, parses the text and fills a record from the
 * tree. Settings calls report failure through their result, while the log writer throws. Settings
 * text dumped for debugging goes through MaskConfigText first.
 */
#include "mirror/mirrorconfig.h"
#include "mirror/mirrorupdate.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "i18n/charcvt.h"
#include "util/qbfiles.h"
#include "util/qbjson.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

const char kMirrorConfigFile[] = ".mirror.config";
const char kMirrorLockFile[] = ".mirror.lock";
const char kMirrorLogFile[] = ".mirror.log";

namespace {

namespace bip = boost::interprocess;

// The settings file is a few hundred bytes; anything far larger is not one.
const std::streamsize kMaxConfigBytes = 1 << 20;

// Bytes from 0x80 up pass through unchanged, so the output is valid JSON only for UTF-8 input;
// AllValuesUtf8 checks that before a file is written.
void WriteJsonString(std::ostream &os, const std::string &value) {
    static const char kHex[] = "0123456789abcdef";
    os << '"';
    for (const char ch : value) {
        // Where char is signed, a UTF-8 byte would be negative and pass the c < 0x20 test below;
        // the cast prevents that.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': os << "\\\""; break;
        case '\\': os << "\\\\"; break;
        case '\b': os << "\\b"; break;
        case '\f': os << "\\f"; break;
        case '\n': os << "\\n"; break;
        case '\r': os << "\\r"; break;
        case '\t': os << "\\t"; break;
        default:
            if (c < 0x20)
                os << "\\u00" << kHex[c >> 4] << kHex[c & 0xf];
            else
                os << ch;
        }
    }
    os << '"';
}

// The JSON reader refuses text that is not UTF-8, so such a value would make
// the file unreadable: it is refused when writing instead.
bool IsUtf8(const std::string &text) {
    CharSetUTF8Valid validator;
    return validator.Valid(text.data(), static_cast<int>(text.size())) == 1;
}

// Checks the same six values that WriteMirrorConfigJson writes; a key added there needs its value
// added here too.
bool AllValuesUtf8(const MirrorConfig &r) {
    for (const std::string *value : {&r.upstreamUrl, &r.downstreamRepo, &r.secretToken,
                                     &r.excludedBranches, &r.hideFetchUrl, &r.status})
        if (!IsUtf8(*value)) return false;
    return true;
}

std::string ReadSmallFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    std::string text;
    char block[4096];
    // The last block is usually short: read() then fails but gcount() still holds its bytes. A
    // file of 5000 bytes gives 4096, then 904 with a failed read, then 0, which ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<size_t>(in.gcount()));
        // Checked after each block, so a huge file is given up at most one block past the limit; a
        // file of exactly the limit is accepted.
        if (static_cast<std::streamsize>(text.size()) > kMaxConfigBytes)
            throw std::runtime_error(path + " is larger than " +
                                     std::to_string(kMaxConfigBytes) + " bytes");
    }
    // End of file also stops the loop, but only a real read error sets bad().
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text;
}

// A file of a repository's directory.  An empty directory would name a file
// at the file system's root.
std::string MirrorFilePath(const std::string &dir, const char *name) {
    // WriteMirrorConfig and readMirrorConfig turn this exception into a failed result;
    // writeMirrorLog passes it on to its caller.
    if (dir.empty()) throw std::invalid_argument(std::string("no repository directory for ") + name);
    return JoinPath(dir, name);
}

bool WriteAll(int fd, const std::string &text) {
    return WriteFull(fd, static_cast<int>(text.size()), text.data()) ==
           static_cast<int>(text.size());
}

enum class Created { Yes, Exists, Failed };

// A first write: the complete file is made under a private name, given its
// mode and group, and only then linked into place, so no reader ever sees
// it half written or with wider permissions.  Exists when another process
// created the file first.
Created CreateConfigFile(const std::string &path, const std::string &group,
                         const std::string &text) {
    unsigned gid;
    if (!GroupIdOf(group, &gid)) return Created::Failed;
    // The private name lies in the same directory because link() cannot cross file systems.
    std::string pattern = path + ".XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) return Created::Failed;
    // The uid -1 leaves the owner as it is; only the group changes.
    bool ok = fchown(fd, static_cast<uid_t>(-1), gid) == 0 && fchmod(fd, 0600) == 0 &&
              WriteAll(fd, text);
    // close() stands first so that the descriptor is closed even after an earlier failure, and its
    // own error still counts.
    ok = close(fd) == 0 && ok;
    Created result = Created::Failed;
    if (ok) {
        // Unlike rename(), link() never replaces an existing file, so a file made meanwhile by
        // another process survives and shows up as EEXIST.
        if (link(pattern.c_str(), path.c_str()) == 0)
            result = Created::Yes;
        else if (errno == EEXIST)
            result = Created::Exists;
    }
    // Needed after success as well: the linked file lives on under its real name and only the
    // private one goes.
    unlink(pattern.c_str());
    return result;
}

// Rewrites the file in place; the caller holds the exclusive lock.  The new
// text goes over the old before the file is cut to length, so the file never
// stands empty.
bool RewriteConfigFile(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // If 300 bytes are replaced by 280, the write covers the first 280 and ftruncate drops the 20
    // old ones left behind, which would otherwise trail the closing brace.
    bool ok = WriteAll(fd, text) && ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    ok = close(fd) == 0 && ok;
    return ok;
}


}  // namespace

// Copies the text while replacing the value after each "secret_token" key with stars. It scans
// instead of parsing because it must also work on files the JSON reader rejects.
std::string MaskConfigText(const std::string &text) {
    static const std::string kKey = "\"secret_token\"";
    static const char kBlanks[] = " \t\r\n";
    std::string out;
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type key = text.find(kKey, pos);
        if (key == std::string::npos) break;
        std::string::size_type at = key + kKey.size();
        at = text.find_first_not_of(kBlanks, at);
        // Without a colon this is no key: it is copied as it stands and the search goes on behind
        // it.
        if (at == std::string::npos || text[at] != ':') {
            out.append(text, pos, key + kKey.size() - pos);
            pos = key + kKey.size();
            continue;
        }
        at = text.find_first_not_of(kBlanks, at + 1);
        if (at == std::string::npos) at = text.size();
        out.append(text, pos, at - pos);
        std::string::size_type end = at;
        if (at < text.size() && text[at] == '"') {
            // A backslash skips the next byte, so in "ab\"cd" the inner quote does not end the
            // value. An unterminated string is masked to the end of the text, and the min() below
            // caps an end that ran past it.
            for (end = at + 1; end < text.size() && text[end] != '"'; ++end)
                if (text[end] == '\\') ++end;
            end = std::min(end + 1, text.size());
            out += "\"******\"";
        } else {
            // An unquoted value is masked up to the next comma, brace or line end; an empty one
            // gets no stars.
            end = std::min(text.find_first_of(",}\n", at), text.size());
            if (end > at) out += "******";
        }
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return MaskUrlCredentials(out);
}

std::ostream &WriteMirrorConfigJson(std::ostream &os, const MirrorConfig &record) {
    struct Line {
        const char *key;
        const std::string *value;
    };
    const Line lines[] = {
        {"upstream_url", &record.upstreamUrl},
        {"downstream_repo", &record.downstreamRepo},
        {"secret_token", &record.secretToken},
        {"excluded_branches", &record.excludedBranches},
        {"hide_fetch_url", &record.hideFetchUrl},
        {"status", &record.status},
    };
    os << "{\n";
    const size_t count = sizeof lines / sizeof lines[0];
    for (size_t i = 0; i < count; ++i) {
        os << "  \"" << lines[i].key << "\": ";
        WriteJsonString(os, *lines[i].value);
        os << (i + 1 < count ? ",\n" : "\n");
    }
    os << "}\n";
    return os;
}

// The record's repoName serves as the directory. The group matters only when the file is created;
// a rewrite leaves ownership and mode alone.
bool WriteMirrorConfig(const MirrorConfig &record, const std::string &group) {
    if (!AllValuesUtf8(record)) return false;
    std::ostringstream json;
    WriteMirrorConfigJson(json, record);
    const std::string text = json.str();
    try {
        const std::string path = MirrorFilePath(record.repoName, kMirrorConfigFile);
        if (!IsFile(path.c_str())) {
            const Created created = CreateConfigFile(path, group, text);
            // Exists means another process won the race, so this record goes on to the locked
            // rewrite and replaces that content.
            if (created != Created::Exists) return created == Created::Yes;
        }
        bip::file_lock lock(path.c_str());
        bip::scoped_lock<bip::file_lock> exclusive(lock);
        return RewriteConfigFile(path, text);
    } catch (const std::exception &) {
        return false;
    }
}

// A missing required key throws and leaves found false, but fields read before it stay filled, so
// callers must test found. Only excluded_branches and hide_fetch_url may be absent, and then
// become empty.
MirrorConfig mrrorConfigFromPtree(const boost::property_tree::ptree &tree,
                                  const std::string &repoName, const std::string &path) {
    MirrorConfig record;
    try {
        record.repoName = repoName;
        record.upstreamUrl = tree.get<std::string>("upstream_url");
        record.fetchUrl = tree.get<std::string>("upstream_url");
        record.downstreamRepo = tree.get<std::string>("downstream_repo");
        record.secretToken = tree.get<std::string>("secret_token");
        record.excludedBranches = tree.get<std::string>("excluded_branches", "");
        record.hideFetchUrl = tree.get<std::string>("hide_fetch_url", "");
        record.status = tree.get<std::string>("status");
        record.found = true;
    } catch (const std::exception &e) {
        gLog3 << "Error: mrrorConfigFromPtree: JSON Exception " << path << " : " << e.what()
              << std::endl;
        DumpMirrorConfig(path);
        record.found = false;
    }
    return record;
}

MirrorConfig MirrorConfigFromText(const std::string &text, const std::string &repoName,
                                  const std::string &path) {
    return mrrorConfigFromPtree(ReadJson(text, path), repoName, path);
}

MirrorConfig readMirrorConfig(const std::string &dir) {
    // Declared outside the try so that the handler can name the file; the bare name remains when
    // an empty dir makes MirrorFilePath throw.
    std::string path = kMirrorConfigFile;
    try {
        path = MirrorFilePath(dir, kMirrorConfigFile);
        bip::file_lock lock(path.c_str());
        bip::sharable_lock<bip::file_lock> shared(lock);
        const std::string text = ReadSmallFile(path);
        // Only the record's name loses the prefix: "./depot/repo.git" is stored as
        // "depot/repo.git", while the path keeps dir as given.
        const bool dotSlash = dir.size() >= 2 && dir.compare(0, 2, "./") == 0;
        return MirrorConfigFromText(text, dotSlash ? dir.substr(2) : dir, path);
    } catch (const std::exception &e) {
        gLog3 << "Error: readMirrorConfig: Exception:" << path << " : " << e.what() << std::endl;
        if (!dir.empty()) DumpMirrorConfig(path);
        return MirrorConfig();
    }
}

// Runs inside error handling, so a file that cannot be read is passed over silently instead of
// raising a second error.
void DumpMirrorConfig(const std::string &path) {
    if (!gLog3.Enabled()) return;
    std::string text;
    try {
        text = ReadSmallFile(path);
    } catch (const std::exception &) {
        return;
    }
    if (text.empty()) return;
    gLog3 << "Dump mirrorConfig: " << path << "\n" << MaskConfigText(text) << std::endl;
}

std::string MirrorLogLine(const boost::posix_time::ptime &when, const std::string &message) {
    return boost::posix_time::to_simple_string(when) + "  " + message;
}

void writeMirrorLog(const std::string &dir, const std::string &message) {
    gLog3 << "writeMirrorLog : " << dir << " : " << message << std::endl;
    const std::string path = MirrorFilePath(dir, kMirrorLogFile);
    // The file_lock constructor throws when the file does not exist, so the log must already be
    // there, although append mode alone would create it.
    bip::file_lock lock(path.c_str());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    bip::scoped_lock<bip::file_lock> exclusive(lock);
    out << MirrorLogLine(boost::posix_time::second_clock::local_time(), message) << "\n";
    // The lock object is destroyed before the stream, so without this flush the line could reach
    // the file after the lock is released.
    out.flush();
    if (!out) throw std::runtime_error("cannot append to " + path);
}

}  // namespace QB
