// The hooks the programs themselves call: per-thread start and stop, zlib's
// allocator, the clean-up switch.  Kept apart from the engine start-up so
// that a program linking these does not pull in every engine's library.
#include <openssl/crypto.h>
#include <stdlib.h>

#include <atomic>

#include "support/libinit.h"

namespace {
// Temporary files are removed at an interrupt unless a host turns it off.
std::atomic<bool> fileCleanup{true};
}  // namespace

void LibraryThreadInit(int, void *) {}

void LibraryThreadCleanup(int flags, void *) {
    if (flags & LIBRARY_OPENSSL) OPENSSL_thread_stop();
}

void *ZlibAlloc(void *, unsigned items, unsigned size) {
    // calloc checks items * size for overflow.
    return calloc(items, size);
}

void ZlibFree(void *, void *address) {
    if (address) free(address);
}

void SetFileCleanup(bool on) {
    fileCleanup = on;
}

void EnableFileCleanup() {
    fileCleanup = true;
}

void DisableFileCleanup() {
    fileCleanup = false;
}

bool GetFileCleanup() {
    return fileCleanup;
}

void DisableCompressionCpuFeatures() {
    // Stock zlib keeps no processor-feature flags: its portable paths are
    // the only ones, so there is nothing to clear.
}
