// The "lsqlite3" Lua module.  Lua is built as C here, so a Lua error is a
// longjmp: these functions hold no C++ object with a destructor, and every
// SQLite resource belongs to a userdata whose __gc releases it.  The module
// never puts a value into SQL text: values reach SQLite only through binds.

#include "script/lsqlite3.h"

#include <lua.hpp>
#include <sqlite3.h>

#include <string.h>

namespace {

const char *const DB_META = "lsqlite3 database";
const char *const STMT_META = "lsqlite3 statement";

struct Stmt;

struct Db {
    sqlite3 *db;
    Stmt *stmts;  // every live statement of this connection
};

struct Stmt {
    sqlite3_stmt *vm;
    Db *db;  // null once finalized or once the connection closed it
    Stmt *prev, *next;
};

// Row shapes of the iterators.
enum RowKind { ROW_ARRAY, ROW_NAMED, ROW_UNPACKED };

void unlinkStmt(Stmt *s)
{
    if (!s->db)
        return;
    if (s->prev)
        s->prev->next = s->next;
    else
        s->db->stmts = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->db = nullptr;
}

int finalizeStmt(Stmt *s)
{
    int rc = SQLITE_OK;
    if (s->vm)
        rc = sqlite3_finalize(s->vm);
    s->vm = nullptr;
    unlinkStmt(s);
    return rc;
}

// Finalizes what is left of the connection's statements and closes it.
int closeDb(Db *d)
{
    if (!d->db)
        return SQLITE_OK;
    while (d->stmts)
        finalizeStmt(d->stmts);
    int rc = sqlite3_close(d->db);
    if (rc == SQLITE_OK)
        d->db = nullptr;
    return rc;
}

Db *checkDb(lua_State *L, int idx)
{
    Db *d = static_cast<Db *>(luaL_checkudata(L, idx, DB_META));
    if (!d->db)
        luaL_error(L, "attempt to use closed sqlite database");
    return d;
}

Stmt *checkStmt(lua_State *L, int idx)
{
    Stmt *s = static_cast<Stmt *>(luaL_checkudata(L, idx, STMT_META));
    if (!s->vm)
        luaL_error(L, "attempt to use closed sqlite statement");
    return s;
}

void pushColumn(lua_State *L, sqlite3_stmt *vm, int col)
{
    switch (sqlite3_column_type(vm, col)) {
    case SQLITE_INTEGER:
        lua_pushinteger(L, static_cast<lua_Integer>(sqlite3_column_int64(vm, col)));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_column_double(vm, col));
        break;
    case SQLITE_TEXT: {
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(vm, col));
        lua_pushlstring(L, t, static_cast<size_t>(sqlite3_column_bytes(vm, col)));
        break;
    }
    case SQLITE_BLOB: {
        const void *b = sqlite3_column_blob(vm, col);
        lua_pushlstring(L, static_cast<const char *>(b),
                        static_cast<size_t>(sqlite3_column_bytes(vm, col)));
        break;
    }
    default:
        lua_pushnil(L);
    }
}

// Pushes the current row as a table: 1..n or by column name.
void pushRow(lua_State *L, sqlite3_stmt *vm, bool named)
{
    int n = sqlite3_column_count(vm);
    lua_createtable(L, named ? 0 : n, named ? n : 0);
    for (int i = 0; i < n; i++) {
        pushColumn(L, vm, i);
        if (named)
            lua_setfield(L, -2, sqlite3_column_name(vm, i));
        else
            lua_rawseti(L, -2, i + 1);
    }
}

// Binds the Lua value at idx to parameter n; answers SQLite's result code,
// or -1 for a value of a type that has no SQL counterpart.
int bindValue(lua_State *L, sqlite3_stmt *vm, int n, int idx)
{
    switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return sqlite3_bind_null(vm, n);
    case LUA_TBOOLEAN:
        return sqlite3_bind_int(vm, n, lua_toboolean(L, idx) ? 1 : 0);
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx))
            return sqlite3_bind_int64(vm, n, static_cast<sqlite3_int64>(lua_tointeger(L, idx)));
        return sqlite3_bind_double(vm, n, lua_tonumber(L, idx));
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, idx, &len);
        return sqlite3_bind_text64(vm, n, s, len, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
        return -1;
    }
}

int bindOrRaise(lua_State *L, sqlite3_stmt *vm, int n, int idx)
{
    int rc = bindValue(L, vm, n, idx);
    if (rc == -1)
        return luaL_error(L, "cannot bind a %s to parameter %d", luaL_typename(L, idx), n);
    return rc;
}

// ---- module functions ----

int pushOpenedDb(lua_State *L, const char *name, int flags)
{
    Db *d = static_cast<Db *>(lua_newuserdata(L, sizeof(Db)));
    d->db = nullptr;
    d->stmts = nullptr;
    luaL_setmetatable(L, DB_META);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message lives in the failed handle: copy it before closing.
        lua_pushnil(L);
        lua_pushinteger(L, rc);
        lua_pushstring(L, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return 3;
    }
    d->db = db;
    return 1;
}

int m_open(lua_State *L)
{
    size_t len;
    const char *name = luaL_checklstring(L, 1, &len);
    if (strlen(name) != len)
        return luaL_argerror(L, 1, "file name contains a zero byte");
    lua_Integer flags = luaL_optinteger(L, 2, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Only the access flags: the others (URI names, shared cache, ...)
    // change what the name means or how connections share data.
    const lua_Integer allowed = SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (flags & ~allowed)
        return luaL_argerror(L, 2, "unsupported open flags");
    return pushOpenedDb(L, name, static_cast<int>(flags));
}

int m_open_memory(lua_State *L)
{
    return pushOpenedDb(L, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

int m_version(lua_State *L)
{
    lua_pushstring(L, sqlite3_libversion());
    return 1;
}

int m_complete(lua_State *L)
{
    lua_pushboolean(L, sqlite3_complete(luaL_checkstring(L, 1)));
    return 1;
}

// ---- database methods ----

int db_isopen(lua_State *L)
{
    Db *d = static_cast<Db *>(luaL_checkudata(L, 1, DB_META));
    lua_pushboolean(L, d->db != nullptr);
    return 1;
}

int db_close(lua_State *L)
{
    Db *d = static_cast<Db *>(luaL_checkudata(L, 1, DB_META));
    lua_pushinteger(L, closeDb(d));
    return 1;
}

int db_gc(lua_State *L)
{
    Db *d = static_cast<Db *>(luaL_checkudata(L, 1, DB_META));
    closeDb(d);
    if (d->db) {
        // Only a busy backup or blob could keep it open; neither exists here.
        sqlite3_close_v2(d->db);
        d->db = nullptr;
    }
    return 0;
}

int db_tostring(lua_State *L)
{
    Db *d = static_cast<Db *>(luaL_checkudata(L, 1, DB_META));
    if (d->db)
        lua_pushfstring(L, "sqlite database (%p)", static_cast<void *>(d));
    else
        lua_pushfstring(L, "sqlite database (closed)");
    return 1;
}

int db_errcode(lua_State *L)
{
    lua_pushinteger(L, sqlite3_errcode(checkDb(L, 1)->db));
    return 1;
}

int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(checkDb(L, 1)->db));
    return 1;
}

int db_changes(lua_State *L)
{
    lua_pushinteger(L, sqlite3_changes(checkDb(L, 1)->db));
    return 1;
}

int db_last_insert_rowid(lua_State *L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(sqlite3_last_insert_rowid(checkDb(L, 1)->db)));
    return 1;
}

int db_busy_timeout(lua_State *L)
{
    Db *d = checkDb(L, 1);
    lua_Integer ms = luaL_checkinteger(L, 2);
    if (ms < 0)
        ms = 0;
    if (ms > 0x7fffffff)
        ms = 0x7fffffff;
    lua_pushinteger(L, sqlite3_busy_timeout(d->db, static_cast<int>(ms)));
    return 1;
}

// Makes a statement userdata for one compiled statement.
Stmt *newStmt(lua_State *L, Db *d, int dbIdx, sqlite3_stmt *vm)
{
    Stmt *s = static_cast<Stmt *>(lua_newuserdata(L, sizeof(Stmt)));
    s->vm = vm;
    s->db = d;
    s->prev = nullptr;
    s->next = d->stmts;
    if (d->stmts)
        d->stmts->prev = s;
    d->stmts = s;
    luaL_setmetatable(L, STMT_META);
    // The statement keeps its connection's userdata alive.
    lua_pushvalue(L, dbIdx);
    lua_setuservalue(L, -2);
    return s;
}

// Compiles the first statement of sql.  Pushes the statement, or nil, the
// code and the message.
int prepareFirst(lua_State *L, int dbIdx)
{
    Db *d = checkDb(L, dbIdx);
    size_t len;
    const char *sql = luaL_checklstring(L, dbIdx + 1, &len);
    if (len > 0x7fffffff)
        return luaL_argerror(L, dbIdx + 1, "SQL text too long");
    // The userdata first, so that a memory error leaves nothing unowned.
    Stmt *s = newStmt(L, d, dbIdx, nullptr);
    sqlite3_stmt *vm = nullptr;
    int rc = sqlite3_prepare_v2(d->db, sql, static_cast<int>(len), &vm, nullptr);
    if (rc == SQLITE_OK && !vm) {
        unlinkStmt(s);
        lua_pushnil(L);
        lua_pushinteger(L, SQLITE_MISUSE);
        lua_pushstring(L, "no SQL statement in the text");
        return 3;
    }
    if (rc != SQLITE_OK) {
        unlinkStmt(s);
        lua_pushnil(L);
        lua_pushinteger(L, rc);
        lua_pushstring(L, sqlite3_errmsg(d->db));
        return 3;
    }
    s->vm = vm;
    return 1;
}

int db_prepare(lua_State *L)
{
    return prepareFirst(L, 1);
}

// exec(sql [, func [, udata]]): runs every statement of sql in turn.  The
// callback runs protected, so that its error never unwinds through SQLite:
// the statement is finalized first and then the error is raised again.
int db_exec(lua_State *L)
{
    Db *d = checkDb(L, 1);
    size_t len;
    const char *sql = luaL_checklstring(L, 2, &len);
    if (len > 0x7fffffff)
        return luaL_argerror(L, 2, "SQL text too long");
    bool haveFunc = !lua_isnoneornil(L, 3);
    if (haveFunc)
        luaL_checktype(L, 3, LUA_TFUNCTION);
    lua_settop(L, 4);
    const char *end = sql + len;
    int rc = SQLITE_OK;
    bool failed = false;  // the callback's error is on the stack top
    while (sql < end && rc == SQLITE_OK && d->db) {
        sqlite3_stmt *vm = nullptr;
        const char *tail = nullptr;
        rc = sqlite3_prepare_v2(d->db, sql, static_cast<int>(end - sql), &vm, &tail);
        if (rc != SQLITE_OK)
            break;
        if (!vm && tail <= sql)
            break;  // a zero byte ends the text, as for SQLite itself
        sql = tail;
        if (!vm)
            continue;  // white space or a comment
        // The statement is kept in a userdata while Lua runs, so that a
        // memory error inside the callback cannot leak it.
        Stmt *s = newStmt(L, d, 1, vm);
        int sidx = lua_gettop(L);
        int cols = sqlite3_column_count(vm);
        for (;;) {
            int step = sqlite3_step(vm);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW) {
                rc = step;
                break;
            }
            if (!haveFunc)
                continue;
            lua_pushvalue(L, 3);
            lua_pushvalue(L, 4);
            lua_pushinteger(L, cols);
            pushRow(L, vm, false);
            lua_createtable(L, cols, 0);
            for (int i = 0; i < cols; i++) {
                lua_pushstring(L, sqlite3_column_name(vm, i));
                lua_rawseti(L, -2, i + 1);
            }
            if (lua_pcall(L, 4, 1, 0) != LUA_OK) {
                failed = true;
                break;
            }
            if (!s->vm) {
                // The callback closed the connection.
                lua_pop(L, 1);
                rc = SQLITE_MISUSE;
                break;
            }
            // A non-zero number from the callback stops the run.
            lua_Integer stop = lua_isinteger(L, -1) ? lua_tointeger(L, -1)
                               : lua_isnumber(L, -1) ? (lua_tonumber(L, -1) != 0)
                                                     : 0;
            lua_pop(L, 1);
            if (stop) {
                rc = SQLITE_ABORT;
                break;
            }
        }
        int frc = finalizeStmt(s);
        if (failed) {
            lua_remove(L, sidx);
            return lua_error(L);
        }
        lua_settop(L, 4);
        if (rc != SQLITE_ABORT && frc != SQLITE_OK)
            rc = frc;
    }
    lua_pushinteger(L, rc);
    return 1;
}

// The iterators: the state is the statement; finalize says whether the
// iterator owns it (db:rows) or only resets it at the end (stmt:rows).
int rowsStep(lua_State *L, RowKind kind, bool finalize)
{
    Stmt *s = static_cast<Stmt *>(luaL_checkudata(L, 1, STMT_META));
    if (!s->vm)
        return 0;  // finalized: the loop is over
    int rc = sqlite3_step(s->vm);
    if (rc == SQLITE_ROW) {
        if (kind == ROW_UNPACKED) {
            int n = sqlite3_column_count(s->vm);
            luaL_checkstack(L, n, "too many columns");
            for (int i = 0; i < n; i++)
                pushColumn(L, s->vm, i);
            return n;
        }
        pushRow(L, s->vm, kind == ROW_NAMED);
        return 1;
    }
    sqlite3 *db = s->db->db;
    if (finalize)
        finalizeStmt(s);
    else
        sqlite3_reset(s->vm);
    if (rc == SQLITE_DONE)
        return 0;
    return luaL_error(L, "sqlite error %d: %s", rc, sqlite3_errmsg(db));
}

int iterRowsOwned(lua_State *L) { return rowsStep(L, ROW_ARRAY, true); }
int iterNrowsOwned(lua_State *L) { return rowsStep(L, ROW_NAMED, true); }
int iterUrowsOwned(lua_State *L) { return rowsStep(L, ROW_UNPACKED, true); }
int iterRows(lua_State *L) { return rowsStep(L, ROW_ARRAY, false); }

int dbIterate(lua_State *L, lua_CFunction iter)
{
    int n = prepareFirst(L, 1);
    if (n != 1) {
        const char *msg = lua_tostring(L, -1);
        return luaL_error(L, "sqlite error %d: %s", static_cast<int>(lua_tointeger(L, -2)),
                          msg ? msg : "");
    }
    lua_pushcfunction(L, iter);
    lua_insert(L, -2);
    return 2;
}

int db_rows(lua_State *L) { return dbIterate(L, iterRowsOwned); }
int db_nrows(lua_State *L) { return dbIterate(L, iterNrowsOwned); }
int db_urows(lua_State *L) { return dbIterate(L, iterUrowsOwned); }

// ---- statement methods ----

int stmt_gc(lua_State *L)
{
    finalizeStmt(static_cast<Stmt *>(luaL_checkudata(L, 1, STMT_META)));
    return 0;
}

int stmt_tostring(lua_State *L)
{
    Stmt *s = static_cast<Stmt *>(luaL_checkudata(L, 1, STMT_META));
    if (s->vm)
        lua_pushfstring(L, "sqlite statement (%p)", static_cast<void *>(s));
    else
        lua_pushfstring(L, "sqlite statement (finalized)");
    return 1;
}

int stmt_finalize(lua_State *L)
{
    Stmt *s = static_cast<Stmt *>(luaL_checkudata(L, 1, STMT_META));
    lua_pushinteger(L, finalizeStmt(s));
    return 1;
}

int stmt_reset(lua_State *L)
{
    lua_pushinteger(L, sqlite3_reset(checkStmt(L, 1)->vm));
    return 1;
}

int stmt_step(lua_State *L)
{
    lua_pushinteger(L, sqlite3_step(checkStmt(L, 1)->vm));
    return 1;
}

int stmt_columns(lua_State *L)
{
    lua_pushinteger(L, sqlite3_column_count(checkStmt(L, 1)->vm));
    return 1;
}

// get_value(n): the column n, counted from 0.
int stmt_get_value(lua_State *L)
{
    Stmt *s = checkStmt(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    if (n < 0 || n >= sqlite3_column_count(s->vm))
        return luaL_argerror(L, 2, "column index out of range");
    pushColumn(L, s->vm, static_cast<int>(n));
    return 1;
}

int stmt_get_values(lua_State *L)
{
    pushRow(L, checkStmt(L, 1)->vm, false);
    return 1;
}

int stmt_get_named_values(lua_State *L)
{
    pushRow(L, checkStmt(L, 1)->vm, true);
    return 1;
}

int stmt_get_names(lua_State *L)
{
    sqlite3_stmt *vm = checkStmt(L, 1)->vm;
    int n = sqlite3_column_count(vm);
    lua_createtable(L, n, 0);
    for (int i = 0; i < n; i++) {
        lua_pushstring(L, sqlite3_column_name(vm, i));
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

// bind(n, value): parameter n counts from 1.
int stmt_bind(lua_State *L)
{
    Stmt *s = checkStmt(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    if (n < 1 || n > sqlite3_bind_parameter_count(s->vm))
        return luaL_argerror(L, 2, "parameter index out of range");
    luaL_checkany(L, 3);
    lua_pushinteger(L, bindOrRaise(L, s->vm, static_cast<int>(n), 3));
    return 1;
}

int stmt_bind_values(lua_State *L)
{
    Stmt *s = checkStmt(L, 1);
    int given = lua_gettop(L) - 1;
    int want = sqlite3_bind_parameter_count(s->vm);
    if (given != want)
        return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", given,
                          want);
    for (int i = 1; i <= want; i++) {
        int rc = bindOrRaise(L, s->vm, i, i + 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

// bind_names(t): ":name", "$name" and "@name" take t.name; a nameless "?"
// takes t[i] with i its position.
int stmt_bind_names(lua_State *L)
{
    Stmt *s = checkStmt(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    int want = sqlite3_bind_parameter_count(s->vm);
    for (int i = 1; i <= want; i++) {
        const char *name = sqlite3_bind_parameter_name(s->vm, i);
        if (name && (name[0] == ':' || name[0] == '$' || name[0] == '@'))
            lua_getfield(L, 2, name + 1);
        else
            lua_rawgeti(L, 2, i);
        int rc = bindOrRaise(L, s->vm, i, -1);
        lua_pop(L, 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

int stmt_rows(lua_State *L)
{
    checkStmt(L, 1);
    lua_pushcfunction(L, iterRows);
    lua_pushvalue(L, 1);
    return 2;
}

const luaL_Reg dbMethods[] = {
    {"isopen", db_isopen},
    {"close", db_close},
    {"errcode", db_errcode},
    {"errmsg", db_errmsg},
    {"changes", db_changes},
    {"last_insert_rowid", db_last_insert_rowid},
    {"busy_timeout", db_busy_timeout},
    {"exec", db_exec},
    {"prepare", db_prepare},
    {"rows", db_rows},
    {"nrows", db_nrows},
    {"urows", db_urows},
    {nullptr, nullptr},
};

const luaL_Reg stmtMethods[] = {
    {"finalize", stmt_finalize},
    {"reset", stmt_reset},
    {"step", stmt_step},
    {"columns", stmt_columns},
    {"get_value", stmt_get_value},
    {"get_values", stmt_get_values},
    {"get_named_values", stmt_get_named_values},
    {"get_names", stmt_get_names},
    {"bind", stmt_bind},
    {"bind_values", stmt_bind_values},
    {"bind_names", stmt_bind_names},
    {"rows", stmt_rows},
    {nullptr, nullptr},
};

const luaL_Reg moduleFuncs[] = {
    {"open", m_open},
    {"open_memory", m_open_memory},
    {"version", m_version},
    {"complete", m_complete},
    {nullptr, nullptr},
};

struct Constant {
    const char *name;
    int value;
};

const Constant constants[] = {
    {"OK", SQLITE_OK},
    {"ERROR", SQLITE_ERROR},
    {"INTERNAL", SQLITE_INTERNAL},
    {"PERM", SQLITE_PERM},
    {"ABORT", SQLITE_ABORT},
    {"BUSY", SQLITE_BUSY},
    {"LOCKED", SQLITE_LOCKED},
    {"NOMEM", SQLITE_NOMEM},
    {"READONLY", SQLITE_READONLY},
    {"INTERRUPT", SQLITE_INTERRUPT},
    {"IOERR", SQLITE_IOERR},
    {"CORRUPT", SQLITE_CORRUPT},
    {"NOTFOUND", SQLITE_NOTFOUND},
    {"FULL", SQLITE_FULL},
    {"CANTOPEN", SQLITE_CANTOPEN},
    {"PROTOCOL", SQLITE_PROTOCOL},
    {"EMPTY", SQLITE_EMPTY},
    {"SCHEMA", SQLITE_SCHEMA},
    {"TOOBIG", SQLITE_TOOBIG},
    {"CONSTRAINT", SQLITE_CONSTRAINT},
    {"MISMATCH", SQLITE_MISMATCH},
    {"MISUSE", SQLITE_MISUSE},
    {"NOLFS", SQLITE_NOLFS},
    {"AUTH", SQLITE_AUTH},
    {"FORMAT", SQLITE_FORMAT},
    {"RANGE", SQLITE_RANGE},
    {"NOTADB", SQLITE_NOTADB},
    {"ROW", SQLITE_ROW},
    {"DONE", SQLITE_DONE},
    {"OPEN_READONLY", SQLITE_OPEN_READONLY},
    {"OPEN_READWRITE", SQLITE_OPEN_READWRITE},
    {"OPEN_CREATE", SQLITE_OPEN_CREATE},
};

void newMeta(lua_State *L, const char *name, const luaL_Reg *methods, lua_CFunction gc,
             lua_CFunction tostring)
{
    luaL_newmetatable(L, name);
    lua_newtable(L);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, tostring);
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);
}

}  // namespace

extern "C" int luaopen_lsqlite3(lua_State *L)
{
    newMeta(L, DB_META, dbMethods, db_gc, db_tostring);
    newMeta(L, STMT_META, stmtMethods, stmt_gc, stmt_tostring);
    luaL_newlib(L, moduleFuncs);
    for (const Constant &c : constants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, -2, c.name);
    }
    return 1;
}
