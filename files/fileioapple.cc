// AppleSingle/AppleDouble streams: the parser, the data-fork writer, the
// stream builder and the file class that keeps a pair on disk.

#include "files/fileioapple.h"

#include <algorithm>
#include <cstring>

#include "files/pathsys.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {

// Splits an AppleSingle or AppleDouble stream into its entries as bytes arrive, and builds such a
// stream from entries. AppleForkSplit parses incoming pieces and hands each entry to a registered
// AppleFork through BeginEntry, WriteEntry and EndEntry. AppleForkCombine is such a fork: it
// stores entries and then serves them as one new stream through Read. FileIOApple joins the two
// over a pair of disk files: writing sends the data fork to one file and gathers the rest for a
// header file written in Close, while reading assembles the whole stream in Open. Forks must be
// added before the first Write, and Done must follow the last.
const uint32_t MagicSingle = 0x00051600;
const uint32_t MagicDouble = 0x00051607;
const uint32_t Version2 = 0x00020000;
const int64_t Max32 = 0xffffffffLL;

// Reads big-endian, whatever the host order. The unsigned view matters: a plain char of 0x80 or
// above could sign-extend and spoil the higher bytes.
uint32_t Get32(const char *p) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// Inverse of Get32: 0x00051607 is stored as the bytes 00 05 16 07.
void Put32(char *p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

// DataFork

void DataFork::BeginEntry(int, Error *e) {
    // The file is opened only when an entry really arrives. began stays false if the open fails,
    // and FileIOApple::Discard relies on that to avoid unlinking a file this write never opened.
    file->Open(FOM_WRITE, e);
    if (!e->Test()) began = true;
}

void DataFork::WriteEntry(const char *data, int length, Error *e) {
    file->Write(data, length, e);
}

void DataFork::EndEntry(Error *e) {
    file->Close(e);
}

// AppleForkCombine

AppleForkCombine::AppleForkCombine()
    : entryCount(0), entryLength(0), hasDataFork(0), spill(nullptr), readState(0), readPos(0) {
    // The first eight bytes are MagicDouble and Version2 in big-endian order; the rest are zero.
    // Read fills in the entry count and changes the magic if a data fork was stored.
    static const char start[AppleForkSplit::HeaderSize] = {0, 5, 0x16, 7, 0, 2, 0, 0};
    header.Set(start, sizeof start);
}

AppleForkCombine::~AppleForkCombine() {
    delete spill;  // delete-on-close: the temporary goes with it
}

const StrPtr *AppleForkCombine::SpillName() const {
    return spill ? spill->Name() : nullptr;
}

// Appends a descriptor holding just the id. Its length is filled in by EndEntry and its offset by
// Read, because offsets depend on how many descriptors there will finally be.
void AppleForkCombine::BeginEntry(int entryId, Error *) {
    char d[AppleForkSplit::DescriptorSize] = {0};
    Put32(d, static_cast<uint32_t>(entryId));
    header.Append(d, sizeof d);
    if (entryId == 1) hasDataFork = 1;
    entryLength = 0;
}

void AppleForkCombine::WriteEntry(const char *p, int length, Error *e) {
    if (length <= 0) return;
    // Move to the temporary before memory would pass the limit.
    if (!spill && static_cast<int64_t>(data.Length()) + length > SpillLimit) {
        FileSys *f = FileSys::Create(FTYPE_BINARY);
        // Marked before the open, so that deleting f on a failed open follows the same cleanup
        // path as a later delete.
        f->SetDeleteOnClose();
        f->MakeGlobalTemp();
        f->Open(FOM_WRITE, e);
        if (e->Test()) {
            delete f;
            return;
        }
        // From here on the temporary holds the bytes of all entries, earlier ones included, so the
        // memory copy is moved over first and then dropped.
        spill = f;
        spill->Write(data.Text(), data.Length(), e);
        if (e->Test()) return;
        data.Clear();
    }
    if (spill)
        spill->Write(p, length, e);
    else
        data.Append(p, length);
    // Counted in 64 bits and only after a successful store; EndEntry checks the sum against the
    // 32-bit field.
    if (!e->Test()) entryLength += length;
}

void AppleForkCombine::EndEntry(Error *e) {
    int descriptors =
        (header.Length() - AppleForkSplit::HeaderSize) / AppleForkSplit::DescriptorSize;
    // Without a BeginEntry there is no descriptor to patch.
    if (descriptors <= 0) return;
    if (entryLength > Max32) {
        // The format has 32 bits for a length.
        e->Set(MsgOs::AppleForkCorrupted);
        return;
    }
    // The open entry is always the last descriptor, so entries cannot be nested or interleaved.
    char *d = header.Text() + AppleForkSplit::HeaderSize +
              (descriptors - 1) * AppleForkSplit::DescriptorSize;
    Put32(d + 8, static_cast<uint32_t>(entryLength));
    entryCount++;
}

// Serves the header, then the entry bytes. readState goes from 0 (layout not fixed) to 1 (header),
// 2 (entry data) and 3 (finished or failed), after which Read returns 0. Entries must all be ended
// before the first call, since the layout is computed just once.
int AppleForkCombine::Read(char *buffer, int size, Error *e) {
    if (readState == 0) {
        int n = (header.Length() - AppleForkSplit::HeaderSize) / AppleForkSplit::DescriptorSize;
        int64_t offset = header.Length();
        // Entries lie back to back after the header. With a 50-byte header and entries of 100 and
        // 20 bytes, the offsets become 50 and 150 and the total 170.
        for (int i = 0; i < n; i++) {
            char *d =
                header.Text() + AppleForkSplit::HeaderSize + i * AppleForkSplit::DescriptorSize;
            Put32(d + 4, static_cast<uint32_t>(offset));
            offset += Get32(d + 8);
        }
        // Testing the end of the last entry covers every offset before it, as the offsets never
        // decrease.
        if (offset > Max32) {
            e->Set(MsgOs::AppleForkCorrupted);
            readState = 3;
            return 0;
        }
        // The count is two bytes, high byte first, at the position where AppleForkSplit::Write
        // reads it.
        header.Text()[24] = static_cast<char>(n >> 8);
        header.Text()[25] = static_cast<char>(n);
        if (hasDataFork) Put32(header.Text(), MagicSingle);
        if (spill) {
            // Closing and reopening switches the temporary from writing to reading from its start.
            spill->Close(e);
            if (!e->Test()) spill->Open(FOM_READ, e);
            if (e->Test()) {
                readState = 3;
                return 0;
            }
        }
        readState = 1;
        readPos = 0;
    }
    int done = 0;
    if (readState == 1 && size > 0) {
        int n = static_cast<int>(std::min<int64_t>(size, header.Length() - readPos));
        memcpy(buffer, header.Text() + readPos, n);
        readPos += n;
        done += n;
        if (readPos == header.Length()) {
            readState = 2;
            readPos = 0;
        }
    }
    // Not an else: one call can finish the header and fill the rest of the buffer with entry data.
    if (readState == 2 && done < size) {
        int n;
        if (spill) {
            n = spill->Read(buffer + done, size - done, e);
            if (e->Test() || n < 0) {
                readState = 3;
                return done;
            }
        } else {
            n = static_cast<int>(std::min<int64_t>(size - done, data.Length() - readPos));
            memcpy(buffer + done, data.Text() + readPos, n);
            readPos += n;
        }
        // Only an empty read ends the stream; a short one from the temporary may be followed by
        // more.
        if (n == 0) readState = 3;
        done += n;
    }
    return done;
}

// AppleForkSplit

AppleForkSplit::AppleForkSplit() : forkCount(0) {
    Reset();
}

// Also empties the fork list without deleting the forks, which stay owned by whoever added them.
void AppleForkSplit::Reset() {
    forkCount = 0;
    collected.Clear();
    want = HeaderSize;
    gap = 0;
    entries = 0;
    index = 0;
    current = nullptr;
    state = 0;
    position = 0;
    started = false;
    failed = false;
}

void AppleForkSplit::AddFork(AppleFork *fork) {
    if (forkCount < MaxForks) forks[forkCount++] = fork;
}

// Gives the entry at index to the first fork, in AddFork order, that accepts its id. An id nobody
// wants fails the whole stream instead of being skipped.
bool AppleForkSplit::BeginCurrent(Error *e) {
    const char *d = collected.Text() + HeaderSize + index * DescriptorSize;
    int id = static_cast<int>(Get32(d));
    current = nullptr;
    for (int i = 0; i < forkCount && !current; i++)
        if (forks[i]->WantsEntry(id)) current = forks[i];
    if (!current) {
        failed = true;
        e->Set(MsgOs::AppleForkNoHandler);
        return false;
    }
    current->BeginEntry(id, e);
    if (e->Test()) {
        failed = true;
        return false;
    }
    state = 3;
    return true;
}

// Accepts the stream in pieces of any size. States: 0 collects the header, 1 the descriptors, 2
// chooses the next entry, 4 skips a gap, 3 delivers entry bytes. want and gap carry what is still
// missing from one call to the next.
void AppleForkSplit::Write(const char *p, int length, Error *e) {
    if (e->Test() || failed || length < 0) return;
    if (length > 0) started = true;
    const char *end = p + length;
    // Runs on even when no input is left, so that empty entries after the last byte are still
    // begun and ended in this call.
    for (;;) {
        int64_t avail = end - p;
        switch (state) {
            case 0:
            case 1: {
                int64_t take = std::min(want, avail);
                collected.Append(p, static_cast<int>(take));
                p += take;
                position += take;
                want -= take;
                if (want > 0) return;
                if (state == 1) {
                    index = 0;
                    state = 2;
                    break;
                }
                const char *h = collected.Text();
                int count =
                    (static_cast<unsigned char>(h[24]) << 8) | static_cast<unsigned char>(h[25]);
                uint32_t magic = Get32(h);
                // Checked before the descriptors are collected, so MaxEntries also bounds how much
                // collected can grow.
                if (Get32(h + 4) != Version2 || (magic != MagicSingle && magic != MagicDouble) ||
                    count > MaxEntries) {
                    failed = true;
                    e->Set(MsgOs::AppleForkBadHeader);
                    return;
                }
                entries = count;
                want = static_cast<int64_t>(DescriptorSize) * count;
                state = 1;
                break;
            }
            case 2: {
                if (index == entries) {
                    // Bytes after the last entry are an error, not padding.
                    if (avail > 0) {
                        failed = true;
                        e->Set(MsgOs::AppleForkCorrupted);
                    }
                    return;
                }
                const char *d = collected.Text() + HeaderSize + index * DescriptorSize;
                want = Get32(d + 8);
                // An empty entry has no bytes to wait for, wherever it points.
                if (want > 0) {
                    int64_t offset = Get32(d + 4);
                    // Bytes already passed are not kept, so entries must be described in the order
                    // they lie in the stream. At position 50, an offset of 60 skips 10 bytes,
                    // while 40 is refused.
                    if (offset < position) {
                        failed = true;
                        e->Set(MsgOs::AppleForkCorrupted);
                        return;
                    }
                    if (offset > position) {
                        gap = offset - position;
                        state = 4;
                        break;
                    }
                }
                if (!BeginCurrent(e)) return;
                break;
            }
            case 4: {
                int64_t take = std::min(gap, avail);
                p += take;
                position += take;
                gap -= take;
                if (gap > 0) return;
                if (!BeginCurrent(e)) return;
                break;
            }
            case 3: {
                // want still holds the length set in state 2. For an empty entry it is 0, and
                // control goes straight to EndEntry.
                if (want > 0) {
                    if (avail == 0) return;
                    int take = static_cast<int>(std::min(want, avail));
                    current->WriteEntry(p, take, e);
                    p += take;
                    position += take;
                    want -= take;
                    if (e->Test()) {
                        failed = true;
                        return;
                    }
                    if (want > 0) return;
                }
                current->EndEntry(e);
                current = nullptr;
                if (e->Test()) {
                    failed = true;
                    return;
                }
                index++;
                state = 2;
                break;
            }
        }
    }
}

void AppleForkSplit::Done(Error *e) {
    if (e->Test()) return;
    // The stream stopped inside an entry. The fork still gets its EndEntry, so that DataFork
    // closes its file, before the error is set.
    if (state == 3) {
        current->EndEntry(e);
        e->Set(MsgOs::AppleForkPremature);
        return;
    }
    // A stream cut anywhere after its first byte and before its last entry
    // has lost entries: that is no success either.
    if (!failed && started && (state != 2 || index != entries)) {
        e->Set(MsgOs::AppleForkPremature);
        return;
    }
    // Forks are forgotten too, so another stream needs AddFork again.
    Reset();
}

// FileIOApple

FileIOApple::FileIOApple()
    : split(new AppleForkSplit),
      combine(new AppleForkCombine),
      dataFile(new FileIOBinary),
      headerFile(new FileIOBinary),
      writing(false),
      reading(false) {
    dataFile->type = FTYPE_BINARY;
    headerFile->type = FTYPE_BINARY;
}

FileIOApple::~FileIOApple() {
    // Done here because a base class destructor would run after dataFile and headerFile are gone
    // and could no longer reach this class's overrides.
    Unregister();
    Cleanup();
}

void FileIOApple::Set(const StrPtr &name) {
    Error e;
    Set(name, &e);
}

void FileIOApple::Set(const StrPtr &name, Error *) {
    FileSys::Set(name);
    dataFile->Set(path);
    std::unique_ptr<PathSys> p(PathSys::Create());
    p->SetCharSet(charSet);
    p->Set(path);
    StrBuf last;
    StrBuf leaf("%");
    // The header file sits beside the data file with "%" before its last component: "dir/icon"
    // gives "dir/%icon", and a bare "icon" gives "%icon".
    if (p->ToParent(&last) && p->Length()) {
        leaf.Append(&last);
        std::unique_ptr<PathSys> joined(PathSys::Create());
        joined->SetCharSet(charSet);
        joined->SetFromLocal(*p, leaf);
        headerFile->Set(*joined);
    } else {
        leaf.Append(&path);
        headerFile->Set(leaf);
    }
}

void FileIOApple::Open(FileOpenMode m, Error *e) {
    mode = m;
    writing = false;
    reading = false;
    dataFile->type = FTYPE_BINARY | (type & FTYPE_M_EXEC);
    // In other modes both flags stay false, so Read and Write do nothing.
    if (m != FOM_READ && m != FOM_WRITE) return;
    split.reset(new AppleForkSplit);
    combine.reset(new AppleForkCombine);
    dataFork.reset();

    if (m == FOM_WRITE) {
        dataFork.reset(new DataFork(dataFile.get()));
        // Set now because DataFork opens the data file later, from inside split->Write.
        dataFile->perms = perms;
        dataFile->modTime = modTime;
        // Order matters: the data fork is asked first, and combine takes what it leaves.
        split->AddFork(dataFork.get());
        split->AddFork(combine.get());
        writeError.Clear();
        writing = true;
        return;
    }

    split->AddFork(combine.get());
    headerFile->Open(FOM_READ, e);
    if (e->Test()) {
        e->Set(MsgOs::AppleDoubleNoHeader);
        return;
    }
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
        int n = headerFile->Read(buf.get(), size, e);
        if (n <= 0 || e->Test()) break;
        split->Write(buf.get(), n, e);
        if (e->Test()) break;
    }
    split->Done(e);
    Error ignore;
    // After a failure the close reports into ignore, which keeps the first error intact.
    headerFile->Close(e->Test() ? &ignore : e);

    if (!e->Test() && !combine->HasDataFork()) {
        dataFile->Open(FOM_READ, e);
        if (e->Test()) {
            e->Set(MsgOs::AppleDoubleNoData);
        } else {
            // The data file becomes the last entry, with id 1, which also makes combine present
            // the result as AppleSingle. A header file that already contained entry 1 skips this,
            // and the data file is not opened.
            combine->BeginEntry(1, e);
            for (;;) {
                int n = dataFile->Read(buf.get(), size, e);
                if (n <= 0 || e->Test()) break;
                combine->WriteEntry(buf.get(), n, e);
                if (e->Test()) break;
            }
            if (!e->Test()) combine->EndEntry(e);
            dataFile->Close(e->Test() ? &ignore : e);
        }
    }
    // A failed open keeps no temporary behind.
    if (e->Test())
        combine.reset(new AppleForkCombine);
    else
        reading = true;
}

void FileIOApple::Write(const char *data, int length, Error *e) {
    if (!writing) return;
    // The first failure sticks: later writes report it again without touching split, and Close
    // then discards the output.
    if (writeError.Test()) {
        *e = writeError;
        return;
    }
    split->Write(data, length, e);
    if (e->Test()) writeError = *e;
}

int FileIOApple::Read(char *buffer, int size, Error *e) {
    if (!reading) return 0;
    return combine->Read(buffer, size, e);
}

void FileIOApple::Discard() {
    Error ignore;
    dataFile->Close(&ignore);
    headerFile->Close(&ignore);
    // An existing data file survives if the stream failed before its data entry was opened.
    if (dataFork && dataFork->Began()) dataFile->Unlink(nullptr);
}

void FileIOApple::Close(Error *e) {
    if (!writing) {
        // Reading: the assembled stream and its temporary are no longer needed.
        if (reading) combine.reset(new AppleForkCombine);
        reading = false;
        return;
    }
    // Cleared first, so a second Close takes the short path above.
    writing = false;
    mode = FOM_READ;
    // An error the caller brought along must not stop the pair being finished.
    Error local;
    // With an error already in e, later steps test and report into local, leaving the caller's
    // error unchanged.
    Error *err = e->Test() ? &local : e;
    if (writeError.Test()) {
        Discard();
        if (!err->Test()) *err = writeError;
        return;
    }
    // The header is written only once the whole stream has arrived.
    split->Done(err);
    if (err->Test()) {
        Discard();
        return;
    }
    headerFile->perms = perms;
    headerFile->modTime = modTime;
    headerFile->Open(FOM_WRITE, err);
    if (err->Test()) {
        err->Set(MsgOs::AppleDoubleNoWrite);
        Discard();
        return;
    }
    int size = BufferSize();
    std::unique_ptr<char[]> buf(new char[size]);
    for (;;) {
        // Returns the header and the entries combine kept; the magic stays AppleDouble if dataFork
        // took the data fork.
        int n = combine->Read(buf.get(), size, err);
        if (n <= 0 || err->Test()) break;
        headerFile->Write(buf.get(), n, err);
        if (err->Test()) break;
    }
    Error ignore;
    headerFile->Close(err->Test() ? &ignore : err);
    if (err->Test()) {
        Discard();
        headerFile->Unlink(nullptr);
    }
    // Safe for split, since a successful Done has already dropped its pointers to both forks.
    combine.reset(new AppleForkCombine);
    dataFork.reset();
}

int FileIOApple::Stat() {
    // Flags are merged, so the pair counts as existing when either file does.
    return headerFile->Stat() | dataFile->Stat();
}

int64_t FileIOApple::StatModTime() {
    return std::max(headerFile->StatModTime(), dataFile->StatModTime());
}

int64_t FileIOApple::StatAccessTime() {
    return std::max(headerFile->StatAccessTime(), dataFile->StatAccessTime());
}

void FileIOApple::StatModTimeHP(DateTimeHighPrecision &out) {
    DateTimeHighPrecision h, d;
    headerFile->StatModTimeHP(h);
    dataFile->StatModTimeHP(d);
    out = h > d ? h : d;
}

void FileIOApple::Truncate(Error *e) {
    headerFile->Truncate(e);
    dataFile->Truncate(e);
}

void FileIOApple::Unlink(Error *e) {
    headerFile->Unlink(e);
    dataFile->Unlink(e);
}

void FileIOApple::Chmod(FilePerm perm, Error *e) {
    // Refreshed here as well, since the executable bit in type may have changed since Open; it
    // affects the mode of the data file alone.
    dataFile->type = FTYPE_BINARY | (type & FTYPE_M_EXEC);
    headerFile->Chmod(perm, e);
    dataFile->Chmod(perm, e);
}

void FileIOApple::StampModTime(int64_t t, Error *e) {
    headerFile->StampModTime(t, e);
    dataFile->StampModTime(t, e);
}

void FileIOApple::ChmodTimeHP(const DateTimeHighPrecision &t, Error *e) {
    headerFile->ChmodTimeHP(t, e);
    dataFile->ChmodTimeHP(t, e);
}

bool FileIOApple::HasOnlyPerm(FilePerm perm) {
    return headerFile->HasOnlyPerm(perm) && dataFile->HasOnlyPerm(perm);
}

void FileIOApple::Rename(FileSys *target, Error *e) {
    FileIOApple *dest = nullptr;
    std::unique_ptr<FileIOApple> temp;
    if (target->type & FTYPE_M_APPLE) dest = dynamic_cast<FileIOApple *>(target);
    if (!dest) {
        // A target of another class gets a temporary FileIOApple on its name, just to derive the
        // matching header path.
        temp.reset(new FileIOApple);
        temp->Set(*target->Name());
        dest = temp.get();
    }
    headerFile->Rename(dest->headerFile.get(), e);
    if (e->Test()) return;
    // A stream without a data fork left no data file to move.
    if (dataFile->Stat() & FSF_EXISTS) {
        dataFile->Rename(dest->dataFile.get(), e);
        if (e->Test()) return;
    }
    // Reached only when no rename failed; until then a delete-on-close mark stays in force.
    ClearDeleteOnClose();
}
