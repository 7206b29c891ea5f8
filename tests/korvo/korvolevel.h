// Sets the korvo debug level for a test.
#pragma once

#include "support/tunable.h"

inline void SetKorvoLevel(int level) { Tunables::SetValue(DT_KORVO, level); }
