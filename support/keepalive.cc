#include "support/keepalive.h"

// Out of line so that the vtable has one home.
KeepAlive::~KeepAlive() = default;
