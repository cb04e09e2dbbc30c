// Reading, writing and positioning files (see fileiorw.h).
#include "qvsource/exec/fileiorw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/fileio_int.h"
#include "qvsource/exec/fileiohooks.h"

namespace {

// DBAssert gets these numbers together with kFileIOSrc. They are constants, so moving the checks
// about does not change the place that a failed one reports.
constexpr int32_t kElemIsArrayLine = 1527;
constexpr int32_t kNoCountLine = 1528;
constexpr int32_t kNoArrayLine = 1818;
constexpr int32_t kNotFixedLine = 1838;
// From 1073741824 bytes up, ReadFixedArray measures a read against the bytes left, whatever the
// size of its elements.
constexpr int64_t kMax30Bits = int64_t(1) << 30;
// Bounds the dims arrays on the stack: each reader checks a type's dimension count against it
// before copying any counts.
constexpr int32_t kMaxDims = 64;

// The read in progress on this thread: FileEnsureBytesLeft answers for it
// alone, so a reader of another source is never asked about this file.
struct ReadContext {
    FileRefnum fd;
    // A read at a known offset of a file of a known size (ReadFlatValueAt):
    // bytes come through a buffer by positioned reads, the position kept.
    bool positioned = false;
    // These two count only while positioned is set. Other reads use the file's own position and
    // ask for its size when they need it.
    int32_t pos = 0, size = 0;
    // Borrowed: ReadFlatValueAt points it at an array in its own stack frame, so the context must
    // not outlive that call.
    uint8_t* buf = nullptr;
    int32_t bufAt = 0, bufLen = 0;  // the file offset and length of buf's bytes
};
// Points into the innermost CurrentRead of this thread, and is null when no read is running.
thread_local ReadContext* tCurrentRead = nullptr;

// Makes a context the thread's current read for one scope. The previous pointer comes back at the
// end, so a read started inside another leaves the outer one answering for its own file again.
// Objects must end in the reverse order of their making, as locals do.
class CurrentRead {
  public:
    explicit CurrentRead(FileRefnum fd) : ctx_{fd}, saved_(tCurrentRead) { tCurrentRead = &ctx_; }
    ~CurrentRead() { tCurrentRead = saved_; }
    ReadContext* Ctx() { return &ctx_; }

  private:
    ReadContext ctx_;
    ReadContext* saved_;
};

// Callers pass mode + 1 on to the file manager, so this check is what keeps other numbers from
// reaching a seek.
bool ValidMode(int32_t mode) { return mode >= 0 && mode <= 2; }

// Moves to the end: what a reader meeting the end leaves behind.
MgErr AtEnd(FileRefnum fd) {
    FMSeek(fd, 0, fEnd);
    return fEOF;
}

constexpr int32_t kReadAtChunk = 512;

// The positioned byte source: from the buffer while it holds the bytes,
// else one positioned read into a refilled buffer or, for more than it
// holds, straight into dst.
MgErr ReadProcAt(ReadContext* ctx, uint8_t* dst, int32_t count) {
    // A skip touches no file: it moves pos, or puts pos at the end when fewer than count bytes
    // remain.
    if (!dst) {
        if (ctx->size - ctx->pos < count) {
            ctx->pos = ctx->size;
            return fEOF;
        }
        ctx->pos += count;
        return noErr;
    }
    while (count > 0) {
        // Negative when pos lies before the buffered bytes. Say the buffer holds 512 bytes from
        // offset 100 and 600 are wanted at 500: from is 400, 112 bytes are copied, and the other
        // 488 come from a refill at 612.
        const int32_t from = ctx->pos - ctx->bufAt;
        if (ctx->buf && from >= 0 && from < ctx->bufLen) {
            const int32_t n = std::min(count, ctx->bufLen - from);
            memcpy(dst, ctx->buf + from, static_cast<size_t>(n));
            dst += n, count -= n, ctx->pos += n;
            continue;
        }
        int32_t got = 0;
        // Asks of 512 bytes or more gain nothing from the buffer. This is tested again after each
        // copy, so a request can start in the buffer and finish with a direct read.
        if (count >= kReadAtChunk || !ctx->buf) {
            MgErr err = FMReadAt(ctx->fd, ctx->pos, count, &got, dst);
            ctx->pos += got;
            return err;
        }
        MgErr err = FMReadAt(ctx->fd, ctx->pos, kReadAtChunk, &got, ctx->buf);
        // The end of the file is no failure yet: the bytes that did arrive may be all that the
        // caller wants.
        if (err && err != fEOF) return err;
        ctx->bufAt = ctx->pos, ctx->bufLen = got;
        // Without this, a refill that brings nothing would send the loop round for ever.
        if (got == 0) return fEOF;
    }
    return noErr;
}

// The byte source of the unflattening: n bytes into dst, or n skipped.
MgErr FileReadProc(void* dst, int32_t count, void* context) {
    ReadContext* ctx = static_cast<ReadContext*>(context);
    FileRefnum fd = ctx->fd;
    if (count < 0) return mgArgErr;
    if (ctx->positioned) return ReadProcAt(ctx, static_cast<uint8_t*>(dst), count);
    if (!dst) {
        // The bytes are measured before the seek, so a skip past the end gives fEOF and leaves the
        // position at the end.
        if (BytesLeft(fd) < count) return AtEnd(fd);
        return FMSeek(fd, count, fCurrent);
    }
    int32_t actual = 0;
    return FMRead(fd, count, &actual, dst);
}

// The offset counts TD units, not bytes. A null handle or an empty block gives null, which callers
// take as no type given.
const TD* TDAt(const TD* const* block, int32_t offset) { return block && *block ? *block + offset : nullptr; }

void Empty(const TD* td, void* data) {
    if (td && data) EmptyData(td, data, static_cast<uint8_t*>(data) + DataSize(td));
}

// Most significant byte first whatever the machine's order: 0x01020304 is stored as 01 02 03 04.
// It writes single bytes, so p needs no alignment.
void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The dimensions of an array read short to n elements: outside the first
// dimension (from the innermost) whose running product reaches n every
// dimension is 1, and that one holds n over the product inside it, rounded
// up; n of 0 or less empties every dimension.
void TrimDims(int32_t* dims, int32_t ndims, int64_t n) {
    if (n <= 0) {
        for (int32_t i = 0; i < ndims; ++i) dims[i] = 0;
        return;
    }
    int64_t inner = 1;
    // With dims {4, 5} and n = 7, the inner dimension holds 5, too few, and the outer one becomes
    // (7 + 4) / 5 = 2, giving {2, 5}. With n = 3 the inner dimension is enough, and the result is
    // {1, 3}.
    for (int32_t d = ndims - 1; d >= 0; --d) {
        int64_t prod = inner * dims[d];
        // The test for d == 0 makes the outermost dimension take whatever is left, even when it
        // came in as 0, as it does for a read to the end.
        if (prod >= n || d == 0) {
            dims[d] = static_cast<int32_t>((n + inner - 1) / inner);
            for (int32_t e = 0; e < d; ++e) dims[e] = 1;
            return;
        }
        inner = prod;
    }
}

// The number of elements, with a negative dimension counted as 0. No dimensions at all give 1,
// which ReadFixedArray relies on for the rows of a one-dimensional packed array.
int64_t Product(const int32_t* dims, int32_t ndims) {
    int64_t p = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        p *= dims[i] < 0 ? 0 : dims[i];
        // Holding the product at 2^31 keeps the next multiplication within 64 bits, while the
        // result still shows as too large for an int32_t. {65536, 65536} gives 2^31, not 2^32.
        if (p > INT32_MAX) p = int64_t(INT32_MAX) + 1;
    }
    return p;
}

// Reads elements without handles in one transfer. It builds the flat form of the whole array in a
// buffer, dimension words first and file bytes after them, and lets UnFlatten store it. The
// dimension words are written last, when the number of elements that arrived is known. dims is
// changed on the way.
MgErr ReadFixedArray(FileRefnum fd, int32_t* dims, int32_t ndims, bool toEnd, const TD* arrType, const TD* elem,
                     void* data, int32_t flags) {
    // In the older form Booleans are bits, 16 to a word, so the sizes below are counted in words
    // of 2 bytes and not in elements.
    bool packed = (flags & kReadOlderForm) && TDCode(TDSkipNamed(elem).Get()) == tc::Boolean;
    int64_t unit = packed ? 2 : TDLeastFlatSize(elem, flags, false);
    bool eof = false;
    int64_t left = BytesLeft(fd);
    // Packed Booleans: each row of the last dimension starts a word.
    int64_t rowElems = packed ? (ndims > 0 ? dims[ndims - 1] : 1) : 1;
    int64_t rows = packed ? Product(dims, ndims - 1) : Product(dims, ndims);
    // A packed row is rounded up to whole words: for dims {3, 20} there are 3 rows of (20 + 15) /
    // 16 = 2 words, so 4 bytes each and 12 in all.
    int64_t perRow = packed ? (rowElems + 15) / 16 * unit : unit;
    int64_t bytes = rows * perRow;
    if (unit <= 0) {
        // Elements of no size: nothing to read, to the end means none.
        if (toEnd) {
            for (int32_t i = 0; i < ndims; ++i) dims[i] = 0;
            eof = true;
        }
        bytes = 0;
        rows = Product(dims, ndims);
    } else if (toEnd || bytes >= kMax30Bits ||
               ((bytes > kReadMeasureAbove || rows * rowElems * DataSize(elem) > kReadMeasureAbove) && bytes > left)) {
        // Large reads, in the file or in memory, are measured against the
        // bytes left first: a count never makes memory the file cannot fill.
        int64_t fit = packed ? left / unit * 16 : left / unit;
        // For packed Booleans both sides are in elements, as fit allows 16 for each word left. The
        // padding of rows is not counted there, so a read can still come up short; the code after
        // FMRead deals with that.
        int64_t want = packed ? rows * rowElems : rows;
        // When the data falls short, the sizes are worked out again from the smaller dims.
        // TrimDims rounds up, so bytes may still exceed what is left: 28 bytes of 4-byte elements
        // for {4, 5} give {2, 5}, or 40 bytes, of which 28 arrive.
        if (toEnd || fit < want) {
            if (ndims == 1) dims[0] = static_cast<int32_t>(fit);
            else TrimDims(dims, ndims, fit);
            eof = true;
            rowElems = packed ? (ndims > 0 ? dims[ndims - 1] : 1) : 1;
            rows = packed ? Product(dims, ndims - 1) : Product(dims, ndims);
            perRow = packed ? (rowElems + 15) / 16 * unit : unit;
            bytes = rows * perRow;
        }
    }
    // Room for one 4-byte word per dimension, which UnFlatten expects ahead of the elements.
    int64_t head = 4 * int64_t(ndims);
    std::vector<uint8_t> buf;
    try {
        buf.assign(static_cast<size_t>(head + bytes), 0);
    } catch (...) {
        return mFullErr;
    }
    int32_t actual = 0;
    MgErr err = bytes > 0 ? FMRead(fd, static_cast<int32_t>(bytes), &actual, buf.data() + head) : noErr;
    // Nothing has been stored in data yet, so a failed read leaves it untouched here; the callers
    // reset it.
    if (err && err != fEOF) return err;
    if (actual < bytes) {
        // Shape to the whole elements read; the rest of the block is zero.
        int64_t got = packed ? actual / perRow * rowElems : actual / unit;
        // A one-dimensional packed array has a single row, so counting whole rows would drop all
        // of a short one. Whole words count instead, held to the size asked: 4 of 6 bytes for 40
        // Booleans keep 32.
        if (packed && ndims == 1) got = actual / unit * 16 < dims[0] ? actual / unit * 16 : dims[0];
        TrimDims(dims, ndims, got);
        // Clears the bytes of an element that the end of the file cut in two. They are in the
        // buffer already and would otherwise show up in a padding element.
        if (!packed) memset(buf.data() + head + got * unit, 0, static_cast<size_t>(bytes - got * unit));
        eof = true;
    }
    for (int32_t i = 0; i < ndims; ++i) {
        uint32_t d = static_cast<uint32_t>(dims[i]);
        // The dimension words must be in the byte order that flags announce for the elements,
        // since UnFlatten reads both with the same flags.
        if (flags & kReadNativeOrder) memcpy(buf.data() + 4 * i, &d, 4);
        else PutBE32(buf.data() + 4 * i, d);
    }
    int32_t used = UnFlatten(buf.data(), 0, arrType, data, static_cast<int32_t>(buf.size()), flags);
    // A result beyond the buffer is taken as failure, and is answered as lack of memory.
    if (used > static_cast<int32_t>(buf.size())) return mFullErr;
    return eof ? fEOF : noErr;
}

// The dimension words of an array that holds k elements while it is read:
// the first dimension counts them, any other is 1, so that every resize and
// reset sees what the block holds.
void HoldCount(ArrayHandle* ah, int32_t ndims, int64_t k) {
    // An array may have no block at all, and then there are no dimension words to set.
    if (!*ah) return;
    (**ah)->dimSize[0] = static_cast<int32_t>(k);
    for (int32_t i = 1; i < ndims; ++i) (**ah)->dimSize[i] = 1;
}

// Reads elements that own handles, one by one, as their sizes are known only while reading. The
// block starts small, doubles as elements arrive and is cut to the count read. A failure other
// than fEOF returns with the block as it stands, its dimension words matching its size, so that
// the caller can empty it.
MgErr ReadVarArray(int32_t* dims, int32_t ndims, bool toEnd, const TD* arrType, const TD* elem,
                   void* data, int32_t flags, ReadContext* ctx) {
    ArrayHandle* ah = static_cast<ArrayHandle*>(data);
    // A read to the end has no count, so the loop runs until the byte source answers fEOF.
    int64_t count = toEnd ? INT32_MAX : Product(dims, ndims);
    int32_t size = DataSize(elem);
    int32_t first = AlignDatum(elem, 4 * ndims);
    int64_t cap = count < kVarArrayStart ? count : kVarArrayStart;
    // Never more elements than the bytes left could hold: a count from a
    // file must not make memory its bytes cannot fill.
    int64_t least = TDLeastFlatSize(elem, flags, true);
    // The extra one leaves a slot for the element whose read meets the end. With 40 bytes left and
    // elements of at least 4, no more than 11 are allocated at first, however many were asked.
    int64_t fit = least > 0 ? BytesLeft(ctx->fd) / least + 1 : cap;
    if (cap > fit) cap = fit;
    MgErr err = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(cap));
    if (err) return err;
    HoldCount(ah, ndims, cap);
    int64_t n = 0;
    for (; n < count; ++n) {
        if (n == cap) {
            // Growth stops at count, so the last resize never makes more elements than were asked.
            cap = cap * 2 > count ? count : cap * 2;
            if ((err = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(cap))) != noErr) return err;
            HoldCount(ah, ndims, cap);
        }
        // Worked out afresh for each element, because a resize may move the block.
        uint8_t* at = reinterpret_cast<uint8_t*>(**ah) + first + n * size;
        err = UnFlattenReadData(elem, at, FileReadProc, ctx, flags);
        // n is not advanced here, so it stays the number of complete elements; the one that failed
        // lies beyond it.
        if (err) break;
    }
    if (err && err != fEOF) return err;
    // Down to the elements read, then shaped to the counts asked.
    MgErr r = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(n));
    if (r) return r;
    HoldCount(ah, ndims, n);
    // A short array can hardly keep the shape asked, so it is reshaped from dims, and fEOF tells
    // the caller that it is short. A read to the end comes this way even when it went well.
    if (err == fEOF || toEnd || n < count) {
        MgErr t = TrimReadArray(ah, arrType, static_cast<int32_t>(n), false, dims);
        return t ? t : fEOF;
    }
    if (*ah)
        for (int32_t i = 0; i < ndims; ++i) (**ah)->dimSize[i] = dims[i];
    return noErr;
}

// The array at data, of arrType, read with the counts at count.
MgErr ReadCounted(FileRefnum fd, const int32_t* count, const TD* elem, const TD* arrType, void* data, int32_t flags,
                  bool allowToEnd, ReadContext* ctx) {
    const TD* inner = elem ? TDSkipNamed(elem).Get() : nullptr;
    // An array's element type must not itself be an array, and the test looks through named
    // wrappers to find out.
    if (!inner || TDCode(inner) == tc::Array) {
        DBAssert(kFileIOSrc, kElemIsArrayLine, "ReadCounted: element type is an array", kEmptyCtx);
        return mgArgErr;
    }
    if (!count) {
        DBAssert(kFileIOSrc, kNoCountLine, "ReadCounted: no count", kEmptyCtx);
        return mgArgErr;
    }
    const TD* arr = arrType ? TDSkipNamed(arrType).Get() : nullptr;
    if (!arr || TDCode(arr) != tc::Array || !data) return mgArgErr;
    int32_t ndims = *TDWord4(arr);
    if (ndims < 1 || ndims > kMaxDims) return mgArgErr;
    int32_t dims[kMaxDims];
    bool toEnd = false;
    for (int32_t i = 0; i < ndims; ++i) {
        // The counts may lie unaligned in packed data, hence GetIn.
        dims[i] = GetIn(count + i);
        // With several dimensions each must be at least 1. So -1, to the end, is possible for
        // one-dimensional arrays alone, and both readers below depend on that.
        if (ndims > 1 ? dims[i] < 1 : dims[i] < -1) return mgArgErr;
        if (dims[i] == -1) {
            if (!allowToEnd) return mgArgErr;
            toEnd = true;
            // TrimDims turns this 0 into the number of elements found.
            dims[i] = 0;
        }
    }
    // Elements with handles vary in size in the file and need the element-wise reader; the others
    // go in one block.
    if (TDHasHandles(elem)) return ReadVarArray(dims, ndims, toEnd, arr, elem, data, flags, ctx);
    return ReadFixedArray(fd, dims, ndims, toEnd, arr, elem, data, flags);
}

// The arguments of one byte-stream read, shared by ReadFileNode and ReadFromPathNode. Both start
// it zeroed, so a member they do not set is off or null.
struct StreamRead {
    // The file manager's seek mode, one more than the mode word of the nodes.
    int32_t fmMode;
    int32_t offset;
    // Null for a single value; else one word per dimension, or a single length for text. It may be
    // unaligned.
    const int32_t* count;
    // Null for text. With a count this is the element type, and arrayType is the type of the whole
    // array at data.
    const TD* dataType;
    bool lineMode;
    int32_t* positionOut;
    void* data;
    const TD* arrayType;
    bool convert;
    int32_t flags;
    // Whether a count of -1 is accepted for arrays.
    bool allowToEnd;
};

// Seeks, then takes one of three ways: text when there is no data type, one value when there is no
// count, else an array. The caller must hold the record's mutex, since the seek and the transfers
// share the file's position.
MgErr ReadByteStream(FileRefnum fd, const StreamRead& r) {
    CurrentRead cur(fd);
    MgErr err = FMSeek(fd, r.offset, r.fmMode);
    if (!err) {
        int32_t n = r.count ? GetIn(r.count) : 0;
        if (!r.dataType) {
            LStrHandle* hp = static_cast<LStrHandle*>(r.data);
            // ReadLineToLStr needs a handle to work in, so a line read without an output goes into
            // this one, which is then thrown away. ReadBytesToLStr takes a null output as a skip.
            LStrHandle temp = nullptr;
            if (r.lineMode) {
                err = ReadLineToLStr(fd, n, hp ? hp : &temp);
                if (temp) DSDisposeHandle(reinterpret_cast<UHandle>(temp));
            } else {
                err = ReadBytesToLStr(fd, n, hp);
            }
            // Text cut short by the end of the file is converted as well, since the caller keeps
            // it.
            if ((!err || err == fEOF) && r.convert && hp && *hp) {
                // The conversion runs to the end of the block: cut it to the text.
                MgErr c = DSSetHandleSize(reinterpret_cast<UHandle>(*hp), (**hp)->cnt + 4);
                if (!c) c = HLineEndsToLF(reinterpret_cast<UHandle>(*hp), 4, 0, 0);
                if (c) err = c;
                else (**hp)->cnt = DSGetHandleSize(reinterpret_cast<UHandle>(*hp)) - 4;
            }
        } else if (!r.count) {
            err = UnFlattenReadDataChecked(r.dataType, r.data, FileReadProc, cur.Ctx(), r.flags);
        } else {
            err = ReadCounted(fd, r.count, r.dataType, r.arrayType, r.data, r.flags, r.allowToEnd, cur.Ctx());
        }
    }
    // Reported after failures too, so the caller learns where the file was left.
    if (r.positionOut) {
        int32_t pos = 0;
        FMTell(fd, &pos);
        PutOut(r.positionOut, pos);
    }
    return err;
}

// Resets the output of a failed read (4 keeps what was read).
void ResetOnError(MgErr err, const StreamRead& r) {
    // Text reads carry no type, so their string stays as the read left it.
    if (!err || err == fEOF || !r.data) return;
    if (r.count && r.arrayType) Empty(r.arrayType, r.data);
    else if (r.dataType) Empty(r.dataType, r.data);
}

}  // namespace

MgErr FileEnsureBytesLeft(void* context, int32_t count) {
    ReadContext* ctx = static_cast<ReadContext*>(context);
    // The pointer is only compared, not followed, until it is known to be this thread's own
    // context. Another reader's context can therefore be of any type.
    if (!ctx || ctx != tCurrentRead) return noErr;
    if (ctx->positioned) {
        if (ctx->size - ctx->pos >= count) return noErr;
        ctx->pos = ctx->size;
        return fEOF;
    }
    return BytesLeft(ctx->fd) >= count ? noErr : AtEnd(ctx->fd);
}

int32_t BytesLeft(FileRefnum fd) {
    int32_t pos = 0, size = 0;
    // A file that cannot be measured counts as having nothing left, which callers cannot tell from
    // its end. A position beyond the end gives 0 too.
    if (FMTell(fd, &pos) || FGetEOF(fd, &size)) return 0;
    return size > pos ? size - pos : 0;
}

// Starts at the file's current position and moves it; the caller must keep others off the file
// meanwhile.
MgErr ReadFlatValue(FileRefnum fd, const TD* td, void* data, int32_t flags) {
    CurrentRead cur(fd);
    return UnFlattenReadData(td, data, FileReadProc, cur.Ctx(), flags);
}

MgErr ReadFlatValueAt(FileRefnum fd, int32_t offset, int32_t size, const TD* td, void* data, int32_t flags) {
    // An offset equal to size passes, and then the first byte wanted gives fEOF.
    if (offset < 0 || size < offset) return fEOF;
    uint8_t buffer[kReadAtChunk];
    CurrentRead cur(fd);
    ReadContext* ctx = cur.Ctx();
    ctx->positioned = true;
    ctx->pos = offset;
    ctx->size = size;
    ctx->buf = buffer;
    return UnFlattenReadData(td, data, FileReadProc, ctx, flags);
}

// Reads n bytes, or up to the end for -1, into a string that is resized or, when *hp is null,
// made. A null hp skips the bytes instead. After a short read the string holds what arrived. A
// read to the end answers fEOF even when it succeeds.
MgErr ReadBytesToLStr(FileRefnum fd, int32_t n, LStrHandle* hp) {
    if (n < -1) return mgArgErr;
    if (hp && n == 0) {
        if (!*hp) *hp = reinterpret_cast<LStrHandle>(DSNewHClr(4));
        else if (DSSetHandleSize(reinterpret_cast<UHandle>(*hp), 4) == noErr) (**hp)->cnt = 0;
        return *hp ? noErr : mFullErr;
    }
    bool eof = false;
    // Large counts are checked against the file before any memory is taken, so a wild count costs
    // no more than the file's size. Smaller ones are simply tried.
    if (n == -1 || n > kReadMeasureAbove) {
        int32_t left = BytesLeft(fd);
        if (n == -1 || left < n) {
            n = left;
            eof = true;
        }
    }
    // A skip of a count that was not measured above relies on FMSeek alone.
    if (!hp) {
        MgErr err = FMSeek(fd, n, fCurrent);
        return err ? err : eof ? fEOF : noErr;
    }
    UHandle h = reinterpret_cast<UHandle>(*hp);
    // The 4 extra bytes are the count word in front of the text.
    MgErr err = h ? DSSetHandleSize(h, n + 4) : ((h = DSNewHandle(n + 4)) ? noErr : mFullErr);
    if (err) return err;
    *hp = reinterpret_cast<LStrHandle>(h);
    int32_t actual = 0;
    err = n > 0 ? FMRead(fd, n, &actual, (**hp)->str) : noErr;
    (**hp)->cnt = actual;
    // Cuts off the part that was not filled. If 250 bytes are asked and 100 arrive, a block of 254
    // becomes one of 104.
    if (actual < n) DSSetHandleSize(h, actual + 4);
    if (err) return err;
    return eof ? fEOF : noErr;
}

// Reads up to and including a line end: CR, LF or CR LF. With n of 1 or more the line stops after
// n bytes, with any other n it is unlimited. It reads chunks of kLineChunk bytes and seeks back
// over what follows the line end. hp must not be null; a string already there is reused.
MgErr ReadLineToLStr(FileRefnum fd, int32_t n, LStrHandle* hp) {
    bool limited = n >= 1;
    UHandle h = reinterpret_cast<UHandle>(*hp);
    if (!h && !(h = DSNewHandle(4 + kLineChunk))) return mFullErr;
    *hp = reinterpret_cast<LStrHandle>(h);
    (**hp)->cnt = 0;
    int32_t kept = 0;
    for (;;) {
        // Never 0, because the loop returns as soon as kept reaches n. The last chunk shrinks so
        // that the limit is not passed.
        int32_t ask = limited && n - kept < kLineChunk ? n - kept : kLineChunk;
        // The additional byte is room for the one read ahead after a CR that ends the chunk.
        if (DSGetHandleSize(h) < 4 + kept + ask + 1) {
            if (DSSetHandleSize(h, 4 + kept + ask + 1)) {
                (**hp)->cnt = kept;
                return mFullErr;
            }
        }
        // Taken after the resize, which may have moved the block.
        uint8_t* chunk = (**hp)->str + kept;
        int32_t got = 0;
        MgErr err = FMRead(fd, ask, &got, chunk);
        if (err && err != fEOF) {
            (**hp)->cnt = kept;
            return err;
        }
        int32_t end = -1;
        for (int32_t i = 0; i < got; ++i)
            if (chunk[i] == '\r' || chunk[i] == '\n') {
                end = i + 1;
                if (chunk[i] == '\r') {
                    if (i + 1 < got) {
                        if (chunk[i + 1] == '\n') end = i + 2;
                    } else if (got == ask) {
                        // The CR ends a full chunk: an LF may follow it.
                        int32_t one = 0;
                        FMRead(fd, 1, &one, chunk + got);
                        if (one == 1) {
                            // If the CR was already byte n, the LF does not fit within the limit.
                            // It stays in the file, and the next line read begins with it.
                            bool lf = chunk[got] == '\n' && !(limited && kept + got == n);
                            if (lf) {
                                ++got;
                                end = i + 2;
                            } else {
                                // The byte belongs to the next line, so it is given back.
                                FMSeek(fd, -1, fCurrent);
                            }
                        }
                    }
                }
                break;
            }
        if (end >= 0) {
            // With "ab", CR, LF, "cd" in one chunk, end is 4 and got is 6, so the position goes
            // back 2 bytes to the "c".
            if (got > end) FMSeek(fd, end - got, fCurrent);
            // The block stays as large as the chunk: the next line reuses it.
            kept += end;
            (**hp)->cnt = kept;
            return noErr;
        }
        kept += got;
        (**hp)->cnt = kept;
        // No line end was found and the file is used up: the last line is returned without one,
        // along with fEOF. This is tested before the limit, so a short chunk is always reported as
        // the end.
        if (got < ask || err == fEOF) {
            DSSetHandleSize(h, 4 + kept);
            return fEOF;
        }
        if (limited && kept >= n) {
            DSSetHandleSize(h, 4 + kept);
            return noErr;
        }
    }
}

// Shapes an array that received n elements to the dimensions asked, cut down by TrimDims, and
// makes its block fit. For {4, 5} and n = 7 the result is {2, 5}: 10 elements, 3 of them padding.
// With fixed set, the elements must be of fixed size and the block must exist. asked is not
// changed.
MgErr TrimReadArray(ArrayHandle* ah, const TD* arrayType, int32_t n, bool fixed, const int32_t* asked) {
    if (!ah) {
        DBAssert(kFileIOSrc, kNoArrayLine, "TrimReadArray: no array", kEmptyCtx);
        return mgArgErr;
    }
    const TD* arr = TDSkipNamed(arrayType).Get();
    int32_t ndims = *TDWord4(arr);
    if (ndims < 1 || ndims > kMaxDims) return mgArgErr;
    const TD* elem = TDArrayElemTD(arr).Get();
    int32_t dims[kMaxDims];
    for (int32_t i = 0; i < ndims; ++i) dims[i] = asked[i];
    TrimDims(dims, ndims, n);
    int64_t total = Product(dims, ndims);
    MgErr err;
    if (fixed) {
        if (!TDIsFixedSize(elem)) {
            DBAssert(kFileIOSrc, kNotFixedLine, "TrimReadArray: elements not of fixed size", kEmptyCtx);
            return mgArgErr;
        }
        if (!*ah) {
            DBAssert(kFileIOSrc, kNoArrayLine, "TrimReadArray: no array", kEmptyCtx);
            return mgArgErr;
        }
        int32_t size = DataSize(elem), first = AlignDatum(elem, 4 * ndims);
        err = DSSetHandleSize(reinterpret_cast<UHandle>(*ah), static_cast<int32_t>(first + total * size));
        // The resize alone does not clear the padding, and its bytes may be left over from before.
        if (!err && total > n && n >= 0)
            memset(reinterpret_cast<uint8_t*>(**ah) + first + int64_t(n) * size, 0,
                   static_cast<size_t>((total - n) * size));
    } else {
        // Elements with handles go through ArrayHandleResize, since a plain change of the block's
        // size would ignore what they own.
        err = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(total));
    }
    if (err) return err;
    if (*ah)
        for (int32_t i = 0; i < ndims; ++i) (**ah)->dimSize[i] = dims[i];
    return noErr;
}

// ---- reading ----

extern "C" MgErr ReadFileNode(const FileReadBlock* block, const int32_t* count, int32_t lineMode,
                              int32_t* positionOut, void* data, const TD* const* arrayType, int32_t arrayOffset,
                              int32_t flags) {
    if (!block) return mgArgErr;
    FileReadBlock b;
    memcpy(&b, block, sizeof b);
    StreamRead r{};
    // 0, 1 and 2 become the file manager's start, end and current. Other values are turned away by
    // ValidMode before this is used.
    r.fmMode = b.mode + 1;
    r.offset = b.offset;
    r.count = count;
    r.dataType = TDAt(b.dataType, b.dataTypeOffset);
    r.lineMode = lineMode != 0;
    r.positionOut = positionOut;
    r.data = data;
    r.arrayType = TDAt(arrayType, arrayOffset);
    r.convert = b.convertLineEnds != 0;
    r.flags = (flags & kOlderFormBit) ? kReadOlderForm : 0;
    FileRefUse use(b.refnum);
    // Stands when the refnum is dead, the mode is unknown or a count is negative; the output is
    // then reset as after a failed read.
    MgErr err = mgArgErr;
    bool counts = true;
    if (count) {
        int32_t n = r.arrayType && TDCode(TDSkipNamed(r.arrayType).Get()) == tc::Array
                        ? *TDWord4(TDSkipNamed(r.arrayType))
                        : 1;
        // Every dimension's count must be 0 or more: reading to the end with -1 is not offered by
        // this entry. Without an array type there is one word to check.
        for (int32_t i = 0; i < n && counts; ++i) counts = GetIn(count + i) >= 0;
    }
    if (use.Lock() && ValidMode(b.mode) && counts) {
        const TD* refType = TDAt(b.refType, b.refTypeOffset);
        if (IsDatalogRefnumTD(refType)) {
            err = ReadDatalog(use.Rec(), refType, r.fmMode, r.offset, count, positionOut, data, r.arrayType, r.flags);
        } else {
            err = ReadByteStream(use.File(), r);
        }
    }
    ResetOnError(err, r);
    return err;
}

// Reads from a refnum or, with byPath set, from a file that it opens read-only, the first word
// then being the Path itself. It continues from the current position and treats the file as a byte
// stream. A file opened here stays open only if the caller takes the refnum.
extern "C" MgErr ReadFromPathNode(uint32_t refnumOrPath, int32_t byPath, uint32_t* refnumOut, const int32_t* count,
                                  void* data, int32_t arrayOffset, const TD* dataType, const TD* const* arrayType,
                                  int32_t byteOrder, int32_t flags) {
    StreamRead r{};
    r.fmMode = fCurrent;
    r.count = count;
    r.dataType = dataType;
    r.data = data;
    r.arrayType = TDAt(arrayType, arrayOffset);
    r.flags = ((flags & kOlderFormBit) ? kReadOlderForm : 0) | (byteOrder == 0 ? kReadNativeOrder : 0);
    r.allowToEnd = true;
    // Set before anything can fail, so that a failed open leaves 0.
    PutOut<uint32_t>(refnumOut, 0);
    uint32_t refnum = refnumOrPath;
    MgErr err = noErr;
    if (byPath) {
        err = OpenCreateReplaceNode(reinterpret_cast<Path>(static_cast<uintptr_t>(refnumOrPath)), kFileOpOpen,
                                    openReadOnly, &refnum);
        if (err) {
            Empty(r.arrayType ? r.arrayType : r.dataType, data);
            return err;
        }
    }
    {
        // The block around this lookup ends it before the close below, so the close does not meet
        // this call's own hold on the record.
        FileRefUse use(refnum);
        if (!use.Lock()) err = mgArgErr;
        else if (count && GetIn(count) < -1) err = mgArgErr;
        else err = ReadByteStream(use.File(), r);
    }
    if (err && err != fEOF) Empty(r.arrayType ? r.arrayType : r.dataType, data);
    // The refnum is handed over even after a failed read, and closing it is then the caller's
    // part. A refnum that came in from the caller is never closed here.
    if (refnumOut) PutOut(refnumOut, refnum);
    else if (byPath) CloseFileRefNum(refnum);
    return err;
}

// ---- writing ----

namespace {

struct StreamWrite {
    // Puts the length before a string, or keeps the dimension words of an array. Other types are
    // written alike either way.
    bool header;
    int32_t fmMode;
    int32_t offset;
    const void* data;
    const TD* dataType;
    // Concerns strings alone.
    bool crlf;
    bool older;
};

// One FMWrite of the bytes, from a buffer of the stack when they fit.
MgErr WriteWithHeader(FileRefnum fd, bool header, const uint8_t* bytes, int32_t n) {
    // Without a header the caller's bytes go out directly, with no copy.
    if (!header) return FMWrite(fd, n, nullptr, bytes);
    uint8_t local[512];
    uint8_t* buf = local;
    // Up to 508 bytes of text fit on the stack beside the count word; more takes a block, freed
    // below.
    if (n + 4 > static_cast<int32_t>(sizeof local)) {
        buf = DSNewPtr(n + 4);
        if (!buf) return mFullErr;
    }
    PutBE32(buf, static_cast<uint32_t>(n));
    if (n > 0) memcpy(buf + 4, bytes, static_cast<size_t>(n));
    MgErr err = FMWrite(fd, n + 4, nullptr, buf);
    if (buf != local) DSDisposePtr(buf);
    return err;
}

// Strings are written from their own bytes, everything else through its flat form. The caller
// holds the record's mutex, as the seek and the write belong together.
MgErr WriteByteStream(FileRefnum fd, const StreamWrite& w) {
    MgErr err = FMSeek(fd, w.offset, w.fmMode);
    if (err) return err;
    const TD* t = TDSkipNamed(w.dataType).Get();
    uint8_t code = TDCode(t);
    if (code == tc::String || code == tc::StrSlice) {
        const uint8_t* bytes = nullptr;
        int32_t n = 0;
        if (code == tc::String) {
            // A null string, or no data at all, is written as an empty one: nothing, or a count of
            // 0 when a header is asked.
            LStrHandle s = w.data ? GetIn(static_cast<const LStrHandle*>(w.data)) : nullptr;
            if (s && *s) {
                bytes = (*s)->str;
                n = (*s)->cnt;
            }
        } else {
            StrSlice sl;
            if (!w.data) return mgArgErr;
            memcpy(&sl, w.data, sizeof sl);
            // Only slices of kind 1 are taken, and a null pointer only when the length is 0.
            if (sl.kind != 1 || sl.length < 0 || (sl.length > 0 && !sl.bytes)) return mgArgErr;
            bytes = sl.bytes;
            n = sl.length;
        }
        if (n < 0) return mgArgErr;
        if (!w.crlf) return WriteWithHeader(fd, w.header, bytes, n);
        // The conversion changes the block and its size, so it works on a copy and the caller's
        // string stays as it was. The header then counts the converted text.
        UHandle h = DSNewHandle(n);
        if (!h) return mFullErr;
        if (n > 0) memcpy(*h, bytes, static_cast<size_t>(n));
        err = HLineEndsToCRLF(h, 0, 0, 0);
        if (!err) err = WriteWithHeader(fd, w.header, *h, DSGetHandleSize(h));
        DSDisposeHandle(h);
        return err;
    }
    UHandle h = FlattenToNewHandle(nullptr, w.dataType, w.data, w.older ? kFlatOldBoolean : 0);
    if (!h) return mFullErr;
    // The flat form of an array begins with one 4-byte word per dimension. Without a header these
    // are passed over, 8 bytes for two dimensions.
    int32_t skip = !w.header && code == tc::Array ? 4 * *TDWord4(TDPtr(t)) : 0;
    int32_t size = AZGetHandleSize(h);
    err = FMWrite(fd, size - skip, nullptr, *h + skip);
    // This handle comes from the application zone, so it is measured and freed with the AZ calls,
    // unlike the DS handle above.
    AZDisposeHandle(h);
    return err;
}

void TellInto(FileRefnum fd, int32_t* out) {
    if (!out) return;
    int32_t pos = 0;
    FMTell(fd, &pos);
    PutOut(out, pos);
}

}  // namespace

extern "C" MgErr WriteFileNode(uint32_t refnum, const TD* refType, int32_t mode, int32_t offset, const TD* dataType,
                               const void* data, int32_t* positionOut, int32_t flags) {
    FileRefUse use(refnum);
    if (!use.Lock()) {
        // With no live file there is no position to tell, so 0 is given.
        PutOut(positionOut, 0);
        return mgArgErr;
    }
    MgErr err = mgArgErr;
    if (ValidMode(mode) && dataType) {
        if (IsDatalogRefnumTD(refType)) {
            // Records are appended whatever mode and offset say, and the position comes from the
            // callee, not from TellInto.
            err = AppendDatalogRecords(use.Rec(), refType, data, dataType, positionOut);
            return err;
        }
        StreamWrite w{(flags & kWriteHeader) != 0, mode + 1, offset, data, dataType, (flags & kWriteCRLF) != 0,
                      (flags & kWriteOlderForm) != 0};
        err = WriteByteStream(use.File(), w);
    }
    TellInto(use.File(), positionOut);
    return err;
}

// ---- position, size, locks ----

extern "C" MgErr SetFilePosNode(uint32_t refnum, const TD* const* refType, int32_t refOffset, int32_t mode,
                                int32_t offset, int32_t* positionOut, int32_t flattenFlags) {
    FileRefUse use(refnum);
    if (!use.Lock()) {
        PutOut(positionOut, 0);
        return mgArgErr;
    }
    const TD* rt = TDAt(refType, refOffset);
    if (IsDatalogRefnumTD(rt)) {
        if (!ValidMode(mode)) {
            // For datalog files a position is a record number, so the record's own counter is
            // reported, not the byte position.
            PutOut(positionOut, use.Rec()->currentRecord);
            return mgArgErr;
        }
        return DatalogSeek(use.Rec(), rt, mode + 1, offset, flattenFlags, positionOut);
    }
    // After a refused mode or a failed seek the position is still reported, showing where the file
    // stands.
    MgErr err = ValidMode(mode) ? FMSeek(use.File(), offset, mode + 1) : mgArgErr;
    TellInto(use.File(), positionOut);
    return err;
}

extern "C" MgErr FileEOFNode(uint32_t refnum, const TD* const* refType, int32_t refOffset, int32_t mode,
                             int32_t offset, int32_t* sizeOut) {
    // Each failure below can then return directly and leave 0.
    PutOut(sizeOut, 0);
    FileRefUse use(refnum);
    if (!use.Lock() || !ValidMode(mode)) return mgArgErr;
    const TD* rt = TDAt(refType, refOffset);
    // Datalog files are only counted, in records; offset has no effect on them and their size is
    // not changed here.
    if (IsDatalogRefnumTD(rt)) {
        int32_t n = 0;
        MgErr err = DatalogRecordCount(use.Rec(), &n);
        PutOut(sizeOut, err ? 0 : n);
        return err;
    }
    FileRefnum fd = use.File();
    int32_t size = 0;
    MgErr err = FGetEOF(fd, &size);
    if (err) return err;
    // The end plus 0 is the plain question for the size. Any other pair sets it: in a file of 100
    // bytes, end and -20 cut it to 80, while start and 0 empty it.
    if (mode == 1 && offset == 0) {
        PutOut(sizeOut, size);
        return noErr;
    }
    int32_t base = 0;
    if (mode == 1) base = size;
    else if (mode == 2 && (err = FMTell(fd, &base)) != noErr) return err;
    // Added in 64 bits, so that a sum beyond the int32_t range is refused and does not wrap round.
    int64_t target = int64_t(base) + offset;
    if (target < 0 || target > INT32_MAX) return mgArgErr;
    if ((err = FSetEOF(fd, static_cast<int32_t>(target))) != noErr) return err;
    PutOut(sizeOut, static_cast<int32_t>(target));
    return noErr;
}

extern "C" MgErr LockRangeNode(uint32_t refnum, int32_t mode, int32_t offset, int32_t length, int32_t lock) {
    // Arguments are checked before the refnum, but a dead refnum is still an error for an empty
    // range.
    if (!ValidMode(mode) || length < 0) return mgArgErr;
    FileRefUse use(refnum);
    if (!use.Lock()) return mgArgErr;
    // An empty range locks nothing.
    if (length == 0) return noErr;
    return FLockOrUnlockRange(use.File(), mode + 1, offset, length, lock != 0);
}
