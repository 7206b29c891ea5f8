// The "lcurl" core.  Lua is built as C here, so a Lua error is a longjmp:
// these functions hold no C++ object with a destructor, and a Lua error
// never unwinds through libcurl.  The transfer's callbacks call Lua in a
// protected call; a failure stops the transfer, and perform raises the
// callback's error after curl_easy_perform has returned.

#include "script/lcurl.h"

#include <curl/curl.h>
#include <lua.hpp>

#include <mutex>
#include <string.h>

namespace {

// Gives Lua scripts libcurl easy handles; tables of options, information items and error codes
// drive both the module constants and the named methods. A handle is a userdata whose user value
// holds the script's callbacks. perform marks the handle busy, puts that table in stack slot 2 and
// starts the transfer; libcurl then calls back through deliver, which runs deliverWrite or
// deliverRead under lua_pcall. libcurl's own failures go to failWith, which raises an error object
// or returns nil and the object, as the handle's safe flag says. openModule must run first in a
// state, since it creates the metatables.
const char *const EASY_META = "lcurl easy";
const char *const ERROR_META = "lcurl error";
const char *const ERROR_EASY = "CURL-EASY";

// Slots of an easy handle's callback table (its user value).
enum Slot { SLOT_WRITE = 0, SLOT_HEADER = 1, SLOT_READ = 2, SLOTS = 3 };
// Table keys: the callable of slot s at 2s+1, its context at 2s+2; the
// rest of a returned read chunk that did not fit at READ_REST.
const int READ_REST = 2 * SLOTS + 1;

enum CbMode { CB_NONE, CB_FUNC, CB_FUNC_CTX, CB_OBJECT };

// Lives in memory that Lua allocates and frees, so it is plain data without a destructor;
// closeEasy, run by close or by the collector, gives back curl and headers. headers is kept here
// because libcurl stores the list pointer and does not copy the list. A non-null L also marks the
// handle as busy for checkIdle and close.
struct Easy {
    CURL *curl;
    curl_slist *headers;
    bool safe;
    lua_State *L;   // the state that runs perform, while it runs
    bool failed;    // a callback failed: its error is on L's stack top
    CbMode mode[SLOTS];
    size_t readOff;  // where the kept read chunk continues
};

struct LError {
    int code;
};

// ---- errors ----

struct CodeName {
    int code;
    const char *name;
};

// Pairs a libcurl code with its bare name: E(COULDNT_CONNECT) becomes {CURLE_COULDNT_CONNECT,
// "COULDNT_CONNECT"}. openModule turns the same entry into the constant E_COULDNT_CONNECT, so one
// new entry serves both the error names and the constants.
#define E(n) {CURLE_##n, #n}
const CodeName codeNames[] = {
    E(OK), E(UNSUPPORTED_PROTOCOL), E(FAILED_INIT), E(URL_MALFORMAT), E(NOT_BUILT_IN),
    E(COULDNT_RESOLVE_PROXY), E(COULDNT_RESOLVE_HOST), E(COULDNT_CONNECT), E(WEIRD_SERVER_REPLY),
    E(REMOTE_ACCESS_DENIED), E(HTTP2), E(PARTIAL_FILE), E(QUOTE_ERROR), E(HTTP_RETURNED_ERROR),
    E(WRITE_ERROR), E(UPLOAD_FAILED), E(READ_ERROR), E(OUT_OF_MEMORY), E(OPERATION_TIMEDOUT),
    E(RANGE_ERROR), E(HTTP_POST_ERROR), E(SSL_CONNECT_ERROR), E(BAD_DOWNLOAD_RESUME),
    E(FILE_COULDNT_READ_FILE), E(FUNCTION_NOT_FOUND), E(ABORTED_BY_CALLBACK),
    E(BAD_FUNCTION_ARGUMENT), E(INTERFACE_FAILED), E(TOO_MANY_REDIRECTS), E(UNKNOWN_OPTION),
    E(SETOPT_OPTION_SYNTAX), E(GOT_NOTHING), E(SSL_ENGINE_NOTFOUND), E(SSL_ENGINE_SETFAILED),
    E(SEND_ERROR), E(RECV_ERROR), E(SSL_CERTPROBLEM), E(SSL_CIPHER), E(PEER_FAILED_VERIFICATION),
    E(BAD_CONTENT_ENCODING), E(FILESIZE_EXCEEDED), E(USE_SSL_FAILED), E(SEND_FAIL_REWIND),
    E(SSL_ENGINE_INITFAILED), E(LOGIN_DENIED), E(REMOTE_FILE_NOT_FOUND), E(SSL_SHUTDOWN_FAILED),
    E(AGAIN), E(SSL_CRL_BADFILE), E(SSL_ISSUER_ERROR), E(CHUNK_FAILED),
    E(NO_CONNECTION_AVAILABLE), E(SSL_PINNEDPUBKEYNOTMATCH), E(SSL_INVALIDCERTSTATUS),
    E(HTTP2_STREAM), E(RECURSIVE_API_CALL), E(AUTH_ERROR), E(HTTP3), E(QUIC_CONNECT_ERROR),
    E(PROXY), E(SSL_CLIENTCERT), E(UNRECOVERABLE_POLL), E(SSL_CACERT_BADFILE),
};
#undef E

const char *codeName(int code)
{
    for (const CodeName &c : codeNames)
        if (c.code == code)
            return c.name;
    return "UNKNOWN";
}

void pushError(lua_State *L, int code)
{
    LError *e = static_cast<LError *>(lua_newuserdata(L, sizeof(LError)));
    e->code = code;
    luaL_setmetatable(L, ERROR_META);
}

LError *checkError(lua_State *L, int idx)
{
    return static_cast<LError *>(luaL_checkudata(L, idx, ERROR_META));
}

int err_no(lua_State *L)
{
    lua_pushinteger(L, checkError(L, 1)->code);
    return 1;
}

int err_name(lua_State *L)
{
    lua_pushstring(L, codeName(checkError(L, 1)->code));
    return 1;
}

int err_msg(lua_State *L)
{
    lua_pushstring(L, curl_easy_strerror(static_cast<CURLcode>(checkError(L, 1)->code)));
    return 1;
}

int err_category(lua_State *L)
{
    checkError(L, 1);
    lua_pushstring(L, ERROR_EASY);
    return 1;
}

int err_tostring(lua_State *L)
{
    int code = checkError(L, 1)->code;
    lua_pushfstring(L, "[%s][%s] %s (%d)", ERROR_EASY, codeName(code),
                    curl_easy_strerror(static_cast<CURLcode>(code)), code);
    return 1;
}

int err_eq(lua_State *L)
{
    // Both sides are tested rather than checked, so comparing an error with some other userdata
    // answers false and raises nothing. Two separate objects with the same code are equal, as in
    // err == lcurl.error(lcurl.E_OPERATION_TIMEDOUT).
    LError *a = static_cast<LError *>(luaL_testudata(L, 1, ERROR_META));
    LError *b = static_cast<LError *>(luaL_testudata(L, 2, ERROR_META));
    lua_pushboolean(L, a && b && a->code == b->code);
    return 1;
}

// lcurl.error([category,] code)
int m_error(lua_State *L)
{
    int codeArg = 1;
    if (lua_type(L, 1) == LUA_TSTRING) {
        if (strcmp(lua_tostring(L, 1), ERROR_EASY) != 0)
            return luaL_argerror(L, 1, "unknown error category");
        codeArg = 2;
    }
    pushError(L, static_cast<int>(luaL_checkinteger(L, codeArg)));
    return 1;
}

// A failed libcurl call: raises the error object, or for a safe handle
// answers nil and it.
int failWith(lua_State *L, bool safe, int code)
{
    // Callers return this function's result directly. The count tells applyTable what happened: 2
    // means nil and the error, where an option that was set gives 1. Without the safe flag
    // lua_error jumps away and does not come back, so a caller has to free its own memory before
    // coming here.
    if (safe) {
        lua_pushnil(L);
        pushError(L, code);
        return 2;
    }
    pushError(L, code);
    return lua_error(L);
}

// ---- callbacks from libcurl ----

struct Delivery {
    Easy *e;
    int slot;
    const char *data;  // write and header: the bytes; read: the buffer
    size_t size;
    size_t result;
};

// When a write or header callback returns a count that differs from the bytes offered, libcurl
// ends the transfer with an error, so 0 stops it whenever bytes were offered.
const size_t ABORT_WRITE = 0;

// Pushes the slot's callable and its leading arguments; answers how many
// arguments it pushed after the callable.
int pushCallable(lua_State *L, int tbl, Easy *e, int slot)
{
    // For SLOT_READ, which is 2, the callable sits at key 5 and its context at key 6.
    lua_rawgeti(L, tbl, 2 * slot + 1);
    switch (e->mode[slot]) {
    case CB_FUNC_CTX:
        lua_rawgeti(L, tbl, 2 * slot + 2);
        return 1;
    case CB_OBJECT:
        // obj:write(data) / obj:read(size)
        lua_getfield(L, -1, slot == SLOT_READ ? "read" : "write");
        // The method was fetched above the object. Swapping them puts the method where lua_call
        // wants the function and leaves the object as its first argument, the self of the method.
        lua_insert(L, -2);
        return 1;
    default:
        return 0;
    }
}

// Runs in a protected call: argument 1 the Delivery, 2 the callback table.
int deliverWrite(lua_State *L)
{
    Delivery *d = static_cast<Delivery *>(lua_touserdata(L, 1));
    int nargs = pushCallable(L, 2, d->e, d->slot);
    lua_pushlstring(L, d->data, d->size);
    lua_call(L, nargs + 1, 1);
    // nil or true: all taken; false: stop; a number: that many taken.
    if (lua_isboolean(L, -1) && !lua_toboolean(L, -1)) {
        d->result = ABORT_WRITE;
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
        // The range is tested before the cast, so a negative or oversized number cannot turn into
        // a wrong size_t; NaN fails the test and stops the transfer as well. With 100 bytes
        // offered, 100 goes on, 40 reaches libcurl as a short count and ends the transfer, and 101
        // becomes ABORT_WRITE.
        lua_Number n = lua_tonumber(L, -1);
        d->result = (n >= 0 && n <= static_cast<lua_Number>(d->size)) ? static_cast<size_t>(n)
                                                                       : ABORT_WRITE;
    } else {
        d->result = d->size;
    }
    return 0;
}

int deliverRead(lua_State *L)
{
    // Asks the script for a new chunk only when no rest of the last one is kept. A 10-byte chunk
    // read through a 4-byte buffer takes three calls, which copy 4, 4 and 2 bytes and leave
    // readOff at 4, 8 and 10. The third call clears the rest, so the fourth asks the script again.
    Delivery *d = static_cast<Delivery *>(lua_touserdata(L, 1));
    Easy *e = d->e;
    char *buf = const_cast<char *>(d->data);
    lua_rawgeti(L, 2, READ_REST);
    if (lua_type(L, -1) != LUA_TSTRING) {
        lua_pop(L, 1);
        int nargs = pushCallable(L, 2, e, SLOT_READ);
        lua_pushinteger(L, static_cast<lua_Integer>(d->size));
        lua_call(L, nargs + 1, 1);
        // A string is the next data; nil or "" the end; false stops.
        if (lua_isboolean(L, -1) && !lua_toboolean(L, -1)) {
            d->result = CURL_READFUNC_ABORT;
            return 0;
        }
        if (lua_isnil(L, -1)) {
            d->result = 0;
            return 0;
        }
        if (lua_type(L, -1) != LUA_TSTRING)
            return luaL_error(L, "read callback must return a string, nil or false, not %s",
                              luaL_typename(L, -1));
        // An offset left from an earlier chunk would skip the start of this one.
        e->readOff = 0;
    }
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    size_t n = len - e->readOff;
    if (n > d->size)
        n = d->size;
    memcpy(buf, s + e->readOff, n);
    e->readOff += n;
    // What did not fit waits in the table for the next call.
    if (e->readOff < len)
        lua_pushvalue(L, -1);
    else
        lua_pushnil(L);
    lua_rawseti(L, 2, READ_REST);
    d->result = n;
    return 0;
}

// Calls Lua for libcurl.  The callback table is slot 2 of perform's frame,
// which is the running frame while libcurl calls back.  On a failure the
// error stays on the stack top for perform and the transfer stops.
size_t deliver(Easy *e, int slot, lua_CFunction fn, const char *data, size_t size, size_t fail)
{
    lua_State *L = e->L;
    // L is null while no perform is running, and failed stays set after the first error; in both
    // cases Lua must not be entered. Another call after a failure would leave values above the
    // error that perform expects on the top of the stack.
    if (e->failed || !L)
        return fail;
    if (e->mode[slot] == CB_NONE)
        return slot == SLOT_READ ? 0 : size;
    // lua_checkstack answers false when there is no room; luaL_checkstack would raise an error
    // here and jump over libcurl's own frames.
    if (!lua_checkstack(L, 4))
        return fail;
    Delivery d = {e, slot, data, size, fail};
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, &d);
    lua_pushvalue(L, 2);
    // No results are kept, so a successful call leaves the stack as it was, and index 2 still
    // means the callback table next time. A failed one leaves a single extra value, the error.
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        e->failed = true;
        return fail;
    }
    return d.result;
}

size_t writeCb(char *ptr, size_t size, size_t nmemb, void *ud)
{
    return deliver(static_cast<Easy *>(ud), SLOT_WRITE, deliverWrite, ptr, size * nmemb, ABORT_WRITE);
}

size_t headerCb(char *ptr, size_t size, size_t nmemb, void *ud)
{
    return deliver(static_cast<Easy *>(ud), SLOT_HEADER, deliverWrite, ptr, size * nmemb,
                   ABORT_WRITE);
}

size_t readCb(char *ptr, size_t size, size_t nmemb, void *ud)
{
    return deliver(static_cast<Easy *>(ud), SLOT_READ, deliverRead, ptr, size * nmemb,
                   CURL_READFUNC_ABORT);
}

// Our callbacks are always in place: without a Lua function the body is
// dropped and an upload reads nothing, where libcurl's own defaults would
// write to standard output and read standard input, the channels of the
// programs that run scripts.
void installCallbacks(Easy *e)
{
    curl_easy_setopt(e->curl, CURLOPT_WRITEFUNCTION, writeCb);
    curl_easy_setopt(e->curl, CURLOPT_WRITEDATA, e);
    curl_easy_setopt(e->curl, CURLOPT_HEADERFUNCTION, headerCb);
    curl_easy_setopt(e->curl, CURLOPT_HEADERDATA, e);
    curl_easy_setopt(e->curl, CURLOPT_READFUNCTION, readCb);
    curl_easy_setopt(e->curl, CURLOPT_READDATA, e);
    for (int s = 0; s < SLOTS; s++)
        e->mode[s] = CB_NONE;
    e->readOff = 0;
}

// ---- options ----

enum OptType { T_STR, T_LONG, T_VERIFYHOST, T_OFF, T_SLIST, T_POSTFIELDS, T_FUNC };

// One entry feeds three spellings: setopt_timeout(5), setopt(lcurl.OPT_TIMEOUT, 5) and
// setopt{timeout = 5} all reach applyOpt. type decides how the Lua value is checked and passed. It
// must match the argument type libcurl reads for that option, because curl_easy_setopt is variadic
// and converts nothing.
struct Opt {
    const char *name;  // lower case: setopt_<name> and easy{<name> = ...}
    const char *constant;
    CURLoption opt;    // the constant's value
    OptType type;
    int slot;          // T_FUNC only
};

const Opt opts[] = {
    {"url", "OPT_URL", CURLOPT_URL, T_STR, 0},
    {"customrequest", "OPT_CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST, T_STR, 0},
    {"post", "OPT_POST", CURLOPT_POST, T_LONG, 0},
    {"postfields", "OPT_POSTFIELDS", CURLOPT_POSTFIELDS, T_POSTFIELDS, 0},
    {"httpheader", "OPT_HTTPHEADER", CURLOPT_HTTPHEADER, T_SLIST, 0},
    {"userpwd", "OPT_USERPWD", CURLOPT_USERPWD, T_STR, 0},
    {"timeout", "OPT_TIMEOUT", CURLOPT_TIMEOUT, T_LONG, 0},
    {"connecttimeout", "OPT_CONNECTTIMEOUT", CURLOPT_CONNECTTIMEOUT, T_LONG, 0},
    {"followlocation", "OPT_FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION, T_LONG, 0},
    {"ssl_verifypeer", "OPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, T_LONG, 0},
    {"ssl_verifyhost", "OPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST, T_VERIFYHOST, 0},
    {"cainfo", "OPT_CAINFO", CURLOPT_CAINFO, T_STR, 0},
    {"upload", "OPT_UPLOAD", CURLOPT_UPLOAD, T_LONG, 0},
    {"infilesize", "OPT_INFILESIZE", CURLOPT_INFILESIZE, T_OFF, 0},
    {"nobody", "OPT_NOBODY", CURLOPT_NOBODY, T_LONG, 0},
    {"writefunction", "OPT_WRITEFUNCTION", CURLOPT_WRITEFUNCTION, T_FUNC, SLOT_WRITE},
    {"headerfunction", "OPT_HEADERFUNCTION", CURLOPT_HEADERFUNCTION, T_FUNC, SLOT_HEADER},
    {"readfunction", "OPT_READFUNCTION", CURLOPT_READFUNCTION, T_FUNC, SLOT_READ},
};
const int NOPTS = sizeof(opts) / sizeof(opts[0]);

Easy *toEasy(lua_State *L, int idx)
{
    return static_cast<Easy *>(luaL_checkudata(L, idx, EASY_META));
}

Easy *checkEasy(lua_State *L, int idx)
{
    Easy *e = toEasy(L, idx);
    if (!e->curl)
        luaL_error(L, "attempt to use a closed easy handle");
    return e;
}

// Options and reset change what a running transfer uses.
Easy *checkIdle(lua_State *L, int idx)
{
    // A Lua callback runs inside perform and can reach the same handle through an upvalue; a
    // non-null L is what shows that case.
    Easy *e = checkEasy(L, idx);
    if (e->L)
        luaL_error(L, "easy handle is busy: its transfer is running");
    return e;
}

long checkLong(lua_State *L, int idx)
{
    if (lua_isboolean(L, idx))
        return lua_toboolean(L, idx) ? 1 : 0;
    return static_cast<long>(luaL_checkinteger(L, idx));
}

// A string for libcurl, which stops at a zero byte.
const char *checkCString(lua_State *L, int idx)
{
    size_t len;
    const char *s = luaL_checklstring(L, idx, &len);
    if (strlen(s) != len)
        luaL_argerror(L, idx, "string contains a zero byte");
    return s;
}

// Sets option o from the value at idx (ctx at idx + 1 for a callback with
// a context).  Answers the number of results pushed.
int applyOpt(lua_State *L, int easyIdx, const Opt &o, int idx, bool haveCtx)
{
    // easyIdx and idx must be absolute, since the cases below push values and a negative index
    // would then point elsewhere.
    Easy *e = checkIdle(L, easyIdx);
    CURLcode rc = CURLE_OK;
    switch (o.type) {
    case T_STR:
        rc = curl_easy_setopt(e->curl, o.opt, lua_isnil(L, idx) ? nullptr : checkCString(L, idx));
        break;
    case T_LONG:
        rc = curl_easy_setopt(e->curl, o.opt, checkLong(L, idx));
        break;
    case T_VERIFYHOST: {
        // The value for libcurl's full host name check is 2 and not 1, so true is translated to 2;
        // a number is passed on as it is.
        long v = lua_isboolean(L, idx) ? (lua_toboolean(L, idx) ? 2 : 0) : checkLong(L, idx);
        rc = curl_easy_setopt(e->curl, o.opt, v);
        break;
    }
    case T_OFF:
        rc = curl_easy_setopt(e->curl, CURLOPT_INFILESIZE_LARGE,
                              static_cast<curl_off_t>(luaL_checkinteger(L, idx)));
        break;
    case T_POSTFIELDS: {
        // libcurl copies the bytes, zero bytes included.
        size_t len;
        const char *s = luaL_checklstring(L, idx, &len);
        // The size has to be set first: COPYPOSTFIELDS copies at once and uses this length, and
        // without it would measure the data with strlen and cut it at a zero byte.
        rc = curl_easy_setopt(e->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e->curl, CURLOPT_COPYPOSTFIELDS, s);
        break;
    }
    case T_SLIST: {
        // The list is built completely before the handle is touched. A table without entries
        // leaves it null, which clears the headers just as nil does.
        curl_slist *list = nullptr;
        if (!lua_isnil(L, idx)) {
            luaL_checktype(L, idx, LUA_TTABLE);
            lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, idx));
            for (lua_Integer i = 1; i <= n; i++) {
                lua_rawgeti(L, idx, i);
                size_t len = 0;
                const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
                curl_slist *next = s && strlen(s) == len ? curl_slist_append(list, s) : nullptr;
                lua_pop(L, 1);
                if (!next) {
                    // Both ways out below leave the function, one of them by a jump, so the
                    // partial list is freed first. A failed curl_slist_append does not free the
                    // entries added before it.
                    curl_slist_free_all(list);
                    if (!s || strlen(s) != len)
                        return luaL_argerror(L, idx, "headers must be strings without zero bytes");
                    return failWith(L, e->safe, CURLE_OUT_OF_MEMORY);
                }
                list = next;
            }
        }
        rc = curl_easy_setopt(e->curl, CURLOPT_HTTPHEADER, list);
        if (rc != CURLE_OK) {
            curl_slist_free_all(list);
            break;
        }
        // The old list may go only now that libcurl points to the new one. Had the option failed,
        // the handle would still use the old list, which is why that branch frees the new one.
        curl_slist_free_all(e->headers);
        e->headers = list;
        break;
    }
    case T_FUNC: {
        // Whether an object really has the needed method shows when it is first called, so a
        // missing one fails in perform and not here.
        CbMode mode;
        if (lua_isnil(L, idx))
            mode = CB_NONE;
        else if (lua_isfunction(L, idx))
            mode = haveCtx ? CB_FUNC_CTX : CB_FUNC;
        else if (lua_istable(L, idx) || lua_isuserdata(L, idx))
            mode = CB_OBJECT;
        else
            return luaL_argerror(L, idx, "a function or an object with a method expected");
        lua_getuservalue(L, easyIdx);
        lua_pushvalue(L, idx);
        lua_rawseti(L, -2, 2 * o.slot + 1);
        if (mode == CB_FUNC_CTX)
            lua_pushvalue(L, idx + 1);
        else
            lua_pushnil(L);
        lua_rawseti(L, -2, 2 * o.slot + 2);
        // A rest left by the old read function must not be sent as the new one's data.
        if (o.slot == SLOT_READ) {
            lua_pushnil(L);
            lua_rawseti(L, -2, READ_REST);
        }
        lua_pop(L, 1);
        e->mode[o.slot] = mode;
        break;
    }
    }
    if (rc != CURLE_OK)
        return failWith(L, e->safe, rc);
    lua_pushvalue(L, easyIdx);
    return 1;
}

const Opt *findOptByName(const char *name)
{
    for (const Opt &o : opts)
        if (strcmp(o.name, name) == 0)
            return &o;
    return nullptr;
}

// setopt{name = value, ...}: every option of the table, in no set order.
int applyTable(lua_State *L, int easyIdx, int tbl)
{
    lua_pushnil(L);
    while (lua_next(L, tbl)) {
        // Tested before lua_tostring, which would turn a number key into a string in place and
        // confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING)
            return luaL_error(L, "option names must be strings");
        const Opt *o = findOptByName(lua_tostring(L, -2));
        if (!o)
            return luaL_error(L, "unknown option: %s", lua_tostring(L, -2));
        // top is the index of the value, with its key just below. Cutting the stack back to top -
        // 1 removes the value and the handle that applyOpt pushed but keeps the key, from which
        // lua_next goes on. Options set before a failing one stay set.
        int top = lua_gettop(L);
        int n = applyOpt(L, easyIdx, *o, top, false);
        if (n == 2) {  // a safe handle's failure: nil and the error
            return 2;
        }
        lua_settop(L, top - 1);
    }
    lua_pushvalue(L, easyIdx);
    return 1;
}

// setopt(OPT_x, value [, ctx]) or setopt{...}
int easy_setopt(lua_State *L)
{
    checkIdle(L, 1);
    if (lua_istable(L, 2))
        return applyTable(L, 1, 2);
    lua_Integer id = luaL_checkinteger(L, 2);
    for (const Opt &o : opts)
        if (o.opt == id) {
            luaL_checkany(L, 3);
            return applyOpt(L, 1, o, 3, lua_gettop(L) >= 4);
        }
    return luaL_argerror(L, 2, "unknown or unsupported option");
}

// setopt_<name>(value [, ctx]): the option is the upvalue.
int easy_setopt_named(lua_State *L)
{
    // createMetatables bound the entry's position in opts as the upvalue. For a function option a
    // third argument, even nil, counts as a context, and the function then gets it in front of the
    // data.
    const Opt &o = opts[lua_tointeger(L, lua_upvalueindex(1))];
    luaL_checkany(L, 2);
    return applyOpt(L, 1, o, 2, lua_gettop(L) >= 3);
}

// ---- information ----

enum InfoType { I_LONG, I_STR, I_DOUBLE, I_OFF };

struct Info {
    const char *name;
    const char *constant;
    CURLINFO info;
    InfoType type;
};

const Info infos[] = {
    {"response_code", "INFO_RESPONSE_CODE", CURLINFO_RESPONSE_CODE, I_LONG},
    {"effective_url", "INFO_EFFECTIVE_URL", CURLINFO_EFFECTIVE_URL, I_STR},
    {"content_type", "INFO_CONTENT_TYPE", CURLINFO_CONTENT_TYPE, I_STR},
    {"total_time", "INFO_TOTAL_TIME", CURLINFO_TOTAL_TIME, I_DOUBLE},
    {"redirect_count", "INFO_REDIRECT_COUNT", CURLINFO_REDIRECT_COUNT, I_LONG},
    {"size_download", "INFO_SIZE_DOWNLOAD", CURLINFO_SIZE_DOWNLOAD_T, I_OFF},
    {"size_upload", "INFO_SIZE_UPLOAD", CURLINFO_SIZE_UPLOAD_T, I_OFF},
    {"header_size", "INFO_HEADER_SIZE", CURLINFO_HEADER_SIZE, I_LONG},
    {"primary_ip", "INFO_PRIMARY_IP", CURLINFO_PRIMARY_IP, I_STR},
    {"primary_port", "INFO_PRIMARY_PORT", CURLINFO_PRIMARY_PORT, I_LONG},
};

int pushInfo(lua_State *L, Easy *e, const Info &in)
{
    CURLcode rc = CURLE_OK;
    switch (in.type) {
    case I_LONG: {
        long v = 0;
        rc = curl_easy_getinfo(e->curl, in.info, &v);
        if (rc == CURLE_OK)
            lua_pushinteger(L, v);
        break;
    }
    case I_STR: {
        char *v = nullptr;
        rc = curl_easy_getinfo(e->curl, in.info, &v);
        if (rc == CURLE_OK)
            lua_pushstring(L, v);  // nil when libcurl has none
        break;
    }
    case I_DOUBLE: {
        double v = 0;
        rc = curl_easy_getinfo(e->curl, in.info, &v);
        if (rc == CURLE_OK)
            lua_pushnumber(L, v);
        break;
    }
    case I_OFF: {
        curl_off_t v = 0;
        rc = curl_easy_getinfo(e->curl, in.info, &v);
        if (rc == CURLE_OK)
            lua_pushinteger(L, static_cast<lua_Integer>(v));
        break;
    }
    }
    if (rc != CURLE_OK)
        return failWith(L, e->safe, rc);
    return 1;
}

int easy_getinfo(lua_State *L)
{
    // Not checkIdle, so a callback may ask for information in the middle of a transfer.
    Easy *e = checkEasy(L, 1);
    lua_Integer id = luaL_checkinteger(L, 2);
    for (const Info &in : infos)
        if (in.info == id)
            return pushInfo(L, e, in);
    return luaL_argerror(L, 2, "unknown or unsupported information");
}

int easy_getinfo_named(lua_State *L)
{
    return pushInfo(L, checkEasy(L, 1), infos[lua_tointeger(L, lua_upvalueindex(1))]);
}

// ---- the handle ----

int newEasy(lua_State *L, bool safe, int optsIdx)
{
    // The block is zeroed before it gets its metatable, since from then on the collector may run
    // closeEasy on it, for instance after lua_newtable has raised an out-of-memory error. curl is
    // created once its owner is in place to free it.
    Easy *e = static_cast<Easy *>(lua_newuserdata(L, sizeof(Easy)));
    memset(e, 0, sizeof(*e));
    e->safe = safe;
    luaL_setmetatable(L, EASY_META);
    lua_newtable(L);
    lua_setuservalue(L, -2);
    e->curl = curl_easy_init();
    if (!e->curl)
        return failWith(L, safe, CURLE_FAILED_INIT);
    installCallbacks(e);
    if (optsIdx)
        return applyTable(L, lua_gettop(L), optsIdx);
    return 1;
}

int m_easy_raising(lua_State *L)
{
    if (!lua_isnoneornil(L, 1))
        luaL_checktype(L, 1, LUA_TTABLE);
    return newEasy(L, false, lua_isnoneornil(L, 1) ? 0 : 1);
}

int m_easy_safe(lua_State *L)
{
    if (!lua_isnoneornil(L, 1))
        luaL_checktype(L, 1, LUA_TTABLE);
    return newEasy(L, true, lua_isnoneornil(L, 1) ? 0 : 1);
}

void closeEasy(Easy *e)
{
    // Both pointers are cleared, so a second run, as when the collector follows an explicit close,
    // does nothing; curl_slist_free_all accepts null. The handle goes first because it still
    // points at the list.
    if (e->curl)
        curl_easy_cleanup(e->curl);
    e->curl = nullptr;
    curl_slist_free_all(e->headers);
    e->headers = nullptr;
}

int easy_gc(lua_State *L)
{
    closeEasy(toEasy(L, 1));
    return 0;
}

int easy_close(lua_State *L)
{
    Easy *e = toEasy(L, 1);
    if (e->L)
        return luaL_error(L, "easy handle is busy: its transfer is running");
    closeEasy(e);
    lua_newtable(L);
    lua_setuservalue(L, 1);
    return 0;
}

int easy_tostring(lua_State *L)
{
    Easy *e = toEasy(L, 1);
    if (e->curl)
        lua_pushfstring(L, "lcurl easy (%p)", static_cast<void *>(e));
    else
        lua_pushstring(L, "lcurl easy (closed)");
    return 1;
}

int easy_reset(lua_State *L)
{
    Easy *e = checkIdle(L, 1);
    // The new table comes first because making it can raise an error, and at this point the old
    // settings are still whole. curl_easy_reset then lets go of the header list before it is
    // freed.
    lua_newtable(L);
    lua_setuservalue(L, 1);
    curl_easy_reset(e->curl);
    curl_slist_free_all(e->headers);
    e->headers = nullptr;
    installCallbacks(e);
    lua_settop(L, 1);
    return 1;
}

int easy_perform(lua_State *L)
{
    Easy *e = checkIdle(L, 1);
    lua_settop(L, 1);
    lua_getuservalue(L, 1);  // slot 2: what the callbacks reach
    // A rest from an earlier transfer that stopped early must not open this upload.
    lua_pushnil(L);
    lua_rawseti(L, 2, READ_REST);
    e->readOff = 0;
    e->failed = false;
    // Set just around the transfer. deliver catches the errors of Lua callbacks, so they do not
    // jump past the line that clears it and leave the handle busy for good.
    e->L = L;
    CURLcode rc = curl_easy_perform(e->curl);
    e->L = nullptr;
    // Looked at before rc, which would say no more than that a callback stopped the transfer. The
    // script's own error is raised even on a safe handle; nil and an error object are for
    // libcurl's failures.
    if (e->failed) {
        e->failed = false;
        return lua_error(L);  // the callback's own error, on the top
    }
    if (rc != CURLE_OK)
        return failWith(L, e->safe, rc);
    lua_settop(L, 1);
    return 1;
}

// The string argument of escape and unescape, whose length libcurl takes
// as an int.
const char *checkIntString(lua_State *L, int idx, int *len)
{
    size_t n;
    const char *s = luaL_checklstring(L, idx, &n);
    // Tested before the cast to int, in which 2147483648 would no longer fit.
    if (n > 0x7fffffff)
        luaL_argerror(L, idx, "string too long");
    *len = static_cast<int>(n);
    return s;
}

int easy_escape(lua_State *L)
{
    Easy *e = checkEasy(L, 1);
    int len;
    const char *s = checkIntString(L, 2, &len);
    char *out = curl_easy_escape(e->curl, s, len);
    if (!out)
        return failWith(L, e->safe, CURLE_OUT_OF_MEMORY);
    lua_pushstring(L, out);
    curl_free(out);
    return 1;
}

int easy_unescape(lua_State *L)
{
    Easy *e = checkEasy(L, 1);
    int len;
    const char *s = checkIntString(L, 2, &len);
    int outLen = 0;
    char *out = curl_easy_unescape(e->curl, s, len, &outLen);
    if (!out)
        return failWith(L, e->safe, CURLE_OUT_OF_MEMORY);
    // Decoded data may contain zero bytes, as from %00, so the length libcurl reports is used.
    lua_pushlstring(L, out, static_cast<size_t>(outLen));
    curl_free(out);
    return 1;
}

int m_version(lua_State *L)
{
    lua_pushstring(L, curl_version());
    return 1;
}

const luaL_Reg easyMethods[] = {
    {"setopt", easy_setopt},
    {"getinfo", easy_getinfo},
    {"perform", easy_perform},
    {"escape", easy_escape},
    {"unescape", easy_unescape},
    {"reset", easy_reset},
    {"close", easy_close},
    {nullptr, nullptr},
};

const luaL_Reg errorMethods[] = {
    {"no", err_no},
    {"name", err_name},
    {"msg", err_msg},
    {"category", err_category},
    {nullptr, nullptr},
};

void createMetatables(lua_State *L)
{
    // When the name is already registered, as when both luaopen functions run in one state,
    // luaL_newmetatable answers 0 but still pushes the table. The filling is skipped then, and the
    // pop below is due either way.
    if (luaL_newmetatable(L, EASY_META)) {
        luaL_newlib(L, easyMethods);
        // The named methods share one C function and differ in the upvalue, so position 0 becomes
        // setopt_url. The name is pushed after the closure and moved under it, because lua_rawset
        // wants the key below the value.
        for (int i = 0; i < NOPTS; i++) {
            lua_pushinteger(L, i);
            lua_pushcclosure(L, easy_setopt_named, 1);
            lua_pushfstring(L, "setopt_%s", opts[i].name);
            lua_insert(L, -2);
            lua_rawset(L, -3);
        }
        for (int i = 0; i < static_cast<int>(sizeof(infos) / sizeof(infos[0])); i++) {
            lua_pushinteger(L, i);
            lua_pushcclosure(L, easy_getinfo_named, 1);
            lua_pushfstring(L, "getinfo_%s", infos[i].name);
            lua_insert(L, -2);
            lua_rawset(L, -3);
        }
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, easy_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, easy_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
    if (luaL_newmetatable(L, ERROR_META)) {
        luaL_newlib(L, errorMethods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, err_tostring);
        lua_setfield(L, -2, "__tostring");
        lua_pushcfunction(L, err_eq);
        lua_setfield(L, -2, "__eq");
    }
    lua_pop(L, 1);
}

int openModule(lua_State *L, bool safe)
{
    // libcurl is initialised once for the process, while this function runs for each Lua state,
    // possibly on several threads. The result is kept, so after a failure later calls raise the
    // same error and do not try again.
    static std::once_flag once;
    static CURLcode initRc = CURLE_OK;
    std::call_once(once, [] { initRc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initRc != CURLE_OK)
        return luaL_error(L, "libcurl initialisation failed: %s", curl_easy_strerror(initRc));
    createMetatables(L);
    lua_newtable(L);
    lua_pushcfunction(L, safe ? m_easy_safe : m_easy_raising);
    lua_setfield(L, -2, "easy");
    lua_pushcfunction(L, m_version);
    lua_setfield(L, -2, "version");
    lua_pushcfunction(L, m_error);
    lua_setfield(L, -2, "error");
    lua_pushstring(L, ERROR_EASY);
    lua_setfield(L, -2, "ERROR_EASY");
    for (const Opt &o : opts) {
        lua_pushinteger(L, o.opt);
        lua_setfield(L, -2, o.constant);
    }
    for (const Info &in : infos) {
        lua_pushinteger(L, in.info);
        lua_setfield(L, -2, in.constant);
    }
    for (const CodeName &c : codeNames) {
        lua_pushinteger(L, c.code);
        lua_pushfstring(L, "E_%s", c.name);
        lua_insert(L, -2);
        lua_rawset(L, -3);
    }
    return 1;
}

}  // namespace

extern "C" int luaopen_lcurl(lua_State *L)
{
    return openModule(L, false);
}

extern "C" int luaopen_lcurl_safe(lua_State *L)
{
    return openModule(L, true);
}
