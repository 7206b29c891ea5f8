// Server forms as Lua tables for the class V9: the form definitions a V9
// object knows, and the conversions between tagged output, form text and
// tables.
#pragma once

#include <map>
#include <string>

#include "client/specdata.h"
#include "script/bind.h"
#include "support/strbuf.h"

class Error;
class SpecElem;
class StrDict;

namespace V9Lua {

// The definition cache of one V9 object.  A table result is a new table in
// the given state, or an empty reference (nil to scripts) on failure.  A
// numbered name under a value that is no table (PutField, so also the
// tagged conversions) and a list tag over a plain value (SpecDataV9Lua)
// throw Lua::Error, as does a failing Lua allocation: callers that are
// called back by the client library catch it.
class SpecCache {
public:
    SpecCache();

    // Drops every learned definition; back to the built-in form types.
    void RestoreBuiltins();
    // Type names compare as exact bytes.
    bool HasDefinition(const std::string &type) const;
    void SetDefinition(const std::string &type, const std::string &definition);
    // The definition text, or null when the type has none.
    const std::string *Definition(const std::string &type) const;

    // Every variable except "specdef", "func" and "specFormatted".
    Lua::Table TaggedToTable(StrDict *vars, lua_State *L);
    // The variables read as the fields of definition, plus the fields named
    // by "extraTag<n>"; nil when the definition or the form does not hold.
    Lua::Table TaggedFormToTable(StrDict *vars, const std::string &definition, lua_State *L);
    // Replaces out with the form text of table; failures go to e and leave
    // out untouched.
    void TableToForm(const std::string &type, const Lua::Table &table, StrBuf &out, Error *e,
                     lua_State *L);
    // nil with the failure in e.
    Lua::Table FormToTable(const std::string &type, const std::string &form, Error *e,
                           lua_State *L);

    // Stores one tagged value: "View0" as element 1 of the array View,
    // "Foo1,2" as element 3 of element 2 of Foo, a repeated plain name
    // under the name followed by "s", a name whose index no Lua array holds
    // under the whole name.
    void PutField(const Lua::Table &table, const StrPtr &name, const StrPtr &value, lua_State *L);
    // Splits off the run of digits and commas that ends name (not when it
    // is the whole name): "View0" -> "View", "0".
    static void SplitFieldName(const StrPtr &name, std::string &base, std::string &index);

    int debug = 0;  // above 2 the conversions trace to standard error

private:
    std::map<std::string, std::string> definitions;
};

// A SpecData over a Lua table: single fields under their tag, list fields as
// arrays under their tag.  Only string values count.  Lives for one
// conversion.
class SpecDataV9Lua : public SpecData {
public:
    SpecDataV9Lua(lua_State *L, const Lua::Table &table);
    ~SpecDataV9Lua() override;

    StrPtr *GetLine(SpecElem *sd, int x, const char **cmt) override;
    void SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e) override;

private:
    lua_State *state;
    Lua::Table table;
    StrBuf value;  // what GetLine answered last
};

}  // namespace V9Lua
