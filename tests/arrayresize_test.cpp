// Array and handle resizing: the TD-driven resize, the numeric resize, the
// flat resizes with their granules, the count arithmetic and its refusals,
// against a plain byte-vector model where the contents matter.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/gencodecallbacks.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

int32_t* Words(UHandle h) { return reinterpret_cast<int32_t*>(*h); }
LStrHandle* StrAt(ArrayHandle h, int32_t i) { return reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*h) + 4) + i; }
UHandle CountHandle(std::vector<int32_t> words) {
    UHandle h = DSNewHandle(static_cast<int32_t>(4 * words.size()));
    memcpy(*h, words.data(), 4 * words.size());
    return h;
}

}  // namespace

TEST(ArrayResize, CountsAndCapacities) {
    struct {
        std::vector<int32_t> dims;
        int32_t elems, words;
    } cases[] = {
        {{65536, 32768}, -1, 0x08000000}, {{0, -1}, -1, -1}, {{}, 1, -1},         {{3, 20}, 60, 6},
        {{1, 17}, 17, 2},         {{7}, 7, 1},      {{0x7FFFFFFF}, 0x7FFFFFFF, 0x08000000},
    };
    for (const auto& c : cases) {
        int32_t nd = static_cast<int32_t>(c.dims.size());
        EXPECT_EQ(NumElemsFromDims(nd, c.dims.data()), c.elems) << nd;
        EXPECT_EQ(PackedBitArrayWords(nd, c.dims.data()), c.words) << nd;
    }
    ArraySliceDim pairs[2] = {{4, 8}, {5, 1}};
    EXPECT_EQ(NumElemsFromDimPairs(2, pairs), 20);
    EXPECT_EQ(BitLength(0), 0);
    EXPECT_EQ(BitLength(-1), 1);
    EXPECT_EQ(BitLength(0x40000000), 31);
    EXPECT_EQ(BitLength(INT32_MIN), 32);
    EXPECT_EQ(FlatCapacity(1, 4), 32);
    EXPECT_EQ(FlatCapacity(33, 4), 64);
    EXPECT_EQ(FlatCapacity(1, 200), 4);
    EXPECT_EQ(FlatCapacity(1, 5000), 1);
    EXPECT_EQ(FlatCapacity(9, 100), 16);
    EXPECT_EQ(FlatCapacity(0, 4), 0);
}

TEST(ArrayResize, NumericResize) {
    UHandle h = nullptr;
    EXPECT_EQ(NumericArrayResize(tc::DBL, 1, &h, 0), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 4);
    EXPECT_EQ(Words(h)[0], 0);
    EXPECT_EQ(NumericArrayResize(31, 1, &h, 1), mgArgErr);
    EXPECT_EQ(NumericArrayResize(0, 1, &h, 1), mgArgErr);
    EXPECT_EQ(NumericArrayResize(tc::DBL, 0, &h, 1), mgArgErr);
    EXPECT_EQ(NumericArrayResize(tc::EB, 1, &h, 3), 0);  // an enum: its kind's size
    EXPECT_EQ(DSGetHandleSize(h), 4 + 3);
    UHandle two = nullptr;
    EXPECT_EQ(NumericArrayResize(tc::I16, 2, &two, 5), 0);
    EXPECT_EQ(DSGetHandleSize(two), 8 + 10);
    DSDisposeHandle(two);
    EXPECT_EQ(NumericArrayResize(tc::DBL, 1, &h, kMaxArrayBytes / 8), mFullErr);
    EXPECT_EQ(NumericArrayResize(tc::DBL, 1, &h, -2), mFullErr);
    EXPECT_EQ(DSGetHandleSize(h), 4 + 3);  // a refused size leaves the handle alone
    DSDisposeHandle(h);
}

TEST(ArrayResize, ElementsWithHandles) {
    const TD* var = BuiltinTDs[tc::I32];
    B str = Str(), pre = Str(6);
    ArrayHandle a = nullptr;
    // 5 strings to 2: the three dropped ones are freed.
    ASSERT_EQ(ArrayHandleResize(P(str), 1, &a, 5), 0);
    (*a)->dimSize[0] = 5;
    for (int i = 0; i < 5; ++i) {
        *StrAt(a, i) = reinterpret_cast<LStrHandle>(DSNewHClr(4));
    }
    {
        CountedMemory counted;
        ASSERT_EQ(ArrayHandleResize(P(str), 1, &a, 2), 0);
        EXPECT_EQ(counted.Live(), -3);
    }
    (*a)->dimSize[0] = 2;
    // 2 to 5: new variable strings stay null.
    ASSERT_EQ(ArrayHandleResize(P(str), 1, &a, 5), 0);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(*StrAt(a, i), nullptr);
    (*a)->dimSize[0] = 5;
    FreeData(P(Arr(str)), &a);
    // Preallocated strings get their handles.
    ArrayHandle p = nullptr;
    ASSERT_EQ(ArrayHandleResize(P(pre), 1, &p, 3), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(*StrAt(p, i), nullptr);
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(*StrAt(p, i))), 10);
    }
    (*p)->dimSize[0] = 3;
    // Initialised once: the inflating resize does not make them again.
    LStrHandle first = *StrAt(p, 0);
    B preArr = Arr(pre);
    const TD* elem = P(pre);
    ASSERT_EQ(SetArraySzAndInflateNewElt(&elem, 0, 1, &p, 4), 0);
    (*p)->dimSize[0] = 4;
    EXPECT_EQ(*StrAt(p, 0), first);
    FreeData(P(preArr), &p);
    // -1: an empty array that holds on to its handle and its sizes.
    ArrayHandle k = nullptr;
    ASSERT_EQ(SetVectorLength(var, &k, 3), 0);
    EXPECT_EQ((*k)->dimSize[0], 3);
    ASSERT_EQ(ArrayHandleResize(var, 1, &k, -1), 0);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(ArrayHandleResize(var, 1, &k, 0), 0);
    EXPECT_EQ((*k)->dimSize[0], 0);
    EXPECT_EQ(ArrayHandleResize(var, 1, &k, -5), mFullErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(k));
    ArrayHandle none = nullptr;
    EXPECT_EQ(ArrayHandleResize(var, 1, &none, 0), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(ArrayResize, ResizeLikeAndVectorResize) {
    const TD* i16 = BuiltinTDs[tc::I16];
    ArrayHandle src = reinterpret_cast<ArrayHandle>(DSNewHClr(8));
    (*src)->dimSize[0] = 0;
    (*src)->dimSize[1] = 4;  // empty with sizes
    ArrayHandle dst = nullptr;
    ASSERT_EQ(ArrayResizeLike(i16, 2, &dst, src), 0);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ((*dst)->dimSize[1], 4);
    ASSERT_EQ(ArrayResizeLike(i16, 2, &dst, nullptr), 0);
    ASSERT_NE(dst, nullptr);  // the handle stays, its sizes zeroed
    EXPECT_EQ((*dst)->dimSize[1], 0);
    UHandle count = CountHandle({9});
    ArrayHandle vec = nullptr;
    ASSERT_EQ(VectorResize(i16, &vec, count), 0);
    EXPECT_EQ((*vec)->dimSize[0], 9);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(vec)), 4 + 18);
    DSDisposeHandle(count);
    DSDisposeHandle(reinterpret_cast<UHandle>(vec));
    DSDisposeHandle(reinterpret_cast<UHandle>(dst));
    DSDisposeHandle(reinterpret_cast<UHandle>(src));
}

TEST(ArrayResize, FlatResizes) {
    // SetLStrLength: a 10-character string in a 14-byte block to 3.
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHClr(14));
    (*s)->cnt = 10;
    ASSERT_EQ(SetLStrLength(&s, 3), 0);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), 36);
    EXPECT_EQ((*s)->cnt, 3);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    // FlatVectorResize2 with a null first count and 7 in the second: 0.
    UHandle h = nullptr, seven = CountHandle({7});
    ASSERT_EQ(FlatVectorResize(4, 4, &h, seven), 0);
    EXPECT_EQ(Words(h)[0], 7);
    EXPECT_EQ(DSGetHandleSize(h), 4 + 4 * 32);
    ASSERT_EQ(FlatVectorResize2(4, 4, &h, nullptr, seven), 0);
    EXPECT_EQ(h, nullptr);
    // FlatArrayResize2 with a null first size handle takes the second's sizes.
    UHandle sizes = CountHandle({2, 3}), other = CountHandle({1, 5});
    ASSERT_EQ(FlatArrayResize2(8, 8, 2, &h, nullptr, sizes), 0);
    EXPECT_EQ(Words(h)[0], 2);
    EXPECT_EQ(Words(h)[1], 3);
    ASSERT_EQ(FlatArrayResize2(8, 8, 2, &h, sizes, other), 0);
    EXPECT_EQ(Words(h)[0], 1);
    EXPECT_EQ(Words(h)[1], 3);
    ASSERT_EQ(FlatArrayResize(8, 8, 2, &h, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    // A header too small for the sizes is refused.
    EXPECT_EQ(FlatArrayResize(8, 4, 2, &h, sizes), mgArgErr);
    EXPECT_EQ(FlatVectorResize(8, 0, &h, seven), mgArgErr);
    // Without a header the block is exactly s x n.
    ASSERT_EQ(FlatHandleResize(3, 0, &h, 5), 0);
    EXPECT_EQ(DSGetHandleSize(h), 15);
    ASSERT_EQ(FlatHandleResize(3, 0, &h, -1), 0);
    EXPECT_EQ(DSGetHandleSize(h), 0);
    ASSERT_EQ(FlatHandleResize(3, 0, &h, 0), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(FlatHandleResize(16, 4, &h, kMaxArrayBytes / 16), mFullErr);
    ASSERT_EQ(DSHandleResizeOrNew(&h, 10), 0);
    EXPECT_EQ(DSGetHandleSize(h), 10);
    ASSERT_EQ(DSHandleResizeOrNew(&h, 0), 0);
    EXPECT_EQ(h, nullptr);
    for (UHandle x : {seven, sizes, other}) DSDisposeHandle(x);
}

// Growing one element at a time touches the memory manager once a granule.
TEST(ArrayResize, GranulesSpareTheMemoryManager) {
    UHandle h = nullptr;
    MemCounters before, after;
    DSGetMemCounters(&before);
    for (int32_t n = 1; n <= 320; ++n) {
        UHandle c = CountHandle({n});
        ASSERT_EQ(FlatVectorResize(4, 4, &h, c), 0);
        DSDisposeHandle(c);
    }
    DSGetMemCounters(&after);
    EXPECT_LE(after.resizes - before.resizes, 10);
    DSDisposeHandle(h);
}

// The flat vector resize and SetLStrLength against a byte vector: the
// elements that stay keep their bytes, everything after them is zero, and
// the block is the count rounded to its granule.
TEST(ArrayResize, FlatVectorAgainstAModel) {
    std::mt19937 rng(123);
    for (int32_t s : {1, 4, 12, 200, 5000}) {
        UHandle h = nullptr;
        std::vector<uint8_t> model;  // the elements' bytes
        for (int step = 0; step < 120; ++step) {
            int32_t n = static_cast<int32_t>(rng() % (s > 1000 ? 6 : 70));
            MgErr err;
            if (s == 1 && step % 2) {
                err = SetLStrLength(reinterpret_cast<LStrHandle*>(&h), n);
            } else {
                UHandle c = CountHandle({n});
                err = FlatVectorResize(s, 4, &h, c);
                DSDisposeHandle(c);
            }
            ASSERT_EQ(err, 0);
            model.resize(static_cast<size_t>(n) * s, 0);
            if (n == 0) {
                ASSERT_EQ(h, nullptr);
                continue;
            }
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(Words(h)[0], n);
            int32_t block = DSGetHandleSize(h);
            ASSERT_EQ(block, 4 + s * FlatCapacity(n, s));
            ASSERT_EQ(memcmp(*h + 4, model.data(), model.size()), 0) << s << " " << step;
            for (int32_t i = 4 + n * s; i < block; ++i) ASSERT_EQ((*h)[i], 0) << i;
            // New contents for the next round.
            for (size_t i = 0; i < model.size(); ++i) (*h)[4 + i] = model[i] = static_cast<uint8_t>(rng());
        }
        if (h) DSDisposeHandle(h);
    }
}

// The TD-driven resize of a numeric array against a byte vector.
TEST(ArrayResize, ArrayHandleResizeAgainstAModel) {
    std::mt19937 rng(7);
    const TD* i32 = BuiltinTDs[tc::I32];
    ArrayHandle h = nullptr;
    std::vector<int32_t> model;
    for (int step = 0; step < 300; ++step) {
        int32_t n = static_cast<int32_t>(rng() % 40);
        ASSERT_EQ(SetVectorLength(i32, &h, n), 0);
        model.resize(static_cast<size_t>(n), 0);
        if (!h) {
            ASSERT_EQ(n, 0);
            continue;
        }
        ASSERT_EQ((*h)->dimSize[0], n);
        ASSERT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 4 + 4 * n);
        ASSERT_EQ(memcmp(&(*h)->dimSize[1], model.data(), 4 * model.size()), 0);
        for (int32_t i = 0; i < n; ++i) (*h)->dimSize[1 + i] = model[i] = static_cast<int32_t>(rng());
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(ArrayResize, FailedGrowthLeavesTheHandle) {
    UHandle h = nullptr;
    UHandle c = CountHandle({5});
    ASSERT_EQ(FlatVectorResize(8, 4, &h, c), 0);
    memset(*h + 4, 0x5A, 40);
    UHandle big = CountHandle({100});
    {
        NoMemory none;
        EXPECT_NE(FlatVectorResize(8, 4, &h, big), 0);
    }
    EXPECT_EQ(Words(h)[0], 5);
    EXPECT_EQ((*h)[4 + 39], 0x5A);
    // Preallocated elements: a failed element initialisation frees the ones made.
    B pre = Str(4);
    ArrayHandle a = nullptr;
    {
        CountedMemory counted(3);
        EXPECT_EQ(ArrayHandleResize(P(pre), 1, &a, 5), mFullErr);
        if (a) {
            DSDisposeHandle(reinterpret_cast<UHandle>(a));
            a = nullptr;
        }
        EXPECT_EQ(counted.Live(), 0);
    }
    for (UHandle x : {h, c, big}) DSDisposeHandle(x);
}

TEST(ArrayResize, CINSetArraySize) {
    ReportRecorder rec;
    B c = Clu({I32(), Arr(DBL()), Str()});
    UHandle h = DSNewHClr(4);
    EXPECT_EQ(CINSetArraySize(h, P(c), 3, 2), mgArgErr);
    EXPECT_TRUE(rec.Saw("SetCINArraySize, elmtNum 3 out of range 0 <= elmtNum < 3"));
    EXPECT_EQ(CINSetArraySize(h, P(c), 0, 2), mgArgErr);
    EXPECT_TRUE(rec.Saw("non-array detected"));
    EXPECT_EQ(CINSetArraySize(h, P(c), 1, 6), 0);
    EXPECT_EQ(DSGetHandleSize(h), 4 + 48);
    EXPECT_EQ(CINSetArraySize(h, P(c), 2, 10), 0);
    EXPECT_EQ(DSGetHandleSize(h), 14);
    DSDisposeHandle(h);
}

TEST(ArrayResize, CallbackSlotsAndExports) {
    for (int32_t i = 0; i < kArrayResizeSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kArrayResizeSlots[i].slot], kArrayResizeSlots[i].routine) << kArrayResizeSlots[i].slot;
    for (int32_t i = 0; i < kDataOpsSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kDataOpsSlots[i].slot], kDataOpsSlots[i].routine) << kDataOpsSlots[i].slot;
    EXPECT_EQ(kArrayResizeSlotCount + kDataOpsSlotCount, 11);
}
