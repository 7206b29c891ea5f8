// Ignore: which local files the ignore files (V9IGNORE) leave out of the
// server's view.  Stand-in until the rule engine is built: nothing is
// rejected.
#pragma once

#include "support/strbuf.h"

class Ignore {
public:
    Ignore() {}
    ~Ignore() {}
    Ignore(const Ignore &) = delete;
    Ignore &operator=(const Ignore &) = delete;

    // 1 when the rules exclude the file (or directory).  configName is the
    // client's configuration file name, always ignored; origin receives
    // "file:line:rule" of the deciding rule when wanted.
    int Reject(const StrPtr &path, const StrPtr &ignoreFiles, const char *configName = nullptr,
               StrBuf *origin = nullptr);
    int RejectDir(const StrPtr &path, const StrPtr &ignoreFiles, const char *configName = nullptr,
                  StrBuf *origin = nullptr);
};
