/*
 * Tests and changes single bits in 64-bit words, returning the earlier state; bit 70 is bit 6 of
 * word 1, and a bit outside the words reads as 0.
 */
#include "net/fdbitset.h"

int FdBitSet::Set(int bit)
{
    int was = IsSet(bit);
    if (bit >= 0 && static_cast<size_t>(bit / 64) < words.size())
        words[bit / 64] |= uint64_t(1) << (bit % 64);
    return was;
}

int FdBitSet::Clear(int bit)
{
    int was = IsSet(bit);
    // A set bit is in range, so this needs no bounds check of its own.
    if (was)
        words[bit / 64] &= ~(uint64_t(1) << (bit % 64));
    return was;
}

int FdBitSet::IsSet(int bit) const
{
    if (bit < 0 || static_cast<size_t>(bit / 64) >= words.size())
        return 0;
    return (words[bit / 64] >> (bit % 64)) & 1;
}
