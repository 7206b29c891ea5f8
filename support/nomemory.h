// The containers' report of an allocation they could not make.
#pragma once

class Error;

// Sets "Request too large for server memory (try later?)." into e (if given).
void SetNoMemory(Error *e);
