// Object heaps: layout of new heaps, block sizes and fragments, merging,
// the ways an object grows, heap growth, walks that dispose objects, the
// reported misuses, out of memory, and a randomized model run against the
// consistency check and the contents of every object.
#include "qvsource/objheap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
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
    for (int32_t i = from; i < OHObjectSize(h, o); ++i)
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

    // Only half the usual step fits: it is taken and the record cleared.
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

TEST_F(ObjHeapTest, MisuseIsReportedAndChangesNothing) {
    ObjHeap h = Heap(200);
    uint32_t o = OHNewObject(h, 10, 1);
    uint32_t gone = OHNewObject(h, 10, 1);
    OHDisposeObject(h, gone);
    std::vector<Block> blocks = Blocks(h);
    uint32_t var = o, zero = 0;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder rec;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(rec.Reports(), 1);
        EXPECT_TRUE(rec.Saw("\"objheap\""));
        EXPECT_EQ(Blocks(h), blocks);
        EXPECT_EQ(var, o);
        EXPECT_EQ(Check(h), "");
    }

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

// Thousands of random allocations, resizes and frees. Every object holds
// a byte pattern of its own; after every step the heap must pass the check
// and every object must still hold its pattern, whatever moved.
TEST_F(ObjHeapTest, RandomizedModel) {
    ObjHeap h = Heap(256);
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    struct Obj {
        uint32_t offset;
        int32_t size;
        uint32_t tag;
        uint8_t seed;
    };
    std::vector<Obj> objs;
    auto fill = [&](const Obj& o, int32_t from) {
        for (int32_t i = from; i < o.size; ++i) Bytes(h, o.offset)[i] = static_cast<uint8_t>(o.seed + i * 7);
    };
    auto intact = [&](const Obj& o, int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (Bytes(h, o.offset)[i] != static_cast<uint8_t>(o.seed + i * 7)) return false;
        return true;
    };
    int grows = 0, moves = 0;
    for (int step = 0; step < 6000; ++step) {
        int32_t heapSize = HandleSize(h);
        uint32_t op = pick(20);
        if (objs.empty() || op < 7) {
            int32_t size = static_cast<int32_t>(pick(8) == 0 ? pick(2000) : pick(64));
            Obj o{0, size, 1 + pick(1000), static_cast<uint8_t>(pick(256))};
            o.offset = OHNewObject(h, size, static_cast<int32_t>(o.tag));
            ASSERT_NE(o.offset, 0u) << "step " << step;
            ASSERT_TRUE(ZeroFrom(h, o.offset, 0)) << "step " << step;
            fill(o, 0);
            objs.push_back(o);
        } else if (op < 13) {
            size_t i = pick(static_cast<uint32_t>(objs.size()));
            Obj& o = objs[i];
            int32_t size = static_cast<int32_t>(pick(4) == 0 ? pick(3000) : pick(96));
            int32_t oldArea = static_cast<int32_t>((Header(h, o.offset)->sizeWord & ~3u) - 12);
            uint32_t before = o.offset;
            ASSERT_EQ(OHSetObjectSize(h, &o.offset, size), noErr) << "step " << step;
            if (o.offset != before) ++moves;
            ASSERT_TRUE(intact(o, std::min(o.size, size))) << "step " << step;
            ASSERT_TRUE(ZeroFrom(h, o.offset, oldArea)) << "step " << step;
            o.size = size;
            fill(o, 0);
        } else if (op < 19) {
            size_t i = pick(static_cast<uint32_t>(objs.size()));
            OHDisposeObject(h, objs[i].offset);
            objs.erase(objs.begin() + static_cast<ptrdiff_t>(i));
        } else {
            gVisited.clear();
            ASSERT_EQ(OHForEachObject(h, Visit), noErr);
            std::vector<uint32_t> expected;
            for (const Obj& o : objs) expected.push_back(o.offset);
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(gVisited, expected) << "step " << step;
        }
        if (HandleSize(h) != heapSize) ++grows;
        const char* why = nullptr;
        ASSERT_EQ(OHCheckHeap(h, &why), noErr) << "step " << step << ": " << why;
        for (const Obj& o : objs) {
            ASSERT_GE(OHObjectSize(h, o.offset), o.size) << "step " << step;
            ASSERT_EQ(Header(h, o.offset)->tag, o.tag) << "step " << step;
            ASSERT_TRUE(intact(o, o.size)) << "step " << step;
        }
    }
    EXPECT_GT(grows, 1);
    EXPECT_GT(moves, 0);
    for (const Obj& o : objs) OHDisposeObject(h, o.offset);
    EXPECT_EQ(FreeList(h).size(), 1u);
    EXPECT_EQ(Check(h), "");
}

}  // namespace
