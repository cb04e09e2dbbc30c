// Output sinks: the line counter, the sink that forwards to DBPrintf, the
// failure-log file and its names; the engine's operator new and delete, and the
// string-output set-up that installs the engine's new-handler.
#include "mgsource/sinks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/mgstart.h"
#include "mgsource/sinks_seam.h"
#include "mgsource/printf.h"
#include "platform/confine.h"
#include "platform/env.h"

namespace {

constexpr char kSrc[] = "sinks";

}  // namespace

// ---- FormattedOutput ----

int32_t FormattedOutput::Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = VPrintf(fmt, ap);
    va_end(ap);
    return n;
}

int32_t FormattedOutput::VPrintf(const char* fmt, va_list ap) {
    if (busy_) return lines_;
    busy_ = 1;
    WriteV(fmt, ap);
    busy_ = 0;
    return ++lines_;
}

// ---- ForwardingOutput ----

void ForwardingOutput::WriteV(const char* fmt, va_list ap) {
    if (!fmt) return;
    int32_t n = SPrintfvSized(buf_, sizeof buf_, fmt, ap);
    while (n > 0 && (buf_[n - 1] == '\r' || buf_[n - 1] == '\n')) buf_[--n] = 0;
    DBPrintf("%s", buf_);
}

// ---- FileOutput ----

FileOutput::FileOutput(int32_t kind, const char* name, bool addExtension) : path_{} {
    if (!name) throw QVExcept(mgArgErr, "inFilename is NULL", kSrc, __LINE__);
    size_t nameLen = strlen(name);
    if (kind == 0 || kind == 3) {
        char folder[kFileOutputPathSize] = {};
        DWORD len = GetTempPathA(kFileOutputPathSize, folder);
        if (len + nameLen + 2 > kFileOutputPathSize) throw QVExcept(fNotFound, "Path too long", kSrc, __LINE__);
        memcpy(path_, folder, len);
        memcpy(path_ + len, name, nameLen + 1);
    } else if (kind == 2) {
        DBPrintf("You shouldn't be using this option in Quenvo");
        int32_t n = MgGetModuleFileName(nullptr, path_, kFileOutputPathSize);
        if (n <= 0) throw QVExcept(fNotFound, "GetModuleFileName failed", kSrc, __LINE__);
        path_[kFileOutputPathSize - 1] = 0;
        char* cut = strrchr(path_, '\\');
        if (cut)
            cut[0] = 0;
        else
            path_[0] = 0;
        size_t len = strlen(path_);
        if (len + 1 + nameLen + 1 > kFileOutputPathSize) throw QVExcept(fNotFound, "Path too long", kSrc, __LINE__);
        path_[len] = '\\';
        memcpy(path_ + len + 1, name, nameLen + 1);
    } else {
        if (nameLen + 1 > kFileOutputPathSize) throw QVExcept(fNotFound, "Path too long", kSrc, __LINE__);
        memcpy(path_, name, nameLen + 1);
    }
    if (addExtension) {
        size_t len = strlen(path_);
        if (len + 5 > kFileOutputPathSize) throw QVExcept(fNotFound, "Path too long", kSrc, __LINE__);
        memcpy(path_ + len, ".txt", 5);
    }
}

FileOutput::FileOutput(const FileOutput& other) : FileOutputBase(other) { memcpy(path_, other.path_, sizeof path_); }

FileOutputBase* FileOutput::Clone() { return new (std::nothrow) FileOutput(*this); }

FileOutput* NewFileOutput(int32_t kind, const char* name, bool addExtension) {
    return new (std::nothrow) FileOutput(kind, name, addExtension);
}

// ---- FailureLog ----

FailureLog::FailureLog(FileOutputBase* source)
    : file_(nullptr), source_(source ? source->Clone() : nullptr), open_(0), line_{} {}

FailureLog::~FailureLog() {
    if (open_ && file_) fclose(file_);
    delete source_;
}

void FailureLog::Open(int32_t append) {
    if (open_ || !source_) return;
    // Opened through the confined walk of the drive, as every drive name is.
    file_ = ConfineOpenStream(source_->Path(), append != 0);
    if (!file_) return;
    if (append == 1) fseek(file_, 0, SEEK_END);
    open_ = 1;
}

void FailureLog::WriteV(const char* fmt, va_list ap) {
    if (!fmt) return;
    int32_t n = SPrintfvSized(line_, sizeof line_, fmt, ap);
    if (open_ && n > 0) {
        fwrite(line_, 1, static_cast<size_t>(n), file_);
        fflush(file_);  // the process may end right after a record
    }
}

FailureLog* NewFailureLog(FileOutputBase* source) {
    FailureLog* log = new (std::nothrow) FailureLog(source);
    if (log && source && !log->HasSource()) {
        delete log;
        return nullptr;
    }
    return log;
}

// ---- operator new and delete ----

namespace {

// Set and read only by the manager start-up and shutdown (one thread).
int32_t gStringOutputStarted = 0;
std::new_handler gPriorHandler = nullptr;  // the one the engine's replaced

// The standard library's out-of-memory exception, in the engine's words.
class EngineBadAlloc : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// The engine's new-handler: the one that was installed before it gets its
// chance to free memory. It may throw, as any new-handler may.
void EngineNewHandler() {
    std::new_handler prior = __atomic_load_n(&gPriorHandler, __ATOMIC_ACQUIRE);
    if (prior) prior();
}

std::atomic<std::atomic<int>*> gNewBudget{nullptr};

bool WithinBudget() {
    std::atomic<int>* left = gNewBudget.load(std::memory_order_acquire);
    return !left || left->fetch_sub(1) > 0;
}

void* Allocate(size_t n) {
    if (n == 0) n = 1;
    void* p = WithinBudget() ? malloc(n) : nullptr;
    if (p) return p;
    // Once, with no second attempt at the allocation.
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw EngineBadAlloc();
}

void* AllocateOrNull(size_t n) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void SinksSetNewBudget(std::atomic<int>* left) { gNewBudget.store(left, std::memory_order_release); }

MgErr StringOutputInit() {
    gStringOutputStarted = 1;
    // Installed once: a second set-up must not keep the engine's own handler
    // as the one it calls.
    std::new_handler previous = std::set_new_handler(EngineNewHandler);
    if (previous != EngineNewHandler) __atomic_store_n(&gPriorHandler, previous, __ATOMIC_RELEASE);
    return noErr;
}

void StringOutputShutdown() {
    gStringOutputStarted = 0;
    if (std::get_new_handler() == EngineNewHandler) std::set_new_handler(gPriorHandler);
    __atomic_store_n(&gPriorHandler, static_cast<std::new_handler>(nullptr), __ATOMIC_RELEASE);
}

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

