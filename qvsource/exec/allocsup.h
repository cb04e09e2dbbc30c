// Aligned blocks and the caller-frame type descriptors: FakeHandle, an
// object that serves as a memory handle (its first word is the data
// pointer) for data aligned to a power of two, which the engine uses for
// compiled code and data spaces; and the two type descriptors that a proxy
// caller of a remote VI keeps its frame in.
#pragma once
#include "mgsource/mgtypes.h"

constexpr uint32_t kFakeHandleTag = MemTag("FAKE");

struct FakeHandle {
    uint8_t* data;  // raw rounded up to the alignment; null when empty
    FakeHandle* self;
    uint32_t tag;  // "FAKE"
    uint8_t* raw;
    int32_t size;  // logical size
    int32_t alignment;  // 0 while nothing is allocated
    int32_t capacity;  // alignment + the size the raw block was made for

    // Empty: data null, self set, tag "FAKE".
    FakeHandle();
    // A zero-filled raw block of alignment + size bytes from DSNewPClr, the
    // data rounded up to the alignment: 0; 1 when the alignment is not a
    // power of two or the size is negative; 2 when out of memory. On any
    // failure the object is empty; an object that held a block frees it,
    // is emptied and answers 1.
    MgErr Alloc(int32_t alignment, int32_t size);
    // As Alloc, with the raw block executable, from the low region.
    MgErr AllocCode(int32_t alignment, int32_t size);
    // 0; 1 when never allocated (or a negative size); 2 when out of memory
    // (the object unchanged). Stays in place while the size grows and stays
    // below the usable bytes (raw + capacity - data); any other size takes a
    // new zero-filled block of the same kind, keeping the first bytes.
    MgErr Resize(int32_t size);
    int32_t Size() const { return size; }
    UHandle AsHandle() { return reinterpret_cast<UHandle>(this); }
    // Frees the raw block and clears every field, the tag included.
    void Free();

  private:
    MgErr AllocFrom(bool code, int32_t alignment, int32_t size);
    void Empty();
};
static_assert(sizeof(FakeHandle) == 28);
static_assert(offsetof(FakeHandle, data) == 0 && offsetof(FakeHandle, self) == 4 && offsetof(FakeHandle, tag) == 8 &&
              offsetof(FakeHandle, raw) == 12 && offsetof(FakeHandle, size) == 16 &&
              offsetof(FakeHandle, alignment) == 20 && offsetof(FakeHandle, capacity) == 24);

// Type descriptors are limited to this size by their 16-bit size word.
constexpr int32_t kMaxTDSize = 0xFFFE;

// A connector-pane type descriptor (0xF0): a count at +4, one 16-bit flag
// word per terminal from +8, then the terminals' descriptors.
struct ConPaneView {
    const uint8_t* td;
    int32_t n;
    int32_t firstTerminal;  // offset of terminal 0's descriptor
    int64_t valuesSize;  // the size of a cluster of the terminals' values (void slots for aliases)
};
// Whether td is a connector pane whose terminals lie inside its own size,
// and that size inside length bytes (length < 0: the size is trusted).
bool ReadConPane(const uint8_t* td, int64_t length, ConPaneView* v);
// Terminal i's flag word (0x400: aliases terminal flags & 31) and
// descriptor; ConPaneTerminal is null outside the pane.
uint16_t ConPaneFlags(const ConPaneView& v, int32_t i);
const uint8_t* ConPaneTerminal(const ConPaneView& v, int32_t i);

extern "C" {

// A new application-zone handle holding the allocation-information cluster
// of n terminals (U32, U32, U32, U32, I32, U32, U32, then n pairs U32, I32);
// null when out of memory, for n < 0 and when it would pass kMaxTDSize.
UHandle AllocInfoTD(int32_t n);
// From the handle of a connector-pane type descriptor (which may come from
// a peer: it is checked), a new cleared data-space handle holding the
// caller-frame cluster {312-byte opaque block, allocation information,
// terminal values}; null when out of memory, when the descriptor is not a
// well-formed connector pane, and when the result would pass kMaxTDSize.
UHandle BuildCallFrameTD(UHandle conPane);

}  // extern "C"
