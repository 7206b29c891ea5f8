// Text from outside as the log writes it (AppendLogLines) and as a field of
// a line (LogSafeText): the first byte picks a prefix.  Whatever the bytes,
// the log gets no control byte, C0 or C1, and only valid UTF-8; it keeps
// the text's lines; written again it stays the same; a field has no line
// end and reads back as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "i18n/charcvt.h"
#include "support/errorlog.h"
#include "support/strbuf.h"
#include "util/qbutils.h"

namespace {

void CheckWritten(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) __builtin_trap();
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        CharSetUTF8Valid valid;
        if (valid.Valid(text.data() + i, static_cast<int>(end - i)) != 1) __builtin_trap();
        // In valid UTF-8 a C2 leads a character: below A0 it is a C1 control.
        for (size_t k = i; k + 1 < end; ++k)
            if (text[k] == '\xc2' && static_cast<unsigned char>(text[k + 1]) < 0xa0)
                __builtin_trap();
        i = end;
    }
}

std::string Written(const std::string &text, const char *prefix) {
    StrBuf out;
    AppendLogLines(text.data(), static_cast<int>(text.size()), prefix, &out);
    return std::string(out.Text(), static_cast<size_t>(out.Length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const prefixes[] = {"", "P: ", "request of user 'u': "};
    const char *prefix = prefixes[data[0] % 3];
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    const std::string once = Written(text, prefix);
    CheckWritten(once);
    size_t ends = 0, written = 0;
    for (char c : text) ends += c == '\n';
    for (char c : once) written += c == '\n';
    if (ends != written) __builtin_trap();
    if (Written(once, "") != once) __builtin_trap();

    const std::string field = QB::LogSafeText(text);
    CheckWritten(field);
    if (field.find_first_of("\t\n") != std::string::npos) __builtin_trap();
    std::string back;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            back += field[i];
            continue;
        }
        if (i + 2 >= field.size()) __builtin_trap();
        back += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    if (back != text) __builtin_trap();
    return 0;
}
