// Array reshape (from a handle and from a strided view) and array
// initialisation: the sizes and elements they leave, in place and into
// another handle, with plain, string and fixed-size string elements, and
// every failed allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/reshape.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// The element TD of a test, addressed as compiled code addresses it.
struct Elem {
    // Members initialise in declaration order, so td must stay ahead of block, which takes its
    // pointer from td.
    B td;
    const TD* block;
    explicit Elem(B t) : td(std::move(t)), block(P(td)) {}
    // This is the address of a member, so the Elem must outlive the calls that are given it.
    const TD* const* Ref() const { return &block; }
    int32_t Size() const { return DataSize(block); }
    // One 4-byte size per dimension, plus padding if the element needs it: 4 bytes for one
    // dimension of int32 elements, 8 for two.
    int32_t Header(int32_t ndims) const { return AlignDatum(block, 4 * ndims); }
};

// An array handle of the element with these sizes; fill(element, index)
// writes each element into the zeroed block.
template <class Fill>
ArrayHandle MakeArray(const Elem& e, const std::vector<int32_t>& sizes, Fill fill) {
    int32_t n = NumElemsFromDims(static_cast<int32_t>(sizes.size()), sizes.data());
    int32_t hdr = e.Header(static_cast<int32_t>(sizes.size()));
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(hdr + n * e.Size()));
    for (size_t i = 0; i < sizes.size(); ++i) (*h)->dimSize[i] = sizes[i];
    // Element i lies at header + i * element size, in row order, the last index running fastest.
    for (int32_t i = 0; i < n; ++i) fill(reinterpret_cast<uint8_t*>(*h) + hdr + i * e.Size(), i);
    return h;
}

// A null handle gives an empty vector, so a test writes "no array" as {}; an array without
// elements still shows its sizes, such as {0, 5}.
std::vector<int32_t> Sizes(ArrayHandle h, int32_t ndims) {
    if (!h) return {};
    return std::vector<int32_t>((*h)->dimSize, (*h)->dimSize + ndims);
}

// ndims must be the count the block was shaped with, since the element count and the start of the
// elements both follow from it. For string elements the values are the array's own handles, not
// copies, so the array still owns them.
template <class T>
std::vector<T> Values(const Elem& e, ArrayHandle h, int32_t ndims) {
    std::vector<T> out;
    if (!h) return out;
    int32_t n = NumElemsFromDims(ndims, (*h)->dimSize);
    const uint8_t* first = reinterpret_cast<const uint8_t*>(*h) + e.Header(ndims);
    for (int32_t i = 0; i < n; ++i) {
        T v;
        memcpy(&v, first + i * e.Size(), sizeof v);
        out.push_back(v);
    }
    return out;
}

// A null handle reads "<null>" and an empty string "", which tells an element without a string
// from one whose string has length 0.
std::string Text(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : "<null>"; }

std::vector<std::string> Texts(const Elem& e, ArrayHandle h, int32_t ndims) {
    std::vector<std::string> out;
    for (LStrHandle s : Values<LStrHandle>(e, h, ndims)) out.push_back(Text(s));
    return out;
}

// The whole array, elements and handle.
void Free(const Elem& e, ArrayHandle* h, int32_t ndims) {
    // The array type is built from ndims alone, so ndims has to match the block's present shape;
    // another count would look for the elements at the wrong offset.
    std::vector<int32_t> dims(static_cast<size_t>(ndims), -1);
    B arr = Arr(e.td, dims);
    FreeData(P(arr), h);
}

// Whether the handle's block holds its header and every element its sizes count.
bool SizesFitBlock(const Elem& e, ArrayHandle h, int32_t ndims) {
    if (!h) return true;
    int32_t n = NumElemsFromDims(ndims, (*h)->dimSize);
    // A larger block passes too; tests that need the exact size compare it themselves.
    return n >= 0 && DSGetHandleSize(reinterpret_cast<UHandle>(h)) >= e.Header(ndims) + n * e.Size();
}

// Values count up from start in row order, so a value tells its place: in sizes {3, 4}, row 1,
// column 1 holds 1 + 1 * 4 + 1 = 6.
ArrayHandle I32Array(const Elem& e, const std::vector<int32_t>& sizes, int32_t start = 1) {
    return MakeArray(e, sizes, [&](uint8_t* p, int32_t i) {
        int32_t v = start + i;
        memcpy(p, &v, 4);
    });
}
// Each element gets its own string, prefix plus index, which belongs to the array and goes with it
// in Free.
ArrayHandle StrArray(const Elem& e, const std::vector<int32_t>& sizes, const std::string& prefix) {
    return MakeArray(e, sizes, [&](uint8_t* p, int32_t i) {
        LStrHandle s = NewTestLStr(prefix + std::to_string(i));
        // The handle is stored as 4 bytes, so these tests rely on 32-bit pointers.
        memcpy(p, &s, 4);
    });
}

}  // namespace

TEST(ReshapeArray, GivesTheNewSizesInRowOrder) {
    Elem e(I32());
    // From the six values, {2, 2} takes four and {2, 4} takes all six and adds two zeros. A zero
    // or negative size leaves no array, and so does 65536 * 65536, which is 2^32 and wraps to 0 in
    // 32 bits.
    struct Case {
        std::vector<int32_t> sizes, wantSizes, wantValues;
    } cases[] = {
        {{2, 2}, {2, 2}, {1, 2, 3, 4}},
        {{2, 4}, {2, 4}, {1, 2, 3, 4, 5, 6, 0, 0}},
        {{0, 5}, {}, {}},
        {{-2, 3}, {}, {}},
        {{65536, 65536}, {}, {}},
    };
    for (const Case& c : cases) {
        ArrayHandle src = I32Array(e, {6});
        ArrayHandle dst = I32Array(e, {1, 3}, 100);  // replaced
        // A copy, because the call writes to the sizes: -2 comes back as 0, as checked below.
        std::vector<int32_t> sizes = c.sizes;
        EXPECT_EQ(ReshapeArray(e.Ref(), 0, &src, &dst, 1, 2, sizes.data()), 0);
        EXPECT_EQ(Sizes(dst, 2), c.wantSizes) << c.sizes[0];
        EXPECT_EQ(Values<int32_t>(e, dst, 2), c.wantValues);
        EXPECT_EQ(Values<int32_t>(e, src, 1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        if (c.sizes[0] == -2) {
            EXPECT_EQ(sizes, (std::vector<int32_t>{0, 3}));
        }
        Free(e, &src, 1);
        Free(e, &dst, 2);
    }
    // A null source gives zero elements of the new sizes; a count too large is 2.
    ArrayHandle src = nullptr, dst = I32Array(e, {4});
    int32_t sizes[1] = {3};
    EXPECT_EQ(ReshapeArray(e.Ref(), 0, &src, &dst, 1, 1, sizes), 0);
    EXPECT_EQ(Values<int32_t>(e, dst, 1), (std::vector<int32_t>{0, 0, 0}));
    // 0x4000 * 0x4000 is 2^28 elements, or 2^30 bytes. This count does not wrap, so it ends in an
    // error and not in an empty result.
    int32_t huge[2] = {0x4000, 0x4000};
    EXPECT_EQ(ReshapeArray(e.Ref(), 0, &src, &dst, 1, 2, huge), 2);
    // The failed call left the old one-dimensional array, so it is read and freed with one
    // dimension.
    EXPECT_EQ(Values<int32_t>(e, dst, 1), (std::vector<int32_t>{0, 0, 0}));
    Free(e, &dst, 1);
}

// One handle goes from one dimension to two, one and three. The header changes from 4 to 8, 4 and
// 12 bytes, so the elements have to shift inside the block each time, and each call must name the
// dimension count the last one left.
TEST(ReshapeArray, InPlaceWithOtherDimensionCounts) {
    Elem e(I32());
    ArrayHandle h = I32Array(e, {6});
    int32_t twoByThree[2] = {2, 3};
    ASSERT_EQ(ReshapeArray(e.Ref(), 0, &h, &h, 1, 2, twoByThree), 0);
    EXPECT_EQ(Sizes(h, 2), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(Values<int32_t>(e, h, 2), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    int32_t eight[1] = {8};
    ASSERT_EQ(ReshapeArray(e.Ref(), 0, &h, &h, 2, 1, eight), 0);
    EXPECT_EQ(Values<int32_t>(e, h, 1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    // The size is exact: 4 bytes of header and eight elements make 36.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 4 + 8 * 4);
    int32_t cube[3] = {1, 1, 3};
    ASSERT_EQ(ReshapeArray(e.Ref(), 0, &h, &h, 1, 3, cube), 0);
    EXPECT_EQ(Values<int32_t>(e, h, 3), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 12 + 3 * 4);
    Free(e, &h, 3);

    // Strings move with their handles: none is freed twice or lost (ASan).
    Elem s(Str());
    ArrayHandle a = StrArray(s, {2, 3}, "s");
    // Four places for six strings: s4 and s5 have to be disposed by the reshape, since nothing
    // refers to them afterwards.
    int32_t four[1] = {4};
    ASSERT_EQ(ReshapeArray(s.Ref(), 0, &a, &a, 2, 1, four), 0);
    EXPECT_EQ(Texts(s, a, 1), (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    int32_t grow[2] = {3, 2};
    ASSERT_EQ(ReshapeArray(s.Ref(), 0, &a, &a, 1, 2, grow), 0);
    EXPECT_EQ(Texts(s, a, 2), (std::vector<std::string>{"s0", "s1", "s2", "s3", "<null>", "<null>"}));
    Free(s, &a, 2);
}

TEST(ReshapeArray, StringElementsAreDeepCopied) {
    Elem s(Str());
    ArrayHandle src = StrArray(s, {5}, "a");
    ArrayHandle dst = StrArray(s, {1, 7}, "old");
    int32_t sizes[2] = {2, 3};
    ASSERT_EQ(ReshapeArray(s.Ref(), 0, &src, &dst, 1, 2, sizes), 0);
    EXPECT_EQ(Texts(s, dst, 2), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "<null>"}));
    // The two arrays must not share a handle, or freeing both would dispose the same string twice.
    EXPECT_NE(Values<LStrHandle>(s, dst, 2)[0], Values<LStrHandle>(s, src, 1)[0]);
    Free(s, &src, 1);
    Free(s, &dst, 2);
}

// Fixed-size strings have their handles before anything is copied into
// them, in both forms, and each new element gets exactly one.
TEST(ReshapeArray, FixedSizeStringElements) {
    Elem s(Str(4));
    auto fixed = [&](uint8_t* p, int32_t i) {
        // 8 bytes are the 4-byte length and room for 4 characters, the block size that the new
        // elements are held to below.
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(8));
        (*h)->cnt = 1;
        (*h)->str[0] = static_cast<uint8_t>('a' + i);
        memcpy(p, &h, 4);
    };
    CountedMemory mem;
    ArrayHandle src = MakeArray(s, {3}, fixed);
    ArrayHandle dst = nullptr;
    int32_t sizes[2] = {2, 3};
    ASSERT_EQ(ReshapeArray(s.Ref(), 0, &src, &dst, 1, 2, sizes), 0);
    // The three added elements read "" and not "<null>": with a fixed size, a new element holds an
    // empty string instead of a null handle.
    EXPECT_EQ(Texts(s, dst, 2), (std::vector<std::string>{"a", "b", "c", "", "", ""}));
    for (LStrHandle h : Values<LStrHandle>(s, dst, 2)) EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 8);

    uint8_t* first = reinterpret_cast<uint8_t*>(*src) + 4;
    // Three elements 4 bytes apart, starting behind the 4-byte header of the one-dimensional
    // source.
    ArraySlice view{first, {{3, 4}}};
    ArrayHandle dst2 = nullptr;
    int32_t five[1] = {5};
    ASSERT_EQ(ReshapeArrayFromSlice(s.Ref(), 0, &view, &dst2, 1, 1, five), 0);
    EXPECT_EQ(Texts(s, dst2, 1), (std::vector<std::string>{"a", "b", "c", "", ""}));
    for (LStrHandle h : Values<LStrHandle>(s, dst2, 1)) EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 8);
    Free(s, &src, 1);
    Free(s, &dst, 2);
    Free(s, &dst2, 1);
    EXPECT_EQ(mem.Live(), 0);
}

// An element of no bytes still gets a handle for its sizes.
TEST(ReshapeArray, ElementOfNoBytes) {
    Elem e(Clu({}));
    ASSERT_EQ(e.Size(), 0);
    ArrayHandle src = nullptr, dst = nullptr;
    int32_t sizes[2] = {3, 4};
    ASSERT_EQ(ReshapeArray(e.Ref(), 0, &src, &dst, 1, 2, sizes), 0);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(Sizes(dst, 2), (std::vector<int32_t>{3, 4}));
    // Two 4-byte sizes and nothing else, although the sizes count 12 elements.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(dst)), 8);
    // Elements of no bytes give nothing to read, so the view can point at any memory.
    ArraySlice view{reinterpret_cast<uint8_t*>(&sizes), {{3, 0}}};
    ArrayHandle dst2 = nullptr;
    ASSERT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, &view, &dst2, 1, 2, sizes), 0);
    EXPECT_EQ(Sizes(dst2, 2), (std::vector<int32_t>{3, 4}));
    Free(e, &dst, 2);
    Free(e, &dst2, 2);
}

TEST(ReshapeArrayFromSlice, StridedViewsAndEmptySizes) {
    Elem e(I32());
    ArrayHandle m = I32Array(e, {3, 4});  // 1..12 in rows of 4
    uint8_t* first = reinterpret_cast<uint8_t*>(*m) + 8;
    // The second column, and the 2 x 2 block at row 1, column 1.
    ArraySlice column{first + 4, {{3, 16}}};
    // Laid out as an ArraySlice with a second dimension, which is why it can be cast to one. The
    // start is 16 bytes for row 1 and 4 for column 1, the value 6; rows lie 16 bytes apart and
    // columns 4, giving 6, 7, 10, 11.
    struct View {
        uint8_t* first;
        ArraySliceDim d[2];
    } block{first + 20, {{2, 16}, {2, 4}}};
    ArrayHandle dst = nullptr;
    int32_t four[1] = {4};
    ASSERT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, &column, &dst, 1, 1, four), 0);
    EXPECT_EQ(Values<int32_t>(e, dst, 1), (std::vector<int32_t>{2, 6, 10, 0}));
    int32_t three[1] = {3};
    ASSERT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, reinterpret_cast<ArraySlice*>(&block), &dst, 2, 1, three), 0);
    EXPECT_EQ(Values<int32_t>(e, dst, 1), (std::vector<int32_t>{6, 7, 10}));

    // {0, 5} keeps a handle of only the header; {0, 0} and {-1, 5} none.
    for (auto [a, b, kept] : {std::tuple{0, 5, true}, {0, 0, false}, {-1, 5, false}}) {
        int32_t sizes[2] = {a, b};
        ASSERT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, &column, &dst, 1, 2, sizes), 0);
        // ReshapeArray leaves no array for {0, 5}, but the form that takes a view keeps the
        // header. The handle kept in the first round is the destination of the next, which has to
        // dispose it.
        if (kept) {
            ASSERT_NE(dst, nullptr);
            EXPECT_EQ(Sizes(dst, 2), (std::vector<int32_t>{0, 5}));
            EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(dst)), 8);
        } else {
            EXPECT_EQ(dst, nullptr) << a << " " << b;
        }
    }
    {
        // A missing view and a view of no dimensions are argument errors: each returns 1 and files
        // a report.
        ReportRecorder rec;
        EXPECT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, nullptr, &dst, 1, 1, four), 1);
        EXPECT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, &column, &dst, 0, 1, four), 1);
        EXPECT_EQ(rec.Reports(), 2);
        EXPECT_TRUE(rec.Saw("datasupp"));
    }
    Free(e, &m, 2);
}

// A view into the destination's own block is read before the block grows
// or its elements go: numbers that move with a larger block, and strings
// whose handles the reshape disposes.
TEST(ReshapeArrayFromSlice, ViewIntoTheDestinationItself) {
    Elem e(I32());
    ArrayHandle m = I32Array(e, {3, 4});
    ArraySlice column{reinterpret_cast<uint8_t*>(*m) + 8 + 4, {{3, 16}}};
    // 5000 elements need 20004 bytes where the block has 8 + 12 * 4 = 56, so it has to grow while
    // the view still points into it.
    int32_t big[1] = {5000};
    ASSERT_EQ(ReshapeArrayFromSlice(e.Ref(), 0, &column, &m, 1, 1, big), 0);
    std::vector<int32_t> v = Values<int32_t>(e, m, 1);
    ASSERT_EQ(v.size(), 5000u);
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 4), (std::vector<int32_t>{2, 6, 10, 0}));
    Free(e, &m, 1);

    Elem s(Str());
    ArrayHandle a = StrArray(s, {4}, "s");
    // 4 bytes of header and two handles in: the view covers s2 and s3.
    ArraySlice tail{reinterpret_cast<uint8_t*>(*a) + 4 + 8, {{2, 4}}};
    // Only s2 is kept, so s0, s1 and s3 have to go, and s2 must be copied before its old handle
    // does.
    int32_t one[1] = {1};
    ASSERT_EQ(ReshapeArrayFromSlice(s.Ref(), 0, &tail, &a, 1, 1, one), 0);
    EXPECT_EQ(Texts(s, a, 1), (std::vector<std::string>{"s2"}));
    Free(s, &a, 1);
}

// Random reshapes, into another handle and in place, against a plain model
// of the elements in row order.
TEST(ReshapeArray, RandomAgainstAModel) {
    std::mt19937 rng(1926);
    Elem s(Str());
    auto dims = [&](int32_t nd) {
        std::vector<int32_t> d;
        // Sizes run from 0 to 4, so empty arrays turn up often on both sides.
        for (int32_t i = 0; i < nd; ++i) d.push_back(static_cast<int32_t>(rng() % 5));
        return d;
    };
    auto count = [](const std::vector<int32_t>& d) {
        int32_t n = 1;
        for (int32_t x : d) n *= x;
        return n;
    };
    CountedMemory mem;
    for (int round = 0; round < 300; ++round) {
        int32_t sd = 1 + static_cast<int32_t>(rng() % 3), dd = 1 + static_cast<int32_t>(rng() % 3);
        std::vector<int32_t> ssz = dims(sd), dsz = dims(dd);
        bool inPlace = rng() % 3 == 0;
        ArrayHandle src = StrArray(s, ssz, "v");
        // Taken before the call, which rewrites the source when the reshape is in place.
        std::vector<std::string> want = Texts(s, src, sd);
        // In place, src and dst are two variables with the same handle, unlike the tests that pass
        // one variable twice. Otherwise the destination holds an old array or is null.
        ArrayHandle dst = inPlace ? src : (rng() % 2 ? StrArray(s, dims(dd), "old") : nullptr);
        int32_t n = count(dsz);
        // Cuts or pads the model: from {2, 2} to {3, 2} it keeps v0 to v3 and adds two "<null>".
        want.resize(static_cast<size_t>(n), "<null>");
        std::vector<int32_t> sizes = dsz;
        ASSERT_EQ(ReshapeArray(s.Ref(), 0, &src, &dst, sd, dd, sizes.data()), 0);
        if (n == 0) {
            EXPECT_EQ(dst, nullptr);
        } else {
            EXPECT_EQ(Sizes(dst, dd), dsz);
            EXPECT_EQ(Texts(s, dst, dd), want) << round;
            EXPECT_TRUE(SizesFitBlock(s, dst, dd));
        }
        // In place, dst alone owns the result; freeing src too would free the same array twice.
        if (!inPlace) Free(s, &src, sd);
        Free(s, &dst, dd);
        ASSERT_EQ(mem.Live(), 0) << round;
    }
}

TEST(InitializeArray, FillsEveryElement) {
    Elem e(I16());
    int16_t seven = 7;
    ArrayHandle h = nullptr;
    int32_t sizes[2] = {2, 3};
    ASSERT_EQ(InitializeArray(e.Ref(), 0, &seven, &h, 2, sizes), 0);
    EXPECT_EQ(Sizes(h, 2), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(Values<int16_t>(e, h, 2), std::vector<int16_t>(6, 7));
    // The negative size becomes 0 and the header is kept, where ReshapeArray would leave no array.
    int32_t empty[2] = {-1, 4};
    ASSERT_EQ(InitializeArray(e.Ref(), 0, &seven, &h, 2, empty), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Sizes(h, 2), (std::vector<int32_t>{0, 4}));
    // 65536 * 32768 is 2^31, one more than an int32 can hold. The call fails and h keeps its sizes
    // {0, 4}.
    int32_t huge[2] = {65536, 32768};
    EXPECT_EQ(InitializeArray(e.Ref(), 0, &seven, &h, 2, huge), 2);
    EXPECT_EQ(Sizes(h, 2), (std::vector<int32_t>{0, 4}));
    Free(e, &h, 2);

    // Every count from 0 to 70 of a 12-byte element, each element the value.
    Elem f(Fixed(12));
    uint8_t value[12];
    // The bytes run 1, 18, 35 up to 188, all different, so a copy that is shifted by some bytes
    // shows.
    for (int i = 0; i < 12; ++i) value[i] = static_cast<uint8_t>(i * 17 + 1);
    for (int32_t n = 0; n <= 70; ++n) {
        ArrayHandle a = nullptr;
        ASSERT_EQ(InitializeArray(f.Ref(), 0, value, &a, 1, &n), 0);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(memcmp(reinterpret_cast<uint8_t*>(*a) + 4 + 12 * i, value, 12), 0) << n << " " << i;
        Free(f, &a, 1);
    }
}

TEST(InitializeArray, StringsAndStringSlices) {
    Elem s(Str());
    LStrHandle v = NewTestLStr("ab");
    ArrayHandle h = StrArray(s, {5}, "old");
    int32_t three = 3;
    ASSERT_EQ(InitializeArray(s.Ref(), 0, &v, &h, 1, &three), 0);
    EXPECT_EQ(Texts(s, h, 1), (std::vector<std::string>(3, "ab")));
    auto hs = Values<LStrHandle>(s, h, 1);
    // Each element has its own copy, and v stays the caller's, to be disposed at the end.
    EXPECT_NE(hs[0], hs[1]);
    EXPECT_NE(hs[0], v);
    Free(s, &h, 1);

    // The value is a slice but the elements made from it are strings, so the array is read and
    // freed with the string type.
    Elem slice(Leaf(tc::StrSlice));
    const char text[] = "xyz";
    StrSlice sl{reinterpret_cast<const uint8_t*>(text), 3, 1};
    int32_t sizes[2] = {2, 2};
    ASSERT_EQ(InitializeArray(slice.Ref(), 0, &sl, &h, 2, sizes), 0);
    EXPECT_EQ(Texts(s, h, 2), (std::vector<std::string>(4, "xyz")));
    Free(s, &h, 2);
    DSDisposeHandle(reinterpret_cast<UHandle>(v));
}

// Every allocation the operations make fails in turn: the result is 2,
// the sizes describe the block, and nothing is left behind.
TEST(ReshapeAndInitialize, EveryFailedAllocation) {
    Elem s(Str());
    Elem fixed(Str(4));
    struct Op {
        const char* name;
        const Elem* e;
        // The destination is freed with this count whether run succeeded or not, so makeDst has to
        // build, if anything, an array of as many dimensions as run leaves.
        int32_t dd;
        std::function<MgErr(ArrayHandle*, ArrayHandle*)> run;
        std::function<ArrayHandle()> makeDst;
    };
    // The operations capture this variable by reference, so they see the string made anew for each
    // attempt.
    LStrHandle value = nullptr;
    std::vector<Op> ops = {
        {"reshape", &s, 2,
         [&](ArrayHandle* src, ArrayHandle* dst) {
             int32_t sizes[2] = {3, 3};
             return ReshapeArray(s.Ref(), 0, src, dst, 1, 2, sizes);
         },
         [&] { return StrArray(s, {2, 1}, "d"); }},
        {"reshape fixed", &fixed, 1,
         [&](ArrayHandle* src, ArrayHandle* dst) {
             int32_t n = 6;
             (void)src;
             // With a null source, all six fixed-size strings have to be newly made, and each of
             // those allocations can fail.
             ArrayHandle none = nullptr;
             return ReshapeArray(fixed.Ref(), 0, &none, dst, 1, 1, &n);
         },
         [] { return ArrayHandle(nullptr); }},
        {"slice", &s, 1,
         [&](ArrayHandle* src, ArrayHandle* dst) {
             // A stride of 8 takes every second handle: s0, s2, s4 and s6, of which three are
             // wanted.
             ArraySlice view{reinterpret_cast<uint8_t*>(**src) + 4, {{4, 8}}};
             int32_t n = 3;
             return ReshapeArrayFromSlice(s.Ref(), 0, &view, dst, 1, 1, &n);
         },
         [&] { return StrArray(s, {1}, "d"); }},
        {"initialize", &s, 2,
         [&](ArrayHandle*, ArrayHandle* dst) {
             int32_t sizes[2] = {2, 4};
             return InitializeArray(s.Ref(), 0, &value, dst, 2, sizes);
         },
         [&] { return StrArray(s, {1, 2}, "d"); }},
    };
    for (const Op& op : ops) {
        int inputs;
        {
            CountedMemory count;
            value = NewTestLStr("val");
            ArrayHandle src = StrArray(s, {8}, "s"), dst = op.makeDst();
            // Nothing has been freed yet, so the live count is what building the inputs takes. The
            // attempts below build the same inputs.
            inputs = count.Live();
            Free(s, &src, 1);
            Free(*op.e, &dst, op.dd);
            DSDisposeHandle(reinterpret_cast<UHandle>(value));
        }
        for (int n = 0;; ++n) {
            // The limit lets the inputs through and then n more allocations, so each round fails
            // one allocation later than the round before.
            CountedMemory mem(inputs + n);
            value = NewTestLStr("val");
            ArrayHandle src = StrArray(s, {8}, "s"), dst = op.makeDst();
            MgErr err = op.run(&src, &dst);
            EXPECT_TRUE(err == 0 || err == 2) << op.name << " " << n << ": " << err;
            // Checked before Free, which trusts the sizes and would walk past the block if they
            // counted too much.
            EXPECT_TRUE(SizesFitBlock(*op.e, dst, op.dd)) << op.name << " " << n;
            Free(s, &src, 1);
            Free(*op.e, &dst, op.dd);
            DSDisposeHandle(reinterpret_cast<UHandle>(value));
            EXPECT_EQ(mem.Live(), 0) << op.name << " " << n;
            if (err == 0) break;
            // Ends the loop for an operation that never succeeds.
            ASSERT_LT(n, 100) << op.name;
        }
    }
}

// Handle variables in packed data lie at any address.
TEST(ReshapeAndInitialize, UnalignedHandleVariables) {
    Elem e(I32());
    // Aligned to 4, so the handle variables at offsets 1 and 6 are both misaligned. The bytes at 6
    // are zero, a null destination.
    alignas(4) uint8_t packed[12] = {};
    ArrayHandle src = I32Array(e, {4});
    memcpy(packed + 1, &src, sizeof src);
    int32_t sizes[2] = {2, 2};
    ASSERT_EQ(ReshapeArray(e.Ref(), 0, reinterpret_cast<ArrayHandle*>(packed + 1),
                           reinterpret_cast<ArrayHandle*>(packed + 6), 1, 2, sizes), 0);
    ArrayHandle dst;
    memcpy(&dst, packed + 6, sizeof dst);
    EXPECT_EQ(Values<int32_t>(e, dst, 2), (std::vector<int32_t>{1, 2, 3, 4}));
    int32_t value = 9, n = 3;
    ASSERT_EQ(InitializeArray(e.Ref(), 0, &value, reinterpret_cast<ArrayHandle*>(packed + 1), 1, &n), 0);
    // The call may have replaced the handle, so src is read back before it is used or freed.
    memcpy(&src, packed + 1, sizeof src);
    EXPECT_EQ(Values<int32_t>(e, src, 1), (std::vector<int32_t>{9, 9, 9}));
    Free(e, &src, 1);
    Free(e, &dst, 2);
}
