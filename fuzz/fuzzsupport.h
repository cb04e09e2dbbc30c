// What the fuzz targets share: a reader of the input's bytes that answers 0
// past the end, and a model mismatch that aborts so the fuzzer keeps the input.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/threads.h"

class FuzzInput {
  public:
    FuzzInput(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool More() const { return i_ < n_; }
    uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
    uint32_t U16() { return Byte() | static_cast<uint32_t>(Byte()) << 8; }
    uint32_t U32() { return U16() | U16() << 16; }

  private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

// A read routine (and its bytes-left check) over a buffer, as the readers
// that pull their bytes take it; it fails past the end.
struct Cursor {
    const uint8_t* p;
    int32_t left;
};
inline MgErr CursorRead(void* dst, int32_t n, void* ctx) {
    auto* c = static_cast<Cursor*>(ctx);
    if (n < 0 || n > c->left) return fEOF;
    if (dst) memcpy(dst, c->p, static_cast<size_t>(n));
    c->p += n;
    c->left -= n;
    return noErr;
}
inline MgErr CursorEnsure(void* ctx, int32_t n) { return static_cast<Cursor*>(ctx)->left >= n ? noErr : fEOF; }

// The board's memory is small: a block beyond 16 MiB (a fixed capacity a
// TD from outside asks for) cannot be had, and the readers must say so.
constexpr size_t kBoardBlockLimit = size_t(16) << 20;
inline const MemAllocator kBoardAllocator = {
    [](size_t n) -> void* { return n > kBoardBlockLimit ? nullptr : malloc(n); },
    [](void* p, size_t n) -> void* { return n > kBoardBlockLimit ? nullptr : realloc(p, n); }, free};

// Set by each target: the name printed with a mismatch.
extern const char* const kFuzzModel;

[[noreturn]] inline void Fail(const char* what) {
    fprintf(stderr, "%s model mismatch: %s\n", kFuzzModel, what);
    abort();
}
inline void Expect(bool ok, const char* what) {
    if (!ok) Fail(what);
}
// The fatal path of the diagnostics, redirected: any report is a finding.
inline void OnFatal(const char* report) { Fail(report); }

// The managers every target stands on, started once. With a fatal hook, a
// report of the diagnostics goes there instead of the fatal path.
inline void FuzzStartEngine(DBFatalHook onReport) {
    MemInit();
    ThInit();
    DBSetFatalHook(onReport);
}
