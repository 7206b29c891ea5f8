// FileSys for scripts: a file object whose operations run the functions a
// script stored in it.  A script makes one with FileSys.new and returns it
// from the File function of its ClientUser; the client library then drives
// it like any file.  An operation without a function does nothing and
// succeeds (or answers 0).
#pragma once

#include <memory>

#include "files/filesys.h"
#include "script/bind.h"
#include "script/scriptcallback.h"

class FileSysLua : public FileSys {
public:
    // alive expires when the state that made the object is gone.
    FileSysLua(FileSysType type, const char *engineName, int apiVersion, Lua::Ref data,
               std::weak_ptr<const void> alive);
    ~FileSysLua() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    int Read(char *buf, int size, Error *e) override;
    void Close(Error *e) override;
    int Stat() override;
    int64_t StatModTime() override;
    int64_t StatAccessTime() override { return 0; }
    void Truncate(Error *e) override;
    void Truncate(int64_t offset, Error *e) override;
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    void Chmod(FilePerm perm, Error *e) override;
    void ChmodTime(Error *e) override;
    int ReadLine(StrBuf *buf, Error *e) override;

    // Registers FileOpenMode and the usertype "FileSys" into target.
    static void doBindings(Lua::State &state, const Lua::Table &target, const char *engineName,
                           int apiVersion);

    ScriptCallback::Member OpenCb;
    ScriptCallback::Member WriteCb;
    ScriptCallback::Member ReadCb;
    ScriptCallback::Member ReadLineCb;
    ScriptCallback::Member CloseCb;
    ScriptCallback::Member StatCb;
    ScriptCallback::Member StatModeTimeCb;
    ScriptCallback::Member TruncateCb;
    ScriptCallback::Member Truncate1Cb;
    ScriptCallback::Member UnlinkCb;
    ScriptCallback::Member RenameCb;
    ScriptCallback::Member ChmodCb;
    ScriptCallback::Member ChmodTimeCb;
    ScriptCallback::Held data;

private:
    // False, with the failure in e, once the script's state is gone: the
    // library may keep a file object longer than the script that made it.
    bool Usable(const char *label, Error *e);
    // The common sequence of the operations with an Error: true when the
    // function ran without failure and r holds its results.
    template <class... A>
    bool Call(const ScriptCallback::Member &m, const char *label, Error *e, Lua::CallResult *r,
              A &&...args);
    int64_t StatNumber(const ScriptCallback::Member &m);

    const char *engineName;
    int apiVersion;
    std::weak_ptr<const void> alive;
    ScriptCallback::Self self;
};
