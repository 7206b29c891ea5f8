// ClientScript: the client-side extension scripts of one Client.  It keeps
// the script names of V9EXTENSIONS, finds the matching files, loads each
// into its own ExtensionClient and runs a named hook in every loaded script.
//
// Scripts come only from absolute names or from the one directory of the
// relative names (the search directory, else the client's current one), never
// from its parents, and never from a directory that group or others may
// write to: whoever can drop a file there would run code in the client.
#pragma once

#include <string>
#include <vector>

#include "support/strbuf.h"

class Client;
class ClientUser;
class Error;
class ExtensionClient;
class StrPtr;

// What a hook run answers.
struct ClientScriptResult {
    enum Action { FAIL = 1, PASS = 2, REPLACE = 3, PRE_DEBUG = 4, ABORT = 5, EARLY_RETURN = 6 };
    int count = 0;  // scripts that had the hook and ran it
    int action = PASS;
};

class ClientScript {
public:
    enum { TYPE_UNKNOWN = 0, TYPE_LUA_53 = 1 };
    // The API version of every client extension's state.
    enum { API_VERSION = 20191 };

    struct Found {
        int type;
        std::string path;
    };

    explicit ClientScript(Client *client);
    virtual ~ClientScript();
    ClientScript(const ClientScript &) = delete;
    ClientScript &operator=(const ClientScript &) = delete;

    // Finds and loads the scripts; every call appends.  A script that fails
    // to load stops loading (e says why); those loaded before stay.
    virtual void LoadScripts(bool searchParents, Error *e);
    // Runs hook in every loaded script that defines it, in load order,
    // until one answers anything but PASS.  noReplace: REPLACE is a coding
    // error of the script.
    virtual ClientScriptResult RunCallbacks(const char *hook, const char *func, ClientUser *user,
                                            bool noReplace, Error *e);

    // Appends the names of a comma-separated list.
    void SetScriptPaths(const char *list);
    void SetSearchDir(const char *dir) { searchDir.Set(dir); }
    bool HasScripts() const { return !scripts.empty(); }
    bool CanLoadScripts() const { return true; }
    std::vector<ExtensionClient *> &GetExtensions() { return extensions; }
    const std::vector<std::string> &GetScriptNames() const { return scripts; }

    // The script files the names match; failures are never reported.
    std::vector<Found> FindLooseExts(const StrPtr &dir, bool searchParents, Error *e);
    static int ScriptType(const char *fileName);

private:
    std::vector<ExtensionClient *> extensions;
    std::vector<std::string> scripts;
    StrBuf searchDir;
    Client *connection;
};
