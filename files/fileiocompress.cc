/*
 * Reads and writes gzip data with zlib, in both directions. GzipStream is a state machine that can
 * stop at any byte: the caller sets the in and out ranges, and Compress or Uncompress advances
 * until one runs out, then returns 1 to be called again or 0 when finished or failed.
 * FileIOCompress drives it by compressMode: in mode 1 the file is gzipped and callers see plain
 * bytes, in mode 2 the file is plain and callers see gzip. ioBuffer holds the disk side, file
 * bytes when reading and output when writing. A written stream is complete only after Close, which
 * produces the last compressed bytes and the trailer.
 */
#include "files/fileiocompress.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "files/fileiobuffer.h"
#include "support/error.h"
#include "support/msgs.h"
#include "support/tunable.h"

namespace {

// Sent unchanged at the start of a compressed stream; its first three bytes are the ones
// Uncompress insists on.
const unsigned char gzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// Bits for the optional header fields. Uncompress clears each one as it deals with the field.
enum {
    FHCRC = 0x02,
    FEXTRA = 0x04,
    FNAME = 0x08,
    FCOMMENT = 0x10,
};

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLE32(const unsigned char *p) {
    // Each byte is widened before the shift, so a top byte of 0x80 or more does not run into the
    // sign of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// GzipStream

GzipStream::GzipStream()
    : in(nullptr),
      inEnd(nullptr),
      out(nullptr),
      outEnd(nullptr),
      stream(new z_stream),
      inflating(0),
      deflating(0),
      state(0),
      pend(nullptr),
      pendEnd(nullptr),
      crc(0),
      length(0),
      flags(0),
      extraLen(0) {
    // Zeroed allocator fields tell zlib to use its own default functions.
    memset(stream, 0, sizeof *stream);
    memset(headerBytes, 0, sizeof headerBytes);
}

// The two flags are set only while zlib holds state for that direction, so a stream given up
// halfway is freed and a finished one is not freed twice.
GzipStream::~GzipStream() {
    if (inflating) inflateEnd(stream);
    if (deflating) deflateEnd(stream);
    delete stream;
}

// Marks the first n bytes of headerBytes as due. Compress sends them out, Uncompress waits until
// they have been filled, and neither goes on to its next state before that.
void GzipStream::Want(int n) {
    pend = headerBytes;
    pendEnd = headerBytes + n;
}

// Keeps its place between calls: with room for 4 of 10 header bytes it copies 4 and returns false,
// and the next call sends the other 6.
bool GzipStream::CopyPending() {
    while (pend < pendEnd) {
        if (out >= outEnd) return false;
        int n = static_cast<int>(pendEnd - pend);
        if (n > outEnd - out) n = static_cast<int>(outEnd - out);
        memcpy(out, pend, n);
        out += n;
        pend += n;
    }
    return true;
}

// The counterpart for input: a header or trailer split over several blocks is gathered here before
// a state looks at it.
bool GzipStream::CollectPending() {
    while (pend < pendEnd) {
        if (!in || in >= inEnd) return false;
        int n = static_cast<int>(pendEnd - pend);
        if (n > inEnd - in) n = static_cast<int>(inEnd - in);
        memcpy(pend, in, n);
        in += n;
        pend += n;
    }
    return true;
}

// Goes from setup (0) through data (1) and finishing (2) to the trailer (3). Bytes still due from
// the header or trailer are sent first on each pass, so they keep their place in the stream.
int GzipStream::Compress(Error *e) {
    for (;;) {
        if (!CopyPending()) return 1;
        switch (state) {
            case 0: {
                deflating = 1;
                crc = crc32(0L, Z_NULL, 0);
                int level = Tunables::Value(TUNE_ZLIB_COMPRESSION_LEVEL);
                // Negative window bits ask zlib for bare deflate data. The gzip header, the CRC
                // and the length are therefore made here.
                if (deflateInit2(stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                    deflating = 0;
                    e->Set(MsgSupp::DeflateInit);
                    return 0;
                }
                memcpy(headerBytes, gzipHeader, 10);
                Want(10);
                state = 1;
                continue;
            }
            case 1: {
                // A null in means that the input has ended; an empty range means that more may
                // follow.
                if (!in) {
                    state = 2;
                    continue;
                }
                if (in >= inEnd || out >= outEnd) return 1;
                stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
                stream->avail_in = static_cast<uInt>(inEnd - in);
                stream->next_out = reinterpret_cast<Bytef *>(out);
                stream->avail_out = static_cast<uInt>(outEnd - out);
                int r = deflate(stream, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible with the present buffers, so
                // it is not treated as a failure.
                if (r != Z_OK && r != Z_BUF_ERROR) {
                    e->Set(MsgSupp::Deflate);
                    return 0;
                }
                const char *consumed = reinterpret_cast<const char *>(stream->next_in);
                // Counts just the bytes zlib took. The rest is offered again on the next call and
                // would otherwise be counted twice.
                crc = crc32(static_cast<uLong>(crc), reinterpret_cast<const Bytef *>(in),
                            static_cast<uInt>(consumed - in));
                length += static_cast<uint64_t>(consumed - in);
                in = consumed;
                out = reinterpret_cast<char *>(stream->next_out);
                return 1;
            }
            case 2: {
                if (out >= outEnd) return 1;
                stream->next_in = nullptr;
                stream->avail_in = 0;
                stream->next_out = reinterpret_cast<Bytef *>(out);
                stream->avail_out = static_cast<uInt>(outEnd - out);
                int r = deflate(stream, Z_FINISH);
                out = reinterpret_cast<char *>(stream->next_out);
                // The output is full before the stream has ended; the next call goes on with
                // Z_FINISH.
                if (r == Z_OK || r == Z_BUF_ERROR) return 1;
                if (r != Z_STREAM_END) {
                    e->Set(MsgSupp::Deflate);
                    return 0;
                }
                // Cleared before deflateEnd, so the destructor does not end the stream a second
                // time whatever the result.
                deflating = 0;
                if (deflateEnd(stream) != Z_OK) {
                    e->Set(MsgSupp::DeflateEnd);
                    return 0;
                }
                state = 3;
                continue;
            }
            case 3:
                PutLE32(headerBytes, static_cast<uint32_t>(crc));
                // The length is kept modulo 2^32, as the gzip trailer has it: 5368709120 bytes are
                // stored as 1073741824.
                PutLE32(headerBytes + 4, static_cast<uint32_t>(length));
                Want(8);
                // The trailer is still due at this point. The default case returns 0 only after
                // CopyPending has found room for all eight bytes.
                state = DoneState;
                continue;
            default:
                return 0;
        }
    }
}

// Reads the fixed header (0, 5), skips optional fields (6 to 9), inflates (10) and checks the
// trailer (11), then looks for another member or padding. A return of 1 at the end of the input
// does not mean that the stream is complete; FileIOCompress checks that itself.
int GzipStream::Uncompress(Error *e) {
    for (;;) {
        if (!CollectPending()) return 1;
        switch (state) {
            case 0:
                inflating = 1;
                crc = crc32(0L, Z_NULL, 0);
                if (inflateInit2(stream, -15) != Z_OK) {
                    inflating = 0;
                    e->Set(MsgSupp::InflateInit);
                    return 0;
                }
                Want(10);
                state = 5;
                continue;
            case 5:
                if (headerBytes[0] != 0x1f || headerBytes[1] != 0x8b || headerBytes[2] != 0x08) {
                    e->Set(MsgSupp::MagicHeader);
                    return 0;
                }
                flags = headerBytes[3];
                state = 6;
                continue;
            // Comes back here after each optional field, in the order the fields have in the
            // stream. With flags 0x0a the name is skipped first, then the two bytes of the header
            // CRC are gathered and ignored, and with no known bit left the data begins.
            case 6:
                if (flags & FEXTRA) {
                    flags &= ~FEXTRA;
                    Want(2);
                    state = 7;
                } else if (flags & FNAME) {
                    flags &= ~FNAME;
                    state = 9;
                } else if (flags & FCOMMENT) {
                    flags &= ~FCOMMENT;
                    state = 9;
                } else if (flags & FHCRC) {
                    flags &= ~FHCRC;
                    Want(2);
                } else {
                    state = 10;
                }
                continue;
            case 7:
                // Low byte first: 0x34 0x01 makes 308 bytes to skip.
                extraLen = headerBytes[0] | headerBytes[1] << 8;
                state = 8;
                continue;
            case 8: {
                if (extraLen > 0) {
                    if (!in || in >= inEnd) return 1;
                    int n = extraLen;
                    if (n > inEnd - in) n = static_cast<int>(inEnd - in);
                    in += n;
                    extraLen -= n;
                    // The field goes on in the next block; extraLen remembers how much of it is
                    // left.
                    if (extraLen > 0) return 1;
                }
                state = 6;
                continue;
            }
            case 9: {
                if (!in || in >= inEnd) return 1;
                // Name and comment end with a zero byte. If this block has none, all of it belongs
                // to the field and the state stays the same for the next block.
                const char *nul = static_cast<const char *>(memchr(in, 0, inEnd - in));
                if (!nul) {
                    in = inEnd;
                    return 1;
                }
                in = nul + 1;
                state = 6;
                continue;
            }
            case 10: {
                if (out >= outEnd) return 1;
                stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
                // Without input, inflate can still deliver output it holds back from earlier
                // bytes.
                stream->avail_in = in ? static_cast<uInt>(inEnd - in) : 0;
                stream->next_out = reinterpret_cast<Bytef *>(out);
                stream->avail_out = static_cast<uInt>(outEnd - out);
                int r = inflate(stream, Z_NO_FLUSH);
                if (in) in = reinterpret_cast<const char *>(stream->next_in);
                char *produced = reinterpret_cast<char *>(stream->next_out);
                // The CRC covers the inflated output here, as it covers the input in Compress: the
                // plain bytes in both cases.
                crc = crc32(static_cast<uLong>(crc), reinterpret_cast<const Bytef *>(out),
                            static_cast<uInt>(produced - out));
                length += static_cast<uint64_t>(produced - out);
                out = produced;
                if (r == Z_OK || r == Z_BUF_ERROR) return 1;
                if (r != Z_STREAM_END) {
                    e->Set(MsgSupp::Inflate);
                    return 0;
                }
                // inflate stops right after the deflate data, so the trailer is taken from what is
                // left in the input, or from later blocks.
                Want(8);
                state = 11;
                continue;
            }
            case 11:
                // The trailer: CRC-32 and length of what was delivered.
                if (GetLE32(headerBytes) != static_cast<uint32_t>(crc) ||
                    GetLE32(headerBytes + 4) != static_cast<uint32_t>(length)) {
                    e->Set(MsgOs::GzipTrailer);
                    return 0;
                }
                state = MemberEnd;
                continue;
            case MemberEnd:
                // Concatenated files hold further members; zero bytes after
                // the last one are padding, as gzip -d takes them.
                if (!in || in >= inEnd) return 1;
                if (*in == 0) {
                    state = Padding;
                    continue;
                }
                // Makes the same zlib state ready for the next member. CRC and length start again
                // as well, because each member has its own trailer.
                if (inflateReset(stream) != Z_OK) {
                    e->Set(MsgSupp::InflateInit);
                    return 0;
                }
                crc = crc32(0L, Z_NULL, 0);
                length = 0;
                Want(10);
                state = 5;
                continue;
            case Padding:
                while (in && in < inEnd && *in == 0) ++in;
                if (!in || in >= inEnd) return 1;
                // After padding only zero bytes may follow, so even a further member is refused
                // here.
                e->Set(MsgSupp::MagicHeader);
                return 0;
            default:
                return 0;
        }
    }
}

// FileIOCompress

FileIOCompress::FileIOCompress()
    : compressMode(0),
      gzip(nullptr),
      ioBuffer(nullptr),
      total(0),
      cachedSize(-1),
      textSink(nullptr),
      readEof(0) {}

FileIOCompress::~FileIOCompress() {
    Unregister();
    Cleanup();
    DropStream();
}

// Leaves null pointers, so it can be called repeatedly. A null gzip also tells Read, Write, Seek
// and Close that there is no stream.
void FileIOCompress::DropStream() {
    delete gzip;
    gzip = nullptr;
    delete ioBuffer;
    ioBuffer = nullptr;
}

void FileIOCompress::StartStream() {
    DropStream();
    gzip = new GzipStream;
    ioBuffer = new RawBuffer;
    ioBuffer->SetSize(static_cast<unsigned>(BufferSize()));
    // An empty range that is not null makes Read fetch the first block; a null in would be taken
    // as the end of the input.
    gzip->in = gzip->inEnd = gzip->out = ioBuffer->Data();
    gzip->outEnd = ioBuffer->Data() + ioBuffer->Size();
    readEof = 0;
}

void FileIOCompress::Open(FileOpenMode m, Error *e) {
    int bits = type & FTYPE_M_COMPMASK;
    compressMode = bits == FTYPE_M_GZIP ? 1 : bits == FTYPE_M_GUNZIP ? 2 : 0;
    if (compressMode)
        StartStream();
    else
        DropStream();
    total = 0;
    cachedSize = -1;
    FileIOBinary::Open(m, e);
    // After a failed open no stream is left: in the compressed modes Read then reports an error
    // and Write does nothing.
    if (e->Test()) DropStream();
}

void FileIOCompress::WriteRaw(const char *data, int length, Error *e) {
    FileIOBinary::Write(data, length, e);
}

// Hands the output collected in ioBuffer on, and makes the room free again.
void FileIOCompress::SendOut(int flush, Error *e) {
    char *start = ioBuffer->Data();
    int n = static_cast<int>(gzip->out - start);
    // The room is freed before the write, so it is free again even if the write fails.
    gzip->out = start;
    // With a sink, inflated text goes through its line-end translation; without one it is written
    // as it is.
    if (compressMode == 2 && textSink)
        textSink->WriteThrough(start, n, flush, e);
    else if (n > 0)
        WriteRaw(start, n, e);
}

// In mode 1 a null pointer with length 0 is the request to finish the stream, which Close makes;
// other empty writes are ignored. Output stays in ioBuffer until that is full, so a small write
// may put nothing on disk yet.
void FileIOCompress::Write(const char *data, int length, Error *e) {
    if (compressMode == 0 || !gzip) {
        if (compressMode == 0) WriteRaw(data, length, e);
        return;
    }
    if (compressMode == 1) {
        bool finish = !data && length == 0;
        if (!finish && length == 0) return;
        gzip->in = data;
        gzip->inEnd = data ? data + length : nullptr;
        for (;;) {
            if (gzip->out >= gzip->outEnd) SendOut(0, e);
            if (e->Test()) return;
            // When finishing, Compress returns 0 once the trailer is in ioBuffer. The caller still
            // has to send that last part out.
            if (!gzip->Compress(e)) return;
            if (!finish && gzip->in >= gzip->inEnd) return;
        }
    }
    // The caller's data is a gzip stream: decompress it onto disk.
    if (length <= 0) return;
    gzip->in = data;
    gzip->inEnd = data + length;
    for (;;) {
        if (gzip->out >= gzip->outEnd) SendOut(0, e);
        if (e->Test()) return;
        if (!gzip->Uncompress(e)) return;
        // inflate may still hold output when the input is used up. The trailer bytes are taken
        // only after the last output was delivered, so the input that brings them also brings the
        // rest out.
        if (gzip->in >= gzip->inEnd) return;
    }
}

// Mode 1 inflates the file, mode 2 compresses it on the fly. The stream writes straight into the
// caller's buffer, while ioBuffer holds the file bytes not used yet, which stay there for the next
// call.
int FileIOCompress::Read(char *buffer, int size, Error *e) {
    if (compressMode == 0) return FileIOBinary::Read(buffer, size, e);
    if (!gzip) {
        e->SysError("read", path.Text());
        return -1;
    }
    if (size <= 0) return 0;
    gzip->out = buffer;
    gzip->outEnd = buffer + size;
    char *raw = ioBuffer->Data();
    while (gzip->out < gzip->outEnd && !(compressMode == 2 && gzip->Done())) {
        if (!readEof && gzip->in && gzip->in >= gzip->inEnd) {
            int n = FileIOBinary::Read(raw, static_cast<int>(ioBuffer->Size()), e);
            if (n < 0) break;
            if (n == 0) {
                readEof = 1;
                // A null in makes Compress finish the stream. When inflating, the range just stays
                // empty, so output that zlib still holds can be fetched.
                if (compressMode == 2) gzip->in = gzip->inEnd = nullptr;
            } else {
                gzip->in = raw;
                gzip->inEnd = raw + n;
            }
        }
        // The file is used up and ended with a whole member.
        if (compressMode == 1 && readEof && gzip->in >= gzip->inEnd && gzip->Done()) break;
        char *before = gzip->out;
        int more = compressMode == 1 ? gzip->Uncompress(e) : gzip->Compress(e);
        if (e->Test() || !more) break;
        // Nothing more will come from the file and the member is not
        // complete: the stream was cut short.
        if (compressMode == 1 && readEof && gzip->out == before && !gzip->Done()) {
            e->Set(MsgOs::UnexpectedEof);
            break;
        }
    }
    int n = static_cast<int>(gzip->out - buffer);
    total += n;
    // Bytes produced before a failure are still returned, with e set; -1 means that there were
    // none.
    if (e->Test() && n == 0) return -1;
    return n;
}

void FileIOCompress::Close(Error *e) {
    if (gzip && mode == FOM_WRITE) {
        if (compressMode == 1) {
            // Named with its class because a virtual call would reach FileIOBuffer::Write, which
            // takes an empty write as nothing to do, and the trailer would never be made.
            FileIOCompress::Write(nullptr, 0, e);
            SendOut(0, e);
        } else if (compressMode == 2) {
            SendOut(1, e);
            // Whatever was written must have been a whole gzip member.
            if (gzip->Started() && !gzip->Done() && !e->Test()) e->Set(MsgOs::UnexpectedEof);
        }
    }
    DropStream();
    FileIOBinary::Close(e);
}

// Offsets count the bytes the caller sees, not those in the file, so a compressed file cannot
// jump. From 1000 to 5000 it reads and drops 4000 bytes; from 1000 back to 400 it starts again and
// drops 400. Beyond the end it stops at the end.
void FileIOCompress::Seek(int64_t offset, Error *e) {
    if (compressMode == 0) {
        FileIOBinary::Seek(offset, e);
        return;
    }
    if (!gzip) return;
    if (offset < total && mode == FOM_READ) {
        // Backwards: start the stream again from the top of the file.
        FileIOBinary::Seek(0, e);
        if (e->Test()) return;
        StartStream();
        total = 0;
    }
    std::unique_ptr<char[]> block(new char[BufferSize()]);
    while (total < offset) {
        int64_t want = offset - total;
        // The class name keeps the skipped bytes out of the line buffer of FileIOBuffer.
        int n = FileIOCompress::Read(block.get(), want < BufferSize() ? static_cast<int>(want) : BufferSize(), e);
        if (n <= 0 || e->Test()) break;
    }
}

// Finds out how many bytes a reader would get by running the whole file through a stream and
// counting the output, which costs as much as reading it. The result is kept until the next Open.
int64_t FileIOCompress::GetStreamSize() {
    if (cachedSize >= 0) return cachedSize;
    if (compressMode == 0) return cachedSize = GetSize();
    struct stat st;
    if (stat(path.Text(), &st) < 0) return -1;

    // A separate handle and stream leave the read position of this object as it is.
    FileIOBinary raw;
    raw.Set(path);
    Error e;
    raw.Open(FOM_READ, &e);
    if (e.Test()) return -1;
    GzipStream z;
    int bs = BufferSize();
    std::unique_ptr<char[]> inBlock(new char[bs]);
    std::unique_ptr<char[]> outBlock(new char[bs]);
    z.in = z.inEnd = inBlock.get();
    int64_t count = 0;
    bool eof = false;
    for (;;) {
        if (!eof && z.in && z.in >= z.inEnd) {
            int n = raw.Read(inBlock.get(), bs, &e);
            if (n < 0) break;
            if (n == 0) {
                eof = true;
                if (compressMode == 2) z.in = z.inEnd = nullptr;
            } else {
                z.in = inBlock.get();
                z.inEnd = inBlock.get() + n;
            }
        }
        z.out = outBlock.get();
        z.outEnd = outBlock.get() + bs;
        int more = compressMode == 1 ? z.Uncompress(&e) : z.Compress(&e);
        count += z.out - outBlock.get();
        if (!more || e.Test()) break;
        // At the end of the file a pass without output means that zlib holds nothing more.
        // Uncompress would go on returning 1, so the loop has to end here.
        if (eof && compressMode == 1 && z.out == outBlock.get()) break;
    }
    raw.Close(&e);
    return cachedSize = count;
}
