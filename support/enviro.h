// Enviro: which value a setting (V9PORT, HOME, ...) has for this process,
// merged from values set in the process, V9CONFIG files from the working
// directory upwards, the process environment and the per-user enviro file.
#pragma once

#include "support/strbuf.h"

class Error;
class StrArray;
class VarArray;

// Where an item's value came from; also the precedence: a source may only
// set an item whose type is at least its own.
enum EnviroItemType {
    ENV_UPDATE = 0,     // Enviro::Update, in this process
    ENV_CONFIG = 1,     // a V9CONFIG file
    ENV_SETMACHINE = 2, // registry-type stores: none on this platform
    ENV_ENVIRON = 3,    // the process environment
    ENV_ENVIROFILE = 4, // the enviro file
    ENV_SETUSER = 5,
    ENV_SETSERVICE = 6,
    ENV_UNSET = 7,      // looked up, set nowhere
    ENV_NEW = 8,        // created, not looked up yet
};

struct EnviroItem {
    StrBuf var;
    StrBuf value;
    int type;
    StrBuf origin;  // the file the value was read from
    int checked;    // 1 once resolved through a lookup
};

class Enviro {
public:
    Enviro();
    Enviro(const Enviro &other);
    Enviro &operator=(const Enviro &) = delete;
    ~Enviro();

    void PlatformInit() {}
    int PlatformCwd() { return 0; }
    // Forgets every value; the next lookup reads the enviro file again.
    void Reload();

    static const char *GetServiceName();
    static void SetServiceName(const char *name);

    // The value, or null when it is empty or not set.
    const char *Get(const char *var);
    EnviroItem *GetItem(const char *var);
    int GetType(const char *var);
    bool IsSetBySetCommand(const char *var);
    // From the environment or the enviro file only.
    const char *GetIgnoringConfig(const char *var);

    // The known variables, by index (0 .. KnownCount - 1).
    enum { KnownCount = 54 };
    static bool IsKnownIndex(int i);
    void GetKnownName(int i, StrBuf *out);
    void GetKnownValue(int i, StrBuf *out);
    static bool IsKnown(const char *var);

    bool GetHome(StrBuf *out);
    void GetLocale(StrBuf *out);
    // The outermost configuration file read, or "noconfig".
    StrBuf *GetConfig();
    // All configuration files read, nearest first.
    StrArray *GetConfigs() { return configFiles; }
    StrBuf *GetEnviroFile();
    const char *GetExtra() { return extra.Length() ? extra.Text() : nullptr; }
    void SetExtra(const char *text) { extra.Set(text); }
    int GetLoadCount() const { return loadCount; }

    // Pins a value in this process: it beats every file and the environment.
    void Update(const char *var, const char *value);
    // Writes var=value into the enviro file (an empty value removes it).
    void Set(const char *var, const char *value, Error *e);
    void SetEnviroFile(const char *path);
    void LoadConfig(const StrPtr &cwd);

    // var=value and where it came from; empty for values set nowhere.
    void Format(const char *var, StrBuf *out, int bare = 0);
    void Print(const char *var, int bare = 0);
    void PrintByIndex(int i, StrBuf *out);
    void List(int bare = 0);

    void ReadItemsFromFile(const StrPtr &file, Error *e, int warn, int sourceType);
    void ReadEnviro(int warn);
    // True when the write failed or reported a warning.
    bool WriteEnviro(const char *var, const char *value, Error *e);

private:
    EnviroItem *Find(const char *var);
    EnviroItem *Lookup(const char *var);
    void DropItems(int fromType);
    void EnsureTable();

    VarArray *items;
    StrBuf configFile;
    StrArray *configFiles;
    StrBuf enviroFile;
    StrBuf extra;
    int loadCount;
};
