/*
 * Converts text between the UTF-8 held in memory and another character set on disk, by running a
 * converter inside the buffer's fills and flushes. On reading, raw bytes gather in rawBuffer and
 * are converted into buffer; on writing, the pending bytes of buffer are converted into rawBuffer
 * and go to WriteDisk. A round can stop in the middle of a character, so the unconverted tail
 * moves to the front of its source buffer and joins the next round. With no translator installed,
 * both directions fall back to the plain buffered code.
 */
#include "files/fileiounicode.h"

#include <cstring>

#include "i18n/charcvt.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

// FileIOUnicode

FileIOUnicode::FileIOUnicode(int lineEndMode) : FileIOBuffer(lineEndMode), translator(nullptr), rawCount(0) {
    rawBuffer.SetSize(static_cast<unsigned>(BufferSize()));
}

FileIOUnicode::~FileIOUnicode() {
    Unregister();
    Cleanup();
}

void FileIOUnicode::Install(CharSetCvt *cvt) {
    translator = cvt;
    if (cvt) {
        // Line numbers in errors count from the start of the file, and a
        // byte-order mark at its head is handled.
        cvt->ResetCounters();
        cvt->ResetStream();
    }
}

void FileIOUnicode::Translator(CharSetCvt *cvt) {
    Install(cvt);
}

void FileIOUnicode::Close(Error *e) {
    // translator is still set during the base close, so a flush made there is still converted.
    FileIOBuffer::Close(e);
    rawCount = 0;
    translator = nullptr;
}

void FileIOUnicode::Seek(int64_t offset, Error *e) {
    FileIOBuffer::Seek(offset, e);
    // Raw bytes kept from before belong to the old position; the converter
    // starts a new stream there (at 0 its mark is handled again).
    rawCount = 0;
    if (translator) Install(translator);
}

void FileIOUnicode::FlushBuffer(Error *e) {
    if (!translator) {
        FileIOBuffer::FlushBuffer(e);
        return;
    }
    translator->ResetError();
    const char *src = buffer.Data();
    const char *srcEnd = src + pending;
    char *dst = rawBuffer.Data();
    char *dstEnd = dst + rawBuffer.Size();
    translator->Cvt(&src, srcEnd, &dst, dstEnd);
    if (translator->LastError() == CharSetCvt::CvtNoMapping) {
        e->Set(MsgSupp::NoTrans) << translator->LineCount() << path;
        // Nothing of this batch reaches the disk, not even the characters converted before the bad
        // one, and the text is not tried again.
        pending = 0;
        return;
    }
    int produced = static_cast<int>(dst - rawBuffer.Data());
    if (produced == 0) {
        e->Set(MsgSupp::PartialChar);
        pending = 0;
        return;
    }
    WriteDisk(rawBuffer.Data(), produced, e);
    // An incomplete character at the end waits for the next write.
    int left = static_cast<int>(srcEnd - src);
    // The tail can be long when the output fills first: 4096 ASCII bytes need 8192 bytes of
    // UTF-16, so a 4096-byte rawBuffer takes 2048 of them and the other 2048 stay pending.
    memmove(buffer.Data(), src, left);
    pending = left;
}

void FileIOUnicode::FillBuffer(Error *e) {
    if (!translator) {
        FileIOBuffer::FillBuffer(e);
        return;
    }
    readCursor = buffer.Data();
    avail = 0;
    // With 2 raw bytes kept from the last round in a 4096-byte rawBuffer, want is 4094 and the
    // read lands behind those 2.
    int want = static_cast<int>(rawBuffer.Size()) - rawCount;
    int n = FileIOCompress::Read(rawBuffer.Data() + rawCount, want, e);
    if (e->Test()) return;
    if (n < 0) n = 0;
    rawCount += n;
    if (rawCount == 0) return;

    translator->ResetError();
    const char *src = rawBuffer.Data();
    const char *srcEnd = src + rawCount;
    char *dst = buffer.Data();
    char *dstEnd = dst + buffer.Size();
    translator->Cvt(&src, srcEnd, &dst, dstEnd);
    avail = static_cast<int>(dst - buffer.Data());
    int err = translator->LastError();
    if (err == CharSetCvt::CvtNoMapping) {
        e->Set(MsgSupp::NoTrans) << translator->LineCount() << path;
        return;
    }
    // Near the end of the file with room to spare: the character will never
    // be completed.
    if (err == CharSetCvt::CvtPartial && n < want && dstEnd - dst > 3) {
        e->Set(MsgSupp::NoTrans) << translator->LineCount() << path;
        return;
    }
    if (err == CharSetCvt::CvtNone && avail == 0) {
        e->Set(MsgSupp::PartialChar);
        return;
    }
    int left = static_cast<int>(srcEnd - src);
    memmove(rawBuffer.Data(), src, left);
    rawCount = left;
}

// FileIOUTF16

FileIOUTF16::FileIOUTF16(int lineEndMode) : FileIOUnicode(lineEndMode), ownCvt(nullptr) {
    contentCharSet = CharSetApi::UTF16;
}

// Cleanup must come before the delete, since closing may still use the converter. Close leaves
// ownCvt null, which makes the delete harmless.
FileIOUTF16::~FileIOUTF16() {
    Unregister();
    Cleanup();
    delete ownCvt;
}

void FileIOUTF16::SetContentCharSet() {
    contentCharSet = CharSetApi::UTF16;
}

void FileIOUTF16::Set(const StrPtr &name) {
    FileSys::Set(name);
    // The call is virtual, so a FileIOUTF8 gets its own value here and looks at the tunable again
    // for each new name.
    SetContentCharSet();
}

void FileIOUTF16::Set(const StrPtr &name, Error *) {
    Set(name);
}

void FileIOUTF16::Open(FileOpenMode m, Error *e) {
    delete ownCvt;
    if (m == FOM_READ)
        ownCvt = new CharSetCvtUTF168(-1, 0);
    else
        ownCvt = new CharSetCvtUTF816(-1, 1);
    FileIOBuffer::Open(m, e);
    Install(ownCvt);
}

void FileIOUTF16::Close(Error *e) {
    FileIOUnicode::Close(e);
    delete ownCvt;
    ownCvt = nullptr;
}

// FileIOUTF8

FileIOUTF8::FileIOUTF8(int lineEndMode) : FileIOUTF16(lineEndMode) {
    SetContentCharSet();
}

FileIOUTF8::~FileIOUTF8() {
    Unregister();
    Cleanup();
}

void FileIOUTF8::SetContentCharSet() {
    contentCharSet = Tunables::Value(TUNE_FILESYS_UTF8BOM) == 1 ? CharSetApi::UTF8_BOM : CharSetApi::UTF8;
}

// The mark depends on contentCharSet, not on the tunable itself, so changing the tunable between
// Set and Open does not affect this file.
void FileIOUTF8::Open(FileOpenMode m, Error *e) {
    delete ownCvt;
    if (m == FOM_READ)
        ownCvt = new CharSetCvtUTF8UTF8(-1, CharSetCvtUTF8UTF8::VALIDATE);
    else
        ownCvt = new CharSetCvtUTF8UTF8(1, contentCharSet == CharSetApi::UTF8_BOM ? CharSetCvtUTF8UTF8::BOM : 0);
    FileIOBuffer::Open(m, e);
    Install(ownCvt);
}
