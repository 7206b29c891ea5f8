// DiffFlags: the diff options (output format, token kind, context size),
// parsed from a short flags text such as "u3" or "cb".
#pragma once

class StrPtr;

class DiffFlags {
public:
    enum OutputKind { Normal = 0, Context = 1, Unified = 2, Rcs = 3, Html = 4, Summary = 5 };
    enum TokenKind {
        Lines = 0,          // a line up to and including LF
        Words = 1,          // bytes up to and including a white-space byte
        LinesAnyEnd = 2,    // lines; LF, CR and CR LF ends compare equal
        LinesBlankRun = 3,  // ... and runs of blanks compare as one blank
        LinesNoBlank = 4,   // ... and blanks are ignored
        CharClass = 5,      // runs of one character class
    };

    DiffFlags() { Init(static_cast<const char *>(nullptr)); }
    explicit DiffFlags(const char *flags) { Init(flags); }

    // Null gives normal output of lines with context count 0; otherwise a
    // text without digits gives context count -1 (the default).
    void Init(const char *flags);
    void Init(const StrPtr *flags);

    // Lines of context for context and unified output.
    int ContextLines() const { return contextCount < 0 ? 3 : contextCount; }

    int outputKind;
    int tokenKind;
    int extraMode;  // set by g, t and x; no output reads it
    int contextCount;
};
