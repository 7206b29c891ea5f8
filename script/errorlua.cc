// Error, ErrorId and ErrorSeverity for scripts.  Texts a script hands to an
// Error are copied into it at once, ids handed out are copies, and
// severities are held to E_EMPTY..E_FATAL, so nothing the host reads later
// points into a collected Lua string or past the severity names.

#include "script/errorlua.h"

#include <memory>
#include <stdexcept>

#include "support/strbuf.h"

namespace {

// "new" takes no argument; the colon form hands it its own class table.
void OnlyTheClass(const Lua::Ref &self, const Lua::Table &cls, const char *type) {
    // Compares by identity with lua_rawequal, so no __eq metamethod can interfere. Error:new()
    // passes the class table itself and is accepted, while Error.new(5) throws. Both pushed values
    // are popped before the throw, which leaves the stack balanced.
    lua_State *L = self.L();
    self.Push(L);
    cls.Push(L);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    if (!same) throw std::runtime_error(std::string(type) + ".new takes no argument");
}

// Both ends are valid results: anything below E_EMPTY becomes E_EMPTY, anything above E_FATAL
// becomes E_FATAL.
int Clamp(int severity) {
    return severity < E_EMPTY ? E_EMPTY : severity > E_FATAL ? E_FATAL : severity;
}

std::string FmtAll(const Error &e) {
    // An empty Error gives an empty string without going through Fmt.
    if (e.GetSeverity() == E_EMPTY) return std::string();
    StrBuf out;
    e.Fmt(&out, EF_NEWLINE);
    return std::string(out.Text(), out.Length());
}

}  // namespace

void ErrorLua::doBindings(Lua::State &state, const Lua::Table &target) {
    target.Set("ErrorSeverity", Lua::Enumeration(state, {{"E_EMPTY", E_EMPTY},
                                                         {"E_INFO", E_INFO},
                                                         {"E_WARN", E_WARN},
                                                         {"E_FAILED", E_FAILED},
                                                         {"E_FATAL", E_FATAL}}));

    // Scripts see ScriptErrorId under the name ErrorId. The usertype needs a variable of its own
    // because the colon form of new captures id.Class() to compare its argument with.
    Lua::Usertype<ScriptErrorId> id(state, "ErrorId");
    id.Set("code", [](const ScriptErrorId &i) { return i.code; })
        .Set("fmt",
             [](const ScriptErrorId &i) {
                 // Having no format text is kept apart from having an empty one. ErrorId.new() has
                 // none, so reading its fmt throws instead of answering "".
                 if (!i.hasText) throw std::runtime_error("ErrorId has no format text");
                 return i.text;
             })
        .Set("SubCode", [](const ScriptErrorId &i) { return i.Id().SubCode(); })
        .Set("SubSystem", [](const ScriptErrorId &i) { return i.Id().SubSystem(); })
        .Set("Generic", [](const ScriptErrorId &i) { return i.Id().Generic(); })
        .Set("ArgCount", [](const ScriptErrorId &i) { return i.Id().ArgCount(); })
        .Set("Severity", [](const ScriptErrorId &i) { return i.Id().Severity(); })
        .Set("UniqueCode", [](const ScriptErrorId &i) { return i.Id().UniqueCode(); })
        .Set("new", Lua::Overload{[] { return ScriptErrorId(); },
                                  [cls = id.Class()](const Lua::Ref &self) {
                                      OnlyTheClass(self, cls, "ErrorId");
                                      return ScriptErrorId();
                                  }})
        .RegisterIn(target);

    Lua::Usertype<Error> err(state, "Error");
    err.Set("clone",
            [](const Error &e) {
                auto copy = std::make_unique<Error>();
                *copy = e;
                // The clone must stay readable after the Error it came from is cleared or
                // collected.
                copy->Snap();
                return copy;
            })
        .Set("Test", [](const Error &e) { return e.Test() != 0; })
        .Set("Fmt", [](const Error &e) { return FmtAll(e); })
        .Set("__tostring", [](const Error &e) { return FmtAll(e); })
        .Set("Clear", [](Error &e) { e.Clear(); })
        .Set("IsInfo", [](const Error &e) { return e.IsInfo(); })
        .Set("IsWarning", [](const Error &e) { return e.IsWarning(); })
        .Set("IsError", [](const Error &e) { return e.IsError(); })
        .Set("IsFatal", [](const Error &e) { return e.IsFatal(); })
        .Set("GetSeverity", [](const Error &e) { return e.GetSeverity(); })
        .Set("FmtSeverity",
             [](const Error &e) { return std::string(Error::SeverityName(Clamp(e.GetSeverity()))); })
        .Set("GetGeneric", [](const Error &e) { return e.GetGeneric(); })
        .Set("Set",
             [](Error &e, int severity, const std::string &text) {
                 // The id points into text, which is only good during this call, so the Snap below
                 // cannot be left out. The severity is clamped before it goes into the code: a
                 // script passing one more than E_FATAL stores E_FATAL.
                 ErrorId id{ErrorId::MakeCode(0, 0, Clamp(severity), 0, 0), text.c_str()};
                 e.Set(id);
                 e.Snap();  // the Error keeps its own copy of the text
             })
        .Set("GetErrorCount", [](const Error &e) { return e.GetErrorCount(); })
        .Set("GetId",
             [](const Error &e, const Lua::Ref &index) -> std::unique_ptr<ScriptErrorId> {
                 // The index is taken as a raw reference so that its kind can be checked here.
                 // lua_isinteger accepts 2 but refuses 2.0 and the string "2", which lua_tointeger
                 // alone would both turn into 2.
                 lua_State *L = index.L();
                 index.Push(L);
                 bool whole = lua_isinteger(L, -1) != 0;
                 lua_Integer i = lua_tointeger(L, -1);
                 lua_pop(L, 1);
                 if (!whole) throw std::runtime_error("Error:GetId takes an integer index");
                 // Indexes start at 0: with two messages, 0 and 1 are good and 2 answers null. The
                 // range is tested on the full lua_Integer, before the cast to int, so a huge
                 // index cannot wrap round to a valid one.
                 if (i < 0 || i >= e.GetErrorCount()) return nullptr;
                 const ErrorId *found = e.GetId(static_cast<int>(i));
                 // The script gets a ScriptErrorId with its own text, not a pointer into e.
                 return found ? std::make_unique<ScriptErrorId>(*found) : nullptr;
             })
        .Set("CheckId",
             [](const Error &e, const ScriptErrorId &i) {
                 // Only the message at index 0 is looked at; CheckIds below searches them all. A
                 // match needs the same subsystem and subcode, while severity and text play no
                 // part. The answer is 1 or 0, and since Lua takes 0 as true, scripts must compare
                 // it with 1.
                 const ErrorId *first = e.GetSeverity() != E_EMPTY ? e.GetId(0) : nullptr;
                 return first && first->SubSystem() == i.Id().SubSystem() &&
                                first->SubCode() == i.Id().SubCode()
                            ? 1
                            : 0;
             })
        .Set("CheckIds",
             [](const Error &e, const ScriptErrorId &i) {
                 // An empty Error matches nothing, whatever id is asked for.
                 if (e.GetSeverity() == E_EMPTY) return 0;
                 for (int k = 0; k < e.GetErrorCount(); k++) {
                     // A null id is skipped and the search goes on; the first match ends it.
                     const ErrorId *m = e.GetId(k);
                     if (m && m->SubSystem() == i.Id().SubSystem() &&
                         m->SubCode() == i.Id().SubCode())
                         return 1;
                 }
                 return 0;
             })
        .Set("Snap", [](Error &e) { e.Snap(); })
        .Set("Dump", [](const Error &e, const std::string &label) { e.Dump(label.c_str()); })
        .Set("new", Lua::Overload{[] { return Error(); },
                                  [cls = err.Class()](const Lua::Ref &self) {
                                      // Stops a script that passes a severity or text to new from
                                      // believing it was used; those go in through Set.
                                      OnlyTheClass(self, cls, "Error");
                                      return Error();
                                  }})
        .RegisterIn(target);
}
