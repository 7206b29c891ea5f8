// Stepping through a text one character at a time in a character set.
#pragma once

class CharStep {
public:
    explicit CharStep(char *p) : cur(p) {}
    virtual ~CharStep() {}

    // Moves over one character; answers the new position. A step never
    // passes a NUL byte that stands inside the character.
    virtual char *Next() { return ++cur; }

    // New stepper for charset at p (owned by the caller).
    static CharStep *Create(char *p, int charset);

    // Steps needed until the position reaches or passes end.
    int CountChars(char *end);

    // Position after at most n steps; stops early on a NUL byte.
    char *Skip(int n);

    char *Ptr() const { return cur; }

protected:
    char *cur;
};

class CharStepUTF8 : public CharStep {
public:
    explicit CharStepUTF8(char *p) : CharStep(p) {}
    char *Next() override;
};

// Shift-JIS bytes that take a trail byte: 0x81-0x9F, 0xE0-0xFC (the
// user-defined and IBM rows included, so that a trail 0x5C never stands
// alone); 0x80, 0xA0 and 0xFD-0xFF are single characters.
inline bool ShiftJisLeadByte(unsigned c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Steppers for the East Asian code pages; a lead byte takes its trailing
// bytes unless a NUL stands among them.
class CharStepShiftJis : public CharStep {
public:
    explicit CharStepShiftJis(char *p) : CharStep(p) {}
    char *Next() override;
};

class CharStepEUCJP : public CharStep {
public:
    explicit CharStepEUCJP(char *p) : CharStep(p) {}
    char *Next() override;
};

class CharStepCP949 : public CharStep {
public:
    explicit CharStepCP949(char *p) : CharStep(p) {}
    char *Next() override;
};

// Code pages 936 and 950: every byte 0x81-0xFE leads two.
class CharStepCN : public CharStep {
public:
    explicit CharStepCN(char *p) : CharStep(p) {}
    char *Next() override;
};
