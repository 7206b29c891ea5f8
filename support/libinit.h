// Explicit start-up and shut-down of the engines the library rests on, by
// flag bits. The programs rely on each engine's own lazy start; these are
// for hosts that want control.
#pragma once

class Error;

enum LibraryFlags {
    LIBRARY_CORE = 1,  // time offset, interrupt lock, digest start-up
    LIBRARY_SQLITE = 2,
    LIBRARY_CURL = 4,
    LIBRARY_OPENSSL = 8,
};

void LibraryInit(int flags, Error *e);
void LibraryShutdown(int flags);

// Per-thread hooks of worker threads; context is not used.
void LibraryThreadInit(int flags, void *context);
void LibraryThreadCleanup(int flags, void *context);

// Allocation callbacks for zlib streams (z_stream zalloc / zfree).
void *ZlibAlloc(void *opaque, unsigned items, unsigned size);
void ZlibFree(void *opaque, void *address);

// Whether file objects register their clean-up with the interrupt handler.
void SetFileCleanup(bool on);
void EnableFileCleanup();
void DisableFileCleanup();
bool GetFileCleanup();

// Makes the compression library use its portable code paths.
void DisableCompressionCpuFeatures();
