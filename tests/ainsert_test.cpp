// Array insert and delete against a naive model of n-dimensional arrays,
// string splice and search-replace tables, and every failed allocation.
#include "qvsource/data/ainsert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/gencodecallbacks.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

// A flat array as the test sees it: sizes, then s bytes per element in
// row order.
struct Model {
    // Outermost dimension first, so the last one varies fastest in bytes.
    std::vector<int32_t> sizes;
    int32_t s = 4;
    // Holds Count() * s bytes in a complete model; the helpers below index it without checking
    // that.
    std::vector<uint8_t> bytes;
    // The product of the sizes, in 64 bits. With no dimensions it is 1, not 0, which is what a
    // one-dimensional array's deleted element becomes when its dimension is dropped.
    int64_t Count() const {
        int64_t c = 1;
        for (int32_t x : sizes) c *= x;
        return c;
    }
};

// For two dimensions this is 12: two 4-byte sizes and the pad. The pad makes the elements start
// later than the sizes end, so a routine that ignored the header size it is given would show up.
int32_t Hdr(int32_t ndims) { return 4 * ndims + 4; }  // sizes, then a pad word

// Makes one handle, a number that the failed-allocation test relies on. An array with a zero size
// still gets a handle with its header, so the routines meet empty arrays in both forms, null and
// not null.
UHandle ToHandle(const Model& m) {
    int32_t h = Hdr(static_cast<int32_t>(m.sizes.size()));
    UHandle a = DSNewHClr(h + static_cast<int32_t>(m.bytes.size()));
    memcpy(*a, m.sizes.data(), 4 * m.sizes.size());
    if (!m.bytes.empty()) memcpy(*a + h, m.bytes.data(), m.bytes.size());
    return a;
}

Model FromHandle(UHandle a, int32_t ndims, int32_t s, int32_t h) {
    Model m;
    m.s = s;
    // A null handle reads as an array whose sizes are all 0, with no bytes.
    if (!a) {
        m.sizes.assign(static_cast<size_t>(ndims), 0);
        return m;
    }
    m.sizes.assign(reinterpret_cast<int32_t*>(*a), reinterpret_cast<int32_t*>(*a) + ndims);
    size_t n = static_cast<size_t>(m.Count() * s);
    // The handle may be larger than its contents, so only too small a size is wrong. EXPECT is
    // used because ASSERT cannot return from a function that has a result.
    EXPECT_GE(DSGetHandleSize(a), static_cast<int32_t>(n) + h);
    m.bytes.assign(*a + h, *a + h + n);
    return m;
}

// The element of an index vector, in row order.
int64_t Linear(const std::vector<int32_t>& sizes, const std::vector<int32_t>& idx) {
    // Each step scales the position so far by the next size. For sizes {2, 3} and index {1, 2}
    // this gives (0 * 2 + 1) * 3 + 2 = 5, the last of six elements.
    int64_t k = 0;
    for (size_t i = 0; i < sizes.size(); ++i) k = k * sizes[i] + idx[i];
    return k;
}

// Calls f(index) for every index of sizes in row order.
template <class F>
void ForEachIndex(const std::vector<int32_t>& sizes, F f) {
    // The loop below calls f before it tests for the end, so an array without elements has to be
    // turned away first.
    for (int32_t x : sizes)
        if (x == 0) return;
    std::vector<int32_t> idx(sizes.size(), 0);
    for (;;) {
        f(idx);
        // Counts like an odometer: the last index goes up, and one that reaches its size returns
        // to 0 and carries to the one before. For sizes {2, 3}, {0, 2} is followed by {1, 0}. When
        // the first index wraps, i falls below 0 and the walk is over.
        int32_t i = static_cast<int32_t>(sizes.size()) - 1;
        while (i >= 0 && ++idx[static_cast<size_t>(i)] == sizes[static_cast<size_t>(i)]) idx[static_cast<size_t>(i--)] = 0;
        if (i < 0) return;
    }
}

// Builds the expected result element by element, asking where each new element came from.
// Inserting n = 2 at p = 1 into {1, 2, 3} gives {1, 0, 0, 2, 3}: new index 3 reads old index 1,
// and indexes 1 and 2 read nothing.
Model NaiveInsert(const Model& m, int32_t d, int32_t p, int32_t n) {
    Model r = m;
    r.sizes[static_cast<size_t>(d)] += n;
    r.bytes.assign(static_cast<size_t>(r.Count() * m.s), 0);
    ForEachIndex(r.sizes, [&](const std::vector<int32_t>& idx) {
        int32_t x = idx[static_cast<size_t>(d)];
        // Elements of the new slices keep the zeros that assign has put there.
        if (x >= p && x < p + n) return;
        std::vector<int32_t> old = idx;
        if (x >= p + n) old[static_cast<size_t>(d)] -= n;
        memcpy(&r.bytes[static_cast<size_t>(Linear(r.sizes, idx) * m.s)], &m.bytes[static_cast<size_t>(Linear(m.sizes, old) * m.s)],
               static_cast<size_t>(m.s));
    });
    return r;
}

// The array after deleting n at p of d, and the deleted part.
std::pair<Model, Model> NaiveDelete(const Model& m, int32_t d, int32_t p, int32_t n) {
    // The caller must cut n first so that p + n stays within the dimension; a larger n would make
    // a negative size or read past the old elements.
    Model rest = m, del = m;
    rest.sizes[static_cast<size_t>(d)] -= n;
    del.sizes[static_cast<size_t>(d)] = n;
    rest.bytes.assign(static_cast<size_t>(rest.Count() * m.s), 0);
    del.bytes.assign(static_cast<size_t>(del.Count() * m.s), 0);
    // Copies into out, where an index of at least from along d is read shift places further on in
    // the old array.
    auto take = [&](Model& out, int32_t shift, int32_t from) {
        ForEachIndex(out.sizes, [&](const std::vector<int32_t>& idx) {
            std::vector<int32_t> old = idx;
            if (old[static_cast<size_t>(d)] >= from) old[static_cast<size_t>(d)] += shift;
            memcpy(&out.bytes[static_cast<size_t>(Linear(out.sizes, idx) * m.s)],
                   &m.bytes[static_cast<size_t>(Linear(m.sizes, old) * m.s)], static_cast<size_t>(m.s));
        });
    };
    // The rest skips the gap: its indexes from p on read n further. The deleted part reads p
    // further throughout. With {1, 2, 3}, p = 1 and n = 1, rest index 1 reads old index 2 and part
    // index 0 reads old index 1.
    take(rest, n, p);
    take(del, p, 0);
    return {rest, del};
}

Model RandomModel(std::mt19937& rng, int32_t ndims, int32_t s) {
    Model m;
    m.s = s;
    // Sizes run from 0 to 4, so empty arrays turn up regularly.
    for (int32_t i = 0; i < ndims; ++i) m.sizes.push_back(static_cast<int32_t>(rng() % 5));
    m.bytes.resize(static_cast<size_t>(m.Count() * s));
    // Values run from 1 to 255 and are never 0, so a zeroed slice cannot be mistaken for moved
    // data.
    for (auto& b : m.bytes) b = static_cast<uint8_t>(rng() % 255 + 1);
    return m;
}

// Takes any number of dimensions, despite its name; several tests pass one. The values must be as
// many as the product of the sizes, which is not checked.
UHandle I32Array2D(std::vector<int32_t> sizes, std::vector<int32_t> v) {
    Model m;
    m.sizes = sizes;
    m.bytes.resize(v.size() * 4);
    memcpy(m.bytes.data(), v.data(), m.bytes.size());
    return ToHandle(m);
}
// Reads the elements behind a header of Hdr(ndims) bytes, so it does not suit arrays made with
// another header size. A null handle gives an empty vector.
std::vector<int32_t> I32s(UHandle a, int32_t ndims) {
    Model m = FromHandle(a, ndims, 4, Hdr(ndims));
    std::vector<int32_t> v(m.bytes.size() / 4);
    memcpy(v.data(), m.bytes.data(), m.bytes.size());
    return v;
}
std::vector<int32_t> SizesOf(UHandle a, int32_t ndims) { return FromHandle(a, ndims, 4, Hdr(ndims)).sizes; }

LStrHandle NewStr(const std::string& s) { return NewTestLStr(s); }
std::string Text(LStrHandle h) { return TestLStrText(h); }
// Accepts a null string and leaves the handle null, so the tests can call it whether or not a
// routine has emptied the string.
void Free(LStrHandle* h) {
    if (*h) DSDisposeHandle(reinterpret_cast<UHandle>(*h));
    *h = nullptr;
}
// The pointer is good only while the string lives. A temporary made from a literal lasts until the
// end of the full expression, which covers the call it is passed to.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t L(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Packs both dimension counts into one word, the array's in the upper half and the deleted part's
// in the lower: Dims(2, 1) is 0x20001.
constexpr int32_t Dims(int32_t array, int32_t part) { return array << 16 | part; }

}  // namespace

TEST(AInsert, InsertsColumnsAndRowsAndRefusesAPositionPastTheEnd) {
    UHandle a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
    // Dimension 1, position 1, two slices: each row gets two zeros after its first element, so the
    // second row has to move further than the first.
    ASSERT_EQ(AInsert(&a, 2, 4, Hdr(2), 1, 1, 2), 0);
    EXPECT_EQ(SizesOf(a, 2), (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{1, 0, 0, 2, 3, 4, 0, 0, 5, 6}));
    DSDisposeHandle(a);

    a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
    // Position 2 equals the number of rows, which is allowed and appends a row.
    ASSERT_EQ(AInsert(&a, 2, 4, Hdr(2), 0, 2, 1), 0);
    EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0, 0}));
    DSDisposeHandle(a);

    a = I32Array2D({3}, {1, 2, 3});
    // Result 1 is the refusal of an argument: here a position one past the append position, then a
    // negative position, a count of 0 and a missing dimension. The array is compared once after
    // all four.
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 0, 4, 1), 1);
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 0, -1, 1), 1);
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 0, 0, 0), 1);
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 1, 0, 1), 1);  // no such dimension
    EXPECT_EQ(I32s(a, 1), (std::vector<int32_t>{1, 2, 3}));
    DSDisposeHandle(a);

    // Into a null handle: p must be 0; the slices are there, zeroed.
    UHandle n = nullptr;
    // A null array counts as having size 0, so position 1 is already past its end, and the refusal
    // must not make a handle.
    EXPECT_EQ(AInsert(&n, 1, 4, Hdr(1), 0, 1, 2), 1);
    EXPECT_EQ(n, nullptr);
    ASSERT_EQ(AInsert(&n, 1, 4, Hdr(1), 0, 0, 2), 0);
    EXPECT_EQ(I32s(n, 1), (std::vector<int32_t>{0, 0}));
    DSDisposeHandle(n);
}

TEST(AInsert, ABlockPastTwoGigabytesGivesTwoAndChangesNothing) {
    UHandle a = I32Array2D({1}, {7});
    // One element and 0x1FFFFFFF more make 0x20000000, and at 4 bytes each that is 2^31, one more
    // than a signed 32-bit size can hold.
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 0, 0, 0x1FFFFFFF), 2);  // 2^31 bytes and the header
    // Here the new dimension size itself, 1 + 0x7FFFFFFF, already overflows, before any
    // multiplication by the element size.
    EXPECT_EQ(AInsert(&a, 1, 4, Hdr(1), 0, 1, 0x7FFFFFFF), 2);
    EXPECT_EQ(I32s(a, 1), (std::vector<int32_t>{7}));
    // The handle's size is checked as well as the values, as a block that had been grown and left
    // so would still read as {7}.
    EXPECT_EQ(DSGetHandleSize(a), Hdr(1) + 4);
    DSDisposeHandle(a);
    UHandle n = nullptr;
    EXPECT_EQ(AInsert(&n, 2, 16, Hdr(2), 1, 0, 0x7FFFFFF0), 2);
    EXPECT_EQ(n, nullptr);
}

TEST(ADelete, DeletesARowIntoADroppedDimensionAndCutsTheCount) {
    UHandle a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
    UHandle del = nullptr;
    // Row 0 is handed back with one dimension instead of two. Its header is the 8 given in the
    // call, one size and a pad, so the part is 8 bytes and three 4-byte elements.
    ASSERT_EQ(ADelete(&a, Dims(2, 1), 4, Hdr(2), 0, 0, 1, 8, &del, nullptr, 0), 0);
    EXPECT_EQ(SizesOf(a, 2), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(reinterpret_cast<int32_t*>(*del)[0], 3);
    EXPECT_EQ(DSGetHandleSize(del), 8 + 12);
    EXPECT_EQ(0, memcmp(*del + 8, std::vector<int32_t>({1, 2, 3}).data(), 12));

    // n = 5 is cut to what is left; the array becomes empty and null.
    DSDisposeHandle(a);
    a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
    // The handle in del still holds the row from the call above and is passed in again on purpose:
    // the routine has to reuse or replace it.
    ASSERT_EQ(ADelete(&a, Dims(2, 2), 4, Hdr(2), 0, 0, 5, Hdr(2), &del, nullptr, 0), 0);
    // An array left without elements becomes a null handle, not a header with a zero size.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(SizesOf(del, 2), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(I32s(del, 2), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    DSDisposeHandle(del);

    a = I32Array2D({3}, {1, 2, 3});
    // For a delete, position 3 of three elements is refused, though an insert would accept it as
    // an append. A count of 0, a negative position and a null array are refused in the same way.
    EXPECT_EQ(ADelete(&a, Dims(1, 1), 4, Hdr(1), 0, 3, 1, 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ADelete(&a, Dims(1, 1), 4, Hdr(1), 0, 0, 0, 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ADelete(&a, Dims(1, 1), 4, Hdr(1), 0, -1, 1, 0, nullptr, nullptr, 0), 1);
    UHandle none = nullptr;
    EXPECT_EQ(ADelete(&none, Dims(1, 1), 4, Hdr(1), 0, 0, 1, 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(I32s(a, 1), (std::vector<int32_t>{1, 2, 3}));
    DSDisposeHandle(a);
}

// Random shapes of 1 to 4 dimensions, positions and counts, against the
// naive model; deletes with and without the deleted part.
TEST(AInsert, RandomInsertsAndDeletesMatchTheNaiveModel) {
    // The fixed seed makes each run draw the same cases, so the iteration number in a failure
    // message is enough to find the case again. Any added or removed draw changes all the cases
    // after it.
    std::mt19937 rng(19);
    for (int iter = 0; iter < 3000; ++iter) {
        int32_t nd = static_cast<int32_t>(rng() % 4) + 1;
        int32_t s = std::vector<int32_t>{1, 2, 4, 12}[rng() % 4];
        int32_t h = Hdr(nd);
        Model m = RandomModel(rng, nd, s);
        int32_t d = static_cast<int32_t>(rng() % static_cast<uint32_t>(nd));
        int32_t sd = m.sizes[static_cast<size_t>(d)];
        SCOPED_TRACE(testing::Message() << "iteration " << iter << " ndims " << nd << " s " << s << " d " << d);
        UHandle a = ToHandle(m);
        // Even iterations insert and odd ones delete; a delete is left out when the chosen
        // dimension has size 0, as it has no valid position.
        if (iter % 2 == 0) {
            // The + 1 lets the position equal the size, which is the append case. The delete below
            // leaves it out.
            int32_t p = static_cast<int32_t>(rng() % static_cast<uint32_t>(sd + 1));
            int32_t n = static_cast<int32_t>(rng() % 3) + 1;
            ASSERT_EQ(AInsert(&a, nd, s, h, d, p, n), 0);
            Model want = NaiveInsert(m, d, p, n);
            Model got = FromHandle(a, nd, s, h);
            EXPECT_EQ(got.sizes, want.sizes);
            EXPECT_EQ(got.bytes, want.bytes);
        } else if (sd > 0) {
            int32_t p = static_cast<int32_t>(rng() % static_cast<uint32_t>(sd));
            int32_t n = static_cast<int32_t>(rng() % 4) + 1;
            // The count may run past the end, up to 4 from the last position. The model takes the
            // cut count, while ADelete is given the uncut one and has to cut it itself.
            int32_t cut = std::min(n, sd - p);
            auto [rest, part] = NaiveDelete(m, d, p, cut);
            bool wanted = rng() % 2;
            // A dimension can be dropped only when the part is one slice thick, for only then do
            // the remaining sizes still describe all its elements.
            bool drop = wanted && cut == 1 && rng() % 2;
            // Half of the wanted parts start from a handle of 3 bytes, too small for even the
            // shortest header, so the routine must cope with an existing handle of the wrong size.
            UHandle del = wanted && rng() % 2 ? DSNewHandle(3) : nullptr;
            int32_t partDims = drop ? nd - 1 : nd;
            // A part header size of 0 says that the deleted part is not wanted, even though the
            // address of del is passed in every case.
            ASSERT_EQ(ADelete(&a, Dims(nd, partDims), s, h, d, p, n, wanted ? Hdr(partDims) : 0, &del, nullptr, 0), 0);
            // At least one slice is deleted here, so the part is empty only when another dimension
            // is 0. A handle that was passed in has to be gone too.
            if (wanted && part.Count() * s == 0) {
                // Nothing to hand back: the array stays as it was.
                EXPECT_EQ(del, nullptr);
                EXPECT_EQ(FromHandle(a, nd, s, h).sizes, m.sizes);
            } else {
                if (rest.Count() == 0) {
                    EXPECT_EQ(a, nullptr);
                }
                Model got = FromHandle(a, nd, s, h);
                // A null array has lost its sizes and FromHandle reports zeros, while the model
                // may keep non-zero sizes in the other dimensions. The sizes are therefore
                // compared only when there is a handle; the bytes are empty on both sides.
                if (a) {
                    EXPECT_EQ(got.sizes, rest.sizes);
                }
                EXPECT_EQ(got.bytes, rest.bytes);
                if (wanted) {
                    // The dropped dimension has size 1, so removing it leaves the order of the
                    // bytes as it was. From a one-dimensional array no sizes remain, and the part
                    // is one element behind a 4-byte header.
                    if (drop) part.sizes.erase(part.sizes.begin() + d);
                    Model gotPart = FromHandle(del, partDims, s, Hdr(partDims));
                    EXPECT_EQ(gotPart.sizes, part.sizes);
                    EXPECT_EQ(gotPart.bytes, part.bytes);
                }
            }
            if (del) DSDisposeHandle(del);
        }
        if (a) DSDisposeHandle(a);
    }
}

// A TD reference frees what the deleted elements own; a deleted part
// takes them over instead; offset 0 names no TD.
TEST(ADelete, FreesDeletedStringsByTheArrayTD) {
    // The integer in front gives the array's description a non-zero offset. At offset 0 it could
    // not be used, because 0 means that there is none.
    tdb::B block = tdb::Cat({tdb::I32(), tdb::Arr(tdb::Str(), {-1})});
    const TD* tds = tdb::P(block);
    int32_t off = TDSize(tds);
    CountedMemory counted;
    // Five strings, "a" to "e", in an array whose header is only its 4-byte size, without the pad
    // of the other tests. That makes six live handles: the array and its strings.
    auto make = [] {
        UHandle a = DSNewHClr(4 + 5 * 4);
        reinterpret_cast<int32_t*>(*a)[0] = 5;
        for (int i = 0; i < 5; ++i) {
            LStrHandle s = NewStr(std::string(1, static_cast<char>('a' + i)));
            memcpy(*a + 4 + 4 * i, &s, 4);
        }
        return a;
    };
    auto str = [](UHandle a, int i) {
        LStrHandle s;
        memcpy(&s, *a + 4 + 4 * i, 4);
        return Text(s);
    };
    UHandle a = make();
    EXPECT_EQ(counted.Live(), 6);
    // Deletes "b" and "c" without asking for them back, so both are freed and 6 falls to 4.
    ASSERT_EQ(ADelete(&a, Dims(1, 1), 4, 4, 0, 1, 2, 0, nullptr, &tds, off), 0);
    EXPECT_EQ(counted.Live(), 4);
    EXPECT_EQ(str(a, 0) + str(a, 1) + str(a, 2), "ade");

    UHandle del = nullptr;
    // "a" moves into the new part instead of being freed. The one handle added is the part's own,
    // so 4 becomes 5.
    ASSERT_EQ(ADelete(&a, Dims(1, 1), 4, 4, 0, 0, 1, 4, &del, &tds, off), 0);
    EXPECT_EQ(counted.Live(), 5);
    EXPECT_EQ(str(del, 0), "a");
    EXPECT_EQ(str(a, 0) + str(a, 1), "de");
    // Frees the part and the string it now owns, which leaves three handles: the array, "d" and
    // "e".
    FreeData(tdb::P(block) + off, &del);

    // This pointer leads straight to the array's description, but the offset passed with it is 0,
    // so the call must not use it.
    const TD* at0 = tds + off;
    LStrHandle kept;
    // The handle of "d" is copied out before the delete, since afterwards nothing else refers to
    // it and it could not be freed.
    memcpy(&kept, *a + 4, 4);
    ASSERT_EQ(ADelete(&a, Dims(1, 1), 4, 4, 0, 0, 1, 0, nullptr, &at0, 0), 0);
    // Still the array, "e" and the now unowned "d".
    EXPECT_EQ(counted.Live(), 3);  // the string's handle was not freed
    EXPECT_EQ(Text(kept), "d");
    Free(&kept);
    FreeData(tdb::P(block) + off, &a);
    EXPECT_EQ(counted.Live(), 0);
}

TEST(ReplaceStringSubset, SplicesByTheTable) {
    struct Case {
        const char* text;
        const char* rep;
        int32_t offset, length;
        const char* want;
        const char* removed;
    } cases[] = {
        {"hello", "EY", 1, 3, "hEYo", "ell"},   {"hello", "EY", 6, 3, "hello", ""},
        {"hello", "EY", -1, 3, "hello", ""},    {"hello", "", 0, 5, "", "hello"},
        {"hello", "XYZW", 5, 9, "helloXYZW", ""}, {"hello", "ab", 2, -4, "heabllo", ""},
        {"hello", "abc", 1, 3, "habco", "ell"}, {"", "new", 0, 0, "new", ""},
        {"hello", "long text", 0, 1, "long textello", "h"},
    };
    // The table holds the edge cases: an offset outside the text changes nothing, a negative
    // length counts as 0 and only inserts, and a length past the end is cut. Offset 5 of "hello"
    // is the end and appends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" / ") + c.rep);
        LStrHandle s = *c.text ? NewStr(c.text) : nullptr;
        // Starts with old text, so a call that left the output alone when nothing was removed
        // would be noticed.
        LStrHandle removed = NewStr("old");
        std::string rep = c.rep;
        ASSERT_EQ(ReplaceStringSubset(&s, U(rep), L(rep), c.offset, c.length, &removed), 0);
        EXPECT_EQ(Text(s), c.want);
        // Text alone is not enough here: an empty result has to be a null handle, not a string of
        // length 0.
        if (!*c.want) {
            EXPECT_EQ(s, nullptr);
        }
        if (s) {
            // The handle must fit exactly, the 4-byte count and the characters, also after the
            // text has become shorter.
            EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), (*s)->cnt + 4);
        }
        EXPECT_EQ(Text(removed), c.removed);
        if (!*c.removed) {
            EXPECT_EQ(removed, nullptr);
        }
        Free(&s);
        Free(&removed);
    }
    LStrHandle s = NewStr("abc");
    EXPECT_EQ(ReplaceStringSubset(nullptr, U("x"), 1, 0, 1, nullptr), 1);
    EXPECT_EQ(ReplaceStringSubset(&s, U("x"), -1, 0, 1, nullptr), 1);
    // The length claims far more than the one character behind the pointer. The call must give 2
    // from the sizes alone, before it reads the replacement.
    EXPECT_EQ(ReplaceStringSubset(&s, U("x"), 0x7FFFFFFF, 1, 0, nullptr), 2);
    EXPECT_EQ(Text(s), "abc");
    Free(&s);
}

TEST(SearchReplaceString, ReplacesByTheTable) {
    struct Case {
        const char* text;
        const char* search;
        const char* rep;
        int32_t offset, all;
        const char* want;
        int32_t out;
    } cases[] = {
        {"aaaa", "aa", "b", 0, 1, "bb", 2},          {"aaaa", "aa", "b", 0, 0, "baa", 1},
        {"aaaa", "x", "b", 0, 1, "aaaa", -1},        {"abcabc", "bc", "XYZ", 0, 1, "aXYZaXYZ", 8},
        {"abcabc", "bc", "XYZ", 2, 1, "abcaXYZ", 7}, {"abcabc", "abc", "", 0, 1, "", 0},
        {"abcabc", "b", "B", -5, 1, "aBcaBc", 5},    {"abcabc", "c", "", 99, 1, "abcabc", -1},
        {"xaaax", "aa", "bbbbb", 0, 1, "xbbbbbax", 6}, {"aXbXc", "X", "--", 0, 0, "a--bXc", 3},
        // The empty search string inserts once, with or without the all flag.
        {"abc", "", "--", 1, 0, "a--bc", 3},         {"abc", "", "--", 1, 1, "a--bc", 3},
        {"", "", "new", 0, 1, "new", 3},             {"abc", "", "", 2, 1, "abc", 2},
        {"", "x", "y", 0, 1, "", -1},
    };
    // The last column is the offset just past the last replacement in the new text, or -1 when
    // nothing was found. In "abcabc" with "bc" replaced by "XYZ" the second replacement ends at 8.
    // A negative offset searches from the start, and one past the end finds nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" / ") + c.search + " / " + c.rep);
        LStrHandle s = *c.text ? NewStr(c.text) : nullptr;
        std::string search = c.search, rep = c.rep;
        // A value no case expects, so a call that does not write the result is seen.
        int32_t out = 1234;
        ASSERT_EQ(SearchReplaceString(&s, U(search), L(search), U(rep), L(rep), c.offset, c.all, &out), 0);
        EXPECT_EQ(Text(s), c.want);
        if (!*c.want) {
            EXPECT_EQ(s, nullptr);
        }
        EXPECT_EQ(out, c.out);
        Free(&s);
    }
    LStrHandle s = NewStr("abc");
    EXPECT_EQ(SearchReplaceString(nullptr, U("a"), 1, U("b"), 1, 0, 1, nullptr), 1);
    EXPECT_EQ(SearchReplaceString(&s, U("a"), -1, U("b"), 1, 0, 1, nullptr), 1);
    EXPECT_EQ(SearchReplaceString(&s, U("a"), 1, U("b"), -1, 0, 1, nullptr), 1);
    // Another length with only one character behind it; the text must survive the error.
    EXPECT_EQ(SearchReplaceString(&s, U("a"), 1, U("b"), 0x7FFFFFF0, 0, 1, nullptr), 2);
    EXPECT_EQ(Text(s), "abc");
    Free(&s);
}

// Every allocation failing in turn: the error, nothing changed, nothing
// left behind; the first N at which all succeed gives the full result.
TEST(AInsert, EveryFailedAllocationLeavesTheDataWhole) {
    // setup: the allocations that make the call's arguments.
    auto check = [](const char* what, int setup, auto run) {
        SCOPED_TRACE(what);
        for (int n = 0;; ++n) {
            // The allowance is the argument allocations plus n, so the arguments can be made and
            // the failure falls inside the tested call, one allocation later each round.
            CountedMemory counted(setup + n);
            int r = run();
            // Checked in every round, failed or not: run must dispose all it made, and anything
            // still live was left behind by the routine.
            EXPECT_EQ(counted.Live(), 0) << n;
            if (r == 0) break;
            // Bounds the loop should a routine fail in every round; none is expected to need as
            // many as ten allocations.
            ASSERT_LT(n, 10);
        }
    };
    check("AInsert", 1, [] {
        UHandle a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
        MgErr r = AInsert(&a, 2, 4, Hdr(2), 1, 1, 5);
        if (r) {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        }
        if (a) DSDisposeHandle(a);
        return r;
    });
    check("ADelete", 1, [] {
        UHandle a = I32Array2D({2, 3}, {1, 2, 3, 4, 5, 6});
        UHandle del = nullptr;
        // Deletes the middle column with the part wanted, so there is both a part to allocate and
        // an array to shrink. A failure must not leave the array already cut.
        MgErr r = ADelete(&a, Dims(2, 2), 4, Hdr(2), 1, 1, 1, Hdr(2), &del, nullptr, 0);
        if (r) {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        } else {
            EXPECT_EQ(I32s(a, 2), (std::vector<int32_t>{1, 3, 4, 6}));
            EXPECT_EQ(I32s(del, 2), (std::vector<int32_t>{2, 5}));
        }
        if (a) DSDisposeHandle(a);
        if (del) DSDisposeHandle(del);
        return r;
    });
    check("ReplaceStringSubset", 1, [] {
        LStrHandle s = NewStr("hello");
        LStrHandle removed = nullptr;
        // Six characters replace three, so the text has to grow from 5 to 8, and the removed "ell"
        // needs a string of its own. Whichever allocation fails, both outputs must look untouched.
        MgErr r = ReplaceStringSubset(&s, U("EYEYEY"), 6, 1, 3, &removed);
        if (r) {
            EXPECT_EQ(Text(s), "hello");
            EXPECT_EQ(removed, nullptr);
        } else {
            EXPECT_EQ(Text(s), "hEYEYEYo");
            EXPECT_EQ(Text(removed), "ell");
        }
        if (s) {
            // Only a lower bound, unlike the table test: after a failure the handle may have more
            // room than its text needs.
            EXPECT_GE(DSGetHandleSize(reinterpret_cast<UHandle>(s)), (*s)->cnt + 4);
        }
        Free(&s);
        Free(&removed);
        return r;
    });
    check("SearchReplaceString", 1, [] {
        LStrHandle s = NewStr("abab");
        int32_t out = 0;
        // Both replacements lengthen the text, from 4 characters to 8, so it cannot be done within
        // the old block.
        MgErr r = SearchReplaceString(&s, U("b"), 1, U("xyz"), 3, 0, 1, &out);
        EXPECT_EQ(Text(s), r ? "abab" : "axyzaxyz");
        Free(&s);
        return r;
    });
}

TEST(AInsert, HoldsItsCallbackSlots) {
    EXPECT_EQ(kAInsertSlotCount, 2);
    for (int32_t i = 0; i < kAInsertSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kAInsertSlots[i].slot], kAInsertSlots[i].routine);
    // The loop above only compares the two tables with each other and would pass if both moved
    // together. These lines pin the slot numbers themselves.
    EXPECT_EQ(gGenCodeCallbacks[542], reinterpret_cast<const void*>(&AInsert));
    EXPECT_EQ(gGenCodeCallbacks[543], reinterpret_cast<const void*>(&ADelete));
}
