// Client: one connection to v9d and the engine behind every server command.
//
// A Client is the Rpc of the connection.  It announces the connection's
// protocol variables, queues up to four commands, each bound to the
// ClientUser that receives its callbacks, and runs the server's calls to
// the client-side service handlers (client/clientservice.h) until each
// command is released.  The settings it sends about itself (user,
// workspace, host, character sets, ...) resolve as: set explicitly, else
// the environment store (Enviro), else a default.
//
// Callers use ClientApi, which owns one Client.  Calling order: construct;
// protocol variables and settings; Init; then SetArgv and Run (or RunTag
// and later WaitTag) per command; Final.
#pragma once

#include <cstdint>

#include "client/clientpath.h"
#include "files/filesys.h"
#include "rpc/rpc.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
#include "support/lastchance.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class CharSetCvt;
class ClientAltSyncHandler;
class CharSetCvtCache;
class ChunkMap;
class ClientFile;
class ClientMerge;
class ClientScript;
class ClientUser;
class Enviro;
class Ignore;
class MapApi;
class MapTable;
class ProgressReport;
class StrBufDict;
class StrBufTreeIdx;

// Holds the Client's service so that it exists before the Rpc base, which
// is built on it, and outlives it.
class ClientServiceOwner {
protected:
    RpcService clientService;
};

class Client : private ClientServiceOwner, public Rpc {
public:
    // Commands that may be outstanding on one connection, plus the one
    // free slot that tells a full ring from an empty one.
    enum { RingSize = 4 };
    // Bits of the flags word.
    enum { IgnorePasswdVar = 0x100 };

    // Uses enviro (not owned) or makes and owns one.
    explicit Client(Enviro *enviro = nullptr);
    ~Client() override;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // A value set directly must not be shadowed by a stale translated one.
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    int GetDebugPrefixIndex() override { return 0; }

    // Session.
    void Init(Error *e);
    void Run(const char *func, ClientUser *ui);
    void RunTag(const char *func, ClientUser *ui);
    // Until the command queued with ui is done, or all when ui is null;
    // returns the new head index.
    int WaitTag(ClientUser *ui = nullptr);
    // 1 when e ends up holding an error or any error was counted.
    int Final(Error *e);

    // Protocol variables of the service, sent in the first message: set
    // them before Init.  The first "api" value is the recorded API level.
    void SetProtocol(const char *name, const char *value);
    void SetProtocolV(const char *text);
    void SetProtocolName(const char *name);
    // A server capability as decimal text (overwritten by the next call):
    // "server2", "server", "nocase" (null unless the server ignores case),
    // "security", "unicode", "extensionsEnabled"; null for other names.
    const StrPtr *GetProtocol(const StrPtr &name);

    // The command's arguments (converted to UTF-8 when translating).
    void SetArgv(int argc, char *const *argv);
    int GetArgc() override { return args.Count(); }
    StrPtr *GetArgv(int i) { return args.Get(i); }
    using Rpc::GetArgv;

    // For the handlers.
    // ui: the ClientUser of the command being queued (else the head's).
    void SetCommandVars(ClientUser *ui = nullptr);
    // Answers the server: the received variables (but "func" and "data")
    // and what the handler set, sent as a call of func.
    void Confirm(const StrPtr *func);
    // Forget what the views translated, so they read the current message.
    void ClearTransVars();
    void AccumulatePartial(StrDict *vars);
    void DropPartial();
    StrBufTreeIdx *GetPartial() { return partial; }
    void SendFileTotals();
    // A handler's failure that does not end the command: counted, shown
    // through the current ClientUser's HandleError, then cleared; the
    // remembered prompt answers are forgotten.  Nothing when e is not set.
    void ReportError(Error *e);
    // The ClientUser of the command being dispatched.
    ClientUser *GetUi() { return ring[head]; }
    // The ClientUser of handlers run outside a queued command (callers
    // that dispatch messages in-process).
    void SetHandlerUi(ClientUser *ui) { ring[head] = ui; }
    // The ClientUser that handlers called in-process see while no command
    // is queued.
    void SetIdleUi(ClientUser *ui)
    {
        if (head == tail)
            ring[head] = ui;
    }
    HandleTable *GetHandles() { return &handles; }
    // The connection's alt-sync agent ("altSyncHandle"), made on first use;
    // null without an error when V9ALTSYNC is "unset", null with e set when
    // the handle table is full (clientaltsync.h).
    ClientAltSyncHandler *GetAltSyncHandler(Error *e);

    // Counters.
    void CountError() { errors++; }
    void CountFatal() { fatals++; }
    int GetErrors() const { return errors; }
    int GetFatals() const { return fatals; }
    // The connection failed (the Rpc's held errors).
    int Dropped() { return ConnectionFailed() ? 1 : 0; }

    // Extensions.
    void EnableExtensions(Error *e);
    void DisableExtensions() { extensionsEnabled = false; }
    bool ExtensionsEnabled() const { return extensionsEnabled; }
    void SetExtension(ClientScript *s, Error *e, bool callerOwns);
    void MarkExtensionsLoaded() { extensionsLoaded = true; }
    int ExtensionsLoaded() const { return extensionsLoaded ? 1 : 0; }
    ClientScript *GetScript() { return script; }

    // Extra connection variables supplied by the caller.
    void SetEVar(const StrPtr &name, const StrPtr &value);
    StrPtr *GetEVar(const StrPtr &name);
    StrPtr *GetEVar(const char *name) { return GetEVar(StrPtr(name)); }

    // The merge writer for the server's merge calls: kind 0 two-way (t1
    // yours, t3 theirs), 1 three-way, 2 three-way without a base.
    static ClientMerge *MakeMerge(ClientUser *ui, int t1, int t2, int t3, int t4, int kind);
    static ClientMerge *MakeMerge(ClientUser *ui, int t1, int t2, int kind)
    {
        return MakeMerge(ui, t1, t2, t2, t1, kind);
    }

    void UseCharset(const char *name, Error *e);
    void UseServerCharset(Error *e);

    // Settings.  Getters look an empty setting up once and keep it.
    const StrPtr &GetCharset();
    const StrPtr &GetLocale();
    const StrPtr &GetClient();
    const StrPtr &GetClientNoHost();
    const StrPtr &GetClientPath();
    const StrPtr &GetTempPath();
    const StrPtr &GetCwd();
    const StrPtr &GetHost();
    const StrPtr &GetOs();
    const StrPtr &GetProg();
    const StrPtr &GetVersion() { return version; }
    const StrPtr &GetPort();
    const StrPtr &GetUser();
    const StrPtr &GetPassword() { return GetPasswordFor(nullptr, 0); }
    const StrPtr &GetPassword2() { return password2; }
    const StrPtr &GetLanguage();
    const StrPtr &GetTicketFile();
    const StrPtr &GetTrustFile();
    const StrPtr &GetLoginSso();
    const StrPtr &GetZeroSync();
    const StrPtr &GetAltSync();
    const StrPtr &GetIgnoreFile();
    const StrPtr &GetInitRoot();
    int GetLocaleCharset();
    // The ticket lookup: the password or ticket sent for user (the user
    // setting when null).  flag set: look into the ticket file even when a
    // password is set.
    const StrPtr &GetPasswordFor(const StrPtr *user, int flag);
    const StrPtr &GetConfig();
    const StrArray *GetConfigs();
    void SetEnviroFile(const char *path);
    const StrPtr *GetEnviroFile();

    void SetCharset(const char *v) { charset.Set(v ? v : ""); }
    void SetCharset(const StrPtr *v) { charset.Set(v ? *v : StrPtr::Empty); }
    void SetClient(const char *v) { client.Set(v ? v : ""); }
    void SetClient(const StrPtr *v) { client.Set(v ? *v : StrPtr::Empty); }
    // ';'-separated directories the server may write files in.
    void SetClientPath(const char *v) { clientPath.Set(v ? v : ""); }
    void SetClientPath(const StrPtr *v) { clientPath.Set(v ? *v : StrPtr::Empty); }
    // The directories this connection lets the server name files in;
    // once set it replaces the client path above (clientpath.h).
    void SetClientPathList(const StrArray &dirs) { pathList.Set(dirs); }
    void SetClientPathList(const ClientPathList &list) { pathList = list; }
    const ClientPathList &GetClientPathList() const { return pathList; }
    void SetCwd(const char *v);
    void SetCwd(const StrPtr *v);
    void SetCwdNoReload(const char *v) { cwd.Set(v ? v : ""); }
    void SetCwdNoReload(const StrPtr *v) { cwd.Set(v ? *v : StrPtr::Empty); }
    void SetHost(const char *v) { host.Set(v ? v : ""); }
    void SetHost(const StrPtr *v) { host.Set(v ? *v : StrPtr::Empty); }
    void SetIgnoreFile(const char *v) { ignoreFile.Set(v ? v : ""); }
    void SetIgnoreFile(const StrPtr *v) { ignoreFile.Set(v ? *v : StrPtr::Empty); }
    void SetLanguage(const char *v) { language.Set(v ? v : ""); }
    void SetLanguage(const StrPtr *v) { language.Set(v ? *v : StrPtr::Empty); }
    void SetPassword(const char *v) { SetPassword(StrPtr(v)); }
    void SetPassword(const StrPtr *v) { SetPassword(v ? *v : StrPtr::Empty); }
    void SetPort(const char *v) { port.Set(v ? v : ""); }
    void SetPort(const StrPtr *v) { port.Set(v ? *v : StrPtr::Empty); }
    void SetUser(const char *v) { SetUser(StrPtr(v)); }
    void SetUser(const StrPtr *v) { SetUser(v ? *v : StrPtr::Empty); }
    void SetProg(const char *v) { prog.Set(v ? v : ""); }
    void SetProg(const StrPtr *v) { prog.Set(v ? *v : StrPtr::Empty); }
    void SetVersion(const char *v) { SetVersion(StrPtr(v)); }
    void SetVersion(const StrPtr *v) { SetVersion(v ? *v : StrPtr::Empty); }
    void SetTicketFile(const char *v) { ticketFile.Set(v ? v : ""); }
    void SetTicketFile(const StrPtr *v) { ticketFile.Set(v ? *v : StrPtr::Empty); }
    void SetTrustFile(const char *v) { trustFile.Set(v ? v : ""); }
    void SetTrustFile(const StrPtr *v) { trustFile.Set(v ? *v : StrPtr::Empty); }
    void SetIgnorePasswdVar() { flags |= IgnorePasswdVar; }

    // Store a setting in the environment store for later runs, and use it.
    void DefineCharset(const char *v, Error *e);
    void DefineClient(const char *v, Error *e);
    void DefineHost(const char *v, Error *e);
    void DefineIgnoreFile(const char *v, Error *e);
    void DefineLanguage(const char *v, Error *e);
    void DefinePassword(const char *v, Error *e);
    void DefinePort(const char *v, Error *e);
    void DefineUser(const char *v, Error *e);

    // Character-set translation; -2 follows an earlier argument (dialog
    // and content follow output, fnames follows content); all 0 is none.
    void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
    void ClearTrans();
    // The current message's "charset", else the content set.
    int ContentCharset();
    // The views through which variables are sent and received: the Client
    // itself while nothing is translated.
    StrDict *GetTranslatedDict() { return translated; }
    StrDict *GetFileNameDict() { return fnames; }
    CharSetCvt *GetDialogToLocal() { return dialogToLocal; }
    CharSetCvt *GetDialogFromLocal() { return dialogFromLocal; }
    Error *GetTransError() { return &transError; }
    int IsUnicode() const { return transActive ? 1 : 0; }
    int GetTrans() const { return outputCharset; }

    // What the "protocol" handler records of the server.
    void SetServerLevel(int level) { serverLevel = level; }
    int GetServerLevel() const { return serverLevel; }
    void SetXfiles(int n) { xfiles = n; }
    int GetXfiles() const { return xfiles; }
    void SetServerNocase(bool on) { serverNocase = on; }
    bool GetServerNocase() const { return serverNocase; }
    void SetSecurityLevel(int level) { securityLevel = level; }
    int GetSecurityLevel() const { return securityLevel; }
    void SetServerUnicode(bool on) { serverUnicode = on; }
    bool GetServerUnicode() const { return serverUnicode; }
    void SetServerExtensions(int n) { serverExtensions = n; }
    int GetServerExtensions() const { return serverExtensions; }
    void SetStatsFunc(const StrPtr &f) { statsFunc.Set(f); }
    const StrBuf &GetStatsFunc() const { return statsFunc; }

    // File statistics of the command (the file handlers count them).
    void CountFileSent(int64_t bytes) { sendFileCount++, sendFileBytes += bytes; }
    void AddBytesSent(int64_t bytes) { sendFileBytes += bytes; }
    void CountFileReceived() { recvFileCount++; }
    void AddBytesReceived(int64_t bytes) { recvFileBytes += bytes; }
    // The system's error number of the last file handler that failed in a
    // system call (0: none): what the client knows of why, whatever the
    // server then says of the failure.
    void NoteFileErrno(int err) { fileErrno = err; }
    int FileErrno() const { return fileErrno; }

    // The address the server named with its last login challenge.
    void SetServerAddress(const StrPtr &a) { serverAddress.Set(a); }
    const StrBuf &GetServerAddress() const { return serverAddress; }
    // The "syncTime" that the next "client-Ack" sends (0: none).
    void SetSyncTime(int t) { syncTime = t; }
    int GetSyncTime() const { return syncTime; }
    // The two remembered prompt answers (last digest, last answer).
    StrBuf &PromptDigest() { return promptDigest; }
    StrBuf &PromptAnswer() { return promptAnswer; }
    // Whether the remembered answer went out digested or scrambled: a
    // "noprompt" repeat must not then send it in the clear.
    void SetPromptAnswerSecret(bool on) { promptAnswerSecret = on; }
    bool PromptAnswerSecret() const { return promptAnswerSecret; }
    void ForgetPromptAnswer()
    {
        promptAnswer.Clear();
        promptAnswerSecret = false;
    }
    void ForgetPromptAnswers()
    {
        promptDigest.Clear();
        ForgetPromptAnswer();
    }
    // A ticket the server just issued becomes the password, found again
    // without a file lookup for key and user.
    void UseTicket(const StrPtr &key, const StrPtr &user, const StrPtr &ticket);

    void SetCommandCompleted(bool on) { commandCompleted = on; }
    int GetApiLevel() const { return apiLevel; }
    const StrPtr &GetBuild() const { return build; }
    Enviro *GetEnviro() { return enviro; }
    Ignore *GetIgnore() { return ignore; }

    // A call the library does not support: counted, and shown to ui.
    void ProgrammingError(ClientUser *ui, const char *what);

    // The trust command (run locally for the function "trust").
    void RunTrust(Error *e);
    // Trust file entries: key (a server address), user field, fingerprint.
    void AddTrust(const StrPtr &key, const StrPtr &user, const StrPtr &fingerprint, Error *e);
    void RemoveTrust(const StrPtr &key, const StrPtr &user, Error *e);
    // The trust command's help on the console; e is cleared.
    void TrustHelp(Error *e);

    // Files the server sends or asks for (clientfile.cc).
    // The FileSysType of a "type" code; null or empty is text.
    static FileSysType ParseFileType(const StrPtr *code, Error *e);
    // The digest kind a "digestType" names: 1 md5 .. 4 sha256, else 0.
    static int ParseDigestType(const StrPtr *name);
    // Whether f's content can be read for a comparison, st being its
    // Stat: a link as a link, or a regular file.  Opening a pipe would
    // wait for a writer forever; a directory or device holds no content.
    static bool ContentReadable(const FileSys *f, int st);
    // The type name the server gets for a detected type at its file-type
    // level ("xfiles"): forceType, the row's name, its compressed form or
    // an older server's fallback; null when such a file cannot be added.
    // What the user should be told goes into msg (severity info).
    static const char *FileTypeName(FileSys *f, FileSysType type, int level, int compress,
                                    const StrPtr *type2, const StrPtr *forceType,
                                    const StrPtr *type3, Error *msg);
    // The alt-sync agent's answer to a file check of the current message
    // (it has "altSync"): 1 when the server has been answered with
    // typeName and the agent's status, or an error is set; 0 when the
    // local check must run.
    int AltSyncCheckFile(const StrPtr &confirm, const StrPtr &typeName, Error *e);
    // The entries of the directory at path; 0 when it is no directory.
    int CountDirEntries(const StrPtr &path, Error *e);
    // A cached converter between two character sets; null when none is
    // needed.  Not owned.
    CharSetCvt *GetConverter(int from, int to);
    // For the current file's charset: 0 from UTF-8 (server to client),
    // 1 to UTF-8; null when nothing needs converting.  Not owned.
    CharSetCvt *GetTranslator(int direction);
    // 1 when the server may use f's path.
    int CheckFilePath(FileSys *f, Error *e, int skipClientPath);
    // A file object for path, or null (the failure already reported).
    FileSys *MakeFile(const StrPtr &path, FileSysType type, const StrPtr *utf8bom, Error *e);
    // The file the current message names in pathVar (through the
    // file-name view) with the type code in typeVar (null: text).
    FileSys *File(const char *pathVar, const char *typeVar, Error *e);
    FileSys *File(const char *pathVar, Error *e) { return File(pathVar, "type", e); }
    FileSys *File(Error *e) { return File("path", "type", e); }
    // The library's own settings, ticket and trust files (clientignore.cc).
    bool IsSystemIgnored(const char *path);
    // Keeps the variables of a content match with its handle
    // (client-OpenMatch; the reconcile code).
    void SetupMatch(ClientFile *f, Error *e);

    // The add pass of a reconcile run (clientscan.cc).  Both scans visit
    // a directory's entries in sorted order and report files under the
    // name the server sees (ReportedName).
    // Every file under path that the view map admits, the ignore rules
    // keep (unless skipIgnore) and skipList (sorted; may be null) does not
    // hold; entry k of each list belongs to one file.  digests and types
    // are filled only when wanted.
    void ScanAddFiles(const StrPtr &path, int traverse, int skipIgnore, int wantDigest, int wantType,
                      MapApi *map, StrArray *names, StrArray *sizes, StrArray *times, StrArray *digests,
                      StrArray *types, StrArray *skipList, const char *configName, ProgressReport *progress,
                      Error *e);
    // The summary form: new files of the top level one by one, and one
    // "dir/..." entry for a top-level directory as soon as it shows a new
    // file.  known is sorted.  Nonzero when the caller should stop
    // scanning its directory.
    int ScanAddSummary(const StrPtr &root, const StrPtr &path, int traverse, int skipIgnore, int top,
                       int newDir, int skipCurrent, MapApi *map, StrArray *out, StrArray *topDirs,
                       int &topIndex, const StrArray *known, const char *configName,
                       ProgressReport *progress, Error *e);
    // Records one found file: name, modification time, the size as read
    // through its type (line ends and charset translated) and, when the
    // lists are given, the MD5 of that content and the type name.
    void AddFoundFile(FileSys *f, const StrPtr &name, StrArray *names, StrArray *sizes, StrArray *times,
                      StrArray *digests, StrArray *types);
    // The name the server sees for a local path: converted to its
    // charset when file names are translated and the conversion works.
    void ReportedName(const StrPtr &local, StrBuf &out);
    // The server's chunk map of the current message ("chunkMap", or the
    // partial variable "chunkMapHandle" names, which is then dropped);
    // null with e set when absent or malformed.  Owned by the caller.
    ChunkMap *GetChunkMap(Error *e);
    // Bytes held by all partial variables ("client-WriteVarPartial").
    int64_t *PartialVarBytes() { return &partialVarBytes; }

    // Extension hooks, zero sync (clientextension.cc).
    // The action of hook for the client function func: PASS at once when
    // no extension is enabled and loaded; FAIL on an error, reported
    // unless fatal.
    int RunExtensionHook(const char *hook, const char *func, Error *e);
    // A server message's zero-sync request: the "zeroSync" hook, else the
    // V9ZEROSYNC command; a failed run leaves e set.
    void RunZeroSync(Error *e);

private:
    void SetPassword(const StrPtr &v);
    void SetUser(const StrPtr &v);
    void SetVersion(const StrPtr &v);
    // The environment store's value of var, or null.
    const char *Lookup(const char *var);
    // "V9_" + the port (each '=' as '@') + suffix.
    void PortVar(const char *suffix, StrBuf &out);

    // What the partial variables of the connection hold together; their
    // handles keep it.  Declared before the handles, which go first.
    int64_t partialVarBytes = 0;
    HandleTable handles;

    // Settings.
    StrBuf charset;
    StrBuf charsetVar;  // "V9_<port>_CHARSET", once GetCharset has derived it
    StrBuf locale;
    StrBuf client;
    StrBuf clientOrHost;
    StrBuf clientPath;
    ClientPathList pathList;
    StrBuf tempPath;
    StrBuf cwd;
    bool cwdExplicit;
    StrBuf host;
    StrBuf os;
    StrBuf prog;
    StrBuf version;
    StrBuf port;
    StrBuf serverAddress;
    StrBuf user;
    StrBuf password;
    StrBuf password2;
    StrBuf ticketKey;   // the cached ticket lookup: key and user
    StrBuf ticketUser;
    StrBuf language;
    StrBuf ticketFile;
    StrBuf trustFile;
    StrBuf loginSso;
    StrBuf zeroSync;
    StrBuf altSync;
    StrBuf ignoreFile;
    StrBuf initRoot;
    StrBuf configName;
    int localeCharset;  // -1 until looked up
    Enviro *enviro;
    bool ownEnviro;
    Ignore *ignore;
    StrBuf build;
    int apiLevel;
    bool apiSet;
    int flags;

    // Character-set translation.
    StrDict *translated;
    StrDict *fnames;
    int contentCharset;
    int outputCharset;
    bool transActive;
    bool charsetPending;
    CharSetCvt *dialogToLocal;
    CharSetCvt *dialogFromLocal;
    Error transError;

    // Server capabilities.
    int serverLevel;
    int xfiles;
    bool serverNocase;
    int securityLevel;
    bool serverUnicode;
    int serverExtensions;
    StrBuf statsFunc;
    int sendFileCount;
    int recvFileCount;
    int64_t sendFileBytes;
    int64_t recvFileBytes;
    int fileErrno = 0;

    // Command ring: head is the oldest queued command, tail the next free
    // slot; empty when they are equal.
    ClientUser *ring[RingSize];
    int head;
    int tail;

    int errors;
    int fatals;
    bool commandCompleted;
    bool hostPortSent;
    bool trustChecked;
    bool initialized;
    bool finalized;
    bool extensionsEnabled;
    bool extensionsLoaded;
    int syncTime;
    StrBuf promptDigest;
    StrBuf promptAnswer;
    bool promptAnswerSecret;

    StrArray args;
    StrBufTreeIdx *partial;
    StrBufDict *evars;
    ClientScript *script;
    bool ownScript;
    StrBuf protocolText;

    // The file handlers' state.
    MapTable *systemIgnore;  // built on first use
    int systemIgnoreLoad;    // the Enviro generation it was built from
    CharSetCvtCache *cvtCache;
};
