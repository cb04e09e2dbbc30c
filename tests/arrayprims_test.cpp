// Transpose, rotate and reverse against std::rotate and std::reverse for
// several element sizes, plain and strided, below and above the parking
// buffers; and the deep copy out of a strided view.
#include "qvsource/data/arrayprims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

using Elem = std::vector<uint8_t>;

// The bytes come off the caller's generator in order, so a fixed seed gives the same elements on
// every run as long as the draws before them stay the same. A count of 0 gives an empty vector.
std::vector<Elem> RandomElems(std::mt19937& rng, int32_t n, int32_t s) {
    std::vector<Elem> v(static_cast<size_t>(n), Elem(static_cast<size_t>(s)));
    for (auto& e : v)
        for (auto& b : e) b = static_cast<uint8_t>(rng());
    return v;
}

// Elements laid out stride bytes apart, the gaps filled with 0xEE.
std::vector<uint8_t> Lay(const std::vector<Elem>& v, int32_t s, int32_t stride) {
    // The one extra byte keeps the buffer non-empty for 0 elements, so there is an address to
    // pass, and it stands as a guard after the last stride: comparing whole buffers also catches a
    // write just past the end.
    std::vector<uint8_t> mem(v.size() * static_cast<size_t>(stride) + 1, 0xEE);
    for (size_t i = 0; i < v.size(); ++i) memcpy(&mem[i * static_cast<size_t>(stride)], v[i].data(), static_cast<size_t>(s));
    return mem;
}

// Element i moves to (i + k) mod n.
std::vector<Elem> Rotated(std::vector<Elem> v, int64_t k) {
    int64_t n = static_cast<int64_t>(v.size());
    if (n < 2) return v;
    // C++ remainders keep the sign of k, so n is added before the second modulo. For k = -7 and n
    // = 5, -7 % 5 is -2, and r becomes 3.
    int64_t r = ((k % n) + n) % n;
    // std::rotate turns left and brings its middle element to the front, so a right turn by r is a
    // left turn by n - r. With r = 3 and n = 5 the middle is index 2, and 1 2 3 4 5 becomes 3 4 5
    // 1 2.
    std::rotate(v.begin(), v.begin() + (n - r) % n, v.end());
    return v;
}

}  // namespace

TEST(RotateBlock, RotatesByTheShiftModuloTheCount) {
    struct Case {
        int32_t k;
        std::vector<int32_t> want;
    } cases[] = {{2, {4, 5, 1, 2, 3}}, {-1, {2, 3, 4, 5, 1}}, {7, {4, 5, 1, 2, 3}}, {5, {1, 2, 3, 4, 5}},
                 {-7, {3, 4, 5, 1, 2}}, {0, {1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        std::vector<int32_t> v = {1, 2, 3, 4, 5};
        RotateBlock(c.k, 5, v.data(), 4);
        EXPECT_EQ(v, c.want) << c.k;
    }
    ReportRecorder rec;
    std::vector<int32_t> v = {1, 2, 3};
    // An element size of 0 must give exactly one report; the recorder has to exist before the call
    // to see it.
    RotateBlock(1, 3, v.data(), 0);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("datasupp"));
}

// Sizes 1, 2, 4, 8 and 12; rotations below and above the 4096- and
// 1024-byte parking buffers; views whose stride is the element size and
// views with gaps, which must stay untouched.
TEST(RotateBlock, PlainAndStridedRotationsMatchStdRotate) {
    std::mt19937 rng(25);
    for (int32_t s : {1, 2, 4, 8, 12}) {
        for (int32_t n : {2, 3, 17, 200, 1500}) {
            // Shifts past the count check the wrapping too: with s = 4 and n = 17, 4096 / s is
            // 1024, which moves each element by 4. For n = 2, n / 2 + 1 is a full turn and must
            // change nothing.
            for (int64_t k : {int64_t(1), int64_t(-1), int64_t(n / 2), int64_t(n / 2 + 1), int64_t(n - 1), int64_t(-n / 3),
                              int64_t(3 * n + 2), int64_t(4096 / s), int64_t(1024 / s), int64_t(1024 / s - 1),
                              int64_t(-(4096 / s) - 1)}) {
                SCOPED_TRACE(testing::Message() << "s " << s << " n " << n << " k " << k);
                std::vector<Elem> v = RandomElems(rng, n, s);
                std::vector<Elem> want = Rotated(v, k);
                for (int32_t stride : {s, s + 3, 2 * s}) {
                    std::vector<uint8_t> mem = Lay(v, s, stride);
                    if (stride == s) {
                        RotateBlock(static_cast<int32_t>(k), n, mem.data(), s);
                    } else {
                        ArraySlice view{mem.data(), {{n, stride}}};
                        RotateStrided(static_cast<int32_t>(k), &view, s);
                    }
                    // The expected layout is built with the same stride and filler, so one
                    // comparison covers the moved elements, the gaps and the guard byte.
                    EXPECT_EQ(mem, Lay(want, s, stride)) << "stride " << stride;
                }
            }
        }
    }
}

TEST(ReverseBlock, MatchesStdReverse) {
    std::mt19937 rng(26);
    // Sizes 3, 6 and 12 are not powers of two. Counts 0 and 1 must leave the buffer alone, and an
    // odd count such as 1001 keeps its middle element in place.
    for (int32_t s : {1, 2, 4, 8, 12, 6, 3})
        for (int32_t n : {0, 1, 2, 3, 10, 1001}) {
            std::vector<Elem> v = RandomElems(rng, n, s);
            std::vector<uint8_t> mem = Lay(v, s, s);
            ReverseBlock(n, mem.data(), s);
            std::reverse(v.begin(), v.end());
            EXPECT_EQ(mem, Lay(v, s, s)) << s << " " << n;
        }
}

TEST(TransposeArray2D, TransposesInPlaceForEveryElementSize) {
    std::mt19937 rng(27);
    for (int32_t s : {1, 2, 4, 8, 12, 6, 3}) {
        for (auto [r, c] : {std::pair{1, 4}, {4, 1}, {2, 2}, {3, 5}, {7, 2}, {0, 3}}) {
            // Elements are stored row by row, so (i, j) sits at i * c + j before and at j * r + i
            // after. In the 3 x 5 case (2, 1) moves from index 11 to index 5. The 0 x 3 case has
            // no elements, but its sizes must still swap.
            std::vector<Elem> v = RandomElems(rng, r * c, s);
            UHandle h = DSNewHandle(8 + r * c * s);
            reinterpret_cast<int32_t*>(*h)[0] = r;
            reinterpret_cast<int32_t*>(*h)[1] = c;
            for (int32_t i = 0; i < r * c; ++i) memcpy(*h + 8 + i * s, v[static_cast<size_t>(i)].data(), static_cast<size_t>(s));
            ASSERT_EQ(TransposeArray2D(&h, s), 0);
            EXPECT_EQ(reinterpret_cast<int32_t*>(*h)[0], c);
            EXPECT_EQ(reinterpret_cast<int32_t*>(*h)[1], r);
            for (int32_t i = 0; i < r; ++i)
                for (int32_t j = 0; j < c; ++j)
                    EXPECT_EQ(0, memcmp(*h + 8 + (j * r + i) * s, v[static_cast<size_t>(i * c + j)].data(), static_cast<size_t>(s)))
                        << s << " " << r << "x" << c;
            DSDisposeHandle(h);
        }
    }
}

TEST(TransposeArray2D, WithoutMemoryGivesTwoAndLeavesTheArray) {
    UHandle h = DSNewHandle(8 + 6 * 4);
    int32_t init[8] = {2, 3, 1, 2, 3, 4, 5, 6};
    memcpy(*h, init, sizeof init);
    {
        CountedMemory none(0);
        // The refused call must leave both sizes and elements as they were, which is why the same
        // handle can be transposed once memory is back.
        EXPECT_EQ(TransposeArray2D(&h, 4), 2);
        EXPECT_EQ(none.Live(), 0);
    }
    EXPECT_EQ(0, memcmp(*h, init, sizeof init));
    ASSERT_EQ(TransposeArray2D(&h, 4), 0);
    int32_t want[8] = {3, 2, 1, 4, 2, 5, 3, 6};
    EXPECT_EQ(0, memcmp(*h, want, sizeof want));
    DSDisposeHandle(h);
}

// A 2 x 3 view over every other string of a block: deep copies in row
// order until the remaining count runs out.
TEST(CopyStridedElements, DeepCopiesAViewInRowOrder) {
    tdb::B str = tdb::Str();
    std::vector<LStrHandle> src(12, nullptr);
    for (int i = 0; i < 12; ++i) {
        char t[8];
        snprintf(t, sizeof t, "s%d", i);
        src[static_cast<size_t>(i)] = NewTestLStr(t);
    }
    // Strides are in bytes over 4-byte handles: rows start 6 handles apart and columns 2 apart, so
    // the view visits indices 0, 2, 4, 6, 8, 10. With 5 remaining the copy stops before index 10.
    ArraySliceDim dims[2] = {{2, 6 * 4}, {3, 2 * 4}};
    std::vector<LStrHandle> dst(5, nullptr);
    uint8_t* out = reinterpret_cast<uint8_t*>(dst.data());
    int32_t remaining = 5;
    ASSERT_EQ(CopyStridedElements(tdb::P(str), &remaining, src.data(), &out, 2, dims, 4), 0);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(dst.data() + 5));
    const char* want[5] = {"s0", "s2", "s4", "s6", "s8"};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(dst[static_cast<size_t>(i)], nullptr);
        // A deep copy makes its own handle for each string, so the two clean-up loops below
        // dispose of different blocks.
        EXPECT_NE(dst[static_cast<size_t>(i)], src[static_cast<size_t>(2 * i)]);
        EXPECT_EQ(TestLStrText(dst[static_cast<size_t>(i)]), want[i]);
    }
    for (LStrHandle h : src) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    for (LStrHandle h : dst) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}
