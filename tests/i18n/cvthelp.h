// Small helpers for driving converters in tests.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include "i18n/charcvt.h"

struct StepResult {
    std::string out;
    size_t consumed;
    int error;
};

// One Cvt step over the whole of in with room bytes of output.
inline StepResult Step(CharSetCvt &cvt, const std::string &in, size_t room = 4096)
{
    std::string buf(room, '\0');
    const char *s = in.data();
    char *d = &buf[0];
    cvt.ResetError();
    cvt.Cvt(&s, in.data() + in.size(), &d, &buf[0] + room);
    return {buf.substr(0, d - buf.data()), size_t(s - in.data()), cvt.LastError()};
}

inline std::unique_ptr<CharSetCvt> Find(int from, int to)
{
    return std::unique_ptr<CharSetCvt>(CharSetCvt::FindCvt(from, to));
}

inline std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// UTF-8 of a code point, written independently of the library.
inline std::string Utf8(unsigned v)
{
    std::string s;
    if (v < 0x80) {
        s += char(v);
    } else if (v < 0x800) {
        s += char(0xC0 | (v >> 6));
        s += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        s += char(0xE0 | (v >> 12));
        s += char(0x80 | ((v >> 6) & 0x3F));
        s += char(0x80 | (v & 0x3F));
    } else {
        s += char(0xF0 | (v >> 18));
        s += char(0x80 | ((v >> 12) & 0x3F));
        s += char(0x80 | ((v >> 6) & 0x3F));
        s += char(0x80 | (v & 0x3F));
    }
    return s;
}

// The dynamic type of x; taking it through a reference keeps typeid's
// operand free of the smart pointer's operator*, which clang flags.
template <class T>
const std::type_info &TypeOf(const T &x) {
    return typeid(x);
}
