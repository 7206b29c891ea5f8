// The Lua binding layer of the scripting code, on Lua 5.3's C API: states,
// protected calls, registry references, bound functions and usertypes,
// read-only enumerations, sequences and maps.
#pragma once

#include "script/bindcontainer.h"
#include "script/bindcore.h"
#include "script/bindtype.h"
