// Repository specs as the "repo" command reads and writes them: a tagged
// record kept as a field map, and the form text sent back with "repo -i".
#pragma once

#include <string>

#include "util/qbutils.h"

class StrDict;

namespace QB {

// Stores every variable of a spec record into spec (added or replaced) and
// logs each under "Repo <repoPath> spec:".
void StoreSpecRecord(StrDict *record, StrMap &spec, const std::string &repoPath);

// One "name: value\n" line per field in byte order of the names, without
// "func" and "specFormatted".  False, with why, when the text would not
// read back as these fields: a name that is not a plain word, or a value
// with a line that the server would take for a field of its own.
bool FormatSpecText(const StrMap &spec, std::string *text, std::string *why);

}  // namespace QB
