// The "lcurl" and "lcurl.safe" Lua modules: HTTP transfers for scripts on
// libcurl's easy interface.  "lcurl.safe" answers nil and an error object
// where "lcurl" raises the error object.
#pragma once

#include <stddef.h>

struct lua_State;

extern "C" int luaopen_lcurl(lua_State *L);
extern "C" int luaopen_lcurl_safe(lua_State *L);

// The Lua modules held as text ("cURL", "cURL.safe", "cURL.utils",
// "cURL.impl.cURL"): the text of one by name, or null for any other name.
const char *lcurlModuleText(const char *name, size_t *len);

// The names lcurlModuleText serves, ending with a null.
extern const char *const lcurlModuleNames[];
