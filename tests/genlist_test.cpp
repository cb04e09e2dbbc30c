// Generic lists: insertion with pinning and growth, deletion, retrieval,
// searches, the "bogus" reports and out of memory while growing.
#include "mgsource/genlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "tests/testsupport.h"

namespace {

constexpr int32_t kElt = 4;

GenericList Make(int32_t capacity, const std::vector<int32_t>& values) {
    GenericList h = GenericListNew(capacity, kElt);
    for (int32_t v : values) EXPECT_EQ(GenericListInsert(h, &v, kElt, 0, INT32_MAX), 0);
    return h;
}

std::vector<int32_t> Contents(GenericList h) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < (*h)->nElts; ++i) out.push_back(*static_cast<int32_t*>(GenericListEltPtr(h, kElt, i)));
    return out;
}

// The slots behind the elements in use, which creation and deletion clear.
bool TailIsZero(GenericList h) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h + 1);
    for (int32_t i = (*h)->nElts * kElt; i < (*h)->capacity * kElt; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool SawDevAssert(const ReportRecorder& rec) { return rec.Saw("DevAssert"); }

TEST(GenericListTest, NewListLayout) {
    GenericList h = GenericListNew(3, kElt);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 3 * kElt + 12);
    EXPECT_EQ((*h)->capacity, 3);
    EXPECT_EQ((*h)->nElts, 0);
    EXPECT_EQ((*h)->eltSize, kElt);
    EXPECT_TRUE(TailIsZero(h));
    EXPECT_EQ(GenericListDispose(h), noErr);
    EXPECT_EQ(GenericListDispose(nullptr), noErr);
    EXPECT_EQ(GenericListNew(-1, kElt), nullptr);
    EXPECT_EQ(GenericListNew(0x40000000, 8), nullptr);  // the block size does not fit an i32
}

TEST(GenericListTest, InsertPinsAndGrows) {
    struct Case {
        const char* name;
        int32_t capacity;
        std::vector<int32_t> before;
        int32_t index, growBy;
        int32_t result;
        std::vector<int32_t> after;
        int32_t capacityAfter, blockAfter;
    };
    const Case cases[] = {
        {"append past the end", 4, {1, 2, 3}, 10, 0, 0, {1, 2, 3, 9}, 4, 28},
        {"negative index at the front", 4, {1, 2, 3}, -5, 0, 0, {9, 1, 2, 3}, 4, 28},
        {"middle", 4, {1, 2, 3}, 1, 0, 0, {1, 9, 2, 3}, 4, 28},
        {"full grows by growBy", 3, {1, 2, 3}, 3, 2, 0, {1, 2, 3, 9}, 5, 32},
        {"empty list of no slots", 0, {}, 0, 1, 0, {9}, 1, 16},
        {"full with growBy 0", 3, {1, 2, 3}, 0, 0, 2, {1, 2, 3}, 3, 24},
        {"full with negative growBy", 3, {1, 2, 3}, 0, -2, 2, {1, 2, 3}, 3, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenericList h = Make(c.capacity, c.before);
        ReportRecorder rec;
        int32_t v = 9;
        EXPECT_EQ(GenericListInsert(h, &v, kElt, c.growBy, c.index), c.result);
        EXPECT_EQ(Contents(h), c.after);
        EXPECT_EQ((*h)->capacity, c.capacityAfter);
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), c.blockAfter);
        EXPECT_FALSE(SawDevAssert(rec));
        GenericListDispose(h);
    }
}

TEST(GenericListTest, DeletePinsAndClearsTheFreedSlot) {
    struct Case {
        const char* name;
        std::vector<int32_t> before;
        int32_t index;
        int32_t result, out;
        std::vector<int32_t> after;
    };
    const Case cases[] = {
        {"past the end deletes the last", {1, 2, 3}, 10, 1, 3, {1, 2}},
        {"negative deletes the first", {1, 2, 3}, -1, 1, 1, {2, 3}},
        {"middle", {1, 2, 3}, 1, 1, 2, {1, 3}},
        {"empty list", {}, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenericList h = Make(4, c.before);
        int32_t out = -1;
        EXPECT_EQ(GenericListDelete(h, &out, kElt, c.index), c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Contents(h), c.after);
        EXPECT_TRUE(TailIsZero(h));
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 4 * kElt + 12);  // never shrinks
        GenericListDispose(h);
    }
    GenericList h = Make(2, {5, 6});
    EXPECT_EQ(GenericListDelete(h, nullptr, kElt, 0), 1);
    EXPECT_EQ(Contents(h), std::vector<int32_t>{6});
    GenericListDispose(h);
}

TEST(GenericListTest, RetrieveAndAddressTakeExactIndices) {
    GenericList h = Make(3, {1, 2, 3});
    struct Case {
        int32_t index, result, out;
    };
    const Case cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 0, 0}, {-1, 0, 0}, {INT32_MIN, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        int32_t out = -1;
        EXPECT_EQ(GenericListRetrieveElt(h, &out, kElt, c.index), c.result);
        EXPECT_EQ(out, c.out);
        void* p = GenericListEltPtr(h, kElt, c.index);
        if (c.result) {
            EXPECT_EQ(p, reinterpret_cast<uint8_t*>(*h) + 12 + c.index * kElt);
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(GenericListRetrieveElt(h, nullptr, kElt, 1), 1);
    EXPECT_EQ(GenericListNElts(h, kElt), 3);
    GenericListDispose(h);

    GenericList empty = Make(2, {});
    int32_t out = -1;
    EXPECT_EQ(GenericListRetrieveElt(empty, &out, kElt, 0), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(GenericListEltPtr(empty, kElt, 0), nullptr);
    GenericListDispose(empty);
}

int32_t CompareLowByte(const void* element, const void* candidate) {
    return (*static_cast<const int32_t*>(element) & 0xFF) - (*static_cast<const int32_t*>(candidate) & 0xFF);
}

TEST(GenericListTest, SearchesFindTheHighestIndex) {
    const int32_t a = 0x0A, b = 0x0B, c = 0x0C, a2 = 0x10A;
    GenericList h = Make(4, {a, b, a});
    ReportRecorder rec;
    EXPECT_EQ(GenericListSearch(h, &a, kElt), 2);
    EXPECT_EQ(GenericListSearch(h, &b, kElt), 1);
    EXPECT_EQ(GenericListSearch(h, &c, kElt), -1);
    EXPECT_EQ(GenericListSearchEx(h, &a2, kElt, CompareLowByte), 2);
    EXPECT_EQ(GenericListSearchEx(h, &c, kElt, CompareLowByte), -1);

    EXPECT_EQ(GenericListSearchDelete(h, &c, kElt), 0);
    EXPECT_EQ(GenericListSearchDelete(h, &a, kElt), 1);
    EXPECT_EQ(Contents(h), (std::vector<int32_t>{a, b}));
    EXPECT_FALSE(SawDevAssert(rec));

    GenericList empty = Make(1, {});
    EXPECT_EQ(GenericListSearch(empty, &a, kElt), -1);
    GenericListDispose(empty);
    GenericListDispose(h);
}

// Each rejected call names itself in its report, returns its failure value
// and leaves the list alone.
TEST(GenericListTest, BogusCallsAreReported) {
    GenericList h = Make(3, {1, 2});
    FixedGenericList* r = *h;
    const int32_t v = 1;
    int32_t out = -1;
    const int32_t wrong = 8;
    struct Case {
        std::string message;
        std::function<intptr_t()> call;
        intptr_t result;
    };
    const std::vector<Case> cases = {
        {"NULL or bogus GenericList in GenericListInsert()", [&] { return GenericListInsert(h, &v, wrong, 1, 0); }, 1},
        {"NULL or bogus GenericList in GenericListInsert()",
         [&] { return GenericListInsert(nullptr, &v, kElt, 1, 0); }, 1},
        {"NULL or bogus FixedGenericList in FixedGenericListInsert()",
         [&] { return FixedGenericListInsert(r, &v, wrong, 0); }, 1},
        {"NULL or bogus GenericList in GenericListDelete()", [&] { return GenericListDelete(h, &out, wrong, 0); }, 0},
        {"NULL or bogus FixedGenericList in FixedGenericListDelete()",
         [&] { return FixedGenericListDelete(nullptr, &out, kElt, 0); }, 0},
        {"NULL or bogus GenericList in GenericListNElts()", [&] { return GenericListNElts(h, wrong); }, 0},
        {"NULL or bogus GenericList in GenericListRetrieveElt()",
         [&] { return GenericListRetrieveElt(h, &out, 2, 0); }, 0},
        {"NULL or bogus FixedGenericList in FixedGenericListRetrieveElt()",
         [&] { return FixedGenericListRetrieveElt(r, &out, 2, 0); }, 0},
        {"NULL or bogus GenericList in GenericListEltPtr()",
         [&] { return reinterpret_cast<intptr_t>(GenericListEltPtr(h, wrong, 0)); }, 0},
        {"NULL or bogus FixedGenericList in FixedGenericListEltPtr()",
         [&] { return reinterpret_cast<intptr_t>(FixedGenericListEltPtr(r, wrong, 0)); }, 0},
        {"NULL or bogus GenericList or ep in GenericListSearch()", [&] { return GenericListSearch(h, &v, wrong); }, -1},
        {"NULL or bogus GenericList or ep in GenericListSearch()",
         [&] { return GenericListSearch(h, nullptr, kElt); }, -1},
        {"NULL or Bogus FixedGenericList or ep in FixedGenericListSearch()",
         [&] { return FixedGenericListSearch(r, &v, wrong); }, -1},
        {"NULL or Bogus GenericList or candidate in GenericListSearchEx()",
         [&] { return GenericListSearchEx(h, nullptr, kElt, CompareLowByte); }, -1},
        {"NULL or Bogus GenericList or candidate in GenericListSearchEx()",
         [&] { return GenericListSearchEx(h, &v, kElt, nullptr); }, -1},
        {"NULL or Bogus FixedGenericList or candidate in FixedGenericListSearchEx()",
         [&] { return FixedGenericListSearchEx(r, &v, wrong, CompareLowByte); }, -1},
        {"NULL GenericList in GenericListSearchDelete()",
         [&] { return GenericListSearchDelete(nullptr, &v, kElt); }, 0},
        // Only the handle is tested there; the search reports the size.
        {"NULL or Bogus FixedGenericList or ep in FixedGenericListSearch()",
         [&] { return GenericListSearchDelete(h, &v, wrong); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ReportRecorder rec;
        out = -1;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_TRUE(rec.Saw("DevAssert \"genlist\""));
        EXPECT_TRUE(rec.Saw(c.message));
        EXPECT_EQ(Contents(h), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ((*h)->capacity, 3);
    }
    // A rejected retrieval clears the output element.
    {
        ReportRecorder rec;
        int32_t wide[2] = {-1, -1};
        EXPECT_EQ(GenericListRetrieveElt(h, wide, 8, 0), 0);
        EXPECT_EQ(wide[0], 0);
        EXPECT_EQ(wide[1], 0);
    }
    GenericListDispose(h);
}

TEST(GenericListTest, CorruptCountsAreReported) {
    GenericList h = Make(2, {1, 2});
    int32_t v = 3, out = -1;
    {
        ReportRecorder rec;
        (*h)->nElts = 5;
        EXPECT_EQ(GenericListInsert(h, &v, kElt, 1, 0), 1);
        EXPECT_TRUE(rec.Saw("Bad GenericList nElts in GenericListInsert()"));
        EXPECT_EQ(FixedGenericListInsert(*h, &v, kElt, 0), 1);
        EXPECT_TRUE(rec.Saw("Bad FixedGenericList nElt in FixedGenericListInsert()"));
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 2 * kElt + 12);
    }
    {
        ReportRecorder rec;
        (*h)->nElts = -1;
        EXPECT_EQ(GenericListDelete(h, &out, kElt, 0), 0);
        EXPECT_EQ(out, 0);
        EXPECT_TRUE(rec.Saw("Bad FixedGenericList nElt FixedGenericListDelete()"));
    }
    (*h)->nElts = 2;
    GenericListDispose(h);
}

void* FailAlloc(size_t) { return nullptr; }
void* FailRealloc(void*, size_t) { return nullptr; }

TEST(GenericListTest, GrowthOutOfMemoryKeepsTheList) {
    GenericList h = Make(2, {1, 2});
    const MemAllocator failing = {FailAlloc, FailRealloc, free};
    MemSetAllocator(&failing);
    int32_t v = 3;
    MgErr err = GenericListInsert(h, &v, kElt, 4, 0);
    MemSetAllocator(nullptr);
    MemClearFull();
    EXPECT_EQ(err, mFullErr);
    EXPECT_EQ(Contents(h), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ((*h)->capacity, 2);
    EXPECT_EQ(GenericListInsert(h, &v, kElt, 4, 0), 0);
    EXPECT_EQ(Contents(h), (std::vector<int32_t>{3, 1, 2}));
    EXPECT_EQ((*h)->capacity, 6);
    GenericListDispose(h);
}

}  // namespace
