// Sorting, searching and object lists: the quicksort against std::sort for
// every exchange unit and input shape, its stack bound, binary search's
// insert points, and the object list's items and 16-byte block steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/sort.h"
#include "tests/testsupport.h"

namespace {

// Only CompareI32 adds to this. A test that checks the count sets it to 0 just before the sort,
// because it otherwise carries over from earlier calls.
int32_t gCompares = 0;

// Copies both elements out with memcpy, so they may sit at any address. The result is built from
// two tests rather than x - y, which would overflow for keys far apart, such as INT32_MIN against
// 1; the random shape below uses the full range of keys.
int32_t CompareI32(const void* a, const void* b) {
    ++gCompares;
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}

// Compares the first gKeyBytes bytes, as unsigned bytes.
int32_t gKeyBytes = 4;
// memcmp orders by the first differing byte, not by the value of a little-endian integer. That is
// also how std::string compares, so the expected results can be sorted as strings. A test must set
// gKeyBytes before it sorts.
int32_t CompareKeyBytes(const void* a, const void* b) { return memcmp(a, b, static_cast<size_t>(gKeyBytes)); }

// A direction of -1 turns the order round and 1 keeps it. The multiplication works on the sign of
// memcmp's result, whose size means nothing.
int32_t CompareKeyBytesCtx(const void* a, const void* b, void* context) {
    // The context says which way to sort: checks it arrives unchanged.
    int32_t direction = *static_cast<int32_t*>(context);
    return direction * memcmp(a, b, static_cast<size_t>(gKeyBytes));
}

// Counts the halvings until nothing is left. 1000000 gives 19, since 2^19 = 524288 fits in it and
// 2^20 does not; 0 and 1 both give 0.
int32_t Log2Floor(size_t n) {
    int32_t d = 0;
    while (n >>= 1) ++d;
    return d;
}

// ---- quicksort ----

TEST(QSort, FewElements) {
    // One element, or none at all, needs no comparison. A null base is accepted here because the
    // count is 0; with a count of 4 it is reported, as BadArgumentsAreReportedAndSortNothing
    // checks.
    int32_t one = 5;
    gCompares = 0;
    QSort(&one, 1, 4, CompareI32);
    QSort(nullptr, 0, 4, CompareI32);
    EXPECT_EQ(gCompares, 0);

    // A pair is settled by a single comparison, and a pair already in order stays as it is.
    int32_t inOrder[2] = {1, 2};
    gCompares = 0;
    QSort(inOrder, 2, 4, CompareI32);
    EXPECT_EQ(gCompares, 1);
    EXPECT_EQ(inOrder[1], 2);

    int32_t reversed[2] = {2, 1};
    QSort(reversed, 2, 4, CompareI32);
    EXPECT_EQ(reversed[0], 1);

    int32_t three[3] = {3, 1, 2};
    gCompares = 0;
    QSort(three, 3, 4, CompareI32);
    EXPECT_EQ(gCompares, 3);  // the median-of-three step alone
    EXPECT_EQ(std::vector<int32_t>(three, three + 3), (std::vector<int32_t>{1, 2, 3}));
}

// A million keys in each shape: the result is std::sort's, the range stack
// stays within log2 n, and the comparisons stay near n log2 n.
TEST(QSort, MillionKeysInEveryShape) {
    // For this n the limits come to a stack depth of 19 and 5 x 1000000 x 19 = 95000000
    // comparisons, which still fits the 32-bit counter. A sort that turned quadratic on one shape
    // would need about 10^12.
    const int32_t n = 1000000;
    std::mt19937 rng(7);
    struct Shape {
        const char* name;
        int32_t (*key)(int32_t i, int32_t n, std::mt19937& rng);
    };
    // The shapes are ones that upset a simple quicksort: sorted and reversed input punish a poor
    // pivot, and many equal keys punish a lopsided split. The organ pipe climbs to 500000 in the
    // middle and falls back to 1. One generator runs through the shapes in turn, so their order
    // affects the keys drawn.
    const Shape shapes[] = {
        {"sorted", [](int32_t i, int32_t, std::mt19937&) { return i; }},
        {"reversed", [](int32_t i, int32_t n, std::mt19937&) { return n - i; }},
        {"organ pipe", [](int32_t i, int32_t n, std::mt19937&) { return i < n / 2 ? i : n - i; }},
        {"few distinct", [](int32_t, int32_t, std::mt19937& r) { return static_cast<int32_t>(r() % 5); }},
        {"all equal", [](int32_t, int32_t, std::mt19937&) { return 42; }},
        {"random", [](int32_t, int32_t, std::mt19937& r) { return static_cast<int32_t>(r()); }},
    };
    std::vector<int32_t> keys(n), expected;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        for (int32_t i = 0; i < n; ++i) keys[i] = s.key(i, n, rng);
        expected = keys;
        std::sort(expected.begin(), expected.end());
        gCompares = 0;
        QSort(keys.data(), n, 4, CompareI32);
        EXPECT_TRUE(keys == expected);
        // The lower limit shows that a depth was recorded at all; with a depth stuck at 0 the
        // upper limit would pass without testing anything.
        EXPECT_GE(QSortLastMaxDepth(), 1);
        EXPECT_LE(QSortLastMaxDepth(), Log2Floor(n));
        EXPECT_LT(gCompares, 5 * n * Log2Floor(n));
    }
}

// Random elements of every exchange unit (bytes, 16-bit units, words, and
// the one-word case), at an unaligned base, through each entry point.
TEST(QSort, FamilyMatchesStdSort) {
    std::mt19937 rng(11);
    const int32_t n = 3000;
    for (int32_t size : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 36}) {
        SCOPED_TRACE("element size " + std::to_string(size));
        gKeyBytes = size;
        // One spare byte goes in front and the elements start at index 1, so the base handed to
        // the sorts is odd. The offset 1 + i * size must match in the expected list, in asStrings
        // and in the calls.
        std::vector<uint8_t> bytes(1 + static_cast<size_t>(n) * size);
        // Few values per byte, so that equal keys are common.
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 4);
        // Each element becomes a string of exactly size bytes. The length is passed explicitly, so
        // zero bytes, which are common here, do not end it early.
        std::vector<std::string> expected;
        for (int32_t i = 0; i < n; ++i)
            expected.emplace_back(reinterpret_cast<char*>(&bytes[1 + static_cast<size_t>(i) * size]), size);
        std::sort(expected.begin(), expected.end());
        auto asStrings = [&](const std::vector<uint8_t>& v) {
            std::vector<std::string> out;
            for (int32_t i = 0; i < n; ++i)
                out.emplace_back(reinterpret_cast<const char*>(&v[1 + static_cast<size_t>(i) * size]), size);
            return out;
        };

        // Every entry point sorts its own fresh copy. Sorting the output of the one before would
        // only test input already in order.
        auto a = bytes;
        QSort(&a[1], n, size, CompareKeyBytes);
        EXPECT_TRUE(asStrings(a) == expected) << "QSort";

        auto b = bytes;
        // With the exchange width equal to the stride, whole elements move, so the result must be
        // the same as from QSort.
        QSort2(&b[1], n, size, size, CompareKeyBytes);
        EXPECT_TRUE(asStrings(b) == expected) << "QSort2";

        auto c = bytes;
        // The context points at this local, which has to live until the sort returns. The expected
        // list can simply be reversed, because elements that compare equal here are the same byte
        // for byte and their relative order cannot show.
        int32_t descending = -1;
        QSortCtx(&c[1], n, size, CompareKeyBytesCtx, &descending);
        auto down = expected;
        std::reverse(down.begin(), down.end());
        EXPECT_TRUE(asStrings(c) == down) << "QSortCtx";
    }
}

// Only the exchanged prefix of each element moves; the rest of every slot
// stays where it was.
TEST(QSort, Sort2MovesOnlyTheExchangedBytes) {
    std::mt19937 rng(3);
    const int32_t n = 2000;
    // Each pair is the exchanged width and the stride. The 8 of 9 case puts every second element
    // at an odd offset, although the width itself is a whole number of words.
    for (auto [exch, stride] : {std::pair{3, 8}, std::pair{6, 10}, std::pair{4, 12}, std::pair{8, 9}}) {
        SCOPED_TRACE(std::to_string(exch) + " of " + std::to_string(stride));
        // The comparison must look only at the bytes that move. If it read further, the order
        // would depend on tails that stay behind, and the sorted prefixes would not match.
        gKeyBytes = exch;
        std::vector<uint8_t> v(static_cast<size_t>(n) * stride);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        auto original = v;
        QSort2(v.data(), n, exch, stride, CompareKeyBytes);
        std::vector<std::string> keys, expected;
        for (int32_t i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>(i) * stride;
            keys.emplace_back(reinterpret_cast<char*>(&v[at]), exch);
            expected.emplace_back(reinterpret_cast<char*>(&original[at]), exch);
            // The tail is compared with the original at the same position, not with the tail the
            // prefix came from.
            EXPECT_EQ(memcmp(&v[at + exch], &original[at + exch], static_cast<size_t>(stride - exch)), 0);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(keys == expected);
    }
}

// A comparison that contradicts itself must not walk outside the array or
// lose elements.
std::mt19937 gCoin(5);
// Ignores both elements and answers -1, 0 or 1 at random. The generator has a fixed seed, so a
// failing run can be repeated.
int32_t CompareCoin(const void*, const void*) { return static_cast<int32_t>(gCoin() % 3) - 1; }

TEST(QSort, InconsistentComparisonKeepsEveryElement) {
    std::vector<int32_t> v(100000);
    // The values are their own indices, so once std::sort has put them back in order a lost or
    // doubled element shows up as v[i] != i.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    QSort(v.data(), static_cast<int32_t>(v.size()), 4, CompareCoin);
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<int32_t>(i));
    // The bound on the stack must hold even without a consistent order: 100000 elements allow a
    // depth of 16.
    EXPECT_LE(QSortLastMaxDepth(), Log2Floor(v.size()));
}

TEST(QSort, BadArgumentsAreReportedAndSortNothing) {
    ReportRecorder rec;
    int32_t v[4] = {4, 3, 2, 1};
    // The five calls have one fault each: a width above the stride, a zero width, a negative size,
    // no comparison function, and a null base with a count that is not 0. Each must give one
    // report.
    QSort2(v, 4, 8, 4, CompareI32);   // exchange wider than the stride
    QSort2(v, 4, 0, 4, CompareI32);
    QSort(v, 4, -4, CompareI32);
    QSort(v, 4, 4, nullptr);
    QSort(nullptr, 4, 4, CompareI32);
    EXPECT_EQ(rec.Reports(), 5);
    // The array starts in descending order, so a sort that ran after all would bring 1 to the
    // front.
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[3], 1);
}

// ---- binary search ----

TEST(BinSearch, FoundOrComplementOfInsertPoint) {
    // A miss returns ~i, where i is the index at which the key would be inserted. Key 5 belongs
    // before the 7 at index 2, so the result is ~2 = -3. The complement keeps a miss at index 0,
    // which is -1, apart from a hit at index 0.
    const int32_t a[] = {1, 3, 7};
    const struct {
        int32_t key;
        int32_t result;
    } cases[] = {{5, -3}, {0, -1}, {9, -4}, {3, 1}, {1, 0}, {7, 2}, {2, -2}};
    for (auto c : cases) EXPECT_EQ(BinSearch(a, 3, 4, &c.key, CompareI32), c.result) << "key " << c.key;
    // With a count of 0 even a key that the array holds is missing, and its insert point is 0.
    int32_t key = 1;
    EXPECT_EQ(BinSearch(a, 0, 4, &key, CompareI32), -1);
}

TEST(BinSearch, AgreesWithLowerBound) {
    std::mt19937 rng(9);
    for (int32_t n : {1, 2, 3, 17, 1000}) {
        std::vector<int32_t> v(static_cast<size_t>(n));
        for (auto& x : v) x = static_cast<int32_t>(rng() % 2000) * 2;  // even keys only
        std::sort(v.begin(), v.end());
        // Duplicates have to go: lower_bound names the first of several equal keys, while a binary
        // search may land on another one. The count is therefore taken after this step and can be
        // below n.
        v.erase(std::unique(v.begin(), v.end()), v.end());
        int32_t count = static_cast<int32_t>(v.size());
        // The keys stored run from 0 to 3998, so this range covers a key below them all, the odd
        // gaps between them, and keys above the last.
        for (int32_t key = -1; key <= 4001; ++key) {
            int32_t r = BinSearch(v.data(), count, 4, &key, CompareI32);
            int32_t insertAt = static_cast<int32_t>(std::lower_bound(v.begin(), v.end(), key) - v.begin());
            if (key % 2 == 0 && insertAt < count && v[insertAt] == key)
                ASSERT_EQ(r, insertAt) << "key " << key;
            else
                ASSERT_EQ(r, ~insertAt) << "key " << key;
        }
    }
}

// ---- object lists ----

class ObjList : public ::testing::Test {
  protected:
    // Four zero bytes are a complete empty list: the count, 0, with no items behind it.
    void SetUp() override { list_ = AZNewHClr(4); }
    // The default allocator comes back first. A test that stops early may leave its own allocator
    // set, and that one is a local of the test and frees nothing.
    void TearDown() override {
        MemSetAllocator(nullptr);
        if (list_) AZDisposeHandle(list_);
    }
    // Copies the items that the count covers, starting behind the 4-byte count. The result is a
    // copy and stays valid when a later call moves or resizes the block.
    std::vector<uint32_t> Items() const {
        const ObjListHead* head = reinterpret_cast<const ObjListHead*>(*list_);
        std::vector<uint32_t> out(static_cast<size_t>(head->count));
        memcpy(out.data(), *list_ + 4, out.size() * 4);
        return out;
    }
    // The huge index is pinned to the end, so the items are appended in the order given. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void Fill(std::initializer_list<uint32_t> items) {
        for (uint32_t x : items) ASSERT_EQ(HObjListInsert(list_, x, 0x7FFFFFFF), noErr);
    }
    int32_t Size() const { return AZGetHandleSize(list_); }
    UHandle list_ = nullptr;
};

TEST_F(ObjList, InsertPinsTheIndex) {
    Fill({1, 2});
    // From {1, 2}, index 100 appends to give {1, 2, 3}, index -1 puts 4 in front, and index 2
    // places 5 ahead of the 2.
    EXPECT_EQ(HObjListInsert(list_, 3, 100), noErr);
    EXPECT_EQ(HObjListInsert(list_, 4, -1), noErr);
    EXPECT_EQ(HObjListInsert(list_, 5, 2), noErr);
    EXPECT_EQ(Items(), (std::vector<uint32_t>{4, 1, 5, 2, 3}));
}

// The block grows to (size + 16) rounded down to 16 when an item would not
// fit, and shrinks by 16 once it is more than 16 bytes beyond the old count.
TEST_F(ObjList, BlockGrowsAndShrinksInSixteenByteSteps) {
    // The count takes 4 bytes, so 16 bytes hold three items, 32 hold seven and 48 hold eleven. The
    // first insert needs 8 bytes and has 4, which gives 4 + 16 = 20, rounded down to 16.
    const int32_t grown[] = {16, 16, 16, 32, 32, 32, 32, 48, 48, 48};  // after 1..10 inserts
    for (int32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(HObjListInsert(list_, static_cast<uint32_t>(i + 1), i), noErr);
        EXPECT_EQ(Size(), grown[i]) << "after insert " << i + 1;
    }
    // The old count is measured in item bytes without the header. The third delete starts from 8
    // items, and 48 - 32 = 16 is not enough; the fourth starts from 7, and 48 - 28 = 20 shrinks
    // the block.
    const int32_t shrunk[] = {48, 48, 48, 32, 32, 32, 32, 16, 16, 16};  // after 1..10 deletes
    for (int32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(HObjListDelete(list_, 0), static_cast<uint32_t>(i + 1));
        EXPECT_EQ(Size(), shrunk[i]) << "after delete " << i + 1;
    }
    // A size that is not a multiple of 16 is rounded down.
    ASSERT_EQ(AZSetHandleSize(list_, 45), noErr);
    // The item fits in the 45 bytes, so the insert leaves the size alone. The delete then drops to
    // 32, the multiple of 16 below 45, rather than to 45 - 16 = 29.
    EXPECT_EQ(HObjListInsert(list_, 7, 0), noErr);
    EXPECT_EQ(HObjListDelete(list_, 0), 7u);
    EXPECT_EQ(Size(), 32);
}

TEST_F(ObjList, DeleteTakesPinnedIndexAndClearsTheFreedSlot) {
    EXPECT_EQ(HObjListDelete(list_, 0), 0u);  // empty: nothing
    EXPECT_EQ(Size(), 4);
    Fill({10, 20, 30});
    EXPECT_EQ(HObjListDelete(list_, 99), 30u);
    EXPECT_EQ(HObjListDelete(list_, -5), 10u);
    EXPECT_EQ(Items(), (std::vector<uint32_t>{20}));
    // With one item left, the two freed slots start at offset 4 + 4 = 8. The block is still 16
    // bytes long, so reading them stays inside it.
    uint32_t freed[2];
    memcpy(freed, *list_ + 8, 8);
    EXPECT_EQ(freed[0], 0u);
    EXPECT_EQ(freed[1], 0u);
}

TEST_F(ObjList, SearchFindsTheLastOccurrence) {
    Fill({1, 9, 2, 9, 3});
    EXPECT_EQ(HObjListSearch(list_, 9), 3);
    EXPECT_EQ(HObjListSearch(list_, 4), -1);
    // The result here is 1 for removed and 0 for not found, not an index. The 9 at index 3 goes
    // and the one at index 1 stays.
    EXPECT_EQ(HObjListSearchDelete(list_, 9), 1);
    EXPECT_EQ(Items(), (std::vector<uint32_t>{1, 9, 2, 3}));
    EXPECT_EQ(HObjListSearchDelete(list_, 4), 0);
}

TEST_F(ObjList, BringToFront) {
    ReportRecorder rec;
    Fill({0xA, 0xB, 0xC});
    EXPECT_EQ(HObjListBringToFront(list_, 0xC), 1);
    EXPECT_EQ(Items(), (std::vector<uint32_t>{0xC, 0xA, 0xB}));
    // An object already in front and one that is missing both return 0; the message is what marks
    // the missing one.
    EXPECT_EQ(HObjListBringToFront(list_, 0xC), 0);
    EXPECT_EQ(HObjListBringToFront(list_, 0xD), 0);
    EXPECT_TRUE(rec.Saw("HObjListBringToFront: object not found!!!"));
    EXPECT_EQ(Items(), (std::vector<uint32_t>{0xC, 0xA, 0xB}));
}

TEST_F(ObjList, CompactRemovesEmptySlotsAndShrinks) {
    // Zeros are stored and counted like other items until the list is compacted. Eight items need
    // 36 bytes, hence the block of 48.
    Fill({5, 0, 7, 0, 0, 0, 8, 0});
    ASSERT_EQ(Size(), 48);
    HCompactObjList(list_);
    EXPECT_EQ(Items(), (std::vector<uint32_t>{5, 7, 8}));
    EXPECT_EQ(Size(), 16);  // (3 x 4 + 19) rounded down
    HCompactObjList(list_);
    EXPECT_EQ(Size(), 16);
}

TEST_F(ObjList, FailedGrowLeavesTheListAsItWas) {
    // The count and three items fill the 16 bytes exactly, so the next insert has to grow the
    // block and meets the failing allocator.
    Fill({1, 2, 3});
    ASSERT_EQ(Size(), 16);
    MemAllocator failing = {[](size_t) -> void* { return nullptr; },
                            [](void*, size_t) -> void* { return nullptr; }, [](void*) {}};
    MemSetAllocator(&failing);
    EXPECT_EQ(HObjListInsert(list_, 4, 0), mFullErr);
    MemSetAllocator(nullptr);
    MemClearFull();
    EXPECT_EQ(Items(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(Size(), 16);
}

TEST_F(ObjList, NullOrDamagedHandleIsReported) {
    ReportRecorder rec;
    EXPECT_EQ(HObjListInsert(nullptr, 1, 0), mgArgErr);
    EXPECT_EQ(HObjListDelete(nullptr, 0), 0u);
    EXPECT_EQ(HObjListSearch(nullptr, 1), -1);
    HCompactObjList(nullptr);
    EXPECT_EQ(rec.Reports(), 4);
    rec.Clear();
    // Five items would need 4 + 20 = 24 bytes. A function that believed this count would read past
    // the block.
    int32_t tooMany = 5;  // a count the 4-byte block cannot hold
    memcpy(*list_, &tooMany, 4);
    EXPECT_EQ(HObjListInsert(list_, 1, 0), mgArgErr);
    EXPECT_EQ(HObjListSearch(list_, 1), -1);
    EXPECT_EQ(rec.Reports(), 2);
    EXPECT_EQ(Size(), 4);
    // Puts a count back that matches the block, so that TearDown gets an intact list.
    int32_t zero = 0;
    memcpy(*list_, &zero, 4);
}

}  // namespace
