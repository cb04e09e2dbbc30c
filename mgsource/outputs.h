// Output sinks and the manager exception: the printf-style sink base that
// the diagnostics write through, the sink that collects text in a long
// string, the call-stack record and the engine's exception class.
//
// Exceptions stay inside the components that use these classes; manager
// functions report error codes.
#pragma once
#include <cstdarg>
#include <exception>

#include "mgsource/mgtypes.h"

class ItemList;

// ---- call-stack capture ----

// A thread's chain of return addresses. A new object holds none until
// Capture or CaptureFrom fills it.
class StringOutput {
  public:
    StringOutput() : count_(0) {}
    virtual ~StringOutput() {}
    virtual void Capture(int32_t skip);
    virtual void CaptureFrom(uint32_t framePointer, uint32_t returnAddress, int32_t skip);
    virtual void MakeItemList(ItemList** out);
    virtual uint32_t* Frames() = 0;
    virtual int32_t Capacity() = 0;

    int32_t Count() const { return count_; }

  protected:
    int32_t count_;
};

// A capture with room for N return addresses.
template <int32_t N>
class FixedStringOutput : public StringOutput {
  public:
    static constexpr int32_t kFrames = N;
    FixedStringOutput() : frames_{} {}
    uint32_t* Frames() override { return frames_; }
    int32_t Capacity() override { return kFrames; }

  private:
    uint32_t frames_[kFrames];
};

// The stack that every QVExcept carries.
class ExceptDetailOutput : public FixedStringOutput<8> {};

// ---- output sinks ----

class PrintfOutput {
  public:
    virtual ~PrintfOutput() {}
    virtual void Open(int32_t) {}  // sinks on files open here; others ignore it
    virtual int32_t Printf(const char* fmt, ...) = 0;
    virtual int32_t VPrintf(const char* fmt, va_list ap) = 0;
};

// Collects printed text in a DS-zone long string. Prints nothing while the
// enable word is 0 (as constructed). Construction throws QVExcept(2) when
// the handle cannot be had.
class LStrOutput : public PrintfOutput {
  public:
    LStrOutput();
    LStrOutput(const LStrOutput& other);
    LStrOutput& operator=(const LStrOutput&) = delete;
    ~LStrOutput() override;
    // 0, or the resize error (the text so far is kept).
    int32_t Printf(const char* fmt, ...) override;
    int32_t VPrintf(const char* fmt, va_list ap) override;
    virtual void Idle() {}

    void SetEnabled(int32_t on) { enabled_ = on; }
    int32_t Enabled() const { return enabled_; }
    LStrHandle Text() const { return text_; }
    void Reset() { (*text_)->cnt = 0; }

  private:
    LStrHandle text_;
    int32_t enabled_;
};

// ---- the manager exception ----

class QVExcept : public std::exception {
  public:
    // detail and file may be null (empty); detail keeps 127 characters,
    // file 31.
    QVExcept(int32_t error, const char* detail, const char* file, int32_t line);
    QVExcept(const QVExcept& other) = default;
    QVExcept& operator=(const QVExcept&) = delete;
    ~QVExcept() override {}

    const char* what() const noexcept override { return message_; }
    virtual int32_t ErrorCode() const { return error_; }
    virtual const char* File() const { return file_; }
    virtual int32_t Line() const { return line_; }
    virtual const char* Detail() const { return detail_; }
    virtual const ExceptDetailOutput& DetailOutput() const { return stack_; }
    virtual ExceptDetailOutput& DetailOutput() { return stack_; }

  private:
    int32_t error_;
    char detail_[128];
    char file_[32];
    int32_t line_;
    char message_[256];
    ExceptDetailOutput stack_;
};

// Only inside a handler that catches everything: the exception being
// handled as a QVExcept. A QVExcept comes back as a copy, std::bad_alloc
// as error 2; anything else is reported ("Caught unknown exception") and
// becomes error 42.
QVExcept ConvertToQVExcept();
