// Object heaps. Blocks tile the handle from the header to its end; the
// free list is kept in address order so that a freed block finds its
// neighbours in one walk and merges with them at once. A 4-byte remainder
// cannot hold a free block's link, so it stays an unlinked fragment until a
// neighbour absorbs it. Every step that changes the block structure runs
// with the busy bit set, which catches a second step entering the heap.
// Blocks carry no mark of their own, so an object offset is trusted only
// once the walk of the blocks from the first one reaches its block.
#include "qvsource/objheap.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"

namespace {

const char kSource[] = "objheap";

constexpr uint32_t kSizeMask = ~uint32_t{3};
constexpr uint32_t kFragmentWord = 4 | kOHFree;
constexpr uint32_t kMaxGrowStep = 65536;

ObjHeap gHeaps = nullptr;  // most recently created first

void Report(int32_t line, const char* msg) { DBAssert(kSource, line, msg, kEmptyCtx); }

uint8_t* Base(ObjHeap h) { return reinterpret_cast<uint8_t*>(*h); }
OHBlockHeader* Blk(ObjHeap h, uint32_t off) { return reinterpret_cast<OHBlockHeader*>(Base(h) + off); }
uint32_t BlockSize(ObjHeap h, uint32_t off) { return Blk(h, off)->sizeWord & kSizeMask; }
uint32_t HeapEnd(ObjHeap h) { return (*h)->lastOffset + 1; }

// Block size of an object of n bytes: n rounded up to even, plus the
// header, rounded up to 4; *padded tells whether that last step added 2.
uint32_t NeedFor(uint32_t n, bool* padded) {
    uint32_t e = (n + 1) & ~uint32_t{1};
    *padded = ((e + 12) & 2) != 0;
    return (e + 12 + 3) & kSizeMask;
}
uint32_t UsedWord(uint32_t need, bool padded) { return need | (padded ? kOHPadded : 0); }

void SetLink(ObjHeap h, uint32_t prev, uint32_t to) {
    if (prev == 0) {
        (*h)->freeHead = to;
    } else {
        Blk(h, prev)->link = to;
    }
}

void Mark(ObjHeap h, uint32_t block) {
    uint32_t flags = (*h)->flags;
    uint32_t object = block + sizeof(OHBlockHeader);
    if (flags & kOHMarkOffset) {
        Blk(h, block)->link = object;
    } else if (flags & kOHMarkComplement) {
        Blk(h, block)->link = ~object & ~uint32_t{1};
    }
}

// Sets the busy bit for the life of one allocator step; a heap that is
// already busy is reported and the step must not run.
class BusyStep {
  public:
    explicit BusyStep(ObjHeap h) : h_(h) {
        if ((*h_)->flags & kOHBusy) {
            Report(__LINE__, "object heap busy");
            return;
        }
        (*h_)->flags |= kOHBusy;
        ok_ = true;
    }
    ~BusyStep() {
        if (ok_) (*h_)->flags &= ~kOHBusy;
    }
    BusyStep(const BusyStep&) = delete;
    BusyStep& operator=(const BusyStep&) = delete;
    bool Ok() const { return ok_; }

  private:
    ObjHeap h_;
    bool ok_ = false;
};

// A linked entry must lie above the previous one, inside the blocks, on a
// free block; anything else is a corrupt list, reported once.
bool LinkOk(ObjHeap h, uint32_t entry, uint32_t previous) {
    if (entry < (*h)->firstBlock) {
        Report(__LINE__, "free list entry below the first block");
        return false;
    }
    if (entry <= previous || entry % 4 != 0 || entry + 8 > HeapEnd(h) || !(Blk(h, entry)->sizeWord & kOHFree)) {
        Report(__LINE__, "free list out of order");
        return false;
    }
    return true;
}

// The linked free blocks around offset b: the last two before it and the
// first one after it (0 when none).
struct Neighbours {
    uint32_t prevPrev = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
};

bool FindNeighbours(ObjHeap h, uint32_t b, Neighbours* n) {
    uint32_t cur = (*h)->freeHead;
    uint32_t last = 0;
    while (cur != 0) {
        if (!LinkOk(h, cur, last)) return false;
        if (cur == b) {
            Report(__LINE__, "block already on the free list");
            return false;
        }
        if (cur > b) break;
        n->prevPrev = n->prev;
        n->prev = cur;
        last = cur;
        cur = Blk(h, cur)->link;
    }
    n->next = cur;
    return true;
}

// Frees the block at b, merging it with free neighbours; the block's size
// word must hold its size and not be marked free yet.
bool FreeBlock(ObjHeap h, uint32_t b) {
    if (b == 0) {
        Report(__LINE__, "freeing block 0");
        return false;
    }
    uint32_t end = HeapEnd(h);
    if (b < (*h)->firstBlock || b % 4 != 0 || b + 4 > end) {
        Report(__LINE__, "block outside the heap");
        return false;
    }
    uint32_t word = Blk(h, b)->sizeWord;
    if (word & kOHFree) {
        Report(__LINE__, "block freed twice");
        return false;
    }
    uint32_t size = word & kSizeMask;
    if (size < 4 || b + size > end) {
        Report(__LINE__, "bad block size");
        return false;
    }
    if (b + size + 4 <= end && Blk(h, b + size)->sizeWord == kFragmentWord) size += 4;
    Neighbours n;
    if (!FindNeighbours(h, b, &n)) return false;
    uint32_t prevEnd = n.prev ? n.prev + BlockSize(h, n.prev) : 0;
    if ((n.prev && prevEnd > b) || (n.next && b + size > n.next)) {
        Report(__LINE__, "free list out of order");
        return false;
    }
    bool front = n.prev && prevEnd + 4 >= b;
    bool behind = n.next && b + size + 4 >= n.next;
    // The freed block's own word keeps its size, so that a walk standing on
    // it (OHForEachObject) steps to the block behind it.
    Blk(h, b)->sizeWord = size | kOHFree;
    if (front && behind) {
        uint32_t nextEnd = n.next + BlockSize(h, n.next);
        Blk(h, n.prev)->sizeWord = (nextEnd - n.prev) | kOHFree;
        Blk(h, n.prev)->link = Blk(h, n.next)->link;
    } else if (front) {
        Blk(h, n.prev)->sizeWord = (b + size - n.prev) | kOHFree;
    } else if (behind) {
        uint32_t nextEnd = n.next + BlockSize(h, n.next);
        OHBlockHeader* blk = Blk(h, b);
        blk->sizeWord = (nextEnd - b) | kOHFree;
        blk->link = Blk(h, n.next)->link;
        blk->tag = 0;
        SetLink(h, n.prev, b);
    } else if (size > 4) {
        OHBlockHeader* blk = Blk(h, b);
        blk->link = n.next;
        if (size >= sizeof(OHBlockHeader)) blk->tag = 0;
        SetLink(h, n.prev, b);
    }
    return true;
}

// First fit for an object of n bytes. *out is the block's offset, or 0 when
// no free block is large enough; false when the list is corrupt.
bool FindFit(ObjHeap h, uint32_t n, uint32_t* out) {
    *out = 0;
    bool padded;
    uint32_t need = NeedFor(n, &padded);
    uint32_t prev = 0;
    uint32_t cur = (*h)->freeHead;
    while (cur != 0) {
        if (!LinkOk(h, cur, prev)) return false;
        if (BlockSize(h, cur) >= need) break;
        prev = cur;
        cur = Blk(h, cur)->link;
    }
    if (cur == 0) return true;
    uint32_t rest = BlockSize(h, cur) - need;
    uint32_t following = Blk(h, cur)->link;
    if (rest == 0) {
        SetLink(h, prev, following);
    } else if (rest == 4) {
        SetLink(h, prev, following);
        Blk(h, cur + need)->sizeWord = kFragmentWord;
    } else {
        OHBlockHeader* tail = Blk(h, cur + need);
        tail->sizeWord = rest | kOHFree;
        tail->link = following;
        if (rest >= sizeof(OHBlockHeader)) tail->tag = 0;
        SetLink(h, prev, cur + need);
    }
    OHBlockHeader* blk = Blk(h, cur);
    blk->sizeWord = UsedWord(need, padded);
    blk->link = 0;
    blk->tag = 0;
    ClearMem(blk + 1, static_cast<int32_t>(need - sizeof(OHBlockHeader)));
    *out = cur;
    return true;
}

// Adds m bytes (rounded up to 4) at the end of the handle as a free block.
MgErr Grow(ObjHeap h, uint64_t m) {
    uint64_t add = (m + 3) & ~uint64_t{3};
    if (add == 0) return noErr;
    uint32_t oldEnd = HeapEnd(h);
    if (oldEnd + add > INT32_MAX) return mFullErr;
    MgErr err = AZSetHSzClr(reinterpret_cast<UHandle>(h), static_cast<int32_t>(oldEnd + add));
    if (err != noErr) return err;
    (*h)->lastOffset = static_cast<uint32_t>(oldEnd + add - 1);
    Blk(h, oldEnd)->sizeWord = static_cast<uint32_t>(add);
    return FreeBlock(h, oldEnd) ? noErr : ohCorrupt;
}

// Grows the heap for an object of n bytes: by the handle's size (at most
// 64 KiB) plus n, then by half that plus n, and last by the block that the
// object needs, the least growth after which it fits. The step that got
// through (0, 1 or 2), or -1 when none did or the heap is corrupt.
int GrowFor(ObjHeap h, uint32_t n) {
    uint64_t g = static_cast<uint32_t>(AZGetHandleSize(reinterpret_cast<UHandle>(h)));
    if (g > kMaxGrowStep) g = kMaxGrowStep;
    bool padded;
    const uint64_t steps[3] = {g + n, g / 2 + n, NeedFor(n, &padded)};
    for (int i = 0; i < 3; ++i) {
        MgErr err = Grow(h, steps[i]);
        if (err == noErr) return i;
        if (err == ohCorrupt) return -1;
    }
    return -1;
}

// The walks of OHForEachObject running on this thread, innermost first (a
// routine runs on the walking thread). A resize of an object of a heap
// being walked is refused; an object made in it tells the walk to find its
// place again.
struct Walk {
    ObjHeap heap;
    Walk* outer;
    uint32_t made;  // objects made in the heap during the current routine call
};
thread_local Walk* tWalks = nullptr;

bool Walking(ObjHeap h) {
    for (const Walk* w = tWalks; w; w = w->outer)
        if (w->heap == h) return true;
    return false;
}

void NoteObjectMade(ObjHeap h) {
    for (Walk* w = tWalks; w; w = w->outer)
        if (w->heap == h) ++w->made;
}

// OHNewObject without the checks and the busy step; returns the object's
// offset or 0.
uint32_t NewObjectIn(ObjHeap h, uint32_t size, uint32_t tag) {
    uint32_t block;
    if (!FindFit(h, size, &block)) return 0;
    if (block == 0) {
        // An event recorded before this call is another's, kept for its report.
        bool recordedBefore = MemGetFull(nullptr) != 0;
        int step = GrowFor(h, size);
        if (step < 0) return 0;
        if (!FindFit(h, size, &block) || block == 0) return 0;
        // A smaller growth got through and the object was had: the failed
        // larger requests are no out-of-memory condition worth reporting.
        if (step > 0 && !recordedBefore) MemClearFull();
    }
    Blk(h, block)->tag = tag;
    Mark(h, block);
    NoteObjectMade(h);
    return block + sizeof(OHBlockHeader);
}

// The first block that starts at or after offset t, walking the blocks from
// the first one (the heap's end when none does); 0 when a block's size is
// corrupt. Only this walk tells a block's start from bytes inside an object
// that happen to read as a header.
uint32_t BlockFrom(ObjHeap h, uint32_t t) {
    uint32_t end = HeapEnd(h);
    uint32_t off = (*h)->firstBlock;
    while (off < t && off < end) {
        if (end - off < 4) return 0;
        uint32_t size = BlockSize(h, off);
        if (size < 4 || size > end - off) return 0;
        off += size;
    }
    return off;
}

// The block of an object offset, or 0 (reported) when the offset does not
// follow the header of a block of this heap.
uint32_t ObjectBlock(ObjHeap h, uint32_t offset) {
    uint32_t first = (*h)->firstBlock + sizeof(OHBlockHeader);
    if (offset < first || offset % 4 != 0 || offset > HeapEnd(h)) {
        Report(__LINE__, "object offset outside the heap");
        return 0;
    }
    uint32_t b = offset - sizeof(OHBlockHeader);
    uint32_t start = BlockFrom(h, b);
    if (start == 0) {
        Report(__LINE__, "block sizes corrupt");
        return 0;
    }
    if (start != b) {
        Report(__LINE__, "object offset inside a block");
        return 0;
    }
    return b;
}

// ObjectBlock for a live object: its block is in use and lies in the heap.
uint32_t LiveBlock(ObjHeap h, uint32_t offset) {
    uint32_t b = ObjectBlock(h, offset);
    if (b == 0) return 0;
    uint32_t word = Blk(h, b)->sizeWord;
    uint32_t size = word & kSizeMask;
    if ((word & kOHFree) || size < sizeof(OHBlockHeader) || b + size > HeapEnd(h)) {
        Report(__LINE__, "not an object in use");
        return 0;
    }
    return b;
}

// OHForEachObject's walk from the block at off, with its frame pushed.
MgErr WalkObjects(ObjHeap h, OHObjectProc routine, Walk* walk, uint32_t off, uint32_t last) {
    for (;;) {
        if (off + 4 > HeapEnd(h)) return ohCorrupt;
        if (!(Blk(h, off)->sizeWord & kOHFree)) {
            walk->made = 0;
            routine(h, off + sizeof(OHBlockHeader));
            // A new object may lie over this block's place, if the routine
            // freed it: the blocks from the first one tell where the next is.
            if (walk->made != 0) {
                off = BlockFrom(h, off + 1);
                if (off == 0) return ohCorrupt;
                if (off >= last) return noErr;
                continue;
            }
        }
        // Read after the call: the routine may have freed this block, which
        // keeps its size word for the walk to step over.
        uint32_t size = BlockSize(h, off);
        if (size < 1 || off + size > HeapEnd(h)) return ohCorrupt;
        off += size;
        if (off >= last) return noErr;
    }
}

void DisposeIn(ObjHeap h, uint32_t block) {
    Blk(h, block)->tag = 0;
    FreeBlock(h, block);
}

}  // namespace

extern "C" ObjHeap OHNewHeap(uint32_t size, uint32_t kind, uint32_t firstSize, int32_t firstTag) {
    uint64_t s = ((uint64_t{size} + 3) & ~uint64_t{3}) + ((uint64_t{firstSize} + 3) & ~uint64_t{3});
    uint64_t total = s + kOHHeaderSize + 24;
    if (total > INT32_MAX) return nullptr;
    ObjHeap h = reinterpret_cast<ObjHeap>(AZNewHClr(static_cast<int32_t>(total)));
    if (!h) return nullptr;
    (*h)->nextHeap = gHeaps;
    gHeaps = h;
    {
        BusyStep busy(h);
        ObjHeapRec* r = *h;
        r->kind = kind;
        r->firstObject = 0;
        r->firstBlock = kOHHeaderSize;
        r->reserved5 = kOHHeaderSize;
        r->freeHead = kOHHeaderSize;
        r->lastOffset = static_cast<uint32_t>(total - 1);
        OHBlockHeader* blk = Blk(h, kOHHeaderSize);
        blk->sizeWord = static_cast<uint32_t>(s + 24) | kOHFree;
        blk->link = 0;
    }
    if (firstSize >= 1) {
        uint32_t off = OHNewObject(h, static_cast<int32_t>((firstSize + 3) & ~uint32_t{3}), firstTag);
        if (off == 0) {
            Report(__LINE__, "no room for the first object");
        } else {
            (*h)->firstObject = off;
        }
    }
    return h;
}

extern "C" void OHDisposeHeap(ObjHeap heap) {
    if (!heap) return;
    ObjHeap* link = &gHeaps;
    while (*link && *link != heap) link = &(**link)->nextHeap;
    if (!*link) {
        Report(__LINE__, "disposing a heap that is not in the list of heaps");
        return;
    }
    *link = (*heap)->nextHeap;
    (*heap)->nextHeap = nullptr;
    AZDisposeHandle(reinterpret_cast<UHandle>(heap));
}

extern "C" uint32_t OHNewObject(ObjHeap heap, int32_t size, int32_t tag) {
    if (!heap || !*heap || size < 0 || tag <= 0) {
        Report(__LINE__, "bad OHNewObject arguments");
        return 0;
    }
    BusyStep busy(heap);
    if (!busy.Ok()) return 0;
    return NewObjectIn(heap, static_cast<uint32_t>(size), static_cast<uint32_t>(tag));
}

extern "C" void OHDisposeObject(ObjHeap heap, uint32_t offset) {
    if (!heap || !*heap || offset == 0) {
        Report(__LINE__, "bad OHDisposeObject arguments");
        return;
    }
    BusyStep busy(heap);
    if (!busy.Ok()) return;
    uint32_t b = ObjectBlock(heap, offset);
    if (b == 0) return;
    if (Blk(heap, b)->sizeWord & kOHFree) {
        Report(__LINE__, "object disposed twice");
        return;
    }
    DisposeIn(heap, b);
}

extern "C" int32_t OHObjectSize(ObjHeap heap, uint32_t offset) {
    if (!heap || !*heap || offset == 0) {
        Report(__LINE__, "bad OHObjectSize arguments");
        return 0;
    }
    uint32_t b = LiveBlock(heap, offset);
    if (b == 0) return 0;
    uint32_t word = Blk(heap, b)->sizeWord;
    uint32_t size = (word & kSizeMask) - ((word & kOHPadded) ? 2 : 0) - sizeof(OHBlockHeader);
    return static_cast<int32_t>(size);
}

extern "C" MgErr OHSetObjectSize(ObjHeap heap, uint32_t* var, int32_t newSize) {
    if (!heap || !*heap || !var || *var == 0 || newSize < 0) {
        Report(__LINE__, "bad OHSetObjectSize arguments");
        return mgArgErr;
    }
    // A resize may move the block the walk stands on.
    if (Walking(heap)) {
        Report(__LINE__, "object resized during OHForEachObject");
        return mgArgErr;
    }
    BusyStep busy(heap);
    if (!busy.Ok()) return mgArgErr;
    uint32_t a = LiveBlock(heap, *var);
    if (a == 0) return mgArgErr;
    bool padded;
    uint32_t need = NeedFor(static_cast<uint32_t>(newSize), &padded);
    uint32_t e = (static_cast<uint32_t>(newSize) + 1) & ~uint32_t{1};
    uint32_t old = BlockSize(heap, a);
    uint32_t oldEnd = a + old;

    if (need < old) {
        Blk(heap, a)->sizeWord = UsedWord(need, padded);
        Blk(heap, a + need)->sizeWord = old - need;
        if (!FreeBlock(heap, a + need)) return ohCorrupt;
        Mark(heap, a);
        return noErr;
    }
    if (e + sizeof(OHBlockHeader) <= old) {
        Blk(heap, a)->sizeWord = UsedWord(need, padded);
        Mark(heap, a);
        return noErr;
    }

    Neighbours n;
    if (!FindNeighbours(heap, a, &n)) return ohCorrupt;
    if (n.next != 0) {
        if (n.next < oldEnd) {
            Report(__LINE__, "free list out of order");
            return ohCorrupt;
        }
        uint32_t nextEnd = n.next + BlockSize(heap, n.next);
        bool nextAdjacent = oldEnd + 4 >= n.next;
        // Grow in place over the free block behind.
        if (nextAdjacent && a + need <= nextEnd) {
            SetLink(heap, n.prev, Blk(heap, n.next)->link);
            Blk(heap, a)->sizeWord = UsedWord(need, padded);
            ClearMem(Base(heap) + oldEnd, static_cast<int32_t>(need - old));
            if (nextEnd > a + need) {
                Blk(heap, a + need)->sizeWord = nextEnd - (a + need);
                if (!FreeBlock(heap, a + need)) return ohCorrupt;
            }
            Mark(heap, a);
            return noErr;
        }
        // Slide down into the free block in front (and over the one behind).
        if (n.prev != 0) {
            uint32_t prevEnd = n.prev + BlockSize(heap, n.prev);
            uint32_t regionEnd = nextAdjacent ? nextEnd : oldEnd;
            if (prevEnd <= a && prevEnd + 4 >= a && regionEnd - n.prev >= need) {
                uint32_t p = n.prev;
                SetLink(heap, n.prevPrev, nextAdjacent ? Blk(heap, n.next)->link : Blk(heap, p)->link);
                MoveBlock(Base(heap) + a, Base(heap) + p, static_cast<int32_t>(old));
                *var = p + sizeof(OHBlockHeader);
                Blk(heap, p)->sizeWord = UsedWord(need, padded);
                ClearMem(Base(heap) + p + old, static_cast<int32_t>(need - old));
                if (regionEnd > p + need) {
                    Blk(heap, p + need)->sizeWord = regionEnd - (p + need);
                    if (!FreeBlock(heap, p + need)) return ohCorrupt;
                }
                Mark(heap, p);
                return noErr;
            }
        }
    }

    // Move to a new block.
    uint32_t tag = Blk(heap, a)->tag;
    uint32_t moved = NewObjectIn(heap, e, tag);
    if (moved == 0) return mFullErr;
    MoveBlock(Base(heap) + a + sizeof(OHBlockHeader), Base(heap) + moved,
              static_cast<int32_t>(old - sizeof(OHBlockHeader)));
    DisposeIn(heap, a);
    *var = moved;
    return noErr;
}

extern "C" MgErr OHForEachObject(ObjHeap heap, OHObjectProc routine) {
    if (!heap || !*heap || !routine) {
        Report(__LINE__, "bad OHForEachObject arguments");
        return mgArgErr;
    }
    uint32_t off = (*heap)->firstBlock;
    uint32_t last = (*heap)->lastOffset;
    if (off >= last) return noErr;
    Walk walk{heap, tWalks, 0};
    tWalks = &walk;
    MgErr err = WalkObjects(heap, routine, &walk, off, last);
    tWalks = walk.outer;
    return err;
}

extern "C" MgErr OHCheckHeap(ObjHeap heap, const char** why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return ohCorrupt;
    };
    if (why) *why = nullptr;
    if (!heap || !*heap) return fail("no heap");
    const ObjHeapRec* r = *heap;
    if (static_cast<uint32_t>(AZGetHandleSize(reinterpret_cast<UHandle>(heap))) != r->lastOffset + 1)
        return fail("last offset does not match the handle size");
    if (r->firstBlock != kOHHeaderSize) return fail("first block is not 56");
    if (r->flags & kOHBusy) return fail("busy bit left set");
    uint32_t end = r->lastOffset + 1;
    uint32_t link = r->freeHead;
    uint32_t linkedEnd = 0;  // end of the last linked free block seen
    uint32_t off = r->firstBlock;
    while (off < end) {
        if (off + 4 > end) return fail("block header beyond the end");
        const OHBlockHeader* blk = Blk(heap, off);
        uint32_t size = blk->sizeWord & kSizeMask;
        if (size < 4) return fail("block size below 4");
        if (off + size > end) return fail("block beyond the end");
        if (blk->sizeWord & kOHFree) {
            if (blk->sizeWord & kOHPadded) return fail("free block with the padding bit");
            if (size == 4) {
                if (link == off) return fail("fragment on the free list");
            } else {
                if (link != off) return fail("free block missing from the free list");
                if (linkedEnd != 0 && linkedEnd + 4 >= off) return fail("adjacent linked free blocks");
                link = blk->link;
                if (link != 0 && link <= off) return fail("free list out of order");
                linkedEnd = off + size;
            }
        } else {
            if (size < sizeof(OHBlockHeader)) return fail("object block below 12 bytes");
            if (static_cast<int32_t>(blk->tag) <= 0) return fail("object without a tag");
        }
        if (link != 0 && link < off + size) return fail("free list entry inside a block");
        off += size;
    }
    if (link != 0) return fail("free list entry beyond the blocks");
    return noErr;
}

extern "C" ObjHeap OHFirstHeap(void) { return gHeaps; }
