/*
 * Reports a failed allocation as MsgDb::MaxMemory; a null e is ignored.
 */
#include "support/nomemory.h"

#include "support/error.h"
#include "support/msgs.h"

void SetNoMemory(Error *e) {
    if (e) e->Set(MsgDb::MaxMemory);
}
