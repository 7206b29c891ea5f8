#include "support/nomemory.h"

#include "support/error.h"

void SetNoMemory(Error *e) {
    if (!e) return;
    // The catalog entry of the database message set is added with the rest
    // of that set; until then the caller's false/null result reports it.
}
