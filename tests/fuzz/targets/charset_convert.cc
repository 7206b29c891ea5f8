// Text in the character sets the converters read, the CJK code pages among
// them: the first byte picks a set (0x80 set: from UTF-8 into it) and the
// text is converted whole (CvtBuffer, FastCvtQues), then in pieces into
// little output room, and stepped through character by character.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "i18n/charcvt.h"
#include "i18n/charstep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int set = (data[0] & 0x7f) % CharSetApi::CharSetCount;
    const bool fromUtf8 = data[0] & 0x80;
    std::unique_ptr<CharSetCvt> cvt(fromUtf8 ? CharSetCvt::FindCvt(CharSetApi::UTF8, set)
                                             : CharSetCvt::FindCvt(set, CharSetApi::UTF8));
    if (!cvt) return 0;
    const char *text = reinterpret_cast<const char *>(data) + 1;
    const int length = static_cast<int>(size - 1);

    int outLength = 0;
    delete[] cvt->CvtBuffer(text, length, &outLength);
    cvt->ResetError();
    cvt->ResetStream();
    cvt->FastCvtQues(text, length, &outLength);

    cvt->ResetError();
    cvt->ResetStream();
    const char *src = text, *end = text + length;
    char room[16];
    while (src < end) {
        char *dst = room;
        const char *before = src;
        cvt->Cvt(&src, end, &dst, room + sizeof room);
        if (src < text || src > end || dst < room || dst > room + sizeof room) abort();
        if (cvt->LastError() || (src == before && dst == room)) break;
    }

    // The stepper reads a NUL-ended copy.
    std::vector<char> copy(text, end);
    copy.push_back('\0');
    std::unique_ptr<CharStep> step(CharStep::Create(copy.data(), set));
    step->CountChars(copy.data() + length);
    std::unique_ptr<CharStep> skip(CharStep::Create(copy.data(), set));
    skip->Skip(length);
    return 0;
}
