// ClientScript: the client-side extension scripts of one Client.  This
// build keeps the script names (V9EXTENSIONS) but loads no script, so every
// hook run passes.
#pragma once

#include <string>
#include <vector>

#include "support/strbuf.h"

class Client;
class ClientUser;
class Error;
class ExtensionClient;

// What a hook run answers.
struct ClientScriptResult {
    enum Action { FAIL = 1, PASS = 2, REPLACE = 3, PRE_DEBUG = 4, ABORT = 5, EARLY_RETURN = 6 };
    int count = 0;  // scripts that had the hook and ran it
    int action = PASS;
};

class ClientScript {
public:
    explicit ClientScript(Client *client);
    virtual ~ClientScript();
    ClientScript(const ClientScript &) = delete;
    ClientScript &operator=(const ClientScript &) = delete;

    virtual void LoadScripts(bool searchParents, Error *e);
    virtual ClientScriptResult RunCallbacks(const char *hook, const char *func, ClientUser *user,
                                            bool noReplace, Error *e);

    // Appends the names of a comma-separated list.
    void SetScriptPaths(const char *list);
    void SetSearchDir(const char *dir) { searchDir.Set(dir); }
    bool HasScripts() const { return !scripts.empty(); }
    bool CanLoadScripts() const { return true; }
    std::vector<ExtensionClient *> &GetExtensions() { return extensions; }
    const std::vector<std::string> &GetScriptNames() const { return scripts; }

private:
    std::vector<ExtensionClient *> extensions;
    std::vector<std::string> scripts;
    StrBuf searchDir;
    Client *connection;
};
