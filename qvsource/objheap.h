// Object heaps: a sub-allocator inside one relocatable AZ handle. Objects
// are named by their byte offset from the start of the handle's block, so
// references survive the handle moving or growing; an object's address is
// *heap + offset, valid until the next call that may grow the heap.
#pragma once
#include "mgsource/mgtypes.h"

struct ObjHeapRec;
typedef ObjHeapRec** ObjHeap;

// The header at offset 0 of a heap's block; the blocks follow it.
struct ObjHeapRec {
    uint32_t flags;        // kOHBusy, marking mode bits
    uint32_t kind;         // the caller's kind word ("LKHP", "NAME"), not interpreted
    uint32_t firstObject;  // offset of the object made at creation, 0 when none
    ObjHeap nextHeap;      // next heap in the list of heaps
    uint32_t firstBlock;   // 56
    uint32_t reserved5;    // 56 at creation
    uint32_t freeHead;     // lowest linked free block, 0 when none
    uint32_t reserved7;
    uint32_t lastOffset;  // offset of the block's last byte (handle size - 1)
    uint32_t reserved9[5];
};
static_assert(sizeof(ObjHeapRec) == 56);
static_assert(offsetof(ObjHeapRec, flags) == 0 && offsetof(ObjHeapRec, kind) == 4 &&
              offsetof(ObjHeapRec, firstObject) == 8 && offsetof(ObjHeapRec, nextHeap) == 12 &&
              offsetof(ObjHeapRec, firstBlock) == 16 && offsetof(ObjHeapRec, reserved5) == 20 &&
              offsetof(ObjHeapRec, freeHead) == 24 && offsetof(ObjHeapRec, reserved7) == 28 &&
              offsetof(ObjHeapRec, lastOffset) == 32 && offsetof(ObjHeapRec, reserved9) == 36);

// The header of every block. In use: size (bit 1 set when the object was
// padded), spare word, tag. Free: size with bit 0 set, next free block, 0.
// A free block of 4 bytes (size word 5) is a fragment and never linked.
struct OHBlockHeader {
    uint32_t sizeWord;
    uint32_t link;  // free: next free block; in use: marking word
    uint32_t tag;
};
static_assert(sizeof(OHBlockHeader) == 12);
static_assert(offsetof(OHBlockHeader, sizeWord) == 0 && offsetof(OHBlockHeader, link) == 4 &&
              offsetof(OHBlockHeader, tag) == 8);

constexpr uint32_t kOHHeaderSize = sizeof(ObjHeapRec);
constexpr uint32_t kOHBusy = 0x2000;
constexpr uint32_t kOHMarkOffset = 0x10;      // word 1 of a block = object offset
constexpr uint32_t kOHMarkComplement = 0x20;  // word 1 = ~offset with bit 0 clear
constexpr uint32_t kOHFree = 1;
constexpr uint32_t kOHPadded = 2;

typedef int32_t (*OHObjectProc)(ObjHeap heap, uint32_t offset);

extern "C" {
ObjHeap OHNewHeap(uint32_t size, uint32_t kind, uint32_t firstSize, int32_t firstTag);
void OHDisposeHeap(ObjHeap heap);
// The object's offset, 0 when out of memory.
uint32_t OHNewObject(ObjHeap heap, int32_t size, int32_t tag);
// The calls that take an object offset walk the blocks from the first one
// to see that it starts an object, so an offset inside an object (whatever
// its bytes read as) is reported and does nothing.
void OHDisposeObject(ObjHeap heap, uint32_t offset);
int32_t OHObjectSize(ObjHeap heap, uint32_t offset);
MgErr OHSetObjectSize(ObjHeap heap, uint32_t* offset, int32_t size);
// Calls routine(heap, object offset) for each object in use, in address
// order. The routine may dispose objects (one disposed before its turn is
// not visited) and make new ones (which may or may not be visited). It must
// not resize objects of the heap: OHSetObjectSize from inside the walk is
// reported and refused (mgArgErr), as a resize may move the block the walk
// stands on. 0, or ohCorrupt when a block's size is corrupt.
MgErr OHForEachObject(ObjHeap heap, OHObjectProc routine);

// Consistency check of a heap's blocks and free list: 0, or ohCorrupt with
// the first broken rule in *why when why is given.
MgErr OHCheckHeap(ObjHeap heap, const char** why = nullptr);
// The most recently created heap; the others follow through nextHeap.
ObjHeap OHFirstHeap(void);
}
