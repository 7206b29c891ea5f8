// Pseudo-random integers and texts (temporary names and the like).
// Each thread draws from its own generator, seeded once from the system's
// random source, so no two threads repeat one sequence.
#pragma once

class StrBuf;

class Random {
public:
    // Seeds the calling thread's generator afresh.
    static void Seed();
    // A value in [lo, hi]; lo when hi is not above lo.
    static int Integer(int lo, int hi);
    // n bytes, each in [lo, hi].
    static void String(StrBuf &out, int n, char lo, char hi);
};
