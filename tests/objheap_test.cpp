// Object heaps: layout of new heaps, block sizes and fragments, merging,
// the ways an object grows, heap growth and its last step, walks whose
// routine disposes, makes or tries to resize objects, the reported misuses
// (offsets inside objects among them), out of memory, and a randomized run
// against a model map, the consistency check and every object's contents.
#include "qvsource/objheap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "mgsource/memory.h"
#include "tests/testsupport.h"

namespace {

constexpr uint32_t kKind = MemTag("TEST");

struct Block {
    uint32_t offset;
    uint32_t word;
    bool operator==(const Block& o) const { return offset == o.offset && word == o.word; }
};
void PrintTo(const Block& b, std::ostream* os) { *os << "{" << b.offset << ", " << b.word << "}"; }

std::vector<Block> Blocks(ObjHeap h) {
    std::vector<Block> out;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*h);
    for (uint32_t off = (*h)->firstBlock; off <= (*h)->lastOffset;) {
        uint32_t word = *reinterpret_cast<const uint32_t*>(base + off);
        out.push_back({off, word});
        if ((word & ~3u) == 0) break;
        off += word & ~3u;
    }
    return out;
}

std::vector<uint32_t> FreeList(ObjHeap h) {
    std::vector<uint32_t> out;
    for (uint32_t off = (*h)->freeHead; off != 0 && out.size() < 1000;
         off = reinterpret_cast<const OHBlockHeader*>(reinterpret_cast<uint8_t*>(*h) + off)->link)
        out.push_back(off);
    return out;
}

OHBlockHeader* Header(ObjHeap h, uint32_t object) {
    return reinterpret_cast<OHBlockHeader*>(reinterpret_cast<uint8_t*>(*h) + object - 12);
}
uint8_t* Bytes(ObjHeap h, uint32_t object) { return reinterpret_cast<uint8_t*>(*h) + object; }
int32_t HandleSize(ObjHeap h) { return AZGetHandleSize(reinterpret_cast<UHandle>(h)); }

std::string Check(ObjHeap h) {
    const char* why = nullptr;
    return OHCheckHeap(h, &why) == noErr ? "" : why;
}

// Allocations and resizes larger than the limit fail; the count of
// allocations still allowed runs down when not negative.
std::atomic<size_t> gFailAbove{SIZE_MAX};
void* LimitAlloc(size_t n) { return n > gFailAbove ? nullptr : malloc(n); }
void* LimitRealloc(void* p, size_t n) { return n > gFailAbove ? nullptr : realloc(p, n); }
const MemAllocator kLimited = {LimitAlloc, LimitRealloc, free};

class ObjHeapTest : public testing::Test {
  protected:
    void TearDown() override {
        MemSetAllocator(nullptr);
        gFailAbove = SIZE_MAX;
        MemClearFull();
        for (ObjHeap h : heaps_) OHDisposeHeap(h);
    }
    ObjHeap Heap(uint32_t size, uint32_t kind = kKind, uint32_t firstSize = 0, int32_t firstTag = 0) {
        ObjHeap h = OHNewHeap(size, kind, firstSize, firstTag);
        if (h) heaps_.push_back(h);
        return h;
    }
    void Limit(size_t bytes) {
        gFailAbove = bytes;
        MemSetAllocator(&kLimited);
    }
    std::vector<ObjHeap> heaps_;
};

TEST_F(ObjHeapTest, EmptyHeapLayout) {
    ObjHeap h = Heap(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(HandleSize(h), 80);
    const ObjHeapRec* r = *h;
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->kind, kKind);
    EXPECT_EQ(r->firstObject, 0u);
    EXPECT_EQ(r->firstBlock, 56u);
    EXPECT_EQ(r->reserved5, 56u);
    EXPECT_EQ(r->freeHead, 56u);
    EXPECT_EQ(r->reserved7, 0u);
    EXPECT_EQ(r->lastOffset, 79u);
    EXPECT_EQ(Blocks(h), (std::vector<Block>{{56, 24 | 1}}));
    EXPECT_EQ(Header(h, 68)->link, 0u);
    EXPECT_EQ(Check(h), "");
    EXPECT_EQ(OHFirstHeap(), h);
}

TEST_F(ObjHeapTest, LinkerHeapsAndTheListOfHeaps) {
    ObjHeap lk = Heap(32766, MemTag("LKHP"));
    ObjHeap name = Heap(16382, MemTag("NAME"), 3004, 6);
    ASSERT_NE(lk, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(HandleSize(lk), 32768 + 80);
    EXPECT_EQ(Blocks(lk), (std::vector<Block>{{56, (32768 + 24) | 1}}));
    EXPECT_EQ((*lk)->firstObject, 0u);

    EXPECT_EQ(HandleSize(name), 16384 + 3004 + 80);
    EXPECT_EQ((*name)->firstObject, 68u);
    EXPECT_EQ(OHObjectSize(name, 68), 3004);
    EXPECT_EQ(Header(name, 68)->tag, 6u);
    EXPECT_EQ(Blocks(name), (std::vector<Block>{{56, 3016}, {3072, (16384 + 3004 + 24 - 3016) | 1}}));
    EXPECT_EQ(Check(lk), "");
    EXPECT_EQ(Check(name), "");

    // Newest first, chained through the header.
    EXPECT_EQ(OHFirstHeap(), name);
    EXPECT_EQ((*name)->nextHeap, lk);
    OHDisposeHeap(name);
    heaps_.pop_back();
    EXPECT_EQ(OHFirstHeap(), lk);

    // A handle that is no heap of the list is reported and left alone.
    UHandle stranger = AZNewHClr(80);
    {
        ReportRecorder rec;
        OHDisposeHeap(reinterpret_cast<ObjHeap>(stranger));
        EXPECT_EQ(rec.Reports(), 1);
        EXPECT_TRUE(rec.Saw("objheap"));
    }
    EXPECT_EQ(AZCheckHandle(stranger), noErr);
    AZDisposeHandle(stranger);
    OHDisposeHeap(nullptr);
}

TEST_F(ObjHeapTest, ObjectBlockSizes) {
    struct Case {
        int32_t size;
        uint32_t word;
        int32_t usable;
    };
    const Case cases[] = {{0, 12, 0}, {1, 16 | 2, 2}, {2, 16 | 2, 2}, {4, 16, 4},
                          {5, 20 | 2, 6}, {6, 20 | 2, 6}, {7, 20, 8}, {3004, 3016, 3004}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ObjHeap h = Heap(4096);
        uint32_t o = OHNewObject(h, c.size, 3);
        ASSERT_EQ(o, 68u);
        EXPECT_EQ(Header(h, o)->sizeWord, c.word);
        EXPECT_EQ(Header(h, o)->tag, 3u);
        EXPECT_EQ(Header(h, o)->link, 0u);
        EXPECT_EQ(OHObjectSize(h, o), c.usable);
        EXPECT_EQ(Check(h), "");
    }
}

TEST_F(ObjHeapTest, FragmentIsLeftUnlinkedAndMergedBack) {
    ObjHeap h = Heap(0);  // one free block of 24 bytes
    uint32_t o = OHNewObject(h, 8, 1);  // needs 20
    ASSERT_EQ(o, 68u);
    EXPECT_EQ(Blocks(h), (std::vector<Block>{{56, 20}, {76, 5}}));
    EXPECT_EQ((*h)->freeHead, 0u);
    EXPECT_EQ(Check(h), "");
    OHDisposeObject(h, o);
    EXPECT_EQ(Blocks(h), (std::vector<Block>{{56, 24 | 1}}));
    EXPECT_EQ(FreeList(h), std::vector<uint32_t>{56});
    EXPECT_EQ(Check(h), "");
}

// free | X | fragment | free: freeing X leaves one block over all four.
TEST_F(ObjHeapTest, FreeMergesAcrossAFragment) {
    ObjHeap h = Heap(0);
    uint32_t a = OHNewObject(h, 12, 1);  // 24 bytes at 56, taking the first block whole
    uint32_t x = OHNewObject(h, 16, 1);  // grows the heap; 28 bytes at 80
    uint32_t y = OHNewObject(h, 20, 1);  // 32 bytes at 108
    uint32_t z = OHNewObject(h, 20, 1);  // keeps y's block off the end
    ASSERT_EQ(Check(h), "");
    ASSERT_EQ(OHSetObjectSize(h, &x, 12), noErr);  // 24 bytes: a fragment at 104
    EXPECT_EQ(x, 92u);
    OHDisposeObject(h, a);
    OHDisposeObject(h, y);
    std::vector<Block> blocks = Blocks(h);
    ASSERT_GE(blocks.size(), 5u);
    EXPECT_EQ(blocks[0], (Block{56, 24 | 1}));
    EXPECT_EQ(blocks[1], (Block{80, 24}));
    EXPECT_EQ(blocks[2], (Block{104, 5}));
    EXPECT_EQ(blocks[3], (Block{108, 32 | 1}));
    EXPECT_EQ(FreeList(h).front(), 56u);
    EXPECT_EQ(Check(h), "");

    OHDisposeObject(h, x);
    blocks = Blocks(h);
    EXPECT_EQ(blocks[0], (Block{56, (140 - 56) | 1}));
    EXPECT_EQ(blocks[1].offset, z - 12);
    EXPECT_EQ(Check(h), "");
}

void Fill(ObjHeap h, uint32_t o, uint8_t seed) {
    int32_t n = OHObjectSize(h, o);
    for (int32_t i = 0; i < n; ++i) Bytes(h, o)[i] = static_cast<uint8_t>(seed + i);
}
bool Holds(ObjHeap h, uint32_t o, uint8_t seed, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (Bytes(h, o)[i] != static_cast<uint8_t>(seed + i)) return false;
    return true;
}
bool ZeroFrom(ObjHeap h, uint32_t o, int32_t from) {
    for (int32_t i = from, n = OHObjectSize(h, o); i < n; ++i)
        if (Bytes(h, o)[i] != 0) return false;
    return true;
}

TEST_F(ObjHeapTest, GrowInPlaceOverTheFreeBlockBehind) {
    ObjHeap h = Heap(1000);
    uint32_t o = OHNewObject(h, 40, 2);
    Fill(h, o, 7);
    uint32_t before = o;
    ASSERT_EQ(OHSetObjectSize(h, &o, 400), noErr);
    EXPECT_EQ(o, before);
    EXPECT_EQ(OHObjectSize(h, o), 400);
    EXPECT_TRUE(Holds(h, o, 7, 40));
    EXPECT_TRUE(ZeroFrom(h, o, 40));
    EXPECT_EQ(Check(h), "");
    // Growing into the whole rest of the heap, then shrinking back.
    int32_t all = static_cast<int32_t>((*h)->lastOffset + 1 - (o - 12) - 12);
    ASSERT_EQ(OHSetObjectSize(h, &o, all), noErr);
    EXPECT_EQ(o, before);
    EXPECT_EQ((*h)->freeHead, 0u);
    ASSERT_EQ(OHSetObjectSize(h, &o, 10), noErr);
    EXPECT_EQ(OHObjectSize(h, o), 10);
    EXPECT_TRUE(Holds(h, o, 7, 10));
    EXPECT_EQ(Check(h), "");
}

TEST_F(ObjHeapTest, GrowWithNothingFreeBehindMovesEvenWithFreeInFront) {
    ObjHeap h = Heap(0);
    uint32_t a = OHNewObject(h, 100, 1);  // grows the heap
    uint32_t o = OHNewObject(h, 20, 2);
    uint32_t b = OHNewObject(h, 20, 3);
    // Use up whatever is free behind b, so no free block follows o.
    for (uint32_t head = (*h)->freeHead; head != 0; head = (*h)->freeHead) {
        uint32_t size = Header(h, head + 12)->sizeWord & ~3u;
        OHNewObject(h, static_cast<int32_t>(size - 12), 9);
    }
    ASSERT_EQ(Check(h), "");
    Fill(h, o, 40);
    OHDisposeObject(h, a);
    uint32_t before = o;
    ASSERT_EQ(OHSetObjectSize(h, &o, 60), noErr);
    EXPECT_NE(o, before);
    EXPECT_EQ(Header(h, o)->tag, 2u);
    EXPECT_TRUE(Holds(h, o, 40, 20));
    EXPECT_TRUE(ZeroFrom(h, o, 20));
    EXPECT_EQ(Header(h, b)->tag, 3u);
    EXPECT_EQ(Check(h), "");
}

TEST_F(ObjHeapTest, GrowSlidesDownIntoTheFreeBlockInFront) {
    ObjHeap h = Heap(2000);
    uint32_t a = OHNewObject(h, 100, 1);
    uint32_t o = OHNewObject(h, 20, 2);
    uint32_t b = OHNewObject(h, 20, 3);  // keeps the rest of the heap away from o
    Fill(h, o, 90);
    OHDisposeObject(h, a);
    ASSERT_EQ(OHSetObjectSize(h, &o, 90), noErr);
    EXPECT_EQ(o, a);
    EXPECT_EQ(Header(h, o)->tag, 2u);
    EXPECT_TRUE(Holds(h, o, 90, 20));
    EXPECT_TRUE(ZeroFrom(h, o, 20));
    EXPECT_EQ(Header(h, b)->tag, 3u);
    EXPECT_EQ(Check(h), "");
}

TEST_F(ObjHeapTest, HeapGrowsWhenNothingFits) {
    ObjHeap h = Heap(100000);
    ASSERT_EQ(HandleSize(h), 100080);
    uint32_t big = OHNewObject(h, 100024 - 12, 1);  // takes the free block whole
    ASSERT_EQ((*h)->freeHead, 0u);
    uint32_t o = OHNewObject(h, 1000, 2);
    ASSERT_NE(o, 0u);
    EXPECT_EQ(HandleSize(h), 100080 + 65536 + 1000);
    EXPECT_EQ((*h)->lastOffset, static_cast<uint32_t>(HandleSize(h) - 1));
    EXPECT_EQ(o, 100080u + 12);
    EXPECT_EQ(OHObjectSize(h, big), 100012);
    EXPECT_EQ(Check(h), "");
}

TEST_F(ObjHeapTest, SmallerGrowthStepsAndOutOfMemory) {
    ObjHeap h = Heap(20000);
    OHNewObject(h, 20024 - 12, 1);
    int32_t size = HandleSize(h);
    std::vector<Block> blocks = Blocks(h);

    // Nothing can be had: 0, the heap as it was, the failure on record.
    Limit(static_cast<size_t>(size) + 16);
    EXPECT_EQ(OHNewObject(h, 100, 2), 0u);
    EXPECT_TRUE(MemGetFull(nullptr));
    EXPECT_EQ(HandleSize(h), size);
    EXPECT_EQ(Blocks(h), blocks);
    EXPECT_EQ(Check(h), "");

    // Only half the usual step fits: it is taken and the record of the
    // failed first step forgotten.
    MemClearFull();
    Limit(static_cast<size_t>(size) + 16 + size / 2 + 200);
    uint32_t o = OHNewObject(h, 100, 2);
    EXPECT_NE(o, 0u);
    EXPECT_EQ(HandleSize(h), size + ((size / 2 + 100 + 3) & ~3));
    EXPECT_FALSE(MemGetFull(nullptr));
    EXPECT_EQ(Check(h), "");

    // A resize that must move but cannot: 2 and nothing changed.
    Fill(h, o, 5);
    uint32_t before = o;
    size = HandleSize(h);
    blocks = Blocks(h);
    Limit(static_cast<size_t>(size) + 16);
    EXPECT_EQ(OHSetObjectSize(h, &o, 200000), mFullErr);
    EXPECT_EQ(o, before);
    EXPECT_TRUE(Holds(h, o, 5, 100));
    EXPECT_EQ(HandleSize(h), size);
    EXPECT_EQ(Blocks(h), blocks);
    EXPECT_EQ(Check(h), "");
}

// The last growth step adds what the block needs (the size rounded, with
// its header), so the object then fits. The record of the failed larger
// steps is forgotten once the object is had; an event recorded before the
// call stays.
TEST_F(ObjHeapTest, LastGrowthStepAddsTheBlocksNeed) {
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        ObjHeap h = Heap(20000);
        OHNewObject(h, 20024 - 12, 1);  // nothing free is left
        int32_t size = HandleSize(h);
        MemClearFull();
        if (earlier) MemNoteFull(777, 0);
        // Room for a 101-byte object's 116-byte block, not for half the usual step.
        Limit(static_cast<size_t>(size) + 16 + 116);
        uint32_t o = OHNewObject(h, 101, 2);
        MemSetAllocator(nullptr);
        EXPECT_EQ(o, static_cast<uint32_t>(size) + 12);
        EXPECT_EQ(OHObjectSize(h, o), 102);
        EXPECT_EQ(HandleSize(h), size + 116);
        MemFullRecord rec{};
        EXPECT_EQ(MemGetFull(&rec) != 0, earlier);
        if (earlier) {
            EXPECT_EQ(rec.size, 777u);
        }
        EXPECT_EQ(Check(h), "");
    }
}

std::vector<uint32_t> gVisited;
uint32_t gAlsoDispose = 0;
int32_t Visit(ObjHeap, uint32_t o) {
    gVisited.push_back(o);
    return 0;
}
int32_t DisposeEach(ObjHeap h, uint32_t o) {
    gVisited.push_back(o);
    OHDisposeObject(h, o);
    if (gAlsoDispose && o < gAlsoDispose) {
        OHDisposeObject(h, gAlsoDispose);
        gAlsoDispose = 0;
    }
    return 0;
}

TEST_F(ObjHeapTest, ForEachObjectSurvivesDisposalsByTheRoutine) {
    ObjHeap h = Heap(0);
    std::vector<uint32_t> objs;
    for (int i = 0; i < 6; ++i) objs.push_back(OHNewObject(h, 8 + 4 * i, 1 + i));
    OHDisposeObject(h, objs[1]);  // a free block in front of objs[2]
    gVisited.clear();
    gAlsoDispose = objs[4];  // disposed before its turn: never visited
    EXPECT_EQ(OHForEachObject(h, DisposeEach), noErr);
    EXPECT_EQ(gVisited, (std::vector<uint32_t>{objs[0], objs[2], objs[3], objs[5]}));
    EXPECT_EQ(Check(h), "");
    EXPECT_EQ(FreeList(h).size(), 1u);

    // A block size of 0 ends the walk with 46.
    ObjHeap bad = Heap(100);
    OHNewObject(bad, 4, 1);
    Header(bad, 68)->sizeWord = 0;
    gVisited.clear();
    EXPECT_EQ(OHForEachObject(bad, Visit), ohCorrupt);
    Header(bad, 68)->sizeWord = 16;
}

std::vector<MgErr> gResults;
ObjHeap gOther = nullptr;  // a heap that is not being walked
uint32_t gOtherObject = 0;
int32_t GrowEach(ObjHeap h, uint32_t o) {
    gVisited.push_back(o);
    uint32_t var = o;
    gResults.push_back(OHSetObjectSize(h, &var, 90));
    EXPECT_EQ(OHSetObjectSize(gOther, &gOtherObject, 8 * static_cast<int32_t>(gVisited.size())), noErr);
    return 0;
}

// Resizing objects from inside a walk is not allowed: each resize is
// reported and refused, so the walk never reads a moved block as a header.
TEST_F(ObjHeapTest, ForEachObjectRefusesResizesByTheRoutine) {
    ObjHeap h = Heap(2000);
    uint32_t a = OHNewObject(h, 100, 1);
    // The first would slide down into a's room, the last grow over the
    // free rest of the heap, the others move.
    std::vector<uint32_t> objs;
    for (int i = 0; i < 4; ++i) objs.push_back(OHNewObject(h, 20, 2 + i));
    OHDisposeObject(h, a);
    const std::vector<Block> blocks = Blocks(h);
    gOther = Heap(100);
    gOtherObject = OHNewObject(gOther, 4, 1);
    gVisited.clear();
    gResults.clear();
    ReportRecorder rec;
    EXPECT_EQ(OHForEachObject(h, GrowEach), noErr);
    EXPECT_EQ(OHObjectSize(gOther, gOtherObject), 32);
    EXPECT_EQ(gVisited, objs);
    EXPECT_EQ(gResults, std::vector<MgErr>(objs.size(), mgArgErr));
    EXPECT_EQ(rec.Reports(), static_cast<int>(objs.size()));
    EXPECT_TRUE(rec.Saw("\"objheap\""));
    EXPECT_EQ(Blocks(h), blocks);
    EXPECT_EQ(Check(h), "");
    // Outside the walk the same resize is allowed again.
    uint32_t var = objs[0];
    EXPECT_EQ(OHSetObjectSize(h, &var, 90), noErr);
    EXPECT_EQ(var, a);
    EXPECT_EQ(Check(h), "");
}

uint32_t gRefillAt = 0, gRefilled = 0;
int32_t DisposeAndRefill(ObjHeap h, uint32_t o) {
    gVisited.push_back(o);
    if (o != gRefillAt) return 0;
    OHDisposeObject(h, o);
    // The new object covers the disposed one's old place, and its bytes
    // there read as the header of a block in use.
    gRefilled = OHNewObject(h, 30, 9);
    const OHBlockHeader forged = {12, 0, 5};
    memcpy(Bytes(h, o - 12), &forged, sizeof forged);
    return 0;
}

// A routine may dispose the object it is given and make new ones in the
// freed room: the walk goes on from the blocks as they now are.
TEST_F(ObjHeapTest, ForEachObjectFollowsObjectsMadeByTheRoutine) {
    ObjHeap h = Heap(0);
    uint32_t a = OHNewObject(h, 12, 1);  // the first block, whole
    uint32_t x = OHNewObject(h, 20, 2);  // 32 bytes behind it
    uint32_t y = OHNewObject(h, 20, 3);
    uint32_t z = OHNewObject(h, 20, 4);
    OHDisposeObject(h, a);
    ASSERT_EQ(Check(h), "");
    gVisited.clear();
    gRefillAt = x;
    gRefilled = 0;
    EXPECT_EQ(OHForEachObject(h, DisposeAndRefill), noErr);
    EXPECT_EQ(gRefilled, a);
    EXPECT_EQ(gVisited, (std::vector<uint32_t>{x, y, z}));
    EXPECT_EQ(Check(h), "");
    gRefillAt = 0;
}

// An offset inside a live object names no object either, even where the
// object's bytes read as the header of a block in use.
TEST_F(ObjHeapTest, MisuseIsReportedAndChangesNothing) {
    ObjHeap h = Heap(200);
    uint32_t o = OHNewObject(h, 40, 1);
    uint32_t gone = OHNewObject(h, 10, 1);
    OHDisposeObject(h, gone);
    const OHBlockHeader forged = {16, 0, 3};
    memcpy(Bytes(h, o) + 16, &forged, sizeof forged);
    const uint32_t inner = o + 28;
    const std::vector<uint8_t> bytes(Bytes(h, o), Bytes(h, o) + 40);
    std::vector<Block> blocks = Blocks(h);
    uint32_t var = o, innerVar = inner, zero = 0;
    struct Case {
        const char* name;
        std::function<intptr_t()> call;
        intptr_t result;
    };
    const std::vector<Case> cases = {
        {"new in no heap", [&] { return OHNewObject(nullptr, 4, 1); }, 0},
        {"negative size", [&] { return OHNewObject(h, -1, 1); }, 0},
        {"tag 0", [&] { return OHNewObject(h, 4, 0); }, 0},
        {"dispose offset 0", [&] { OHDisposeObject(h, 0); return 0; }, 0},
        {"dispose twice", [&] { OHDisposeObject(h, gone); return 0; }, 0},
        {"dispose beyond the heap", [&] { OHDisposeObject(h, 0x10000); return 0; }, 0},
        {"dispose inside the header", [&] { OHDisposeObject(h, 20); return 0; }, 0},
        {"size of a free block", [&] { return OHObjectSize(h, gone); }, 0},
        {"size of a misaligned offset", [&] { return OHObjectSize(h, o + 2); }, 0},
        {"resize without a variable", [&] { return OHSetObjectSize(h, nullptr, 4); }, mgArgErr},
        {"resize offset 0", [&] { return OHSetObjectSize(h, &zero, 4); }, mgArgErr},
        {"resize to a negative size", [&] { return OHSetObjectSize(h, &var, -4); }, mgArgErr},
        {"walk without a routine", [&] { return OHForEachObject(h, nullptr); }, mgArgErr},
        {"size inside an object", [&] { return OHObjectSize(h, inner); }, 0},
        {"size inside an object, nothing forged", [&] { return OHObjectSize(h, o + 8); }, 0},
        {"dispose inside an object", [&] { OHDisposeObject(h, inner); return 0; }, 0},
        {"grow inside an object", [&] { return OHSetObjectSize(h, &innerVar, 100); }, mgArgErr},
        {"shrink inside an object", [&] { return OHSetObjectSize(h, &innerVar, 0); }, mgArgErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder rec;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(rec.Reports(), 1);
        EXPECT_TRUE(rec.Saw("\"objheap\""));
        EXPECT_EQ(Blocks(h), blocks);
        EXPECT_EQ(var, o);
        EXPECT_EQ(innerVar, inner);
        EXPECT_EQ(std::vector<uint8_t>(Bytes(h, o), Bytes(h, o) + 40), bytes);
        EXPECT_EQ(Check(h), "");
    }
    EXPECT_EQ(OHObjectSize(h, o), 40);

    // A second allocator step entering a busy heap is reported and kept out.
    (*h)->flags |= kOHBusy;
    {
        ReportRecorder rec;
        EXPECT_EQ(OHNewObject(h, 4, 1), 0u);
        OHDisposeObject(h, o);
        EXPECT_EQ(OHSetObjectSize(h, &var, 100), mgArgErr);
        EXPECT_EQ(rec.Reports(), 3);
        EXPECT_NE((*h)->flags & kOHBusy, 0u);
    }
    (*h)->flags &= ~kOHBusy;
    EXPECT_EQ(Blocks(h), blocks);
    EXPECT_EQ(Check(h), "");
}

// A corrupt free list is reported by the step that walks it, which then
// stops instead of following the link out of the heap.
TEST_F(ObjHeapTest, CorruptFreeListIsReportedNotFollowed) {
    const uint32_t links[] = {20, 0x7FFFFFF0, 58, 0xFFFFFFFC};
    for (uint32_t link : links) {
        SCOPED_TRACE(link);
        ObjHeap h = Heap(200);
        uint32_t o = OHNewObject(h, 10, 1);
        uint32_t p = OHNewObject(h, 10, 1);
        OHDisposeObject(h, o);
        Header(h, o)->link = link;  // the first free block now links astray
        ReportRecorder rec;
        EXPECT_EQ(OHNewObject(h, 1000, 1), 0u);
        EXPECT_EQ(rec.Reports(), 1);
        OHDisposeObject(h, p);
        EXPECT_EQ(rec.Reports(), 2);
        EXPECT_EQ(OHCheckHeap(h), ohCorrupt);
        Header(h, o)->link = 0;
        (*h)->freeHead = 0;
    }
}

TEST_F(ObjHeapTest, MarkingModes) {
    ObjHeap h = Heap(400);
    (*h)->flags = kOHMarkOffset;
    uint32_t a = OHNewObject(h, 10, 1);
    EXPECT_EQ(Header(h, a)->link, a);
    (*h)->flags = kOHMarkComplement;
    uint32_t b = OHNewObject(h, 10, 1);
    EXPECT_EQ(Header(h, b)->link, ~b & ~1u);
    ASSERT_EQ(OHSetObjectSize(h, &b, 100), noErr);
    EXPECT_EQ(Header(h, b)->link, ~b & ~1u);
    (*h)->flags = 0;
    uint32_t c = OHNewObject(h, 10, 1);
    EXPECT_EQ(Header(h, c)->link, 0u);
    EXPECT_EQ(Check(h), "");
}

// The checker itself: each broken rule is caught.
TEST_F(ObjHeapTest, CheckerCatchesBrokenHeaps) {
    struct Case {
        const char* name;
        std::function<void(ObjHeap)> breakIt;
    };
    const std::vector<Case> cases = {
        {"size not tiling", [](ObjHeap h) { Header(h, 68)->sizeWord += 4; }},
        {"free block left off the list", [](ObjHeap h) { (*h)->freeHead = 0; }},
        {"list entry inside a block", [](ObjHeap h) { (*h)->freeHead += 4; }},
        {"fragment on the list", [](ObjHeap h) {
             uint32_t f = (*h)->freeHead;
             uint32_t size = Header(h, f + 12)->sizeWord & ~3u;
             Header(h, f + 12)->sizeWord = 5;
             Header(h, f + 16)->sizeWord = (size - 4) | 1;
         }},
        {"object without tag", [](ObjHeap h) { Header(h, 68)->tag = 0; }},
        {"last offset", [](ObjHeap h) { (*h)->lastOffset -= 4; }},
        {"busy left set", [](ObjHeap h) { (*h)->flags |= kOHBusy; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjHeap h = OHNewHeap(100, kKind, 0, 0);
        OHNewObject(h, 20, 1);
        ASSERT_EQ(Check(h), "");
        c.breakIt(h);
        EXPECT_EQ(OHCheckHeap(h), ohCorrupt);
        OHDisposeHeap(h);
    }
}

std::function<void(ObjHeap, uint32_t)> gEach;
int32_t CallEach(ObjHeap h, uint32_t o) {
    gEach(h, o);
    return 0;
}

// Thousands of random allocations, resizes, frees, walks and probes against
// a map from offset to what each object holds (its own byte pattern). After
// every step the heap must pass the check and every object must still hold
// its pattern, whatever moved. Walks call a routine that disposes objects,
// makes new ones or tries a resize (refused); probes at offsets inside live
// objects are reported and change nothing.
TEST_F(ObjHeapTest, RandomizedModel) {
    ObjHeap h = Heap(256);
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    struct Obj {
        int32_t size;
        uint32_t tag;
        uint8_t seed;
    };
    std::map<uint32_t, Obj> objs;
    auto fill = [&](uint32_t off, const Obj& o) {
        for (int32_t i = 0; i < o.size; ++i) Bytes(h, off)[i] = static_cast<uint8_t>(o.seed + i * 7);
    };
    auto intact = [&](uint32_t off, const Obj& o, int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (Bytes(h, off)[i] != static_cast<uint8_t>(o.seed + i * 7)) return false;
        return true;
    };
    auto any = [&] {
        auto it = objs.begin();
        std::advance(it, pick(static_cast<uint32_t>(objs.size())));
        return it;
    };
    // The new object's offset, or 0 when it could not be had or was not
    // a fresh, zero-filled object.
    auto make = [&](int32_t size) -> uint32_t {
        Obj o{size, 1 + pick(1000), static_cast<uint8_t>(pick(256))};
        uint32_t off = OHNewObject(h, size, static_cast<int32_t>(o.tag));
        if (off == 0 || !ZeroFrom(h, off, 0) || objs.count(off)) return 0;
        fill(off, o);
        objs[off] = o;
        return off;
    };
    auto randomSize = [&](uint32_t large, uint32_t small) {
        return static_cast<int32_t>(pick(6) == 0 ? pick(large) : pick(small));
    };
    int grows = 0, moves = 0, made = 0, refused = 0;
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        int32_t heapSize = HandleSize(h);
        uint32_t op = pick(22);
        if (objs.empty() || op < 7) {
            ASSERT_NE(make(randomSize(2000, 64)), 0u);
        } else if (op < 13) {
            auto it = any();
            uint32_t off = it->first;
            Obj o = it->second;
            int32_t size = randomSize(3000, 96);
            int32_t oldArea = static_cast<int32_t>((Header(h, off)->sizeWord & ~3u) - 12);
            ASSERT_EQ(OHSetObjectSize(h, &off, size), noErr);
            if (off != it->first) ++moves;
            ASSERT_TRUE(intact(off, o, std::min(o.size, size)));
            ASSERT_TRUE(ZeroFrom(h, off, oldArea));
            objs.erase(it);
            o.size = size;
            fill(off, o);
            objs[off] = o;
        } else if (op < 19) {
            auto it = any();
            OHDisposeObject(h, it->first);
            objs.erase(it);
        } else if (op < 21) {
            // Every object in use when the walk begins is visited once, in
            // address order, unless the routine disposed it before its
            // turn; objects it makes may be visited too.
            std::vector<uint32_t> before;
            for (auto& [off, o] : objs) before.push_back(off);
            std::vector<uint32_t> visited, fresh;
            int resizes = 0;
            bool changes = op == 20;
            ReportRecorder rec;
            gEach = [&](ObjHeap hh, uint32_t off) {
                visited.push_back(off);
                // A few changes a walk, so that the heap keeps filling.
                if (!changes || pick(static_cast<uint32_t>(before.size())) >= 3) return;
                switch (pick(3)) {
                    case 0: {
                        uint32_t var = off;
                        EXPECT_EQ(OHSetObjectSize(hh, &var, randomSize(3000, 96)), mgArgErr);
                        EXPECT_EQ(var, off);
                        ++resizes;
                        break;
                    }
                    default: {
                        // A new object, sometimes in the room of this one.
                        if (pick(2)) {
                            OHDisposeObject(hh, off);
                            objs.erase(off);
                        }
                        uint32_t o = make(randomSize(500, 48));
                        EXPECT_NE(o, 0u);
                        fresh.push_back(o);
                        ++made;
                        break;
                    }
                }
            };
            ASSERT_EQ(OHForEachObject(h, CallEach), noErr);
            ASSERT_TRUE(std::is_sorted(visited.begin(), visited.end()));
            ASSERT_EQ(std::adjacent_find(visited.begin(), visited.end()), visited.end());
            for (uint32_t off : before) ASSERT_NE(std::find(visited.begin(), visited.end(), off), visited.end());
            for (uint32_t off : visited)
                ASSERT_TRUE(std::find(before.begin(), before.end(), off) != before.end() ||
                            std::find(fresh.begin(), fresh.end(), off) != fresh.end())
                    << off;
            ASSERT_EQ(rec.Reports(), resizes);
            refused += resizes;
        } else {
            // An offset inside a live object, its bytes there sometimes
            // forged into a block header in use.
            auto it = any();
            uint32_t off = it->first;
            int32_t usable = OHObjectSize(h, off);
            if (usable < 16) continue;
            uint32_t inner = off + 4 * (1 + pick(static_cast<uint32_t>(usable / 4 - 1)));
            if (inner - 12 >= off && pick(2) == 0) {
                const OHBlockHeader forged = {16, 0, 1};
                memcpy(Bytes(h, inner - 12), &forged, sizeof forged);
            }
            const std::vector<Block> blocks = Blocks(h);
            ReportRecorder rec;
            ASSERT_EQ(OHObjectSize(h, inner), 0);
            OHDisposeObject(h, inner);
            uint32_t var = inner;
            ASSERT_EQ(OHSetObjectSize(h, &var, 8), mgArgErr);
            ASSERT_EQ(rec.Reports(), 3);
            ASSERT_EQ(Blocks(h), blocks);
            fill(off, it->second);
        }
        if (HandleSize(h) != heapSize) ++grows;
        const char* why = nullptr;
        ASSERT_EQ(OHCheckHeap(h, &why), noErr) << why;
        // OHObjectSize walks the blocks; it is asked now and then.
        for (auto& [off, o] : objs) {
            uint32_t word = Header(h, off)->sizeWord;
            ASSERT_GE(static_cast<int32_t>((word & ~3u) - ((word & 2) ? 2 : 0) - 12), o.size);
            if (step % 64 == 0) {
                ASSERT_GE(OHObjectSize(h, off), o.size);
            }
            ASSERT_EQ(Header(h, off)->tag, o.tag);
            ASSERT_TRUE(intact(off, o, o.size));
        }
    }
    EXPECT_GT(grows, 1);
    EXPECT_GT(moves, 0);
    EXPECT_GT(made, 0);
    EXPECT_GT(refused, 0);
    for (auto& [off, o] : objs) OHDisposeObject(h, off);
    EXPECT_EQ(FreeList(h).size(), 1u);
    EXPECT_EQ(Check(h), "");
}

}  // namespace
