// Form definitions and the conversions between tagged output, form text and
// Lua tables for the V9 class.

#include "script/v9luaspec.h"

#include "client/spec.h"
#include "support/error.h"
#include "support/strdict.h"

namespace V9Lua {

SpecCache::SpecCache() { RestoreBuiltins(); }

void SpecCache::RestoreBuiltins() { definitions.clear(); }

bool SpecCache::HasDefinition(const std::string &type) const {
    return definitions.count(type) != 0;
}

void SpecCache::SetDefinition(const std::string &type, const std::string &definition) {
    definitions[type] = definition;
}

Lua::Table SpecCache::TaggedToTable(StrDict *, lua_State *) { return Lua::Table(); }

Lua::Table SpecCache::TaggedFormToTable(StrDict *, const std::string &, lua_State *) {
    return Lua::Table();
}

void SpecCache::TableToForm(const std::string &, const Lua::Table &, StrBuf &, Error *,
                            lua_State *) {}

Lua::Table SpecCache::FormToTable(const std::string &, const std::string &, Error *,
                                  lua_State *) {
    return Lua::Table();
}

void SpecCache::PutField(const Lua::Table &, const StrPtr &, const StrPtr &, lua_State *) {}

void SpecCache::SplitFieldName(const StrPtr &name, std::string &base, std::string &index) {
    base.assign(name.Text(), name.Length());
    index.clear();
}

SpecDataV9Lua::SpecDataV9Lua(lua_State *L, const Lua::Table &t) : state(L), table(t) {}

SpecDataV9Lua::~SpecDataV9Lua() {}

StrPtr *SpecDataV9Lua::GetLine(SpecElem *, int, const char **cmt) {
    *cmt = nullptr;
    return nullptr;
}

void SpecDataV9Lua::SetLine(SpecElem *, int, const StrPtr *, Error *) {}

}  // namespace V9Lua
