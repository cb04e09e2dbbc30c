// Output sinks and the manager exception.
#include "mgsource/outputs.h"

#include <cstring>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/printf.h"

namespace {

// Collects printf-style text in a growable string handle and defines the exception thrown when
// that handle cannot be allocated. Each LStrOutput owns one handle from construction to
// destruction, and successive prints append to it while the enabled flag is nonzero.
// ConvertToQVExcept turns whatever exception is in flight into the same QVExcept type.
constexpr char kSrc[] = "outputs";
constexpr int32_t kInitialRoom = 64;

// Size must be at least 1, as size - 1 would wrap. With size 8, a ten-character source keeps 7
// characters plus the zero; null gives an empty string.
void CopyCut(char* dst, const char* src, size_t size) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

// ---- LStrOutput ----

LStrOutput::LStrOutput() : text_(nullptr), enabled_(0) {
    text_ = reinterpret_cast<LStrHandle>(DSNewHandle(4 + kInitialRoom));
    if (!text_) throw QVExcept(mFullErr, "LStrOutput could not allocate LStr Handle", kSrc, __LINE__);
    (*text_)->cnt = 0;
}

LStrOutput::LStrOutput(const LStrOutput& other) : PrintfOutput(other), text_(other.text_), enabled_(other.enabled_) {
    UHandle h = reinterpret_cast<UHandle>(text_);
    // Until this duplicates the block, text_ aliases the source's handle, which both destructors
    // would dispose.
    if (DSHandToHand(&h) != noErr || !h) {
        text_ = nullptr;
        throw QVExcept(mFullErr, "LStrOutput could not allocate LStr Handle", kSrc, __LINE__);
    }
    text_ = reinterpret_cast<LStrHandle>(h);
}

LStrOutput::~LStrOutput() {
    if (text_) DSDisposeHandle(reinterpret_cast<UHandle>(text_));
}

int32_t LStrOutput::Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t r = VPrintf(fmt, ap);
    va_end(ap);
    return r;
}

// Returns 0 on success or when disabled, otherwise an error code, never a character count.
int32_t LStrOutput::VPrintf(const char* fmt, va_list ap) {
    if (!enabled_ || !fmt) return 0;
    int32_t fmtLen = static_cast<int32_t>(strnlen(fmt, 0x7FFFFFFF));
    va_list measure;
    // Each formatting pass consumes its argument list, so measuring and writing need separate
    // copies.
    va_copy(measure, ap);
    int32_t len = SPrintfv(nullptr, 0, fmt, fmtLen, measure);
    va_end(measure);
    int32_t cnt = (*text_)->cnt;
    // Subtracting keeps the check itself from overflowing: with cnt 10, len may reach 0x7FFFFFFF -
    // 14.
    if (len > 0x7FFFFFFF - 4 - cnt) return mFullErr;
    MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(text_), cnt + len + 4);
    if (err != noErr) return err;
    va_list write;
    va_copy(write, ap);
    // Dereference text_ again here, because resizing may have moved the block.
    int32_t n = SPrintfv(reinterpret_cast<char*>((*text_)->str + cnt), len, fmt, fmtLen, write);
    va_end(write);
    if (n != len) DBAssert(kSrc, __LINE__, "LStrOutput: text length differs from its measure", kEmptyCtx);
    (*text_)->cnt = cnt + n;
    return 0;
}

// ---- QVExcept ----

QVExcept::QVExcept(int32_t error, const char* detail, const char* file, int32_t line)
    : std::exception(), error_(error), line_(line) {
    stack_.Capture(2);
    CopyCut(detail_, detail, sizeof detail_);
    CopyCut(file_, file, sizeof file_);
    // Formats the already cut copies, so a null detail prints as ''.
    int32_t n = SNPrintf(message_, sizeof message_ - 1, "QVExcept. Err=%d, File=%s, Line=%d, Detail='%s'", error_,
                         file_, line_, detail_);
    message_[n] = 0;
}

QVExcept ConvertToQVExcept() {
    constexpr char kExceptSrc[] = "qvexcept";
    try {
        // Requires an exception being handled; otherwise the bare rethrow calls std::terminate.
        throw;
    } catch (const QVExcept& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return QVExcept(mFullErr, "converted from std::bad_alloc", kExceptSrc, 148);
    } catch (...) {
        DevAssertSite site(kExceptSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "Caught unknown exception");
        return QVExcept(mgNotAFolder, "caught unknown exception", kExceptSrc, __LINE__);
    }
}
