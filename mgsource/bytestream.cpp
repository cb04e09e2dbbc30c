// Byte streams over memory and over open files (source "ByteStream"), and
// the number-text readers that parse straight from a stream.
#include "mgsource/bytestream.h"

#include <cstdarg>
#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/printf.h"

// ---- memory ----

MemByteStream::MemByteStream(LStrHandle s) { Attach(s); }

MemByteStream::MemByteStream(void* buffer, int32_t length) {
    // A buffer of length 0 still makes a valid stream, because IsValid looks at start_ and not at
    // remaining.
    if (buffer && length >= 0) {
        start_ = cur_ = static_cast<uint8_t*>(buffer);
        remaining = length;
    }
}

// Clears the old state first, so a null or empty handle leaves the stream invalid with nothing
// remaining. The stream keeps a raw pointer into the string's block: the block must not move or go
// away while the stream is in use.
int32_t MemByteStream::Attach(LStrHandle s) {
    start_ = cur_ = nullptr;
    remaining = 0;
    if (s && *s) {
        start_ = cur_ = (*s)->str;
        remaining = (*s)->cnt > 0 ? (*s)->cnt : 0;
    }
    return remaining;
}

int32_t MemByteStream::Position() { return static_cast<int32_t>(cur_ - start_); }
Bool32 MemByteStream::IsValid() { return start_ != nullptr; }

// Clamps at both ends, and still moves when it answers fEOF. With 10 bytes at position 4, Seek(9)
// stops at 10 with 0 remaining and Seek(-7) stops at 0 with 10 remaining. Position plus remaining
// stays the same throughout.
MgErr MemByteStream::Seek(int32_t delta) {
    if (!start_) return mgArgErr;
    int32_t pos = Position();
    if (delta > remaining) {
        cur_ += remaining;
        remaining = 0;
        return fEOF;
    }
    if (delta < -pos) {
        cur_ = start_;
        remaining += pos;
        return fEOF;
    }
    cur_ += delta;
    remaining -= delta;
    return noErr;
}

MgErr MemByteStream::Peek(uint8_t* b) {
    if (!b) return mgArgErr;
    if (remaining <= 0) {
        *b = 0;
        return fEOF;
    }
    *b = *cur_;
    return noErr;
}

// Peek does the checks, so on an error the position has not moved and at the end the byte reads as
// 0.
MgErr MemByteStream::ReadByte(uint8_t* b) {
    MgErr err = Peek(b);
    if (err == noErr) {
        ++cur_;
        --remaining;
    }
    return err;
}

// A short read is not lost: the bytes that were left are copied, got tells how many, and the
// result is fEOF. A count of 0 succeeds before the other arguments are looked at.
MgErr MemByteStream::ReadBytes(int32_t count, int32_t* got, void* buffer) {
    if (got) *got = 0;
    if (count == 0) return noErr;
    if (!start_ || count < 0 || !buffer) return mgArgErr;
    int32_t n = count > remaining ? remaining : count;
    memcpy(buffer, cur_, static_cast<size_t>(n));
    cur_ += n;
    remaining -= n;
    if (got) *got = n;
    return n < count ? fEOF : noErr;
}

MgErr MemByteStream::WriteByte(uint8_t b) {
    if (remaining <= 0) return fEOF;
    *cur_++ = b;
    --remaining;
    return noErr;
}

// Overwrites in place and cannot grow the block. Writing 5 bytes with 3 remaining stores 3 and
// returns fEOF.
MgErr MemByteStream::WriteBytes(const void* buffer, int32_t count) {
    if (count < 0 || (count > 0 && !buffer)) return mgArgErr;
    int32_t n = count > remaining ? remaining : count;
    if (n > 0) memcpy(cur_, buffer, static_cast<size_t>(n));
    cur_ += n;
    remaining -= n;
    return n < count ? fEOF : noErr;
}

MgErr MemByteStream::Fill(uint8_t b, int32_t count) {
    if (count < 0) return mgArgErr;
    int32_t n = count > remaining ? remaining : count;
    if (n > 0) memset(cur_, b, static_cast<size_t>(n));
    cur_ += n;
    remaining -= n;
    return n < count ? fEOF : noErr;
}

int32_t MemByteStream::Printf(ConstCStr fmt, ...) {
    if (!fmt || !start_) return 0;
    va_list args;
    va_start(args, fmt);
    int32_t n = SPrintfv(reinterpret_cast<CStr>(cur_), remaining, fmt, static_cast<int32_t>(strlen(fmt)), args);
    va_end(args);
    // The returned length is held to 0..remaining, so cur_ cannot leave the block whatever the
    // formatter reports. The caller gets the number of bytes moved over, not the untruncated
    // length.
    if (n < 0) n = 0;
    if (n > remaining) n = remaining;
    cur_ += n;
    remaining -= n;
    return n;
}

// All or nothing, unlike Seek: when fewer than count bytes are left it returns null and does not
// move. The pointer goes straight into the stream's own memory, so there is nothing to release
// later.
const uint8_t* MemByteStream::Skip(int32_t count) {
    if (!start_ || count < 0 || count > remaining) return nullptr;
    const uint8_t* p = cur_;
    cur_ += count;
    remaining -= count;
    return p;
}

void MemByteStream::ReleaseSkipped() {}

// ---- file ----

FileByteStream::~FileByteStream() {
    if (fd_) {
        // Loading and writing back leave the file's mark at the window's start. The mark is put at
        // the stream's position here, so whoever uses the file next goes on from there. The file
        // itself stays open.
        WriteBack();
        FMSeek(fd_, Position(), fStart);
    }
    ReleaseSkipped();
}

// 0, or 20 bytes before the 1 KB boundary at or below pos, so that a step
// back over the boundary stays inside the window.
int32_t FileByteStream::WindowStartFor(int32_t pos) {
    // Position 2500 rounds down to 2048 and gives a window at 2028, index 472. Position 1000 gives
    // window 0, index 1000. Past the first kilobyte the index is thus at least 20.
    int32_t r = pos / kStreamWindowStep * kStreamWindowStep;
    return r > 0 ? r - kStreamWindowMargin : 0;
}

MgErr FileByteStream::Attach(uint32_t refnum) {
    FileRefnum fd = nullptr;
    // A refnum that does not resolve returns here, with the file attached before still in place.
    MgErr err = FRefNumToFD(refnum, &fd);
    if (err) return err;
    return AttachFile(fd);
}

MgErr FileByteStream::AttachFile(FileRefnum fd) {
    // Buffered bytes belong to the old file and must go out before fd_ changes.
    if (fd_) WriteBack();
    fd_ = nullptr;
    remaining = 0;
    loaded_ = dirty_ = 0;
    index_ = windowOffset_ = dirtyEnd_ = 0;
    if (!fd) return mgArgErr;
    int32_t size = 0, pos = 0;
    MgErr err = FGetEOF(fd, &size);
    if (!err) err = FMTell(fd, &pos);
    if (err) return err;
    // Set only once size and position are known, so a failed attach leaves the stream invalid. The
    // stream starts at the file's current mark, and the window is not read until something needs
    // it.
    fd_ = fd;
    remaining = size > pos ? size - pos : 0;
    windowOffset_ = WindowStartFor(pos);
    index_ = pos - windowOffset_;
    return noErr;
}

int32_t FileByteStream::Position() { return windowOffset_ + index_; }
Bool32 FileByteStream::IsValid() { return fd_ != nullptr; }

// Reads from the window's start up to the stream's end, at most one window. With index 472 and 100
// remaining it asks for 572 bytes. It overwrites window_, so changed bytes must have been written
// back before.
MgErr FileByteStream::LoadWindow() {
    if (!fd_) return mgArgErr;
    int32_t want = index_ + remaining;
    if (want > kStreamWindowSize) want = kStreamWindowSize;
    MgErr err = FMSeek(fd_, windowOffset_, fStart);
    int32_t got = 0;
    if (!err && want > 0) err = FMRead(fd_, want, &got, window_);
    if (err == fEOF) err = noErr;  // the file ended early: the rest reads as zeros
    if (got < want) memset(window_ + got, 0, static_cast<size_t>(want - got));
    MgErr err2 = FMSeek(fd_, windowOffset_, fStart);
    if (err) return err;
    if (err2) return err2;
    loaded_ = 1;
    return noErr;
}

// Writes from the window's start, not just the changed bytes, which is why the writers load the
// window before they change it. It relies on windowOffset_ and so has to run before the window
// moves.
MgErr FileByteStream::WriteBack() {
    if (!dirty_ || !fd_) return noErr;
    int32_t n = index_ + remaining;
    // Covers a write followed by a step back and another write. After 30 bytes at index 20,
    // Seek(-40) and one WriteByte, index_ is 11 with 0 remaining, yet dirtyEnd_ is still 50 and
    // all 50 bytes go out.
    if (n < dirtyEnd_) n = dirtyEnd_;
    if (n > kStreamWindowSize) n = kStreamWindowSize;
    MgErr err = FMSeek(fd_, windowOffset_, fStart);
    int32_t written = 0;
    // Written back, not synced: a stream is not a durability point, and a
    // sync for every window made each kilobyte cost a disk round trip.
    if (!err && n > 0) err = FMWrite(fd_, n, &written, window_);
    MgErr err2 = FMSeek(fd_, windowOffset_, fStart);
    if (err) return err;
    if (err2) return err2;
    // Cleared only after both file calls succeed, so after an error the bytes stay marked for
    // another try.
    dirty_ = 0;
    dirtyEnd_ = 0;
    return noErr;
}

MgErr FileByteStream::Seek(int32_t delta) {
    if (!fd_) return mgArgErr;
    if (delta == 0) return noErr;
    MgErr result = noErr;
    if (delta > remaining) {
        delta = remaining;
        result = fEOF;
    }
    int32_t newIndex = index_ + delta;
    // Within the first 1 KB of the window only the counters change: no file access, and a dirty
    // window stays dirty.
    if (newIndex > 0 && newIndex < kStreamWindowStep) {
        index_ = newIndex;
        remaining -= delta;
        return result;
    }
    MgErr err = WriteBack();
    if (err) return err;
    int32_t old = Position();
    int32_t target = old + delta;
    if (target < 0) {
        target = 0;
        result = fEOF;
    }
    // From window 0 and index 1000, Seek(50) gives target 1050, so the window moves to 1004 and
    // the index becomes 46. The contents are marked unloaded only if the start really changed.
    int32_t off = WindowStartFor(target);
    if (off != windowOffset_) loaded_ = 0;
    windowOffset_ = off;
    index_ = target - off;
    // Uses the clamped target, so position plus remaining still gives the stream's end.
    remaining -= target - old;
    return result;
}

MgErr FileByteStream::Peek(uint8_t* b) {
    if (!b) return mgArgErr;
    *b = 0;
    if (!fd_) return mgArgErr;
    MgErr err = WriteBack();
    if (err) return err;
    if (remaining <= 0) return fEOF;
    if (index_ >= kStreamWindowSize) {  // only after a buffered write, which leaves nothing to read
        int32_t pos = Position();
        windowOffset_ = WindowStartFor(pos);
        index_ = pos - windowOffset_;
        loaded_ = 0;
    }
    if (!loaded_ && (err = LoadWindow()) != noErr) return err;
    *b = window_[index_];
    return noErr;
}

MgErr FileByteStream::ReadByte(uint8_t* b) {
    if (!b) return mgArgErr;
    *b = 0;
    if (!fd_) return mgArgErr;
    MgErr err = WriteBack();
    if (err) return err;
    if (remaining <= 0) return fEOF;
    // Moves first, then reads the byte behind. For the last byte of a 1024-byte file the target is
    // 1024: window 1004, index 20, 0 remaining. LoadWindow then reads 20 bytes, and the wanted one
    // is at index 19.
    if ((err = Seek(1)) != noErr) return err;
    // The byte just passed is at index - 1: the margin keeps it in a new window.
    if (!loaded_ && (err = LoadWindow()) != noErr) return err;
    *b = window_[index_ - 1];
    return noErr;
}

MgErr FileByteStream::ReadBytes(int32_t count, int32_t* got, void* buffer) {
    if (got) *got = 0;
    if (!fd_) return mgArgErr;
    MgErr err = WriteBack();
    if (err) return err;
    MgErr result = noErr;
    if (count > remaining) {
        count = remaining;
        result = fEOF;
    }
    // After the clamp a count of 0 means either nothing was asked for (noErr) or the stream is at
    // its end (fEOF).
    if (count == 0) return result;
    if (count < 0 || !buffer) return mgArgErr;
    int32_t n = 0;
    if (loaded_ && index_ + count <= kStreamWindowSize) {
        memcpy(buffer, window_ + index_, static_cast<size_t>(count));
        n = count;
    } else {
        // Bytes not wholly in a loaded window come straight from the file into the caller's
        // buffer. The mark rests at the window's start, so it is set to the position first and put
        // back afterwards.
        err = FMSeek(fd_, Position(), fStart);
        if (!err) err = FMRead(fd_, count, &n, buffer);
        if (n < 0) n = 0;
        MgErr err2 = FMSeek(fd_, windowOffset_, fStart);
        if (!err) err = err2;
    }
    // Moves by what was really read, even after an error, so position and got agree.
    MgErr serr = Seek(n);
    if (got) *got = n;
    // A read error of the file is the caller's to see, not only a short count.
    if (err) return err;
    return serr ? serr : result;
}

MgErr FileByteStream::WriteByte(uint8_t b) {
    if (!fd_) return mgArgErr;
    MgErr err;
    // A buffered write may end exactly at the window's end, where there is no slot for the next
    // byte, so the window is written out and moved first.
    if (index_ >= kStreamWindowSize) {
        if ((err = WriteBack()) != noErr) return err;
        int32_t pos = Position();
        windowOffset_ = WindowStartFor(pos);
        index_ = pos - windowOffset_;
        loaded_ = 0;
    }
    // Loaded before the change, because WriteBack later writes the window from its start and would
    // otherwise put stale bytes over the file's.
    if (!loaded_ && (err = LoadWindow()) != noErr) return err;
    window_[index_] = b;
    dirty_ = 1;
    if (dirtyEnd_ < index_ + 1) dirtyEnd_ = index_ + 1;
    // Seek(1) takes this 1 down to 0; with 0 it would clamp the step and answer fEOF.
    remaining = 1;  // the write position is the stream's end now
    return Seek(1);
}

MgErr FileByteStream::WriteBytes(const void* buffer, int32_t count) {
    if (!fd_ || count < 0 || (count > 0 && !buffer)) return mgArgErr;
    if (count == 0) return noErr;
    MgErr err;
    // What fits is only buffered and reaches the file with a later WriteBack. Anything larger goes
    // directly to the file, after the pending bytes.
    if (index_ + count <= kStreamWindowSize) {
        if (!loaded_ && (err = LoadWindow()) != noErr) return err;
        memcpy(window_ + index_, buffer, static_cast<size_t>(count));
        index_ += count;
        if (dirtyEnd_ < index_) dirtyEnd_ = index_;
        remaining = 0;
        dirty_ = 1;
        return noErr;
    }
    if ((err = WriteBack()) != noErr) return err;
    // The direct write changes the file behind the window, so its contents no longer count.
    loaded_ = 0;
    int32_t pos = Position();
    int32_t written = 0;
    err = FMSeek(fd_, pos, fStart);
    if (!err) err = FMWrite(fd_, count, &written, buffer);
    FMSeek(fd_, windowOffset_, fStart);
    if (written < 0) written = 0;
    // After a partial write the position follows the bytes written, and the error is still
    // returned.
    pos += written;
    remaining = 0;
    windowOffset_ = WindowStartFor(pos);
    index_ = pos - windowOffset_;
    return err;
}

// A fill is a write: it goes on past the file's end as writes do (a padded
// field formatted at the end of a file needs the whole fill).
MgErr FileByteStream::Fill(uint8_t b, int32_t count) {
    if (!fd_) return mgArgErr;
    uint8_t pad[64];
    memset(pad, b, sizeof pad);
    // Goes out in pieces of up to 64 bytes: 150 becomes 64, 64 and 22. A failed piece ends the
    // fill, with the earlier ones already written. A count of 0 or less writes nothing and returns
    // noErr.
    while (count > 0) {
        int32_t n = count < static_cast<int32_t>(sizeof pad) ? count : static_cast<int32_t>(sizeof pad);
        if (MgErr err = WriteBytes(pad, n)) return err;
        count -= n;
    }
    return noErr;
}

int32_t FileByteStream::Printf(ConstCStr fmt, ...) {
    if (!fd_ || !fmt) return -1;
    if (WriteBack() != noErr) return -1;
    loaded_ = 0;
    int32_t pos = Position();
    if (FMSeek(fd_, pos, fStart) != noErr) return -1;
    int32_t fmtLen = static_cast<int32_t>(strlen(fmt));
    va_list args, again;
    va_start(args, fmt);
    // The text is formatted twice, first to measure and then into a block of that size. The first
    // pass uses up its va_list, so the second needs a copy.
    va_copy(again, args);
    int32_t len = SPrintfv(nullptr, 0, fmt, fmtLen, args);
    va_end(args);
    // An empty text still gets a 1-byte block, so that null here means failure.
    UPtr block = len >= 0 ? DSNewPtr(len > 0 ? len : 1) : nullptr;
    if (!block) {
        va_end(again);
        return -1;
    }
    len = SPrintfv(reinterpret_cast<CStr>(block), len, fmt, fmtLen, again);
    va_end(again);
    int32_t written = 0;
    MgErr err = len > 0 ? FMWrite(fd_, len, &written, block) : noErr;
    DSDisposePtr(block);
    FMSeek(fd_, windowOffset_, fStart);
    if (written < 0) written = 0;
    pos += written;
    remaining = 0;
    windowOffset_ = WindowStartFor(pos);
    index_ = pos - windowOffset_;
    return err || written < len ? -1 : len;
}

// Returns a pointer to count bytes and moves past them. It points into the window when they fit
// there, so it holds only until the window is next loaded or written; larger skips get a block
// that the stream owns. Null means failure.
const uint8_t* FileByteStream::Skip(int32_t count) {
    if (!fd_) return nullptr;
    if (WriteBack() != noErr) {
        ReleaseSkipped();
        return nullptr;
    }
    if (count < 0 || count > remaining) return nullptr;
    if (index_ + count <= kStreamWindowSize) {
        if (!loaded_ && LoadWindow() != noErr) return nullptr;
        const uint8_t* p = window_ + index_;
        // Seek may move the window's start but does not touch window_, so p still points at the
        // skipped bytes.
        if (Seek(count) != noErr) return nullptr;
        return p;
    }
    uint8_t* dst;
    if (count >= kStreamWindowSize) {
        // One overflow block exists at a time: the next large skip frees the previous one, and its
        // pointer is dead from then on.
        ReleaseSkipped();
        overflow_ = DSNewPtr(count);
        if (!overflow_) return nullptr;
        dst = overflow_;
    } else {
        // The bytes run over the window's end but are fewer than a window, so window_ itself
        // serves as the buffer. With loaded_ at 0, ReadBytes takes them from the file instead of
        // copying the window onto itself, and the next buffered access reloads it.
        dst = window_;
        loaded_ = 0;
    }
    int32_t got = 0;
    if (ReadBytes(count, &got, dst) != noErr || got < count) {
        ReleaseSkipped();
        return nullptr;
    }
    return dst;
}

MgErr FileByteStream::Flush() { return fd_ ? WriteBack() : mgArgErr; }

void FileByteStream::ReleaseSkipped() {
    if (overflow_) {
        DSDisposePtr(overflow_);
        overflow_ = nullptr;
    }
}

// ---- number text read from a stream ----
// Each reader looks at most kStreamNumMax bytes ahead, parses them with the
// text parser of the same grammar and then consumes exactly what it took.

namespace {

// Reads ahead and steps back by what it got, so the position is unchanged and the caller decides
// how much to consume. A null or invalid stream gives 0 bytes.
int32_t LookAhead(ByteStream* s, int32_t len, uint8_t* buf) {
    if (!s || !s->IsValid() || len <= 0) return 0;
    int32_t n = len < kStreamNumMax ? len : kStreamNumMax;
    if (n > s->ByteStreamRemaining()) n = s->ByteStreamRemaining();
    int32_t got = 0;
    s->ReadBytes(n, &got, buf);
    if (got > 0) s->Seek(-got);
    return got;
}

typedef int32_t (*IntParser)(const uint8_t** text, int32_t len, NumKind kind);

int32_t StreamInt(IntParser parse, ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    uint8_t buf[kStreamNumMax];
    int32_t n = LookAhead(s, len, buf);
    const uint8_t* p = buf;
    int32_t v = parse(&p, n, kind);
    int32_t used = static_cast<int32_t>(p - buf);
    if (used > 0) s->Seek(used);
    // Tells a parsed 0 from no number at all: if the parser took no characters, ok is 0 and the
    // stream has not moved. If it took 3, the stream moves 3 and the text behind them stays
    // unread.
    if (ok) *ok = used > 0;
    return v;
}

}  // namespace

// Measures and consumes the text of a float without converting it; 0 means none was found and
// nothing was consumed.
extern "C" int32_t StreamFloatTextLen(ByteStream* s, int32_t len, uint8_t decPt) {
    uint8_t buf[kStreamNumMax];
    int32_t n = LookAhead(s, len, buf);
    int32_t used = static_cast<int32_t>(ScanFloatText(buf, n, decPt) - buf);
    if (used > 0) s->Seek(used);
    return used;
}

// This reader and the four after it differ only in the parser they hand to StreamInt.
extern "C" int32_t StreamDecToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    return StreamInt(DecStrToNum, s, len, kind, ok);
}
extern "C" int32_t StreamUDecToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    return StreamInt(UDecStrToNum, s, len, kind, ok);
}
extern "C" int32_t StreamHexToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    return StreamInt(HexStrToNum, s, len, kind, ok);
}
extern "C" int32_t StreamOctToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    return StreamInt(OctStrToNum, s, len, kind, ok);
}
extern "C" int32_t StreamBinToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok) {
    return StreamInt(BinStrToNum, s, len, kind, ok);
}

extern "C" Bool32 StreamToNum(ByteStream* s, int32_t len, int32_t kindWord, void* out, uint8_t decPt) {
    uint8_t buf[kStreamNumMax];
    int32_t n = LookAhead(s, len, buf);
    const uint8_t* p = buf;
    // On failure the stream is still where it was, since LookAhead stepped back, so the caller can
    // try another reading.
    if (!ScanTextToNum(&p, n, kindWord, out, decPt)) return 0;
    int32_t used = static_cast<int32_t>(p - buf);
    if (used > 0) s->Seek(used);
    return 1;
}
