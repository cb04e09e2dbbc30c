// Memory zones: handle validity across zones, resizing, the high-water
// switch, out-of-memory paths through a failing allocator, the out-of-memory
// record, zone checks, the block primitives, the leak report at shutdown and
// concurrent use from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "tests/testsupport.h"

namespace {

// ---- a C heap that fails on the Nth call and counts its live blocks ----

struct TestHeap {
    // Alloc and Realloc each raise this count through Fails; Free does not. The call number given
    // to failAt therefore counts requests for memory only.
    static std::atomic<int> calls;
    static std::atomic<int> failAt;  // 0: never
    static std::atomic<int> live;
    static std::atomic<bool> alwaysMove;

    // The increment comes before the comparison, so after a reset the first call is number 1 and a
    // failAt of 0 cannot match. The test is for equality, so a single call fails and the calls
    // after it succeed again. That lets a test see how later operations behave once one of them
    // has run out of memory.
    static bool Fails() { return ++calls == failAt.load(); }
    static void* Alloc(size_t n) {
        if (Fails()) return nullptr;
        void* p = malloc(n);
        if (p) ++live;
        return p;
    }
    // A failure returns null and leaves p allocated, which is the contract of the C realloc that
    // callers depend on to keep their old data. The live count stays as it is, since one block
    // takes the place of another.
    static void* Realloc(void* p, size_t n) {
        if (Fails()) return nullptr;
        if (alwaysMove) {
            void* moved = malloc(n);  // taken while p lives, so never p
            if (!moved) return nullptr;
            // The old size of p is not known here, so copying n bytes straight from p could read
            // past its end when growing. Resizing p first gives a block with n readable bytes,
            // which can then be copied whole into the block at the new address.
            void* q = realloc(p, n);
            // A failed realloc leaves p valid, so only the extra block is released and the caller
            // still owns p.
            if (!q) {
                free(moved);
                return nullptr;
            }
            memcpy(moved, q, n);
            free(q);
            return moved;
        }
        return realloc(p, n);
    }
    // A null pointer is not counted, because Alloc does not count a failed allocation either. Live
    // therefore returns to 0 exactly when each counted block has been freed.
    static void Free(void* p) {
        if (p) --live;
        free(p);
    }
};
std::atomic<int> TestHeap::calls{0};
std::atomic<int> TestHeap::failAt{0};
std::atomic<int> TestHeap::live{0};
std::atomic<bool> TestHeap::alwaysMove{false};

// Installs the test heap for its lifetime; failing on call n (0: never).
class HeapScope {
  public:
    // The counters are reset before the allocator is installed, so the first heap call made
    // through it is number 1. The table of functions is static and so outlives the scope, whatever
    // the memory manager does with the pointer it is handed.
    explicit HeapScope(int failAt = 0, bool alwaysMove = false) {
        TestHeap::calls = 0;
        TestHeap::failAt = failAt;
        TestHeap::live = 0;
        TestHeap::alwaysMove = alwaysMove;
        static const MemAllocator a = {TestHeap::Alloc, TestHeap::Realloc, TestHeap::Free};
        MemSetAllocator(&a);
    }
    // Passing null takes the test heap out of use. The live count is left alone here; the next
    // HeapScope resets it.
    ~HeapScope() {
        MemSetAllocator(nullptr);
        TestHeap::failAt = 0;
        TestHeap::alwaysMove = false;
    }
    // Starts the call count again, so n is counted from this point and not from the start of the
    // scope. The live count is kept, so blocks still held from earlier steps remain visible.
    void FailAt(int n) {
        TestHeap::calls = 0;
        TestHeap::failAt = n;
    }
    static int Live() { return TestHeap::live; }
};

// Writes seed, seed + 1 and so on, wrapping at 256. The master pointer is read again for each
// byte, so no data address is carried over from before a resize.
void Fill(UHandle h, int32_t n, uint8_t seed) {
    for (int32_t i = 0; i < n; ++i) (*h)[i] = static_cast<uint8_t>(seed + i);
}

// The counterpart of Fill: with the same seed it accepts the first n bytes only if they are
// unchanged. A smaller n than was filled checks the part that a shrink must keep.
bool Holds(UHandle h, int32_t n, uint8_t seed) {
    for (int32_t i = 0; i < n; ++i)
        if ((*h)[i] != static_cast<uint8_t>(seed + i)) return false;
    return true;
}

// Every test leaves the out-of-memory record empty and the switches off.
class Memory : public testing::Test {
  protected:
    // The out-of-memory record and both switches are global to the process, so they are reset
    // before a test as well as after it. A test that stops early at an ASSERT still goes through
    // TearDown.
    void SetUp() override {
        MemClearFull();
        MemSetHighWater(0);
        MemSetChecking(0);
    }
    void TearDown() override {
        MemClearFull();
        MemSetHighWater(0);
        MemSetChecking(0);
    }
};

// ---- handles ----

TEST_F(Memory, ZeroSizedHandlesHaveTheirHeaders) {
    // The totals here are compared with a starting value and not with 0, because other code in the
    // same process may hold handles already.
    int32_t before = MemAllocatedTotal();
    UHandle ds = DSNewHandle(0);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(DSCheckHandle(ds), noErr);
    EXPECT_EQ(DSGetHandleSize(ds), 0);
    // A DS handle's header takes the 12 bytes just before its data, an AZ handle's the 16 bytes
    // before. With a size of 0 the header alone is charged to the total, which gives the 12 and
    // then the 12 + 16 expected here.
    auto* dh = reinterpret_cast<DSHandleHeader*>(*ds - 12);
    EXPECT_EQ(dh->size, 0);
    EXPECT_EQ(dh->flags, 0u);
    EXPECT_EQ(dh->zero, 0u);
    EXPECT_EQ(MemAllocatedTotal(), before + 12);

    UHandle az = AZNewHandle(0);
    ASSERT_NE(az, nullptr);
    auto* ah = reinterpret_cast<AZHandleHeader*>(*az - 16);
    EXPECT_EQ(ah->size, 0);
    EXPECT_EQ(ah->flags, 0u);
    // The AZ header stores the handle's own address as a 32-bit number. This back link is what
    // lets AZRecoverHandle get from the data to its handle; the DS header has no such field.
    EXPECT_EQ(ah->masterPtr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(az)));
    EXPECT_EQ(ah->unused, 0u);
    EXPECT_EQ(MemAllocatedTotal(), before + 12 + 16);

    EXPECT_EQ(reinterpret_cast<uintptr_t>(*ds) % 4, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*az) % 4, 0u);
    EXPECT_EQ(DSDisposeHandle(ds), noErr);
    EXPECT_EQ(AZDisposeHandle(az), noErr);
    EXPECT_EQ(MemAllocatedTotal(), before);
}

TEST_F(Memory, ClearedHandlesAreZero) {
    for (int32_t n : {1, 7, 100, 5000}) {
        UHandle d = DSNewHClr(n);
        UHandle a = AZNewHClr(n);
        ASSERT_TRUE(d && a);
        EXPECT_TRUE(std::all_of(*d, *d + n, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(*a, *a + n, [](uint8_t b) { return b == 0; }));
        DSDisposeHandle(d);
        AZDisposeHandle(a);
    }
}

TEST_F(Memory, NullsAndPointers) {
    // Null is treated differently by the three groups of calls: disposing a null handle succeeds,
    // disposing a null pointer is an argument error, and checking a null pointer is a zone error.
    EXPECT_EQ(DSDisposeHandle(nullptr), noErr);
    EXPECT_EQ(AZDisposeHandle(nullptr), noErr);
    EXPECT_EQ(AZDisposePtr(nullptr), mgArgErr);
    EXPECT_EQ(DSDisposePtr(nullptr), mgArgErr);
    EXPECT_EQ(DSCheckPtr(nullptr), mZoneErr);
    EXPECT_EQ(AZCheckPtr(nullptr), mZoneErr);

    int32_t before = MemAllocatedTotal();
    UPtr p = AZNewPtr(0);  // at least one byte
    ASSERT_NE(p, nullptr);
    // Writing to a pointer of size 0 is part of the test, as the allocation must still provide one
    // usable byte.
    p[0] = 1;
    UPtr q = DSNewPClr(33);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(std::all_of(q, q + 33, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(DSCheckPtr(q), noErr);
    EXPECT_EQ(MemAllocatedTotal(), before) << "pointers are not in the allocated total";
    EXPECT_EQ(AZDisposePtr(p), noErr);
    EXPECT_EQ(DSDisposePtr(q), noErr);
    EXPECT_EQ(DSMaxMem(), 0);
    EXPECT_EQ(AZMaxMem(), 0);
}

TEST_F(Memory, HandlesBelongToTheirZone) {
    ReportRecorder rec;
    UHandle az = AZNewHandle(8);
    UHandle ds = DSNewHandle(8);
    ASSERT_TRUE(az && ds);

    EXPECT_EQ(DSCheckHandle(az), mZoneErr);
    EXPECT_EQ(AZCheckHandle(ds), mZoneErr);
    EXPECT_EQ(rec.Reports(), 0) << "the check functions do not report";

    // Unlike the check functions, the calls that use a handle report a wrong zone. This call makes
    // the first report and the seven rejected calls after it one each, hence the 8 expected below.
    EXPECT_EQ(DSGetHandleSize(az), -1);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("Error #3"));
    EXPECT_EQ(DSSetHandleSize(az, 4), mZoneErr);
    EXPECT_EQ(DSSetHSzClr(az, 4), mZoneErr);
    EXPECT_EQ(DSDisposeHandle(az), mZoneErr);
    EXPECT_EQ(AZGetHandleSize(ds), -1);
    EXPECT_EQ(AZSetHandleSize(ds, 4), mZoneErr);
    EXPECT_EQ(AZSetHSzClr(ds, 4), mZoneErr);
    EXPECT_EQ(AZDisposeHandle(ds), mZoneErr);
    EXPECT_EQ(rec.Reports(), 8);
    EXPECT_EQ(AZGetHandleSize(az), 8) << "the handles are untouched";
    EXPECT_EQ(DSGetHandleSize(ds), 8);

    EXPECT_EQ(AZDisposeHandle(az), noErr);
    EXPECT_EQ(DSDisposeHandle(ds), noErr);
}

TEST_F(Memory, GarbageAndStaleHandlesAreInvalid) {
    ReportRecorder rec;
    UHandle h = DSNewHandle(4);
    ASSERT_NE(h, nullptr);
    // The four bad values fail in different ways: an address on the stack, an address two bytes
    // off a real master pointer, an address inside a handle's data block, and a small number that
    // is no usable address. The checks must turn each one down without reporting and without
    // reading through it blindly.
    uint8_t* local[1] = {nullptr};
    auto misaligned = reinterpret_cast<UHandle>(reinterpret_cast<uint8_t*>(h) + 2);
    auto inData = reinterpret_cast<UHandle>(*h);
    for (UHandle bad : {reinterpret_cast<UHandle>(local), misaligned, inData,
                        reinterpret_cast<UHandle>(static_cast<uintptr_t>(4))}) {
        EXPECT_EQ(DSCheckHandle(bad), mZoneErr);
        EXPECT_EQ(AZCheckHandle(bad), mZoneErr);
    }
    EXPECT_EQ(DSCheckHandle(nullptr), mZoneErr);
    EXPECT_EQ(DSGetHandleSize(misaligned), -1);
    EXPECT_EQ(rec.Reports(), 1);

    // No new DS handle may be made between this disposal and the checks after it. The master
    // pointer given back last is the next one handed out, so h would become valid again and the
    // stale use would not be seen.
    EXPECT_EQ(DSDisposeHandle(h), noErr);
    EXPECT_EQ(DSCheckHandle(h), mZoneErr) << "a disposed handle is marked free";
    EXPECT_EQ(DSGetHandleSize(h), -1);
    EXPECT_EQ(DSDisposeHandle(h), mZoneErr) << "disposing twice is caught";
    // One report came from the misaligned handle, and the size query and the second disposal of h
    // add one each. DSCheckHandle adds none.
    EXPECT_EQ(rec.Reports(), 3);
}

TEST_F(Memory, LockFlags) {
    ReportRecorder rec;
    UHandle h = AZNewHandle(16);
    ASSERT_NE(h, nullptr);
    Fill(h, 16, 3);
    EXPECT_EQ(AZHLock(h), noErr);
    EXPECT_EQ(AZHGetFlags(h), 1u);
    // The lock flag does not pin the data: the resize goes ahead and may move it. Code that holds
    // a data address across a resize has to read it again from the handle, even when the handle is
    // locked.
    EXPECT_EQ(AZSetHandleSize(h, 100000), noErr) << "a locked handle still resizes";
    EXPECT_TRUE(Holds(h, 16, 3));
    EXPECT_EQ(AZHGetFlags(h), 1u);
    EXPECT_EQ(AZHUnlock(h), noErr);
    EXPECT_EQ(AZHGetFlags(h), 0u);
    // The flags word is stored and read back as given, including bits that AZHLock and AZHUnlock
    // do not use.
    AZHSetFlags(h, 0x80000001u);
    EXPECT_EQ(AZHGetFlags(h), 0x80000001u);
    AZHPurge(h);
    AZHNoPurge(h);
    EXPECT_TRUE(Holds(h, 16, 3)) << "nothing is purged";
    EXPECT_EQ(rec.Reports(), 0);

    UHandle ds = DSNewHandle(4);
    EXPECT_EQ(AZHLock(ds), mZoneErr);
    EXPECT_EQ(AZHUnlock(ds), mZoneErr);
    EXPECT_EQ(rec.Reports(), 0) << "lock and unlock fail silently";
    EXPECT_EQ(AZHGetFlags(ds), 0u);
    AZHSetFlags(ds, 1);
    AZHPurge(ds);
    AZHNoPurge(ds);
    // The four reports come from AZHGetFlags, AZHSetFlags, AZHPurge and AZHNoPurge, one each. The
    // DS header is then read directly to show that the rejected calls did not write their flags
    // into it.
    EXPECT_EQ(rec.Reports(), 4);
    EXPECT_EQ(reinterpret_cast<DSHandleHeader*>(*ds - 12)->flags, 0u);
    DSDisposeHandle(ds);
    AZDisposeHandle(h);
}

TEST_F(Memory, NegativeSizes) {
    ReportRecorder rec;
    EXPECT_EQ(DSNewHandle(-1), nullptr);
    EXPECT_EQ(DSNewHClr(-100), nullptr);
    EXPECT_EQ(AZNewHandle(-1), nullptr);
    EXPECT_FALSE(MemGetFull(nullptr)) << "a negative size is no out-of-memory event";

    UHandle ds = DSNewHandle(10);
    UHandle az = AZNewHandle(10);
    Fill(ds, 10, 1);
    Fill(az, 10, 2);
    // A negative size is refused before anything changes, so size and contents must be as before.
    // It is also an argument error without a report, unlike a handle of the wrong zone.
    EXPECT_EQ(DSSetHandleSize(ds, -1), mgArgErr);
    EXPECT_EQ(DSSetHSzClr(ds, -5), mgArgErr);
    EXPECT_EQ(AZSetHandleSize(az, -1), mgArgErr);
    EXPECT_EQ(AZSetHSzClr(az, -1), mgArgErr);
    EXPECT_EQ(DSGetHandleSize(ds), 10);
    EXPECT_EQ(AZGetHandleSize(az), 10);
    EXPECT_TRUE(Holds(ds, 10, 1));
    EXPECT_TRUE(Holds(az, 10, 2));
    EXPECT_EQ(rec.Reports(), 0);

    // The AZ resize looks at the size before the handle; DS the other way round.
    EXPECT_EQ(AZSetHandleSize(ds, -1), mgArgErr);
    EXPECT_EQ(rec.Reports(), 0);
    // This handle is wrong in two ways, being from the AZ zone and given a negative size. DS
    // returns the zone error and reports it, while the AZ call above returned the argument error
    // silently, so the order of the two tests shows in the result.
    EXPECT_EQ(DSSetHandleSize(az, -1), mZoneErr);
    EXPECT_EQ(rec.Reports(), 1);

    // On failure the caller's variable must stay null, so that it does not look like a handle that
    // was made.
    UHandle var = nullptr;
    EXPECT_EQ(DSSetHSzOrNew(&var, -1), mgArgErr);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(DSAppendPtr("x", ds, -1), mgArgErr);
    EXPECT_EQ(DSCopyPtrToHandle(&ds, "x", -1), mgArgErr);
    EXPECT_EQ(DSGetHandleSize(ds), 10);
    DSDisposeHandle(ds);
    AZDisposeHandle(az);
}

TEST_F(Memory, ResizeKeepsDataAndFollowsMoves) {
    // With alwaysMove set, each successful Realloc returns a new address, even when shrinking. A
    // place that kept the old data address would then fail here on each run and not just when the
    // C heap happens to move a block.
    HeapScope heap(0, /*alwaysMove=*/true);
    MemCounters c0, c1;
    DSGetMemCounters(&c0);
    int32_t total = MemAllocatedTotal();

    UHandle h = DSNewHandle(40);
    ASSERT_NE(h, nullptr);
    Fill(h, 40, 9);
    // Kept only to compare addresses; after the resize it points to freed memory and must not be
    // read.
    uint8_t* old = *h;
    EXPECT_EQ(DSSetHandleSize(h, 4000), noErr);
    EXPECT_NE(*h, old) << "the master pointer follows the moved data";
    EXPECT_TRUE(Holds(h, 40, 9));
    EXPECT_EQ(DSGetHandleSize(h), 4000);
    EXPECT_EQ(MemAllocatedTotal(), total + 12 + 4000);
    EXPECT_EQ(DSSetHandleSize(h, 20), noErr);
    EXPECT_TRUE(Holds(h, 20, 9));
    EXPECT_EQ(DSGetHandleSize(h), 20);
    // A resize to the current size is no resize for the counters. Of the three calls, 40 to 4000
    // and 4000 to 20 count, and 20 to 20 does not, so both the resizes and the moves rise by 2.
    EXPECT_EQ(DSSetHandleSize(h, 20), noErr) << "same size";
    DSGetMemCounters(&c1);
    EXPECT_EQ(c1.handlesCreated - c0.handlesCreated, 1);
    EXPECT_EQ(c1.resizes - c0.resizes, 2);
    EXPECT_EQ(c1.moves - c0.moves, 2);

    // The clearing resize zero-fills only what grew.
    EXPECT_EQ(DSSetHSzClr(h, 60), noErr);
    EXPECT_TRUE(Holds(h, 20, 9));
    EXPECT_TRUE(std::all_of(*h + 20, *h + 60, [](uint8_t b) { return b == 0; }));
    DSDisposeHandle(h);

    UHandle a = AZNewHandle(30);
    Fill(a, 30, 5);
    // Shrinking first leaves the old pattern in what was the tail, bytes 10 to 29. When the handle
    // grows back to 50, those bytes have to be cleared together with the new ones, so the clearing
    // must start at the current size of 10 and not at an earlier, larger one.
    EXPECT_EQ(AZSetHSzClr(a, 10), noErr);
    EXPECT_TRUE(Holds(a, 10, 5));
    EXPECT_EQ(AZSetHSzClr(a, 50), noErr);
    EXPECT_TRUE(Holds(a, 10, 5));
    EXPECT_TRUE(std::all_of(*a + 10, *a + 50, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(reinterpret_cast<AZHandleHeader*>(*a - 16)->masterPtr,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)))
        << "the back link survives the move";
    EXPECT_EQ(AZRecoverHandle(*a), a);
    AZDisposeHandle(a);
    EXPECT_EQ(MemAllocatedTotal(), total);
    // This count covers the handles of this test only as long as the zones had free master
    // pointers at the start. A new block of master pointers would stay allocated and be counted as
    // live.
    EXPECT_EQ(HeapScope::Live(), 0);
}

TEST_F(Memory, RecoverHandle) {
    ReportRecorder rec;
    UHandle a = AZNewHandle(24);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(AZRecoverHandle(*a), a);
    EXPECT_EQ(rec.Reports(), 0);

    EXPECT_EQ(AZRecoverHandle(nullptr), nullptr);
    EXPECT_TRUE(rec.Saw("Error #3"));
    // Data whose back link names a master pointer that holds other data.
    uint32_t fake[8] = {4, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)), 0, 0, 0, 0, 0};
    EXPECT_EQ(AZRecoverHandle(&fake[4]), nullptr);
    // Here the back link is an arbitrary number, so it has to be checked as a handle before it is
    // followed.
    uint32_t junk[8] = {4, 0, 0x12345678u, 0, 0, 0, 0, 0};
    EXPECT_EQ(AZRecoverHandle(&junk[4]), nullptr);
    EXPECT_EQ(rec.Reports(), 3);

    UHandle d = DSNewHandle(24);
    EXPECT_EQ(DSRecoverHandle(*d), nullptr) << "DS data has no back link";
    EXPECT_EQ(DSRecoverHandle(nullptr), nullptr);
    // The three failed AZ lookups and the two DS ones each report once. A DS lookup fails even for
    // the data of a valid DS handle.
    EXPECT_EQ(rec.Reports(), 5);
    DSDisposeHandle(d);
    AZDisposeHandle(a);
}

TEST_F(Memory, HighWaterSwitchKeepsDSHandlesLarge) {
    UHandle h = DSNewHandle(100);
    Fill(h, 100, 7);
    MemSetHighWater(1);
    // While the switch is on, a DS handle asked to shrink reports success but keeps its size, so
    // DSGetHandleSize returns 100 and not 10. Callers cannot take the requested size as the
    // handle's size in this mode.
    EXPECT_EQ(DSSetHandleSize(h, 10), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 100);
    // The request for 50 is measured against the kept 100 and so is no growth. Had it been
    // measured against the earlier request for 10, bytes 10 to 49 would have been cleared and the
    // pattern lost.
    EXPECT_EQ(DSSetHSzClr(h, 50), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 100);
    EXPECT_TRUE(Holds(h, 100, 7)) << "growing up to the kept size neither moves nor clears";
    EXPECT_EQ(DSSetHandleSize(h, 200), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 200);

    UHandle a = AZNewHandle(100);
    EXPECT_EQ(AZSetHandleSize(a, 10), noErr);
    EXPECT_EQ(AZGetHandleSize(a), 10) << "AZ handles never keep a high-water size";

    MemSetHighWater(0);
    // Turning the switch off does not shrink a handle by itself; the next resize does, now from
    // 200 to 10.
    EXPECT_EQ(DSSetHandleSize(h, 10), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 10);
    DSDisposeHandle(h);
    AZDisposeHandle(a);
}

TEST_F(Memory, NewMasterPointerBlockWhenTheFreeListRunsOut) {
    int32_t blocks = MemZoneBlockCount(0);
    // Zone 0 is DS and zone 1 is AZ in the calls that take a zone number. The count depends on
    // what ran before, so the test uses up whatever is free and does not assume a fresh zone.
    int32_t free = MemZoneFreeCount(0);
    ASSERT_GT(free, 0);
    int32_t total = MemAllocatedTotal();
    std::vector<UHandle> hs;
    hs.reserve(free + 1);
    for (int32_t i = 0; i < free; ++i) {
        hs.push_back(DSNewHandle(4));
        ASSERT_NE(hs.back(), nullptr);
    }
    EXPECT_EQ(MemZoneBlockCount(0), blocks);
    EXPECT_EQ(MemZoneFreeCount(0), 0);
    hs.push_back(DSNewHandle(4));  // the 10001st handle of a fresh zone
    ASSERT_NE(hs.back(), nullptr);
    EXPECT_EQ(MemZoneBlockCount(0), blocks + 1);
    // The new block adds kMasterPtrsPerBlock free master pointers, and the handle that caused it
    // takes one of them at once.
    EXPECT_EQ(MemZoneFreeCount(0), kMasterPtrsPerBlock - 1);
    EXPECT_EQ(DSHeapCheck(0), noErr);
    // Each handle gets its own index as data and is read back only after the last write. If two
    // handles shared a master pointer or a data block, the later write would overwrite the earlier
    // index and the comparison would fail.
    for (size_t i = 0; i < hs.size(); ++i) *reinterpret_cast<uint32_t*>(*hs[i]) = static_cast<uint32_t>(i);
    for (size_t i = 0; i < hs.size(); ++i) {
        ASSERT_EQ(DSCheckHandle(hs[i]), noErr);
        ASSERT_EQ(*reinterpret_cast<uint32_t*>(*hs[i]), static_cast<uint32_t>(i));
    }
    for (UHandle h : hs) ASSERT_EQ(DSDisposeHandle(h), noErr);
    // The handles return the free ones counted at the start, and the added block stays with the
    // zone, so the count ends higher by one full block.
    EXPECT_EQ(MemZoneFreeCount(0), free + kMasterPtrsPerBlock);
    EXPECT_EQ(MemZoneBlockCount(0), blocks + 1) << "blocks are never given back";
    EXPECT_EQ(MemAllocatedTotal(), total);
    EXPECT_EQ(DSHeapCheck(0), noErr);
}

// ---- copies, appends and the other families ----

TEST_F(Memory, CopyAndAppend) {
    ReportRecorder rec;
    UHandle src = DSNewHandle(10);
    Fill(src, 10, 20);
    UHandle dst = nullptr;
    EXPECT_EQ(DSCopyHandle(&dst, src), noErr);
    ASSERT_NE(dst, nullptr);
    EXPECT_NE(dst, src);
    EXPECT_TRUE(Holds(dst, 10, 20));
    // Shrinking the copy to 3 bytes means that the next copy has to grow an existing destination
    // back to 10, a different path from the first copy, which created the handle.
    EXPECT_EQ(DSSetHandleSize(dst, 3), noErr);
    EXPECT_EQ(DSCopyHandle(&dst, src), noErr) << "an existing destination is resized";
    EXPECT_EQ(DSGetHandleSize(dst), 10);
    EXPECT_TRUE(Holds(dst, 10, 20));
    EXPECT_EQ(rec.Reports(), 0);
    // Copying a handle onto itself returns noErr and leaves the data alone, yet it makes a report.
    // That is the single report expected at the end of this test.
    UHandle same = src;
    EXPECT_EQ(DSCopyHandle(&same, src), noErr);
    EXPECT_EQ(rec.Reports(), 1) << "copying a handle onto itself is reported";
    EXPECT_TRUE(Holds(src, 10, 20));
    EXPECT_EQ(DSCopyHandle(&dst, nullptr), noErr);
    EXPECT_EQ(dst, nullptr) << "a null source disposes the destination";

    // DSHandToHand replaces the handle in the variable with a new copy. It does not dispose the
    // original, so src stays valid and both have to be disposed separately.
    UHandle h = src;
    EXPECT_EQ(DSHandToHand(&h), noErr);
    EXPECT_NE(h, src);
    EXPECT_TRUE(Holds(h, 10, 20));
    EXPECT_EQ(DSAppendHandle(src, h), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 20);
    EXPECT_TRUE(Holds(h, 10, 20));
    EXPECT_EQ(memcmp(*h + 10, *src, 10), 0);
    EXPECT_EQ(DSAppendHandle(h, h), noErr) << "appending a handle to itself";
    EXPECT_EQ(DSGetHandleSize(h), 40);
    EXPECT_EQ(memcmp(*h, *h + 20, 20), 0);
    // The source bytes lie inside the handle that is being grown. The resize may move them, so the
    // address passed in can be stale by the time of the copy, and the append has to find the bytes
    // again at their new place. The sizes go from 40 to 50.
    EXPECT_EQ(DSAppendPtr(*h, h, 10), noErr) << "appending bytes of the handle itself";
    EXPECT_EQ(DSGetHandleSize(h), 50);
    EXPECT_EQ(memcmp(*h, *h + 40, 10), 0);
    EXPECT_EQ(DSAppendPtr("abc", h, 3), noErr);
    EXPECT_EQ(DSGetHandleSize(h), 53);
    EXPECT_EQ(memcmp(*h + 50, "abc", 3), 0);
    DSDisposeHandle(h);

    // The destination is null after the copy from a null source above, so this call makes a new
    // handle; the next one finds it and resizes it to 2.
    EXPECT_EQ(DSCopyPtrToHandle(&dst, "hello", 5), noErr);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(DSGetHandleSize(dst), 5);
    EXPECT_EQ(memcmp(*dst, "hello", 5), 0);
    EXPECT_EQ(DSCopyPtrToHandle(&dst, "hi", 2), noErr);
    EXPECT_EQ(DSGetHandleSize(dst), 2);
    EXPECT_EQ(DSSetHandleFromPtr("world!", dst, 6), noErr);
    EXPECT_EQ(memcmp(*dst, "world!", 6), 0);
    EXPECT_EQ(DSSetHandleFromPtr("x", nullptr, 1), mgArgErr);
    EXPECT_EQ(AZSetHandleFromPtr("x", nullptr, 1), mgArgErr);
    UHandle made = nullptr;
    EXPECT_EQ(DSNewHandleFromPtr("abcd", &made, 4), noErr);
    EXPECT_EQ(DSGetHandleSize(made), 4);
    EXPECT_EQ(memcmp(*made, "abcd", 4), 0);
    DSDisposeHandle(made);
    DSDisposeHandle(dst);
    dst = nullptr;

    UHandle var = nullptr;
    EXPECT_EQ(DSSetHSzClrOrNew(&var, 8), noErr);
    ASSERT_NE(var, nullptr);
    EXPECT_TRUE(std::all_of(*var, *var + 8, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(DSSetHSzOrNew(&var, 16), noErr);
    EXPECT_EQ(DSGetHandleSize(var), 16);
    DSDisposeHandle(var);
    DSDisposeHandle(src);
    EXPECT_EQ(rec.Reports(), 1);
}

TEST_F(Memory, AZFamilyAndMoveToDS) {
    ReportRecorder rec;
    UHandle a = nullptr;
    EXPECT_EQ(AZNewHandleFromPtr("0123456789", &a, 10), noErr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(AZAppendPtr("ab", a, 2), noErr);
    EXPECT_EQ(AZGetHandleSize(a), 12);
    UHandle b = nullptr;
    EXPECT_EQ(AZCopyHandle(&b, a), noErr);
    UHandle same = a;
    EXPECT_EQ(AZCopyHandle(&same, a), noErr);
    EXPECT_EQ(rec.Reports(), 0) << "the AZ copy does not report a copy onto itself";
    // The handle a holds 10 + 2 bytes and b is a copy of it, so appending b gives 24 bytes with
    // the text twice.
    EXPECT_EQ(AZAppendHandle(b, a), noErr);
    EXPECT_EQ(AZGetHandleSize(a), 24);
    EXPECT_EQ(memcmp(*a, "0123456789ab0123456789ab", 24), 0);
    UHandle c = a;
    EXPECT_EQ(AZHandToHand(&c), noErr);
    EXPECT_EQ(AZCheckHandle(c), noErr);
    EXPECT_EQ(AZCopyPtrToHandle(&c, "zz", 2), noErr);
    EXPECT_EQ(AZGetHandleSize(c), 2);
    EXPECT_EQ(AZSetHandleFromPtr("qwerty", c, 6), noErr);
    EXPECT_EQ(memcmp(*c, "qwerty", 6), 0);

    // The variable is replaced by a DS handle with the same contents, while a keeps the old value
    // on purpose, to show that the AZ handle is gone. After a successful move, other variables
    // holding the AZ handle are stale.
    UHandle moved = a;
    EXPECT_EQ(AZToDSHandle(&moved), noErr);
    EXPECT_EQ(DSCheckHandle(moved), noErr);
    EXPECT_EQ(AZCheckHandle(a), mZoneErr) << "the AZ handle is disposed";
    EXPECT_EQ(DSGetHandleSize(moved), 24);
    EXPECT_EQ(memcmp(*moved, "0123456789ab0123456789ab", 24), 0);
    // A handle that is already in the DS zone gives an argument error here, not the zone error
    // that the other AZ calls return for it.
    UHandle notAZ = moved;
    EXPECT_EQ(AZToDSHandle(&notAZ), mgArgErr);
    EXPECT_EQ(AZToDSHandle(nullptr), mgArgErr);
    DSDisposeHandle(moved);
    AZDisposeHandle(b);
    AZDisposeHandle(c);
    EXPECT_EQ(MemFullDetail(), 0);
}

TEST_F(Memory, Counters) {
    // The counters are shared by the whole process, so they are saved and put back around the
    // test. Setting them to zero makes the expected values exact numbers instead of differences.
    MemCounters saved;
    AZGetMemCounters(&saved);
    const MemCounters zero = {0, 0, 0, 0};
    AZSetMemCounters(&zero);
    UHandle h = AZNewHandle(4);
    AZSetHandleSize(h, 8);
    UPtr p = AZNewPtr(4);
    MemCounters c;
    AZGetMemCounters(&c);
    EXPECT_EQ(c.handlesCreated, 1);
    EXPECT_EQ(c.resizes, 1);
    EXPECT_EQ(c.pointersCreated, 1);
    // Null is accepted by both the get and the set call. Putting the saved counters back comes
    // last in this half, after the disposals.
    AZGetMemCounters(nullptr);
    AZSetMemCounters(nullptr);
    AZDisposePtr(p);
    AZDisposeHandle(h);
    AZSetMemCounters(&saved);

    DSGetMemCounters(&saved);
    DSSetMemCounters(&zero);
    DSGetMemCounters(&c);
    EXPECT_EQ(c.handlesCreated, 0);
    DSSetMemCounters(&saved);
}

// ---- out of memory ----

TEST_F(Memory, FailedAllocationsLeaveNothingBehind) {
    int32_t total = MemAllocatedTotal();
    int32_t freeDS = MemZoneFreeCount(0);
    int32_t freeAZ = MemZoneFreeCount(1);
    HeapScope heap;
    // One heap call fails in each round, a different one each time. When things go well the eight
    // calls are: new DS handle, new AZ handle, new pointer, growing a, copying a, appending to b,
    // moving b, and the handle from a pointer. Rounds 9 to 12 pass the end of the chain and must
    // show no failure. The count holds only while both zones have free master pointers, since a
    // new block would need a call of its own.
    for (int failAt = 1; failAt <= 12; ++failAt) {
        MemClearFull();
        heap.FailAt(failAt);
        // A chain of operations, each failing cleanly wherever the heap gives out.
        UHandle a = DSNewHandle(10);
        if (a) Fill(a, 10, 1);
        UHandle b = AZNewHClr(20);
        UPtr p = AZNewPtr(30);
        // Later steps run only if the handle they need exists. With failAt 1, for example, a is
        // null, so growing and copying are skipped and count as no error; the null handle alone
        // makes the round a failed one.
        MgErr grow = a ? DSSetHandleSize(a, 5000) : noErr;
        if (a) {
            EXPECT_TRUE(Holds(a, 10, 1)) << "fail at " << failAt;
            EXPECT_EQ(DSGetHandleSize(a), grow ? 10 : 5000);
        }
        UHandle copy = nullptr;
        MgErr cp = a ? DSCopyHandle(&copy, a) : noErr;
        if (cp) {
            EXPECT_EQ(copy, nullptr);
        }
        MgErr app = b ? AZAppendPtr("xyz", b, 3) : noErr;
        if (b) {
            EXPECT_EQ(AZGetHandleSize(b), app ? 20 : 23);
        }
        // On success moved is a DS handle and b is stale; on failure moved still equals b, which
        // is still an AZ handle. The clean-up below chooses the disposing call from mv for that
        // reason. If b is null, moved is null too, and disposing a null DS handle does nothing.
        UHandle moved = b;
        MgErr mv = b ? AZToDSHandle(&moved) : noErr;
        if (mv) {
            EXPECT_EQ(mv, mFullErr);
            EXPECT_EQ(moved, b);
            EXPECT_EQ(AZCheckHandle(b), noErr) << "a failed move keeps the AZ handle";
        }
        UHandle fromPtr = nullptr;
        MgErr fp = DSNewHandleFromPtr("abcdef", &fromPtr, 6);
        EXPECT_EQ(fp == noErr, fromPtr != nullptr);

        bool anyFailed = !a || !b || !p || grow || cp || app || mv || fp;
        EXPECT_EQ(anyFailed, failAt <= 8) << "fail at " << failAt;  // eight heap calls when all go well
        // The record must be set exactly when some step failed. A failure without a record would
        // be lost, and a record without a failure would lead to a false message later.
        EXPECT_EQ(MemGetFull(nullptr) != 0, anyFailed);
        DSDisposeHandle(a);
        DSDisposeHandle(copy);
        if (mv)
            AZDisposeHandle(b);
        else
            DSDisposeHandle(moved);
        // When p is null this returns an argument error, which is ignored here on purpose.
        AZDisposePtr(p);
        DSDisposeHandle(fromPtr);
        EXPECT_EQ(MemAllocatedTotal(), total) << "fail at " << failAt;
        EXPECT_EQ(HeapScope::Live(), 0) << "fail at " << failAt;
        EXPECT_EQ(MemZoneFreeCount(0), freeDS);
        EXPECT_EQ(MemZoneFreeCount(1), freeAZ);
    }
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(AZHeapCheck(0), noErr);
}

TEST_F(Memory, FailedMasterPointerBlock) {
    int32_t free = MemZoneFreeCount(0);
    int32_t blocks = MemZoneBlockCount(0);
    std::vector<UHandle> hs;
    // Handles of size 0 use up the free master pointers, so the next new handle needs a new block
    // for its master pointer as well as its data block.
    for (int32_t i = 0; i < free; ++i) hs.push_back(DSNewHandle(0));
    {
        HeapScope heap(2);  // the data block comes first, then the block of master pointers
        EXPECT_EQ(DSNewHandle(8), nullptr);
        EXPECT_EQ(TestHeap::calls, 2);
        EXPECT_EQ(HeapScope::Live(), 0) << "the data block is given back";
    }
    MemFullRecord r;
    EXPECT_TRUE(MemGetFull(&r));
    // The record names the request that failed, the block of master pointers, and not the 8 bytes
    // the caller asked for.
    EXPECT_EQ(r.size, sizeof(MasterPtrBlock));
    EXPECT_EQ(MemZoneBlockCount(0), blocks);
    EXPECT_EQ(MemZoneFreeCount(0), 0);
    EXPECT_EQ(DSHeapCheck(0), noErr);
    for (UHandle h : hs) DSDisposeHandle(h);
    EXPECT_EQ(MemZoneFreeCount(0), free);
}

TEST_F(Memory, OnlyTheFirstOutOfMemoryEventIsKept) {
    UHandle h = AZNewHandle(10);
    {
        HeapScope heap;
        // FailAt is called again before each step, because a failure applies to one call only. The
        // three requests of 777, 999 and 555 bytes all fail, and the record must still hold the
        // first.
        heap.FailAt(1);
        EXPECT_EQ(DSNewHandle(777), nullptr);
        heap.FailAt(1);
        EXPECT_EQ(AZSetHandleSize(h, 999), mFullErr);
        heap.FailAt(1);
        EXPECT_EQ(AZNewPtr(555), nullptr);
    }
    MemFullRecord r;
    // Filling the record with a pattern first shows that MemGetFull writes the fields compared
    // below, even those whose value is zero.
    memset(&r, 0xEE, sizeof r);
    EXPECT_TRUE(MemGetFull(&r));
    EXPECT_EQ(r.size, 777u);
    EXPECT_EQ(r.detail, 0u);
    EXPECT_EQ(r.msgList, 0u);
    EXPECT_EQ(r.mutex, nullptr);
    EXPECT_EQ(AZGetHandleSize(h), 10);
    MemClearFull();
    EXPECT_FALSE(MemGetFull(nullptr));
    {
        HeapScope heap(1);
        EXPECT_EQ(AZSetHandleSize(h, 999), mFullErr);
    }
    EXPECT_TRUE(MemGetFull(&r));
    // A failed resize records 16 + 999 = 1015, the header included, whereas a failed new handle
    // recorded the bare 777. The two numbers therefore cannot be compared directly.
    EXPECT_EQ(r.size, 16u + 999u) << "a failed resize records header + size";
    AZDisposeHandle(h);
}

TEST_F(Memory, SizesBeyondTheTotalAreOutOfMemory) {
    int32_t total = MemAllocatedTotal();
    // Adding the 12-byte header to this size would pass the largest 32-bit signed number, so the
    // size has to be refused before it is added up. The result is an out-of-memory event, unlike a
    // negative size, which leaves no record.
    EXPECT_EQ(DSNewHandle(INT32_MAX), nullptr);
    MemFullRecord r;
    EXPECT_TRUE(MemGetFull(&r));
    EXPECT_EQ(r.size, static_cast<uint32_t>(INT32_MAX));
    MemClearFull();
    UHandle h = AZNewHandle(8);
    Fill(h, 8, 4);
    // The size itself fits in 32 bits, but 2147483644 + 16 for the header does not. The handle
    // must keep its size and its 8 bytes.
    EXPECT_EQ(AZSetHandleSize(h, INT32_MAX - 3), mFullErr);
    EXPECT_TRUE(Holds(h, 8, 4));
    EXPECT_EQ(AZGetHandleSize(h), 8);
    EXPECT_TRUE(MemGetFull(nullptr));
    AZDisposeHandle(h);
    EXPECT_EQ(MemAllocatedTotal(), total);
}

// Three handles of 1 GiB from an allocator that only pretends to hold
// them (nothing touches their data): the allocated total passes 2 GiB and
// stays exact, and the statistics record's 32-bit word saturates. Before,
// the total's signed word overflowed.
TEST_F(Memory, AllocatedTotalPastTwoGigabytes) {
    // Each block is really 64 bytes long, enough for the header, whatever size was asked for. The
    // data must therefore not be touched, which rules out the clearing calls and Fill in this
    // test, and a resize would fail.
    static const MemAllocator pretend = {[](size_t) -> void* { return malloc(64); },
                                         [](void*, size_t) -> void* { return nullptr; }, free};
    int64_t before = MemAllocatedTotal();
    MemSetAllocator(&pretend);
    UHandle h[3] = {};
    for (UHandle& x : h) x = DSNewHandle(1 << 30);
    int64_t during = MemAllocatedTotal();
    MemStats st{};
    DSMemStats(&st);
    // The handles are disposed while the pretending allocator is still installed, so their blocks
    // go back to the functions they came from. After that the pointers are only compared with null
    // and not used.
    for (UHandle x : h) DSDisposeHandle(x);
    MemSetAllocator(nullptr);
    for (UHandle x : h) EXPECT_NE(x, nullptr);
    // Three times 2^30 + 12 is 3221225508, above the 2147483647 that the 32-bit field in the
    // statistics can hold. The product is computed in 64 bits for the same reason.
    EXPECT_EQ(during, before + 3 * ((int64_t(1) << 30) + 12));
    EXPECT_EQ(st.allocTotal, INT32_MAX);
    EXPECT_EQ(MemAllocatedTotal(), before);
}

TEST_F(Memory, ReportFull) {
    ReportRecorder rec;
    EXPECT_EQ(MemReportFull(0, 7), noErr);
    EXPECT_TRUE(rec.Lines().empty()) << "nothing recorded, nothing shown";

    // The result says whether an event was already recorded: 0 for the first, 1 for the second,
    // whose size of 456 is dropped.
    EXPECT_EQ(MemNoteFull(123, 0), 0);
    EXPECT_EQ(MemNoteFull(456, 9), 1);
    MemFullRecord r;
    EXPECT_TRUE(MemGetFull(&r));
    EXPECT_EQ(r.size, 123u);
    // With 2 as second argument the message arrives at the recorder, and with 1, further down, on
    // standard output. Either way showing it empties the record, so the same event is not shown
    // twice.
    EXPECT_EQ(MemReportFull(0, 2), noErr);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Not enough memory to complete this operation.");
    EXPECT_FALSE(MemGetFull(nullptr));
    EXPECT_EQ(MemReportFull(0, 2), noErr);
    EXPECT_EQ(rec.Lines().size(), 1u) << "a second report prints nothing";

    rec.Clear();
    MemNoteFull(1, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MemReportFull(0, 1), noErr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error Message =Not enough memory to complete this operation."), std::string::npos) << out;
    EXPECT_FALSE(MemGetFull(nullptr));

    rec.Clear();
    EXPECT_EQ(MemReportFull(-1, 0x10), noErr);
    EXPECT_EQ(rec.Reports(), 0) << "bad arguments are looked at only when an event is recorded";
    MemNoteFull(1, 0);
    // With an event recorded, a bad argument is reported, but the call still returns noErr and
    // still empties the record. The caller gets no second chance to show that event.
    EXPECT_EQ(MemReportFull(0, 0x10), noErr);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_FALSE(MemGetFull(nullptr));
    MemNoteFull(1, 0);
    EXPECT_EQ(MemReportFull(-1, 0), noErr);
    EXPECT_EQ(rec.Reports(), 2);
    EXPECT_FALSE(MemGetFull(nullptr));
}

// ---- checks ----

TEST_F(Memory, ZoneChecks) {
    ReportRecorder rec;
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(AZHeapCheck(0), noErr);
    EXPECT_TRUE(rec.Lines().empty());
    UHandle h = DSNewHandle(100);
    MemStats st;
    // The pattern makes sure that the zeros expected below were written by DSMemStats and were not
    // there before. Only the allocated total is a real figure; the other fields checked are zero
    // even though a handle is live.
    memset(&st, 0x55, sizeof st);
    EXPECT_EQ(DSMemStats(&st), noErr);
    EXPECT_EQ(st.allocTotal, MemAllocatedTotal());
    EXPECT_EQ(st.freeTotal, 0);
    EXPECT_EQ(st.freeLargest, 0);
    EXPECT_EQ(st.freeBlocks, 0);
    EXPECT_EQ(st.allocLargest, 0);
    EXPECT_EQ(st.nPointers, 0);
    EXPECT_EQ(st.nUnlockedHdls, 0);
    EXPECT_EQ(st.nLockedHdls, 0);
    EXPECT_EQ(AZMemStats(&st), noErr);
    EXPECT_EQ(DSMemStats(nullptr), noErr);

    // An argument of 1 prints the three lines of statistics, while 0 checks without printing.
    EXPECT_EQ(DSHeapCheck(1), noErr);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Free: totSize 0, maxSize 0, nBlocks 0");
    EXPECT_EQ(lines[1], "Allocated: totSize " + std::to_string(MemAllocatedTotal()) + ", maxSize 0");
    EXPECT_EQ(lines[2], "    nPointers 0, nUnlockedHdls 0, nLockedHdls 0");
    EXPECT_EQ(rec.Reports(), 0);

    // A block count that disagrees with the list.
    MemTestAdjustBlockCount(0, 1);
    EXPECT_EQ(DSHeapCheck(0), mgCorrupt);
    EXPECT_EQ(DSMemStats(&st), mgCorrupt);
    // The count was one too high and is now one too low, since 1 - 2 = -1; the next adjustment
    // brings it back to 0. Both directions must be found. The two heap checks and the DSMemStats
    // call make the three reports.
    MemTestAdjustBlockCount(0, -2);
    EXPECT_EQ(DSHeapCheck(0), mgCorrupt);
    MemTestAdjustBlockCount(0, 1);
    EXPECT_EQ(rec.Reports(), 3);
    EXPECT_EQ(DSHeapCheck(0), noErr);
    MemTestAdjustBlockCount(1, 1);
    EXPECT_EQ(AZHeapCheck(0), mgCorrupt);
    MemTestAdjustBlockCount(1, -1);
    EXPECT_EQ(AZHeapCheck(0), noErr);

    // A free list cut short is reported, but the check does not fail.
    rec.Clear();
    EXPECT_EQ(DSDisposeHandle(h), noErr);
    EXPECT_EQ(DSHeapCheck(0), noErr);  // h, kept by this thread, now heads the zone's free list
    // The first word of a free master pointer is its link to the next one, so overwriting it cuts
    // the list behind h. The value 1 leaves no next entry. The saved word has to be put back, or
    // the zone's remaining free master pointers would be lost to the tests that follow.
    uint32_t saved = *reinterpret_cast<uint32_t*>(h);
    *reinterpret_cast<uint32_t*>(h) = 1;
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("free list ends early"));
    *reinterpret_cast<uint32_t*>(h) = 0x10 | 1;  // a link out of the zone is not followed
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(rec.Reports(), 2);
    *reinterpret_cast<uint32_t*>(h) = saved;
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(rec.Reports(), 2);
}

TEST_F(Memory, CheckingSwitchAndIdleCheck) {
    ReportRecorder rec;
    // The switch is turned on before the handles are made, so that the check on creating and
    // disposing runs for plain and cleared handles and for pointers, and must find nothing.
    MemSetChecking(1);
    EXPECT_TRUE(MemChecking());
    UHandle h = AZNewHandle(10);
    UHandle c = AZNewHClr(10);
    UPtr p = AZNewPtr(10);
    UPtr q = AZNewPClr(10);
    ASSERT_TRUE(h && c && p && q);
    UHandle d = DSNewHandle(3);
    DSDisposeHandle(d);
    EXPECT_EQ(rec.Reports(), 0);
    EXPECT_TRUE(rec.Lines().empty()) << "the checking step checks without printing";

    // A request is remembered until MemIdleCheck runs, which prints three lines and uses it up. A
    // second idle call therefore adds none, and neither does a request made while checking is off.
    AZRequestIdleCheck();
    MemIdleCheck();
    EXPECT_EQ(rec.Lines().size(), 3u) << "the idle check prints the AZ zone";
    MemIdleCheck();
    EXPECT_EQ(rec.Lines().size(), 3u) << "once per request";
    MemSetChecking(0);
    AZRequestIdleCheck();
    MemIdleCheck();
    EXPECT_EQ(rec.Lines().size(), 3u) << "nothing while checking is off";

    testing::internal::CaptureStdout();
    MemCheckHeap();
    std::string out = testing::internal::GetCapturedStdout();
    // The two messages frame the output: the first has to stand at position 0 and the second at
    // the very end. Both appear although checking was off to begin with, and it must still be off
    // afterwards.
    size_t off = out.find("turning memory checking off\n"), on = out.find("turning memory checking on\n");
    EXPECT_EQ(off, 0u) << out;
    EXPECT_EQ(on, out.size() - strlen("turning memory checking on\n")) << out;
    EXPECT_FALSE(MemChecking());
    // MemCheckHeap adds six lines to the three from the idle check, which matches three lines of
    // statistics for each of the two zones.
    EXPECT_EQ(rec.Lines().size(), 9u);
    EXPECT_EQ(rec.Reports(), 0);
    AZDisposeHandle(h);
    AZDisposeHandle(c);
    AZDisposePtr(p);
    AZDisposePtr(q);
    AZSetMemFullProc(nullptr);
}

// ---- block primitives ----

TEST(BlockPrimitives, MoveBlockTable) {
    struct Case {
        int src, dst, n;
    } cases[] = {
        {0, 1, 7},   {0, 1, 0},   {1, 0, 7},   {0, 0, 9},   {4, 0, 13},  {0, 4, 13}, {0, 3, 1},
        {0, 3, 2},   {0, 3, 3},   {0, 3, 4},   {0, 3, 5},   {0, 3, 6},   {2, 9, 7},  {9, 2, 7},
        {0, 16, 16}, {16, 0, 16}, {0, 10, 10}, {3, 5, 40},  {5, 3, 40},  {1, 2, 63}, {2, 1, 63},
    };
    // Each case gives offsets into one buffer, so source and destination may overlap in either
    // direction. With src 0, dst 3, n 6, for example, bytes 3 to 5 are read and also written, and
    // a plain forward copy would repeat the first three. The C library's memmove on a second
    // buffer supplies the right answer.
    for (const Case& c : cases) {
        uint8_t buf[96], want[96];
        // Steps of 7 do not repeat a value within 256 bytes, so the 96 bytes are all different and
        // a misplaced byte shows up. The whole buffer is compared, which also catches writes
        // outside the destination.
        for (int i = 0; i < 96; ++i) buf[i] = want[i] = static_cast<uint8_t>(i * 7 + 1);
        memmove(want + c.dst, want + c.src, static_cast<size_t>(c.n));
        // The source comes first and the destination second, the opposite of memmove in the line
        // above. Swapping them by mistake still compiles.
        MoveBlock(buf + c.src, buf + c.dst, c.n);
        EXPECT_EQ(memcmp(buf, want, sizeof buf), 0) << "src " << c.src << " dst " << c.dst << " n " << c.n;
    }
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {0};
    MoveBlock(a, b, -3);
    EXPECT_EQ(b[0], 0) << "a negative length moves nothing";
    MoveNonOverLapBlock(a, b, 5);
    EXPECT_EQ(memcmp(a, b, 5), 0);
    EXPECT_EQ(b[5], 0);
}

TEST(BlockPrimitives, SwapAndClear) {
    // The lengths run through the values around 4 and 8 and one longer odd one, so that leftovers
    // of one to three bytes after whole words are covered.
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 33}) {
        uint8_t x[40], y[40], x0[40], y0[40];
        for (int i = 0; i < 40; ++i) {
            x[i] = x0[i] = static_cast<uint8_t>(i);
            y[i] = y0[i] = static_cast<uint8_t>(200 - i);
        }
        SwapBlock(x, y, n);
        EXPECT_EQ(memcmp(x, y0, static_cast<size_t>(n)), 0) << n;
        EXPECT_EQ(memcmp(y, x0, static_cast<size_t>(n)), 0) << n;
        // The bytes from n on must be unchanged in both arrays, so a swap that rounds its length
        // up to whole words would fail.
        EXPECT_EQ(memcmp(x + n, x0 + n, static_cast<size_t>(40 - n)), 0) << n;
        EXPECT_EQ(memcmp(y + n, y0 + n, static_cast<size_t>(40 - n)), 0) << n;
        uint8_t first = x[0];
        // Clearing from x + 1 gives an odd start, and x[0] guards the byte before it. The byte
        // after the range still has its first value n + 1, which is not zero, so clearing one byte
        // too many is noticed.
        ClearMem(x + 1, n);
        EXPECT_EQ(x[0], first);
        for (int i = 1; i <= n; ++i) EXPECT_EQ(x[i], 0) << n;
        EXPECT_EQ(x[n + 1], x0[n + 1]) << "ClearMem stops at its length, n " << n;
    }
}

// ---- shutdown ----

TEST(MemoryShutdown, ReportsLeakedHandles) {
    // The statement runs in a child process, so ending the memory manager there does not affect
    // the handles of the other tests. The first shutdown and a new start give empty zones, and the
    // report then covers just the handles made here. Exit codes 3, 4 and 5 tell which step failed.
    // The disposed handle of 7 bytes must not appear, and the sums are 10 + 20 = 30 for AZ and 5
    // for DS.
    EXPECT_EXIT(
        {
            // The report goes to standard output; the death test reads standard error.
            MemShutdown();
            if (MemStarted() || MemAllocatedTotal() != 0) std::_Exit(3);
            if (MemInit() != noErr) std::_Exit(4);
            AZNewHandle(10);
            AZNewHandle(20);
            DSNewHandle(5);
            UHandle gone = DSNewHandle(7);
            DSDisposeHandle(gone);
            testing::internal::CaptureStdout();
            MemShutdown();
            std::string out = testing::internal::GetCapturedStdout();
            fprintf(stderr, "--- second shutdown\n%s", out.c_str());
            fflush(stderr);
            std::_Exit(MemAllocatedTotal() == 0 ? 0 : 5);
        },
        testing::ExitedWithCode(0),
        "--- second shutdown\n"
        "AZ handle 0x[0-9a-f]+, size 10 still allocated\\.\n"
        "AZ handle 0x[0-9a-f]+, size 20 still allocated\\.\n"
        "DS handle 0x[0-9a-f]+, size 5 still allocated\\.\n"
        "Recovered 2 AZ Hdls for 30 bytes\\.\n"
        "Recovered 1 DS Hdls for 5 bytes\\.\n");
}

// ---- threads ----

void Churn(int seed, int rounds, std::atomic<int>* failures) {
    // The seed fixes the order of operations of one thread; how the threads interleave still
    // differs from run to run. Each thread works only on handles it made itself, so the contents
    // need no locking here.
    std::mt19937 rng(static_cast<unsigned>(seed));
    struct Item {
        UHandle h;
        bool az;
        int32_t size;
        uint8_t tag;
    };
    std::vector<Item> items;
    // The expected contents follow from tag and size alone, so a handle can be verified at any
    // time without a second copy of its data. Bytes written by another thread into the same block
    // would break the pattern.
    auto ok = [](const Item& it) {
        for (int32_t i = 0; i < it.size; ++i)
            if ((*it.h)[i] != static_cast<uint8_t>(it.tag + i)) return false;
        return true;
    };
    for (int r = 0; r < rounds; ++r) {
        // Values 0 and 1 make a handle, 2 resizes one and 3 disposes one, so the number of live
        // handles tends to grow during a run.
        unsigned op = rng() % 4;
        if (op < 2 || items.empty()) {
            Item it;
            it.az = rng() & 1;
            it.size = static_cast<int32_t>(rng() % 300);
            it.tag = static_cast<uint8_t>(rng());
            it.h = it.az ? AZNewHandle(it.size) : DSNewHandle(it.size);
            if (!it.h) {
                ++*failures;
                continue;
            }
            for (int32_t i = 0; i < it.size; ++i) (*it.h)[i] = static_cast<uint8_t>(it.tag + i);
            items.push_back(it);
        } else if (op == 2) {
            Item& it = items[rng() % items.size()];
            int32_t n = static_cast<int32_t>(rng() % 600);
            MgErr err = it.az ? AZSetHandleSize(it.h, n) : DSSetHandleSize(it.h, n);
            if (err) ++*failures;
            // Only the bytes beyond the surviving part are written again. Going from 100 to 250
            // fills 100 to 249, and the check afterwards proves that the resize itself kept 0 to
            // 99. When shrinking, the loop does not run and the check covers the shorter length.
            it.size = std::min(it.size, n);
            for (int32_t i = it.size; i < n; ++i) (*it.h)[i] = static_cast<uint8_t>(it.tag + i);
            it.size = n;
            if (!ok(it)) ++*failures;
        } else {
            size_t k = rng() % items.size();
            if (!ok(items[k])) ++*failures;
            MgErr err = items[k].az ? AZDisposeHandle(items[k].h) : DSDisposeHandle(items[k].h);
            if (err) ++*failures;
            // The last item fills the gap, which avoids shifting the rest; the order of the list
            // has no meaning.
            items[k] = items.back();
            items.pop_back();
        }
        if (r % 97 == 0) {
            UPtr p = (rng() & 1) ? AZNewPtr(64) : DSNewPClr(64);
            if (!p) ++*failures;
            // The pointer may come from either family, and AZDisposePtr takes it back in both
            // cases. Handles are different: they have to go to the disposing call of their own
            // zone.
            AZDisposePtr(p);
        }
    }
    for (const Item& it : items) {
        if (!ok(it)) ++*failures;
        if ((it.az ? AZDisposeHandle(it.h) : DSDisposeHandle(it.h)) != noErr) ++*failures;
    }
}

void RunChurn(int threads, int rounds) {
    int32_t total = MemAllocatedTotal();
    int32_t freeDS = MemZoneFreeCount(0), freeAZ = MemZoneFreeCount(1);
    int32_t blocksDS = MemZoneBlockCount(0), blocksAZ = MemZoneBlockCount(1);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(Churn, 1000 + t, rounds, &failures);
    // The totals may be compared only after the threads have ended, because a thread keeps some
    // master pointers and counts for itself until then.
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(MemAllocatedTotal(), total);
    // A run may have needed new blocks, and these stay with the zone. Each added block raises the
    // free count by kMasterPtrsPerBlock, so that amount is taken off before comparing with the
    // count from the start.
    EXPECT_EQ(MemZoneFreeCount(0) - kMasterPtrsPerBlock * (MemZoneBlockCount(0) - blocksDS), freeDS);
    EXPECT_EQ(MemZoneFreeCount(1) - kMasterPtrsPerBlock * (MemZoneBlockCount(1) - blocksAZ), freeAZ);
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(AZHeapCheck(0), noErr);
}

TEST_F(Memory, ThreadsAllocateConcurrently) {
    ReportRecorder rec;
    // Eight threads share both zones. A report would mean that a handle valid for its thread was
    // turned down or that a closing heap check found damage.
    RunChurn(8, 20000);
    EXPECT_EQ(rec.Reports(), 0);
}

// A random walk of new and disposed handles in both zones, with heap checks
// and the checking switch thrown now and then, against a plain model of
// what the zone's free list is for one thread: the master pointers it gave
// back, last one first. While the model has one, the next new handle gets
// exactly that one; the free count, the allocated total and the counter of
// handles created move exactly as the model says.
TEST_F(Memory, MasterPointersComeBackLastInFirstOut) {
    std::mt19937 rng(77);
    struct Zone {
        Bool32 az = 0;
        std::vector<UHandle> live;
        // Used as a stack: disposing pushes and creating pops. While it is empty, a new handle may
        // be any master pointer the zone still has, so the test makes no claim about which one.
        std::vector<UHandle> given;  // the model: master pointers given back, newest last
        int32_t created = 0;
    } zones[2];
    zones[1].az = 1;
    MemCounters c0[2];
    DSGetMemCounters(&c0[0]);
    AZGetMemCounters(&c0[1]);
    // The index is the zone number here as well, with 0 for DS and 1 for AZ, matching the order of
    // zones and c0.
    int32_t free0[2] = {MemZoneFreeCount(0), MemZoneFreeCount(1)};
    int32_t blocks0[2] = {MemZoneBlockCount(0), MemZoneBlockCount(1)};
    int32_t total0 = MemAllocatedTotal();
    int32_t bytes = 0;
    for (int step = 0; step < 20000; ++step) {
        Zone& z = zones[rng() % 2];
        // Out of 100 draws, 2 run a heap check, 1 flips the checking switch, 49 make a handle and
        // 48 dispose one. The checks are mixed in because they must not change the order in which
        // master pointers come back.
        unsigned op = rng() % 100;
        if (op < 2) {
            EXPECT_EQ(z.az ? AZHeapCheck(0) : DSHeapCheck(0), noErr);
        } else if (op < 3) {
            MemSetChecking(!MemChecking());
        } else if (op < 52 || z.live.empty()) {
            // Growing and shrinking in long runs, so that far more than a
            // thread keeps for itself goes back and comes back.
            if (z.live.size() > 400 && (step / 500) % 2) continue;
            int32_t size = static_cast<int32_t>(rng() % 40);
            UHandle h = z.az ? AZNewHandle(size) : DSNewHandle(size);
            ASSERT_NE(h, nullptr);
            // The zones have separate models, since a master pointer given back by one must not be
            // handed out by the other. The model is popped only after the match, so a mismatch
            // stops the test at the first wrong step.
            if (!z.given.empty()) {
                ASSERT_EQ(h, z.given.back()) << "step " << step;
                z.given.pop_back();
            }
            z.live.push_back(h);
            ++z.created;
            // The running sum mirrors the allocated total: header plus size, so a DS handle of 20
            // bytes adds 32 and an AZ one 36.
            bytes += (z.az ? 16 : 12) + size;
        } else {
            // The direction changes every 500 steps. In steps 0 to 499 nothing is disposed while
            // the zone has fewer than 400 live handles; in steps 500 to 999 nothing is made while
            // it has more than 400.
            if ((step / 500) % 2 == 0 && z.live.size() < 400) continue;
            size_t k = rng() % z.live.size();
            UHandle h = z.live[k];
            // The size has to be read before the disposal, as the handle is not valid afterwards.
            bytes -= (z.az ? 16 : 12) + (z.az ? AZGetHandleSize(h) : DSGetHandleSize(h));
            ASSERT_EQ(z.az ? AZDisposeHandle(h) : DSDisposeHandle(h), noErr);
            z.live[k] = z.live.back();
            z.live.pop_back();
            z.given.push_back(h);
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(MemAllocatedTotal(), total0 + bytes);
            for (int i = 0; i < 2; ++i) {
                int32_t added = kMasterPtrsPerBlock * (MemZoneBlockCount(i) - blocks0[i]);
                // What is free now is what was free at the start plus the master pointers of added
                // blocks, less one for each live handle. With 150 live and no new block, for
                // example, the count must be exactly 150 lower. This has to hold although the
                // thread keeps some of the free ones for itself.
                ASSERT_EQ(MemZoneFreeCount(i), free0[i] + added - static_cast<int32_t>(zones[i].live.size()));
                MemCounters c;
                (i ? AZGetMemCounters : DSGetMemCounters)(&c);
                ASSERT_EQ(c.handlesCreated, c0[i].handlesCreated + zones[i].created);
            }
        }
    }
    // The random walk may stop with the switch on, so it is turned off before the remaining
    // handles are disposed.
    MemSetChecking(0);
    for (Zone& z : zones)
        for (UHandle h : z.live) ASSERT_EQ(z.az ? AZDisposeHandle(h) : DSDisposeHandle(h), noErr);
    EXPECT_EQ(MemAllocatedTotal(), total0);
    EXPECT_EQ(DSHeapCheck(0), noErr);
    EXPECT_EQ(AZHeapCheck(0), noErr);
}

// Master pointers and counts that a thread kept for itself come back to
// the zone when it ends: handles made here and disposed there, and the
// other way round, leave every total exact; setting the counters while a
// thread keeps some of them sets what is read back.
TEST_F(Memory, AThreadsKeptMasterPointersReturnWhenItEnds) {
    int32_t total = MemAllocatedTotal();
    int32_t free = MemZoneFreeCount(0);
    int32_t blocks = MemZoneBlockCount(0);
    MemCounters c0;
    DSGetMemCounters(&c0);
    // These 100 handles are made by this thread and disposed by the other, so their master
    // pointers pass from one thread to the other.
    std::vector<UHandle> mine;
    for (int i = 0; i < 100; ++i) mine.push_back(DSNewHandle(i));
    std::vector<UHandle> theirs;
    std::thread t([&] {
        for (UHandle h : mine) DSDisposeHandle(h);
        for (int i = 0; i < 30; ++i) theirs.push_back(DSNewHandle(8));  // from what it was given back
        // The thread already holds counts of its own from the 30 new handles. Setting must discard
        // them, otherwise the value read back would be above 1000. The five handles made
        // afterwards then give 1005.
        MemCounters set = {1000, 2000, 3000, 4000};
        DSSetMemCounters(&set);
        MemCounters got;
        DSGetMemCounters(&got);
        EXPECT_EQ(got.handlesCreated, 1000);
        EXPECT_EQ(got.resizes, 3000);
        for (int i = 0; i < 5; ++i) DSDisposeHandle(DSNewHandle(1));
        DSGetMemCounters(&got);
        EXPECT_EQ(got.handlesCreated, 1005);
    });
    // Joining makes the list theirs complete and readable here, and it ends the thread, which
    // returns what it kept. The counter must read 1005 from this thread as well.
    t.join();
    MemCounters c;
    DSGetMemCounters(&c);
    EXPECT_EQ(c.handlesCreated, 1005);
    DSSetMemCounters(&c0);
    // The first count was taken before the 100 handles were made, and those have been disposed, so
    // just the 30 still held in theirs are missing. They also account for the 30 * (12 + 8) = 600
    // bytes in the total below.
    EXPECT_EQ(MemZoneFreeCount(0), free - 30 + kMasterPtrsPerBlock * (MemZoneBlockCount(0) - blocks));
    EXPECT_EQ(MemAllocatedTotal(), total + 30 * (12 + 8));
    EXPECT_EQ(DSHeapCheck(0), noErr);
    // Handles made by a thread outlive it and may be disposed by another one. After this, total
    // and free count are back to their starting values, apart from any added blocks.
    for (UHandle h : theirs) ASSERT_EQ(DSDisposeHandle(h), noErr);
    EXPECT_EQ(MemAllocatedTotal(), total);
    EXPECT_EQ(MemZoneFreeCount(0), free + kMasterPtrsPerBlock * (MemZoneBlockCount(0) - blocks));
}

TEST_F(Memory, ThreadsAllocateConcurrentlyWhileChecking) {
    ReportRecorder rec;
    // With the switch on, zone checks run while the other threads create and dispose handles. A
    // check that saw a list or count in the middle of a change would make a report, so none may
    // appear.
    MemSetChecking(1);
    RunChurn(4, 600);
    MemSetChecking(0);
    EXPECT_EQ(rec.Reports(), 0);
}

}  // namespace
