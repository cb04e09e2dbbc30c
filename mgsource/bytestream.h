// Byte streams: the text scanners and formatters read and write through
// these without caring whether the bytes lie in memory or in an open file.
// MemByteStream works over a block (often a long string's bytes) that never
// grows; FileByteStream over an open file through a 1064-byte window that
// starts at 0 or 20 bytes before a 1 KB boundary.
#pragma once
#include "mgsource/filemgr.h"
#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"

// Results are manager errors: 0, 1 (bad argument or unattached), 4 (end of
// data), or the file manager's codes. Virtual slots in this order.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual int32_t Position() = 0;
    virtual Bool32 IsValid() = 0;
    virtual MgErr Seek(int32_t delta) = 0;
    virtual MgErr Peek(uint8_t* b) = 0;
    virtual MgErr ReadByte(uint8_t* b) = 0;
    virtual MgErr ReadBytes(int32_t count, int32_t* got, void* buffer) = 0;
    virtual MgErr WriteByte(uint8_t b) = 0;
    virtual MgErr WriteBytes(const void* buffer, int32_t count) = 0;
    virtual MgErr Fill(uint8_t b, int32_t count) = 0;
    // The bytes written (-1 on failure).
    virtual int32_t Printf(ConstCStr fmt, ...) = 0;
    // The next count bytes, consumed; null when they are not there. Valid
    // until the next operation or ReleaseSkipped.
    virtual const uint8_t* Skip(int32_t count) = 0;
    virtual void ReleaseSkipped() = 0;

    // Bytes from the position to the stream's logical end.
    int32_t ByteStreamRemaining() const { return remaining; }

  protected:
    int32_t remaining = 0;
};

class MemByteStream : public ByteStream {
  public:
    MemByteStream() = default;
    explicit MemByteStream(LStrHandle s);
    MemByteStream(void* buffer, int32_t length);
    int32_t Attach(LStrHandle s);

    int32_t Position() override;
    Bool32 IsValid() override;
    MgErr Seek(int32_t delta) override;
    MgErr Peek(uint8_t* b) override;
    MgErr ReadByte(uint8_t* b) override;
    MgErr ReadBytes(int32_t count, int32_t* got, void* buffer) override;
    MgErr WriteByte(uint8_t b) override;
    MgErr WriteBytes(const void* buffer, int32_t count) override;
    MgErr Fill(uint8_t b, int32_t count) override;
    int32_t Printf(ConstCStr fmt, ...) override;
    const uint8_t* Skip(int32_t count) override;
    void ReleaseSkipped() override;

  private:
    uint8_t* start_ = nullptr;
    uint8_t* cur_ = nullptr;
};

constexpr int32_t kStreamWindowSize = 1064;
constexpr int32_t kStreamWindowStep = 1024;
constexpr int32_t kStreamWindowMargin = 20;

class FileByteStream : public ByteStream {
  public:
    FileByteStream() = default;
    ~FileByteStream() override;
    FileByteStream(const FileByteStream&) = delete;
    FileByteStream& operator=(const FileByteStream&) = delete;
    // The open file behind a file refnum of the file primitives.
    MgErr Attach(uint32_t refnum);
    // The same for an open file itself.
    MgErr AttachFile(FileRefnum fd);

    int32_t Position() override;
    Bool32 IsValid() override;
    MgErr Seek(int32_t delta) override;
    MgErr Peek(uint8_t* b) override;
    MgErr ReadByte(uint8_t* b) override;
    // Read errors of the file are returned, with the count of what came.
    MgErr ReadBytes(int32_t count, int32_t* got, void* buffer) override;
    MgErr WriteByte(uint8_t b) override;
    MgErr WriteBytes(const void* buffer, int32_t count) override;
    MgErr Fill(uint8_t b, int32_t count) override;
    int32_t Printf(ConstCStr fmt, ...) override;
    const uint8_t* Skip(int32_t count) override;
    void ReleaseSkipped() override;
    // Writes the window's changes back to the file: the error that
    // releasing the stream cannot report.
    MgErr Flush();

    // For tests: where the window starts and the position's index in it.
    int32_t WindowOffset() const { return windowOffset_; }
    int32_t WindowIndex() const { return index_; }

  private:
    MgErr LoadWindow();
    MgErr WriteBack();
    static int32_t WindowStartFor(int32_t pos);

    Bool32 loaded_ = 0;
    Bool32 dirty_ = 0;
    // The window's bytes below this index were written since the last
    // write-back: a write after a step back ends the stream earlier, but
    // what was written after it still goes to the file.
    int32_t dirtyEnd_ = 0;
    FileRefnum fd_ = nullptr;
    uint8_t window_[kStreamWindowSize] = {};
    uint8_t* overflow_ = nullptr;
    int32_t index_ = 0;
    int32_t windowOffset_ = 0;
};

// ---- number text read from a stream ----
// Each reads at most kStreamNumMax bytes ahead; the stream is left after the
// number, or where it was when there is none.
constexpr int32_t kStreamNumMax = 256;
extern "C" {
// The length of the number text (ScanFloatText's grammar) at the position.
int32_t StreamFloatTextLen(ByteStream* s, int32_t len, uint8_t decPt);
// DecStrToNum and UDecStrToNum, HexStrToNum ... read from the stream; *ok
// (may be null) is set when digits were read.
int32_t StreamDecToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok);
int32_t StreamUDecToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok);
int32_t StreamHexToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok);
int32_t StreamOctToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok);
int32_t StreamBinToNum(ByteStream* s, int32_t len, NumKind kind, Bool32* ok);
// ScanTextToNum read from the stream: 1 with the value stored and the
// stream after it, else 0 with the stream where it was.
Bool32 StreamToNum(ByteStream* s, int32_t len, int32_t kindWord, void* out, uint8_t decPt);
}
