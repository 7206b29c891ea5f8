/*
 * Draws from a per-thread Mersenne Twister engine, which Engine seeds on first use by calling
 * Seed. String builds on Integer and so shares that engine.
 */
#include "support/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <random>

#include "support/strbuf.h"

namespace {

struct ThreadRandom {
    std::mt19937_64 engine;
    bool seeded = false;
};

thread_local ThreadRandom tRandom;

std::mt19937_64 &Engine()
{
    if (!tRandom.seeded)
        Random::Seed();
    return tRandom.engine;
}

}  // namespace

void Random::Seed()
{
    uint32_t seed[8];
    // RAND_bytes returns 1 on success; otherwise std::random_device fills all eight words.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(seed), sizeof(seed)) != 1) {
        std::random_device dev;
        for (uint32_t &s : seed)
            s = dev();
    }
    std::seed_seq seq(seed, seed + 8);
    tRandom.engine.seed(seq);
    tRandom.seeded = true;
}

int Random::Integer(int lo, int hi)
{
    if (hi <= lo)
        return lo;
    std::uniform_int_distribution<int64_t> pick(lo, hi);
    return static_cast<int>(pick(Engine()));
}

void Random::String(StrBuf &out, int n, char lo, char hi)
{
    out.Clear();
    // The casts keep the bounds in 0..255, so bytes above 127 are not taken as negative numbers.
    for (int i = 0; i < n; ++i)
        out.Extend(static_cast<char>(Integer(static_cast<unsigned char>(lo),
                                             static_cast<unsigned char>(hi))));
    out.Terminate();
}
