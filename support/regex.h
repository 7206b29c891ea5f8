// Regular expressions: a backtracking matcher for the classic egrep-like
// syntax (Regex), a plain substring search (RegexFixed), and RegexMatcher,
// which picks one by its flags and adds negation and ignoring case.
//
// Syntax: alternatives separated by '|' or newline; '*', '+', '?'; '(' ')'
// groups (at most 9); '[...]' and '[^...]' sets with ranges; '.'; '^' and
// '$' at the very start and end of the text; '\<' and '\>' word edges; '\'
// makes any other byte literal.  Matching is leftmost, then greedy, with
// alternatives tried in order.

#pragma once

#include "support/strbuf.h"

class Error;
class RegexProgram;

// Flags shared by the holder and the implementations.
enum RegexFlags {
    RX_FIXED = 0x01,   // the pattern is plain text
    RX_NEGATE = 0x10,  // Match reports the opposite
    RX_NOCASE = 0x20,  // compare after ASCII upper-casing
};

class RegexBase {
public:
    RegexBase() : flags(0) {}
    RegexBase(const RegexBase &) = delete;
    RegexBase &operator=(const RegexBase &) = delete;
    virtual ~RegexBase() {}

    virtual void Compile(const char *pattern, Error *e) = 0;
    virtual bool Match(const char *text, Error *e) = 0;
    // Byte offsets of the whole match within the text of the latest
    // successful Match.
    virtual int Begin() = 0;
    virtual int End() = 0;

    const StrBuf *Pattern() const { return &pattern; }
    void SetFlags(int f) { flags = f; }

protected:
    StrBuf pattern;
    int flags;
};

class Regex : public RegexBase {
public:
    Regex();
    ~Regex() override;

    void Compile(const char *pattern, Error *e) override;
    bool Match(const char *text, Error *e) override;
    int Begin() override;
    int End() override;

private:
    RegexProgram *engine;
    const char *subject;  // text of the latest match; null before any
    int begin;
    int end;
};

class RegexFixed : public RegexBase {
public:
    RegexFixed() : begin(0), end(0) {}

    void Compile(const char *pattern, Error *e) override;
    bool Match(const char *text, Error *e) override;
    int Begin() override { return begin; }
    int End() override { return end; }

private:
    int begin;
    int end;
};

class RegexMatcher {
public:
    explicit RegexMatcher(int flags = 0) : impl(nullptr), flags(flags) {}
    ~RegexMatcher() { delete impl; }
    RegexMatcher(const RegexMatcher &) = delete;
    RegexMatcher &operator=(const RegexMatcher &) = delete;

    // Replaces any earlier pattern.
    void Compile(const char *pattern, Error *e);
    bool Match(const char *text, Error *e);
    // 0 when negating.
    int Begin();
    int End();
    const StrBuf *Pattern() const;

private:
    RegexBase *impl;
    int flags;
};
