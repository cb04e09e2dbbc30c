// Generic lists: insertion with pinning and growth, deletion, retrieval,
// searches, the "bogus" reports, counts the block cannot hold, out of memory
// while growing, and random calls against a std::vector.
#include "mgsource/genlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "tests/testsupport.h"

namespace {

// Passed as the element size by the fixed tests. With the 12-byte header a list of n slots takes
// 12 + 4n bytes, so 3 slots take 24 and 4 take 28.
constexpr int32_t kElt = 4;

// Builds a list by inserting each value at INT32_MAX, which insertion pins to the end, so the
// order of values is kept. growBy is 0, so capacity must be at least values.size() or the
// expectation fails. It uses EXPECT because gtest's ASSERT macros need a function that returns
// void.
GenericList Make(int32_t capacity, const std::vector<int32_t>& values) {
    GenericList h = GenericListNew(capacity, kElt);
    for (int32_t v : values) EXPECT_EQ(GenericListInsert(h, &v, kElt, 0, INT32_MAX), 0);
    return h;
}

// Copies the elements out through GenericListEltPtr, which returns null for a header it refuses.
// The header must therefore be consistent when this is called, and tests that corrupt it restore
// it first.
std::vector<int32_t> Contents(GenericList h) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < (*h)->nElts; ++i) out.push_back(*static_cast<int32_t*>(GenericListEltPtr(h, kElt, i)));
    return out;
}

// The slots behind the elements in use, which creation and deletion clear.
bool TailIsZero(GenericList h) {
    // Adding 1 to the header pointer steps over the whole header to the first element. The loop
    // below counts bytes, not slots: with 2 of 3 slots in use it checks bytes 8 to 11.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h + 1);
    for (int32_t i = (*h)->nElts * kElt; i < (*h)->capacity * kElt; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool SawDevAssert(const ReportRecorder& rec) { return rec.Saw("DevAssert"); }

// Creation must record the capacity and element size, start with no elements and clear the slots.
// Disposing of null counts as success, and sizes that cannot be honoured give null, not a smaller
// list.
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
    // 0x40000000 elements of 8 bytes are 2^33 bytes. Wrapped to 32 bits the product is 0, so
    // unchecked arithmetic would allocate little more than a header and still claim a huge
    // capacity.
    EXPECT_EQ(GenericListNew(0x40000000, 8), nullptr);  // the block size does not fit an i32
}

// An index outside 0..nElts is moved to the nearest end, not refused. Only a full list looks at
// growBy, and if that is zero or negative the insertion returns 2 and changes nothing.
TEST(GenericListTest, InsertPinsAndGrows) {
    struct Case {
        const char* name;
        int32_t capacity;
        std::vector<int32_t> before;
        int32_t index, growBy;
        int32_t result;
        std::vector<int32_t> after;
        // blockAfter is 12 + 4 * capacityAfter: growing 3 slots by 2 gives 5 slots and 32 bytes,
        // and growing an empty block by 1 gives 16.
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
        // Created after Make, so what it sees comes from the insertion under test. A full list is
        // an ordinary result here and must not raise a DevAssert.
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

// Deletion pins to 0..nElts-1, so index 10 in a list of three removes the element at 2. The return
// value is the number of elements deleted, which is 0 only for the empty list.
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
        // A value no case expects, so the empty list's expected 0 shows that deletion wrote to the
        // output although it had no element to copy.
        int32_t out = -1;
        EXPECT_EQ(GenericListDelete(h, &out, kElt, c.index), c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Contents(h), c.after);
        EXPECT_TRUE(TailIsZero(h));
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 4 * kElt + 12);  // never shrinks
        GenericListDispose(h);
    }
    // The output pointer may be null when the caller does not want the deleted element; the
    // deletion still takes place.
    GenericList h = Make(2, {5, 6});
    EXPECT_EQ(GenericListDelete(h, nullptr, kElt, 0), 1);
    EXPECT_EQ(Contents(h), std::vector<int32_t>{6});
    GenericListDispose(h);
}

// Unlike insertion and deletion, retrieval and address lookup do not pin: with three elements,
// index 3 and index -1 both fail. A failed retrieval still zeroes the output, and a failed lookup
// returns null.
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
            // The address is the start of the block plus the 12-byte header plus the stride, so
            // index 2 lies at byte 20.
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

// Returns 0 for a match, looking only at the low byte. Both operands are in 0..255, so the
// subtraction cannot overflow.
int32_t CompareLowByte(const void* element, const void* candidate) {
    return (*static_cast<const int32_t*>(element) & 0xFF) - (*static_cast<const int32_t*>(candidate) & 0xFF);
}

TEST(GenericListTest, SearchesFindTheHighestIndex) {
    // a2 differs from a as a whole but has the same low byte, 0x0A. Searching for it with
    // CompareLowByte must therefore find the last a, which shows that the callback decides the
    // match and not a comparison of all the bytes.
    const int32_t a = 0x0A, b = 0x0B, c = 0x0C, a2 = 0x10A;
    GenericList h = Make(4, {a, b, a});
    ReportRecorder rec;
    EXPECT_EQ(GenericListSearch(h, &a, kElt), 2);
    EXPECT_EQ(GenericListSearch(h, &b, kElt), 1);
    EXPECT_EQ(GenericListSearch(h, &c, kElt), -1);
    EXPECT_EQ(GenericListSearchEx(h, &a2, kElt, CompareLowByte), 2);
    EXPECT_EQ(GenericListSearchEx(h, &c, kElt, CompareLowByte), -1);

    EXPECT_EQ(GenericListSearchDelete(h, &c, kElt), 0);
    // With {a, b, a} the match at index 2 is removed, leaving {a, b}; removing the first match
    // would leave {b, a}.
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
    // One of the three slots stays free, so an insertion accepted by mistake would succeed and
    // show up in the contents check.
    GenericList h = Make(3, {1, 2});
    // The raw block pointer for the Fixed calls. It holds only while the block stays where it is,
    // which is so here because the rejected calls must not grow the list.
    FixedGenericList* r = *h;
    const int32_t v = 1;
    int32_t out = -1;
    // Any size other than the stored 4 is a mismatch. The retrieval cases pass 2 instead, because
    // a rejected retrieval clears as many bytes as the call names and out has only four.
    const int32_t wrong = 8;
    struct Case {
        std::string message;
        // intptr_t holds both the integer results and the addresses cast in the lambdas, so one
        // comparison serves every case: 1 for a refused insertion, -1 for a search, 0 for the
        // rest, including a null address.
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
        // A new recorder for each case, since several cases expect the same text and an earlier
        // report must not satisfy a later one.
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
        // Eight bytes to match the size named in the call. Both halves must become zero, so the
        // clearing follows the caller's size and not the 4 stored in the list.
        int32_t wide[2] = {-1, -1};
        EXPECT_EQ(GenericListRetrieveElt(h, wide, 8, 0), 0);
        EXPECT_EQ(wide[0], 0);
        EXPECT_EQ(wide[1], 0);
    }
    GenericListDispose(h);
}

// A count that the block cannot hold, read from a corrupt record, is
// reported by every entry point (the handle calls through their fixed twins)
// and answered with the call's failure value; nothing outside the block is
// read or written.
TEST(GenericListTest, CountsTheBlockCannotHoldAreReported) {
    // Header values written over a real block of 3 slots, 24 bytes. Some are wrong only in part: a
    // capacity of 1000 with 2 elements has a count that fits, yet the capacity alone must cause
    // the refusal.
    struct Corruption {
        const char* name;
        int32_t capacity, nElts;
    };
    const Corruption corruptions[] = {
        {"more elements than slots", 3, 5},
        {"negative count", 3, -1},
        {"capacity and count beyond the block", 1000, 500},
        {"capacity beyond the block", 1000, 2},
        {"negative capacity", -4, 0},
    };
    // Not among the stored 1 and 2, nor equal to either in its low byte, so no match on a real
    // element can end a search early.
    const int32_t absent = 77;
    int32_t out = -1;
    struct Call {
        std::string message;
        std::function<intptr_t(GenericList)> call;
        intptr_t result;
        // True for the calls that are given out and must zero it on refusal. For the others out
        // must still hold -1 afterwards.
        bool clearsOut;
    };
    // The indices are chosen to lie inside a false count. With a count of 500, index 400 needs no
    // pinning and would touch byte 1612 of a 24-byte block; with a count of 5, index 4 would touch
    // byte 28. Index 1 is a real element and must be refused too.
    const std::vector<Call> calls = {
        {"Bad GenericList nElts in GenericListInsert()",
         [&](GenericList h) { return GenericListInsert(h, &absent, kElt, 2, 400); }, 1, false},
        {"Bad FixedGenericList nElt in FixedGenericListInsert()",
         [&](GenericList h) { return FixedGenericListInsert(*h, &absent, kElt, 400); }, 1, false},
        {"Bad FixedGenericList nElt FixedGenericListDelete()",
         [&](GenericList h) { return GenericListDelete(h, &out, kElt, 400); }, 0, true},
        {"Bad FixedGenericList nElt FixedGenericListDelete()",
         [&](GenericList h) { return FixedGenericListDelete(*h, &out, kElt, 400); }, 0, true},
        {"Bad GenericList nElts in GenericListNElts()", [&](GenericList h) { return GenericListNElts(h, kElt); }, 0,
         false},
        {"Bad FixedGenericList nElt in FixedGenericListRetrieveElt()",
         [&](GenericList h) { return GenericListRetrieveElt(h, &out, kElt, 4); }, 0, true},
        {"Bad FixedGenericList nElt in FixedGenericListRetrieveElt()",
         [&](GenericList h) { return FixedGenericListRetrieveElt(*h, &out, kElt, 1); }, 0, true},
        {"Bad FixedGenericList nElt in FixedGenericListEltPtr()",
         [&](GenericList h) { return reinterpret_cast<intptr_t>(GenericListEltPtr(h, kElt, 400)); }, 0, false},
        {"Bad FixedGenericList nElt in FixedGenericListEltPtr()",
         [&](GenericList h) { return reinterpret_cast<intptr_t>(FixedGenericListEltPtr(*h, kElt, 4)); }, 0, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearch()",
         [&](GenericList h) { return GenericListSearch(h, &absent, kElt); }, -1, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearch()",
         [&](GenericList h) { return FixedGenericListSearch(*h, &absent, kElt); }, -1, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearchEx()",
         [&](GenericList h) { return GenericListSearchEx(h, &absent, kElt, CompareLowByte); }, -1, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearchEx()",
         [&](GenericList h) { return FixedGenericListSearchEx(*h, &absent, kElt, CompareLowByte); }, -1, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearch()",
         [&](GenericList h) { return GenericListSearchDelete(h, &absent, kElt); }, 0, false},
        {"Bad FixedGenericList nElt in FixedGenericListSearch()",
         [&](GenericList h) { return FixedGenericListSearchDelete(*h, &absent, kElt); }, 0, false},
    };
    GenericList h = Make(3, {1, 2});
    for (const Corruption& c : corruptions) {
        // The header is corrupted again before each call and restored after it, so one list serves
        // every combination and no call sees the effects of another.
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(c.name) + ": " + call.message);
            (*h)->capacity = c.capacity;
            (*h)->nElts = c.nElts;
            ReportRecorder rec;
            out = -1;
            EXPECT_EQ(call.call(h), call.result);
            EXPECT_EQ(out, call.clearsOut ? 0 : -1);
            EXPECT_TRUE(rec.Saw("DevAssert \"genlist\""));
            EXPECT_TRUE(rec.Saw(call.message));
            // A refused call must leave the bad header as it found it, neither repairing the count
            // nor growing the block, even for the insertion that passes a growBy of 2.
            EXPECT_EQ((*h)->capacity, c.capacity);
            EXPECT_EQ((*h)->nElts, c.nElts);
            EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 3 * kElt + 12);
            (*h)->capacity = 3;
            (*h)->nElts = 2;
            // Checked only after the true capacity and count are back, because Contents goes
            // through GenericListEltPtr, which would refuse the corrupt header.
            EXPECT_EQ(Contents(h), (std::vector<int32_t>{1, 2}));
            EXPECT_TRUE(TailIsZero(h));
        }
    }
    // No list has a negative element size, whatever size the call names.
    (*h)->eltSize = -kElt;
    {
        ReportRecorder rec;
        // The stored size and the size passed are both -4, so a test for equality alone would let
        // this through; the sign has to be checked as well.
        EXPECT_EQ(GenericListEltPtr(h, -kElt, 1), nullptr);
        EXPECT_TRUE(rec.Saw("NULL or bogus GenericList in GenericListEltPtr()"));
    }
    (*h)->eltSize = kElt;
    GenericListDispose(h);
}

TEST(GenericListTest, GrowthOutOfMemoryKeepsTheList) {
    GenericList h = Make(2, {1, 2});
    int32_t v = 3;
    {
        // In force until the closing brace, so only this insertion runs without memory. Going from
        // 2 slots to 6 needs at least 36 bytes instead of 20, so the growth cannot be met from the
        // present block.
        NoMemory none;
        EXPECT_EQ(GenericListInsert(h, &v, kElt, 4, 0), mFullErr);
    }
    EXPECT_EQ(Contents(h), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ((*h)->capacity, 2);
    // The same call succeeds once memory is back, which shows that the failed attempt left the
    // list usable and did not already count the four new slots.
    EXPECT_EQ(GenericListInsert(h, &v, kElt, 4, 0), 0);
    EXPECT_EQ(Contents(h), (std::vector<int32_t>{3, 1, 2}));
    EXPECT_EQ((*h)->capacity, 6);
    GenericListDispose(h);
}

// Random calls of every entry point against a std::vector holding the same
// elements. The elements are 6 bytes, so a wrong stride shows; their bytes
// come from a small alphabet, so searches find duplicates; some growths fail
// for want of memory, and now and then a corrupt count must be refused.
TEST(GenericListTest, RandomizedAgainstAVector) {
    constexpr int32_t kE = 6;
    using Elt = std::array<uint8_t, kE>;
    // A fixed seed, with values reduced by % and not by a library distribution, gives the same
    // sequence on every run, so the step number in a failure trace can be reproduced.
    std::mt19937 rng(1310);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    auto compareFirst = [](const void* a, const void* b) -> int32_t {
        return *static_cast<const uint8_t*>(a) - *static_cast<const uint8_t*>(b);
    };
    GenericList h = GenericListNew(2, kE);
    ASSERT_NE(h, nullptr);
    std::vector<Elt> model;
    // The test's own prediction of the capacity, raised only when an insertion should have grown
    // the list, and compared with the header after each step.
    int32_t capacity = 2;
    ReportRecorder rec;
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        rec.Clear();
        const int32_t n = static_cast<int32_t>(model.size());
        Elt e;
        for (uint8_t& b : e) b = static_cast<uint8_t>(pick(2));
        Elt out;
        // 0xEE is neither zero nor one of the bytes used in elements, so output that was left
        // unwritten cannot pass for a result.
        out.fill(0xEE);
        // Ranges from -3 to n + 3, so both ends are overshot even when the list is empty. exact is
        // the same index for the calls that do not pin, or -1 where they must fail.
        const int32_t index = pick(n + 7) - 3;
        const int32_t exact = index >= 0 && index < n ? index : -1;
        // Scans the model from the end, because the list's searches return the highest matching
        // index.
        auto lastMatch = [&](auto&& eq) {
            for (int32_t i = n - 1; i >= 0; --i)
                if (eq(model[static_cast<size_t>(i)])) return i;
            return -1;
        };
        const int32_t lastEqual = lastMatch([&](const Elt& m) { return m == e; });
        // Three of the ten choices insert and two may delete, so the list tends to lengthen and
        // keeps reaching its capacity.
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                const int32_t growBy = pick(3);
                const bool starve = pick(8) == 0;
                // A growth within the block's rounding needs no memory.
                const int32_t block = DSGetHandleSize(reinterpret_cast<UHandle>(h));
                // Adds the 12-byte header and rounds up to a multiple of 8. Five slots need 42
                // bytes and get 48; a sixth needs (36 + 19) / 8 * 8 = 48, the same block, so that
                // growth succeeds even while memory is refused.
                const bool allocates = ((n + growBy) * kE + 19) / 8 * 8 != block;
                int32_t r;
                {
                    // The optional lets the shortage be switched on for some steps only, and the
                    // inner scope ends it straight after the one insertion.
                    std::optional<NoMemory> none;
                    if (starve) none.emplace();
                    r = GenericListInsert(h, &e, kE, growBy, index);
                }
                // Failure is expected only when the list is full. With a free slot neither growBy
                // nor the shortage matters, and on failure the model and capacity stay as they
                // were.
                if (n == capacity && (growBy == 0 || (starve && allocates))) {
                    ASSERT_EQ(r, mFullErr);
                    break;
                }
                ASSERT_EQ(r, 0);
                if (n == capacity) capacity += growBy;
                // n is still the count before the insertion, so clamping to 0..n repeats the
                // list's pinning: with three elements, index 6 appends and index -2 goes to the
                // front.
                model.insert(model.begin() + std::clamp(index, 0, n), e);
                break;
            }
            case 3: {
                const int32_t r = GenericListDelete(h, &out, kE, index);
                // The empty list has to leave before the clamp below, since std::clamp with an
                // upper bound of -1 and a lower bound of 0 is undefined.
                if (n == 0) {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(out, Elt{});
                    break;
                }
                const int32_t i = std::clamp(index, 0, n - 1);
                ASSERT_EQ(r, 1);
                ASSERT_EQ(out, model[static_cast<size_t>(i)]);
                // Later elements move down one place, so whichever element was deleted, the slot
                // that becomes free is the old last one, n - 1.
                model.erase(model.begin() + i);
                // The freed slot reads as zero.
                ASSERT_EQ(memcmp(reinterpret_cast<uint8_t*>(*h + 1) + (n - 1) * kE, Elt{}.data(), kE), 0);
                break;
            }
            case 4: {
                ASSERT_EQ(GenericListRetrieveElt(h, &out, kE, index), exact >= 0 ? 1 : 0);
                ASSERT_EQ(out, exact >= 0 ? model[static_cast<size_t>(exact)] : Elt{});
                void* p = GenericListEltPtr(h, kE, index);
                ASSERT_EQ(p, exact >= 0 ? reinterpret_cast<uint8_t*>(*h + 1) + exact * kE : nullptr);
                break;
            }
            case 5:
                // The plain search compares all six bytes, while compareFirst looks at the first
                // byte only, so the two can give different indices for the same e.
                ASSERT_EQ(GenericListSearch(h, &e, kE), lastEqual);
                ASSERT_EQ(GenericListSearchEx(h, &e, kE, compareFirst),
                          lastMatch([&](const Elt& m) { return m[0] == e[0]; }));
                break;
            case 6:
                ASSERT_EQ(GenericListSearchDelete(h, &e, kE), lastEqual >= 0 ? 1 : 0);
                // Erases at the index found and not by value, because with duplicates the choice
                // decides the order of what remains.
                if (lastEqual >= 0) model.erase(model.begin() + lastEqual);
                break;
            case 7:
                ASSERT_EQ(GenericListNElts(h, kE), n);
                break;
            // The false count starts at capacity + 1, which must be refused even when rounding has
            // left room for one more element in the block. The true count is put back and the
            // expected reports are cleared before the common checks after the switch.
            case 8: {
                // A count past the block: refused by every call, the list as it was.
                (*h)->nElts = capacity + 1 + pick(1000);
                ASSERT_EQ(GenericListInsert(h, &e, kE, 1, index), 1);
                ASSERT_EQ(GenericListRetrieveElt(h, &out, kE, index), 0);
                ASSERT_EQ(GenericListSearch(h, &e, kE), -1);
                ASSERT_EQ(GenericListDelete(h, nullptr, kE, index), 0);
                ASSERT_TRUE(rec.Saw("Bad"));
                (*h)->nElts = n;
                rec.Clear();
                break;
            }
            default:
                // A call with another element size is bogus.
                ASSERT_EQ(GenericListInsert(h, &e, kE + 2, 1, index), 1);
                ASSERT_TRUE(rec.Saw("NULL or bogus GenericList in GenericListInsert()"));
                rec.Clear();
                break;
        }
        // These checks follow every step, whichever case ran. They are ASSERTs because once list
        // and model disagree, later steps would only repeat the same failure.
        ASSERT_FALSE(rec.Saw("DevAssert"));
        ASSERT_EQ((*h)->nElts, static_cast<int32_t>(model.size()));
        ASSERT_EQ((*h)->capacity, capacity);
        // At least, not exactly, because a grown block may be rounded up beyond what its slots
        // need.
        ASSERT_GE(DSGetHandleSize(reinterpret_cast<UHandle>(h)), capacity * kE + 12);
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(memcmp(GenericListEltPtr(h, kE, static_cast<int32_t>(i)), model[i].data(), kE), 0) << i;
    }
    // Guards against a run that hardly tested growth: from 2 slots, in steps of at most 2, passing
    // 20 takes ten or more successful growths.
    EXPECT_GT(capacity, 20);
    GenericListDispose(h);
}

}  // namespace
