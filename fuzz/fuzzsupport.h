// What the fuzz targets share: a reader of the input's bytes that answers 0
// past the end, and a model mismatch that aborts so the fuzzer keeps the input.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/threads.h"
#include "qvsource/data/datatype.h"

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
// TD from outside asks for) cannot be had, nor more than 256 MiB in all,
// and the readers must say so. The allocator counts what it holds (the
// usable bytes of its blocks) and the most it held since a target last
// asked (BoardMark), so that a target can bound what one input makes.
constexpr size_t kBoardBlockLimit = size_t(16) << 20;
constexpr size_t kBoardTotalLimit = size_t(256) << 20;
// Blocks made before the allocator was installed may come back to it too:
// the count never goes below 0.
inline size_t gBoardLive = 0;
inline size_t gBoardPeak = 0;
inline void BoardGive(size_t n) { gBoardLive -= std::min(gBoardLive, n); }
inline void BoardTake(void* p) {
    gBoardLive += malloc_usable_size(p);
    gBoardPeak = std::max(gBoardPeak, gBoardLive);
}
inline bool BoardHasRoom(size_t freed, size_t n) {
    return n <= kBoardBlockLimit && gBoardLive - std::min(gBoardLive, freed) + n <= kBoardTotalLimit;
}
// What the allocator holds now; the peak starts again from it.
inline size_t BoardMark() { return gBoardPeak = gBoardLive; }
inline const MemAllocator kBoardAllocator = {
    [](size_t n) -> void* {
        void* p = BoardHasRoom(0, n) ? malloc(n) : nullptr;
        if (p) BoardTake(p);
        return p;
    },
    [](void* p, size_t n) -> void* {
        size_t old = p ? malloc_usable_size(p) : 0;
        void* q = BoardHasRoom(old, n) ? realloc(p, n) : nullptr;
        if (q) BoardGive(old), BoardTake(q);
        return q;
    },
    [](void* p) {
        if (p) BoardGive(malloc_usable_size(p));
        free(p);
    }};

// Writers' versions: the thresholds of the TD layouts, each side of them,
// and the engine's own.
inline constexpr uint32_t kFuzzVersions[] = {
    0x04000000, 0x04502003, 0x04502004, 0x04502005, 0x04502007, 0x04502008, 0x05106015,
    0x05106016, 0x06002000, 0x06002021, 0x06002054, 0x06002068, 0x06004022, 0x06006011,
    0x06006012, 0x06102000, 0x06102006, 0x06102024, 0x06102025, 0x06108004};
constexpr size_t kFuzzVersionCount = sizeof kFuzzVersions / sizeof kFuzzVersions[0];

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

// Any fixed string or array dimension, at any depth: such a value takes
// its TD's capacity whatever its data says, so its memory follows the TD.
inline bool HoldsCapacity(const TD* td) {
    td = TDSkipNamedAndWDT(td).Get();
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
        case tc::Path: return TDGetI32(td, 4) != -1;
        case tc::Array: {
            int32_t n = TDGetU16(td, 4);
            for (int32_t i = 0; i < n; ++i)
                if (TDGetI32(td, 6 + 4 * i) != -1) return true;
            return HoldsCapacity(TDArrayElemTD(td).Get());
        }
        case tc::Cluster:
        case tc::Union: {
            int32_t n = TDNumElts(td);
            for (int32_t i = 0; i < n; ++i)
                if (HoldsCapacity(NthTDPtr(td, i))) return true;
            return false;
        }
        default: return false;
    }
}
