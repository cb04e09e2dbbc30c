// Aligned blocks and the caller-frame type descriptors (see allocsup.h).
#include "qvsource/exec/allocsup.h"

#include <cstring>
#include <mutex>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "platform/lowregion.h"
#include "qvsource/data/datatype.h"

namespace {

// Supplies aligned memory that can stand in for a handle, and builds the type descriptors of a
// caller's frame. FakeHandle keeps both the raw block and the aligned address inside it; AllocFrom
// and Resize make blocks through NewRaw, and FreeRaw asks the low region where a block belongs
// before giving it back. On the descriptor side ReadConPane checks a connector pane and records
// its offsets and sizes in a view. BuildCallFrameTD sizes its result from that view, then writes
// the three parts of the frame cluster one after the other.
constexpr char kSrc[] = "allocsup";

// ---- raw blocks: from DSNewPClr, or executable from the low region ----

// Both come zeroed.
uint8_t* NewRaw(bool code, int32_t n) {
    if (!code) return DSNewPClr(n);
    return static_cast<uint8_t*>(LowRegionAlloc(static_cast<size_t>(n), kLowCode));
}

// A low-region block says so by its size there.
bool IsCodeRaw(const uint8_t* raw) { return LowRegionBlockSize(raw) != 0; }

void FreeRaw(uint8_t* raw) {
    if (!raw) return;
    // FakeHandle has no field for the kind of block, so the low region is asked here and each
    // block goes back to the allocator it came from.
    if (IsCodeRaw(raw))
        LowRegionFree(raw);
    else
        DSDisposePtr(raw);
}

// Works only for powers of two, which AllocFrom enforces. With alignment 16, 0x1003 becomes 0x1012
// and then 0x1010; an aligned address stays where it is.
uint8_t* AlignUp(uint8_t* p, int32_t alignment) {
    uintptr_t a = static_cast<uintptr_t>(alignment);
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

// alignment + size as a block size, or -1 when it does not fit.
int32_t CapacityFor(int32_t alignment, int32_t size) {
    // Summed in 64 bits: alignment 16 with size 0x7FFFFFFF gives 0x8000000F, which answers -1
    // instead of wrapping to a negative size.
    int64_t c = static_cast<int64_t>(alignment) + size;
    return c > INT32_MAX ? -1 : static_cast<int32_t>(c);
}

}  // namespace

// ---- FakeHandle ----

FakeHandle::FakeHandle()
    : data(nullptr), self(this), tag(kFakeHandleTag), raw(nullptr), size(0), alignment(0), capacity(0) {}

// Leaves self and tag alone, so that the object stays a valid empty one, unlike Free.
void FakeHandle::Empty() {
    FreeRaw(raw);
    data = nullptr;
    raw = nullptr;
    size = 0;
    alignment = 0;
    capacity = 0;
}

MgErr FakeHandle::AllocFrom(bool code, int32_t a, int32_t n) {
    if (raw) {
        // Meant for a new object: one that holds a block gives it up rather
        // than lose it.
        Empty();
        return mgArgErr;
    }
    // a & (a - 1) drops the lowest set bit: 16 & 15 is 0 and passes, 24 & 23 is 16 and is refused.
    if (a <= 0 || (a & (a - 1)) != 0 || n < 0) {
        Empty();
        return mgArgErr;
    }
    // Rounding up skips at most a - 1 bytes of the a extra ones, so n bytes always fit after data
    // with at least one to spare.
    int32_t cap = CapacityFor(a, n);
    uint8_t* block = cap < 0 ? nullptr : NewRaw(code, cap);
    if (!block) {
        Empty();
        return mFullErr;
    }
    raw = block;
    data = AlignUp(block, a);
    size = n;
    alignment = a;
    capacity = cap;
    return noErr;
}

MgErr FakeHandle::Alloc(int32_t a, int32_t n) { return AllocFrom(false, a, n); }
MgErr FakeHandle::AllocCode(int32_t a, int32_t n) { return AllocFrom(true, a, n); }

MgErr FakeHandle::Resize(int32_t n) {
    if (alignment == 0 || n < 0) return mgArgErr;
    // For alignment 16 and size 100 the capacity is 116. If data starts 12 bytes into raw, 104
    // bytes are usable and sizes from 100 to 103 stay in place.
    int64_t usable = (raw + capacity) - data;
    if (n >= size && n < usable) {
        size = n;
        return noErr;
    }
    // The new block is made before the old one is freed, so a failure leaves the object intact. On
    // success data moves, and a pointer taken from it earlier is stale.
    int32_t cap = CapacityFor(alignment, n);
    uint8_t* block = cap < 0 ? nullptr : NewRaw(IsCodeRaw(raw), cap);
    if (!block) return mFullErr;
    uint8_t* d = AlignUp(block, alignment);
    memcpy(d, data, static_cast<size_t>(n < size ? n : size));
    FreeRaw(raw);
    raw = block;
    data = d;
    size = n;
    capacity = cap;
    return noErr;
}

// Alignment 0 makes a later Resize answer mgArgErr. AllocFrom does not set self and tag again.
void FakeHandle::Free() {
    FreeRaw(raw);
    data = nullptr;
    self = nullptr;
    tag = 0;
    raw = nullptr;
    size = 0;
    alignment = 0;
    capacity = 0;
}

// ---- type descriptors ----

namespace {

constexpr uint8_t kTDVoid = tc::Void;
constexpr uint8_t kTDI32 = tc::I32;
constexpr uint8_t kTDU32 = tc::U32;
constexpr uint8_t kTDCluster = tc::Cluster;
constexpr uint8_t kTDOpaqueBlock = tc::OpaqueBlock;
constexpr uint8_t kTDConPane = tc::ConPane;
constexpr uint16_t kTermVoidSlot = 0x0400;  // the terminal's value takes a 4-byte void slot
constexpr int32_t kAllocInfoFixedElts = 7;
constexpr int32_t kOpaqueFrameSize = 312;
constexpr int32_t kOpaqueTDSize = 10;
constexpr int32_t kClusterHeader = 6;
constexpr int32_t kScalarTDSize = 4;

uint16_t Get16(const uint8_t* p) { return TDGetU16(p, 0); }
void Put16(uint8_t* p, uint32_t v) { TDPutU16(p, 0, static_cast<uint16_t>(v)); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// A type-descriptor header: size, code, flags.
uint8_t* PutHeader(uint8_t* p, uint32_t size, uint8_t code, uint8_t flags) {
    // The size is cut to 16 bits here, so callers check it against kMaxTDSize first.
    Put16(p, size);
    p[2] = code;
    p[3] = flags;
    return p + 4;
}

uint8_t* PutClusterHeader(uint8_t* p, uint32_t size, uint8_t flags, uint32_t count) {
    p = PutHeader(p, size, kTDCluster, flags);
    Put16(p, count);
    return p + 2;
}

// For one terminal this is (7 + 2) * 4 + 6 = 42 bytes of descriptor. The 64-bit result lets
// NewAllocInfoTD refuse a huge n; 8187 terminals are the most that fit.
int64_t AllocInfoSize(int64_t n) { return (kAllocInfoFixedElts + 2 * n) * kScalarTDSize + kClusterHeader; }

void WriteAllocInfo(uint8_t* p, int32_t n) {
    static const uint8_t kFixed[kAllocInfoFixedElts] = {kTDU32, kTDU32, kTDU32, kTDU32, kTDI32, kTDU32, kTDU32};
    p = PutClusterHeader(p, static_cast<uint32_t>(AllocInfoSize(n)), 0, static_cast<uint32_t>(kAllocInfoFixedElts + 2 * n));
    for (uint8_t code : kFixed) p = PutHeader(p, kScalarTDSize, code, 0);
    for (int32_t i = 0; i < n; ++i) {
        p = PutHeader(p, kScalarTDSize, kTDU32, 0);
        p = PutHeader(p, kScalarTDSize, kTDI32, 0);
    }
}

UHandle NewAllocInfoTD(int32_t n) {
    if (n < 0 || AllocInfoSize(n) > kMaxTDSize) return nullptr;
    UHandle h = AZNewHandle(static_cast<int32_t>(AllocInfoSize(n)));
    if (h) WriteAllocInfo(*h, n);
    return h;
}

// The frame code relies on the information cluster of one terminal taking
// 36 bytes of data; checked once, at the first use.
void CheckAllocInfoLayout() {
    // Nine elements of 4 bytes each make the 36: seven fixed ones and one pair.
    UHandle h = NewAllocInfoTD(1);
    if (!h || DataSize(*h) != 36)
        DBAssert(kSrc, __LINE__, "AllocInfoTD: the allocation information is not 36 bytes", kEmptyCtx);
    if (h) AZDisposeHandle(h);
}

}  // namespace

bool ReadConPane(const uint8_t* td, int64_t length, ConPaneView* v) {
    if (!td || (length >= 0 && length < 4)) return false;
    int64_t size = Get16(td);
    // Once the size is known to lie within length, the reads below need only be checked against
    // size.
    if (size < 8 || td[2] != kTDConPane || (length >= 0 && size > length)) return false;
    v->td = td;
    v->n = Get16(td + 4);
    v->firstTerminal = 8 + 2 * v->n;
    if (v->firstTerminal > size) return false;
    v->valuesSize = kClusterHeader;
    int64_t pos = v->firstTerminal;
    for (int32_t i = 0; i < v->n; ++i) {
        if (pos + 4 > size) return false;
        int64_t tsize = Get16(td + pos);
        // A descriptor is at least its 4-byte header. This also makes every step advance, and lets
        // ConPaneTerminal walk the sizes later without checks.
        if (tsize < 4 || pos + tsize > size) return false;
        // With terminals of 8 and 10 bytes, the first flagged 0x0400, the sum is 6 + 4 + 10 = 20.
        v->valuesSize += (Get16(td + 8 + 2 * i) & kTermVoidSlot) ? kScalarTDSize : tsize;
        pos += tsize;
    }
    return true;
}

// Does not check i, which must lie from 0 to n - 1.
uint16_t ConPaneFlags(const ConPaneView& v, int32_t i) { return Get16(v.td + 8 + 2 * i); }

const uint8_t* ConPaneTerminal(const ConPaneView& v, int32_t i) {
    if (i < 0 || i >= v.n) return nullptr;
    const uint8_t* term = v.td + v.firstTerminal;
    for (int32_t k = 0; k < i; ++k) term += Get16(term);
    return term;
}

extern "C" UHandle AllocInfoTD(int32_t n) {
    static std::once_flag checked;
    // The check calls NewAllocInfoTD and not this function, which would enter the same call_once
    // again and never return.
    std::call_once(checked, CheckAllocInfoLayout);
    return NewAllocInfoTD(n);
}

extern "C" UHandle BuildCallFrameTD(UHandle conPane) {
    ConPaneView v;
    if (!conPane || !*conPane || !ReadConPane(*conPane, -1, &v)) return nullptr;
    int64_t allocSize = AllocInfoSize(v.n);
    // A pane with one 4-byte terminal gives 6 + 10 + 42 + 10 = 68.
    int64_t total = kClusterHeader + kOpaqueTDSize + allocSize + v.valuesSize;
    if (total > kMaxTDSize) return nullptr;
    UHandle info = AllocInfoTD(v.n);
    if (!info) return nullptr;
    UHandle out = DSNewHClr(static_cast<int32_t>(total));
    if (!out) {
        AZDisposeHandle(info);
        return nullptr;
    }
    uint8_t* p = PutClusterHeader(*out, static_cast<uint32_t>(total), 0, 3);
    p = PutHeader(p, kOpaqueTDSize, kTDOpaqueBlock, 0);
    Put32(p, kOpaqueFrameSize);
    Put16(p + 4, 4);
    p += 6;
    memcpy(p, *info, static_cast<size_t>(allocSize));
    p += allocSize;
    AZDisposeHandle(info);
    p = PutClusterHeader(p, static_cast<uint32_t>(v.valuesSize), kTDNoDeallocFlag, static_cast<uint32_t>(v.n));
    // The descriptor is read again from its handle: nothing above moved it,
    // but the pointer is not kept across an allocation.
    const uint8_t* td = *conPane;
    const uint8_t* term = td + v.firstTerminal;
    for (int32_t i = 0; i < v.n; ++i) {
        uint16_t tsize = Get16(term);
        // Must choose as ReadConPane did when it summed valuesSize, or the writes would not match
        // the size of the handle. The source still advances by the terminal's own size when only a
        // void slot is written.
        if (Get16(td + 8 + 2 * i) & kTermVoidSlot) {
            p = PutHeader(p, kScalarTDSize, kTDVoid, 0);
        } else {
            memcpy(p, term, tsize);
            p += tsize;
        }
        term += tsize;
    }
    return out;
}
