// Coercion between types: numbers and enums, strings and slices, arrays
// into arrays and views, slices into arrays (one inside its destination's
// own block), unions, waveforms, the pairings that must not meet, and
// failing allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/coerce.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// A value of a TD in a zeroed buffer of its data size, freed at the end.
struct Value {
    B td;
    std::vector<uint8_t> bytes;
    explicit Value(B t) : td(std::move(t)), bytes(static_cast<size_t>(DataSize(P(td))) + 8) {}
    ~Value() { FreeData(P(td), bytes.data()); }
    uint8_t* data() { return bytes.data(); }
    template <class T>
    T& at(int32_t off = 0) {
        return *reinterpret_cast<T*>(bytes.data() + off);
    }
    // Packed data: fields at any offset.
    template <class T>
    T get(int32_t off) const {
        T v;
        memcpy(&v, bytes.data() + off, sizeof v);
        return v;
    }
    template <class T>
    void set(int32_t off, T v) {
        memcpy(bytes.data() + off, &v, sizeof v);
    }
};


// A one- or more-dimensional array handle of T with these sizes and values.
template <class T>
ArrayHandle NewArr(const std::vector<int32_t>& sizes, const std::vector<T>& values) {
    int32_t hdr = 4 * static_cast<int32_t>(sizes.size());
    UHandle h = DSNewHClr(hdr + static_cast<int32_t>(values.size() * sizeof(T)));
    memcpy(*h, sizes.data(), static_cast<size_t>(hdr));
    if (!values.empty()) memcpy(*h + hdr, values.data(), values.size() * sizeof(T));
    return reinterpret_cast<ArrayHandle>(h);
}
template <class T>
std::vector<T> Elems(ArrayHandle h, int32_t ndims = 1) {
    int32_t n = ArrayElemCount(h, ndims);
    std::vector<T> v(static_cast<size_t>(std::max(0, n)));
    if (n > 0) memcpy(v.data(), reinterpret_cast<uint8_t*>(*h) + 4 * ndims, v.size() * sizeof(T));
    return v;
}
std::vector<int32_t> SizesOf(ArrayHandle h, int32_t ndims) { return {(*h)->dimSize, (*h)->dimSize + ndims}; }

// A slice record of n dimensions.
struct Slice {
    std::vector<uint8_t> bytes;
    explicit Slice(int32_t nd) : bytes(static_cast<size_t>(ArraySliceSize(nd))) {}
    ArraySlice* get() { return reinterpret_cast<ArraySlice*>(bytes.data()); }
};

B Bounded(const B& elem, std::vector<int32_t> dims) {
    for (int32_t& d : dims) d = static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(d));
    return Arr(elem, dims);
}

}  // namespace

TEST(Coerce, NumbersAndEnumsByName) {
    ReportRecorder rec;
    for (double v : {-3.0, 0.4, 2.5, 3.5, 254.5, 300.0, std::nan("")}) {
        uint8_t got = 0x5A, want = 0xA5;
        ASSERT_EQ(CoerceData(P(DBL()), P(U8()), &v, &got), 0);
        ConvertNum(kNumDbl, &v, kNumU8, &want);
        EXPECT_EQ(got, want) << v;
    }
    B ew3 = Enum(tc::EW, {"p", "q", "r"});
    struct Case {
        B src;
        std::vector<uint8_t> value;
        B dst;
        uint32_t want;
    };
    double five = 5.0;
    int32_t minus4 = -4;
    std::vector<uint8_t> fiveBytes(8), minus4Bytes(4);
    memcpy(fiveBytes.data(), &five, 8);
    memcpy(minus4Bytes.data(), &minus4, 4);
    const std::vector<Case> cases = {
        {DBL(), fiveBytes, ew3, 2},
        {I32(), minus4Bytes, ew3, 0},
        {Enum(tc::EB, {"a", "b", "c"}), {2}, Enum(tc::EB, {"c", "a"}), 0},
        {Enum(tc::EB, {"a", "b", "c"}), {0}, Enum(tc::EB, {"c", "a"}), 1},
        {Enum(tc::EB, {"a", "b", "c"}), {1}, Enum(tc::EB, {"x", "y"}), 1},
        {Enum(tc::EB, {"a", "b", "c"}), {2}, Enum(tc::EB, {"x", "y"}), 0},   // not below the count
        {Enum(tc::EB, {"a", "b"}), {5}, Enum(tc::EW, {"a", "x", "y"}), 0},   // beyond the source's items
        {Enum(tc::EB, {"a", "b"}), {1}, Enum(tc::EL, {"a", "b", "c"}), 1},   // same names: by value
        {Enum(tc::EB, {"a", "b"}), {1}, Enum(tc::EW, {"a"}), 0},             // pinned to the last item
        {U32(), {9, 0, 0, 0}, Enum(tc::EW, {"a", "b", "c", "d"}), 3},
    };
    for (const Case& c : cases) {
        uint32_t out = 0xFFFFFFFF;
        ASSERT_EQ(CoerceData(P(c.src), P(c.dst), c.value.data(), &out), 0);
        uint32_t mask = TDCode(P(c.dst)) == tc::EB ? 0xFF : TDCode(P(c.dst)) == tc::EW ? 0xFFFF : 0xFFFFFFFF;
        EXPECT_EQ(out & mask, c.want);
    }
    EXPECT_EQ(rec.Reports(), 0);
}

// Every pair of the 14 numeric kinds, through arrays, value by value as
// ConvertNum gives it.
TEST(Coerce, NumericMatrixThroughArraysEqualsConvertNum) {
    const long double inputs[] = {0,      1,       -1,         0.5,       1.5,    2.5,         -2.5,
                                  127.6L, 128,     -129,       255.5L,    65535.7L, 2147483647.5L, -2147483649.0L,
                                  4e9L,   1e10L,   -1e10L,     9.3e18L,   -9.3e18L, 2e19L,       3e38L,
                                  1e300L, 1e4000L, -1e4000L,   INFINITY,  -INFINITY, NAN};
    const int32_t n = static_cast<int32_t>(std::size(inputs));
    for (int32_t f = 1; f <= 14; ++f) {
        int32_t fs = NumKindSize(f);
        std::vector<uint8_t> src(static_cast<size_t>(n * fs));
        for (int32_t i = 0; i < n; ++i) NumKindStoreExt(f, src.data() + i * fs, inputs[i], -inputs[n - 1 - i]);
        for (int32_t t = 1; t <= 14; ++t) {
            int32_t ts = NumKindSize(t);
            UHandle sh = DSNewHClr(4 + n * fs);
            *reinterpret_cast<int32_t*>(*sh) = n;
            memcpy(*sh + 4, src.data(), src.size());
            ArrayHandle s = reinterpret_cast<ArrayHandle>(sh), d = nullptr;
            ASSERT_EQ(CoerceData(P(Arr(Leaf(static_cast<uint8_t>(f)))), P(Arr(Leaf(static_cast<uint8_t>(t)))), &s, &d), 0);
            ASSERT_EQ(ArrayElemCount(d, 1), n);
            for (int32_t i = 0; i < n; ++i) {
                std::vector<uint8_t> want(static_cast<size_t>(ts));
                ConvertNum(f, src.data() + i * fs, t, want.data());
                EXPECT_EQ(memcmp(reinterpret_cast<uint8_t*>(*d) + 4 + i * ts, want.data(), want.size()), 0)
                    << "kind " << f << " into " << t << ", input " << static_cast<double>(inputs[i]);
            }
            DSDisposeHandle(sh);
            DSDisposeHandle(reinterpret_cast<UHandle>(d));
        }
    }
}

TEST(Coerce, StringsAndStringSlices) {
    ReportRecorder rec;
    LStrHandle hello = NewTestLStr("hello");
    struct Case {
        int32_t word;
        int32_t length;
    };
    // Bounded to 3, bounded beyond the string (at most its bytes),
    // preallocated shorter and longer, variable.
    for (Case c : {Case{static_cast<int32_t>(0x80000003u), 3}, Case{static_cast<int32_t>(0x80000010u), 5},
                   Case{2, 2}, Case{9, 5}, Case{-1, 5}}) {
        StrSlice sl{};
        ASSERT_EQ(CoerceData(P(Str()), P(Str(c.word, {}, tc::StrSlice)), &hello, &sl), 0);
        EXPECT_EQ(sl.bytes, (*hello)->str);
        EXPECT_EQ(sl.length, c.length);
        EXPECT_EQ(sl.kind, 1);
        StrSlice again{};
        ASSERT_EQ(CoerceData(P(Str(-1, {}, tc::StrSlice)), P(Str(c.word, {}, tc::StrSlice)), &sl, &again), 0);
        EXPECT_EQ(again.length, c.length);
    }
    StrSlice null{};
    LStrHandle none = nullptr;
    ASSERT_EQ(CoerceData(P(Str()), P(Str(-1, {}, tc::StrSlice)), &none, &null), 0);
    EXPECT_EQ(null.bytes, nullptr);
    EXPECT_EQ(null.length, 0);

    // A slice into a variable string, a string into a bounded one and a channel.
    StrSlice hel{(*hello)->str, 3, 1};
    LStrHandle out = nullptr;
    ASSERT_EQ(CoerceData(P(Str(-1, {}, tc::StrSlice)), P(Str()), &hel, &out), 0);
    EXPECT_EQ(TestLStrText(out), "hel");
    Value bounded(Str(static_cast<int32_t>(0x80000004u)));
    ASSERT_EQ(InitData(P(bounded.td), bounded.data()), 0);
    ASSERT_EQ(CoerceData(P(Str()), P(bounded.td), &hello, bounded.data()), 0);
    EXPECT_EQ(TestLStrText(bounded.at<LStrHandle>()), std::string("hell"));
    Value daq(DAQ(3));
    ASSERT_EQ(CoerceData(P(Str()), P(daq.td), &hello, daq.data()), 0);
    EXPECT_EQ(TestLStrText(daq.at<LStrHandle>()), "hello");
    EXPECT_EQ(rec.Reports(), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    DSDisposeHandle(reinterpret_cast<UHandle>(hello));
}

TEST(Coerce, ArraysIntoFixedArrays) {
    ReportRecorder rec;
    ArrayHandle five = NewArr<int32_t>({5}, {1, 2, 3, 4, 5});
    // Bounded to 3 of another numeric type: the first three.
    Value b3(Bounded(DBL(), {3}));
    ASSERT_EQ(InitData(P(b3.td), b3.data()), 0);
    ASSERT_EQ(CoerceData(P(Arr(I32())), P(b3.td), &five, b3.data()), 0);
    EXPECT_EQ(Elems<double>(b3.at<ArrayHandle>()), (std::vector<double>{1, 2, 3}));
    // Preallocated for 8: all five, size 5.
    Value p8(Arr(DBL(), {8}));
    ASSERT_EQ(InitData(P(p8.td), p8.data()), 0);
    ASSERT_EQ(CoerceData(P(Arr(I32())), P(p8.td), &five, p8.data()), 0);
    EXPECT_EQ(Elems<double>(p8.at<ArrayHandle>()), (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(p8.at<ArrayHandle>())), 4 + 8 * 8);

    // 2 x 2 into a preallocated 3 x 3: the block converted, the rest reset.
    ArrayHandle two = NewArr<int32_t>({2, 2}, {1, 2, 3, 4});
    Value p33(Arr(DBL(), {3, 3}));
    ASSERT_EQ(InitData(P(p33.td), p33.data()), 0);
    ArrayHandle d = p33.at<ArrayHandle>();
    for (int32_t i = 0; i < 9; ++i) reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(*d) + 8)[i] = 9;
    ASSERT_EQ(CoerceData(P(Arr(I32(), {-1, -1})), P(p33.td), &two, p33.data()), 0);
    EXPECT_EQ(SizesOf(d, 2), (std::vector<int32_t>{2, 2}));
    std::vector<double> all(9);
    memcpy(all.data(), reinterpret_cast<uint8_t*>(*d) + 8, 9 * 8);
    EXPECT_EQ(all, (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0, 0}));

    // A fixed destination without its capacity.
    Value wrong(Bounded(DBL(), {4}));
    wrong.at<ArrayHandle>() = reinterpret_cast<ArrayHandle>(DSNewHClr(4 + 3 * 8));
    EXPECT_EQ(CoerceData(P(Arr(I32())), P(wrong.td), &five, wrong.data()), 2);
    EXPECT_EQ(rec.Reports(), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(five));
    DSDisposeHandle(reinterpret_cast<UHandle>(two));
}

// Into a preallocated array of strings: the elements the new sizes make live
// get their handles before they are written, those they drop are freed, and
// the spare room gets none (dispose would never reach it). Before, a fixed
// string reached the "without its handle" check and the spare room's reset
// made handles that leaked.
TEST(Coerce, IntoPreallocatedArraysOfStrings) {
    ReportRecorder rec;
    B from = Arr(Str());
    auto strings = [](std::vector<std::string> texts) {
        UHandle h = DSNewHClr(4 + 4 * static_cast<int32_t>(texts.size()));
        int32_t n = static_cast<int32_t>(texts.size());
        memcpy(*h, &n, 4);
        for (size_t i = 0; i < texts.size(); ++i) {
            LStrHandle s = NewTestLStr(texts[i]);
            memcpy(*h + 4 + 4 * i, &s, 4);
        }
        return reinterpret_cast<ArrayHandle>(h);
    };
    for (const B& elem : {Str(5), Str()}) {
        SCOPED_TRACE(testing::PrintToString(elem));
        CountedMemory mem;
        {
            Value v(Arr(elem, {3}));
            ASSERT_EQ(InitData(P(v.td), v.data()), 0);
            for (const std::vector<std::string>& texts : {std::vector<std::string>{"ab", "cd"}, {"e"}}) {
                Value src(from);
                src.set(0, strings(texts));
                ASSERT_EQ(CoerceData(P(from), P(v.td), src.data(), v.data()), 0);
                ArrayHandle h = v.get<ArrayHandle>(0);
                ASSERT_EQ(SizesOf(h, 1), (std::vector<int32_t>{static_cast<int32_t>(texts.size())}));
                for (size_t i = 0; i < texts.size(); ++i) {
                    LStrHandle s;
                    memcpy(&s, reinterpret_cast<uint8_t*>(*h) + 4 + 4 * i, 4);
                    EXPECT_EQ(TestLStrText(s), texts[i]);
                }
            }
        }
        EXPECT_EQ(mem.Live(), 0);
    }
    EXPECT_EQ(rec.Reports(), 0);
}

// A fixed array of flat elements whose source holds another count: after
// the report, no more than either block holds; a bounded destination keeps
// its sizes and resets what the source did not have.
TEST(Coerce, FixedFlatArrayOfAnotherCount) {
    ReportRecorder rec;
    Value b3(Bounded(I32(), {3}));
    ASSERT_EQ(InitData(P(b3.td), b3.data()), 0);
    ArrayHandle five = NewArr<int32_t>({5}, {1, 2, 3, 4, 5});
    ASSERT_EQ(CoerceData(P(Arr(I32())), P(b3.td), &five, b3.data()), 0);
    EXPECT_EQ(Elems<int32_t>(b3.at<ArrayHandle>()), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_TRUE(rec.Saw("data"));
    ArrayHandle two = NewArr<int32_t>({2}, {7, 8});
    ASSERT_EQ(CoerceData(P(Arr(I32())), P(b3.td), &two, b3.data()), 0);
    EXPECT_EQ(Elems<int32_t>(b3.at<ArrayHandle>()), (std::vector<int32_t>{7, 8, 0}));
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(b3.at<ArrayHandle>())), 4 + 3 * 4);
    DSDisposeHandle(reinterpret_cast<UHandle>(five));
    DSDisposeHandle(reinterpret_cast<UHandle>(two));
}

TEST(Coerce, ViewsOfArraysAndSlices) {
    ReportRecorder rec;
    ArrayHandle a = NewArr<int16_t>({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    Slice v(2);
    // A -1 word gives the source's size; a preallocated word cuts it.
    ASSERT_EQ(CoerceData(P(Arr(I16(), {-1, -1})), P(Arr(I16(), {-1, 2}, {}, tc::ArraySlice)), &a, v.bytes.data()), 0);
    EXPECT_EQ(v.get()->first, reinterpret_cast<uint8_t*>(*a) + 8);
    EXPECT_EQ(v.get()->dims[0].size, 3);
    EXPECT_EQ(v.get()->dims[0].stride, 8);
    EXPECT_EQ(v.get()->dims[1].size, 2);
    EXPECT_EQ(v.get()->dims[1].stride, 2);
    EXPECT_EQ(rec.Reports(), 0);
    // A bounded word beyond the source is reported and held to the source.
    Slice w(2);
    B bounded = Arr(I16(), {static_cast<int32_t>(0x80000002u), static_cast<int32_t>(0x80000009u)}, {}, tc::ArraySlice);
    ASSERT_EQ(CoerceData(P(Arr(I16(), {-1, -1}, {}, tc::ArraySlice)), P(bounded), v.bytes.data(), w.bytes.data()), 0);
    EXPECT_EQ(w.get()->dims[0].size, 2);
    EXPECT_EQ(w.get()->dims[1].size, 2);
    EXPECT_EQ(w.get()->dims[0].stride, 8);
    EXPECT_EQ(rec.Reports(), 1);
    ArrayHandle none = nullptr;
    ArrayToSliceView(P(Arr(I16(), {-1, -1})), P(bounded), none, w.get());
    EXPECT_EQ(w.get()->first, nullptr);
    EXPECT_EQ(w.get()->dims[1].size, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(a));
}

TEST(Coerce, SlicesIntoArrays) {
    ReportRecorder rec;
    ArrayHandle a = NewArr<int32_t>({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    B src2 = Arr(I32(), {-1, -1}, {}, tc::ArraySlice);
    // Contiguous: rows 1 and 2 into I32 (one move) and into DBL.
    Slice rows(2);
    *rows.get() = {reinterpret_cast<uint8_t*>(*a) + 8 + 16, {{2, 16}}};
    rows.get()->dims[1] = {4, 4};
    ArrayHandle i32 = nullptr, dbl = nullptr;
    ASSERT_EQ(CoerceData(P(src2), P(Arr(I32(), {-1, -1})), rows.bytes.data(), &i32), 0);
    EXPECT_EQ(Elems<int32_t>(i32, 2), (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    ASSERT_EQ(CoerceData(P(src2), P(Arr(DBL(), {-1, -1})), rows.bytes.data(), &dbl), 0);
    EXPECT_EQ(Elems<double>(dbl, 2), (std::vector<double>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(SizesOf(dbl, 2), (std::vector<int32_t>{2, 4}));
    // Strided: column 1 and every other column, into fresh and used arrays.
    Slice cols(2);
    *cols.get() = {reinterpret_cast<uint8_t*>(*a) + 8 + 4, {{3, 16}}};
    cols.get()->dims[1] = {2, 8};
    ASSERT_EQ(CoerceData(P(src2), P(Arr(I32(), {-1, -1})), cols.bytes.data(), &i32), 0);
    EXPECT_EQ(Elems<int32_t>(i32, 2), (std::vector<int32_t>{1, 3, 5, 7, 9, 11}));
    ASSERT_EQ(CoerceData(P(src2), P(Arr(DBL(), {-1, -1})), cols.bytes.data(), &dbl), 0);
    EXPECT_EQ(Elems<double>(dbl, 2), (std::vector<double>{1, 3, 5, 7, 9, 11}));
    // Into a preallocated 4 x 4: converted, sized {3, 2}.
    Value p44(Arr(DBL(), {4, 4}));
    ASSERT_EQ(InitData(P(p44.td), p44.data()), 0);
    ASSERT_EQ(CoerceData(P(src2), P(p44.td), cols.bytes.data(), p44.data()), 0);
    EXPECT_EQ(Elems<double>(p44.at<ArrayHandle>(), 2), (std::vector<double>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(rec.Reports(), 0);
    for (ArrayHandle h : {a, i32, dbl}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// The slice lies inside the block its destination owns: flat elements,
// contiguous and strided; strings in place; and a wider element type, which
// goes through a copy.
TEST(Coerce, SliceInsideItsDestinationsBlock) {
    ReportRecorder rec;
    B s1 = Arr(I32(), {-1}, {}, tc::ArraySlice);
    ArrayHandle a = NewArr<int32_t>({6}, {0, 1, 2, 3, 4, 5});
    Slice sl(1);
    *sl.get() = {reinterpret_cast<uint8_t*>(*a) + 4 + 8, {{3, 4}}};
    ASSERT_EQ(CoerceData(P(s1), P(Arr(I32())), sl.bytes.data(), &a), 0);
    EXPECT_EQ(Elems<int32_t>(a), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(a)), 4 + 12);
    ArrayHandle b = NewArr<int32_t>({6}, {0, 1, 2, 3, 4, 5});
    *sl.get() = {reinterpret_cast<uint8_t*>(*b) + 4 + 4, {{3, 8}}};
    ASSERT_EQ(CoerceData(P(s1), P(Arr(I32())), sl.bytes.data(), &b), 0);
    EXPECT_EQ(Elems<int32_t>(b), (std::vector<int32_t>{1, 3, 5}));
    ArrayHandle c = NewArr<int32_t>({6}, {0, 1, 2, 3, 4, 5});
    *sl.get() = {reinterpret_cast<uint8_t*>(*c) + 4 + 4, {{3, 8}}};
    ASSERT_EQ(CoerceSliceToArray(P(s1), P(Arr(I32())), sl.get(), &c), 0);
    EXPECT_EQ(Elems<int32_t>(c), (std::vector<int32_t>{1, 3, 5}));

    // Strings in place, the dropped ones freed.
    B strArr = Arr(Str());
    Value v(strArr);
    ArrayHandle sh = NewArr<LStrHandle>({4}, {NewTestLStr("w"), NewTestLStr("x"), NewTestLStr("y"), NewTestLStr("z")});
    v.at<ArrayHandle>() = sh;
    Slice ss(1);
    *ss.get() = {reinterpret_cast<uint8_t*>(*sh) + 4 + 4, {{2, 8}}};
    ASSERT_EQ(CoerceData(P(Arr(Str(), {-1}, {}, tc::ArraySlice)), P(strArr), ss.bytes.data(), v.data()), 0);
    ArrayHandle after = v.at<ArrayHandle>();
    ASSERT_EQ(ArrayElemCount(after, 1), 2);
    std::vector<LStrHandle> got = Elems<LStrHandle>(after);
    EXPECT_EQ(TestLStrText(got[0]), "x");
    EXPECT_EQ(TestLStrText(got[1]), "z");

    // A view of I16 lanes over an I32 array's own block, into that array:
    // wider elements, so the slice is copied out first.
    ArrayHandle w = NewArr<int32_t>({4}, {10, 11, 12, 13});
    Slice ws(1);
    *ws.get() = {reinterpret_cast<uint8_t*>(*w) + 4, {{4, 2}}};
    ASSERT_EQ(CoerceData(P(Arr(I16(), {-1}, {}, tc::ArraySlice)), P(Arr(I32())), ws.bytes.data(), &w), 0);
    EXPECT_EQ(Elems<int32_t>(w), (std::vector<int32_t>{10, 0, 11, 0}));
    EXPECT_EQ(rec.Reports(), 0);
    for (ArrayHandle h : {a, b, c, w}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// The destination union holds a string where the source's element holds a
// number, and the other way round (a stale word read as a handle would
// fault under the sanitizer). The selector is the first word of the data.
TEST(Coerce, UnionWhoseDestinationHoldsStrings) {
    B u = Clu({Clu({I32(), I32()}), Clu({I32(), Str()})}, {}, tc::Union);
    Value src(u), dst(u);
    src.set<int32_t>(0, 0);
    src.set<int32_t>(4, 42);
    dst.set<int32_t>(0, 1);
    dst.set<LStrHandle>(4, NewTestLStr("old"));
    ASSERT_EQ(CoerceData(P(u), P(u), src.data(), dst.data()), 0);
    EXPECT_EQ(dst.get<int32_t>(0), 0);
    EXPECT_EQ(dst.get<int32_t>(4), 42);

    src.set<int32_t>(0, 1);
    src.set<LStrHandle>(4, NewTestLStr("new"));
    dst.set<int32_t>(4, 0x12345678);
    ASSERT_EQ(CoerceData(P(u), P(u), src.data(), dst.data()), 0);
    EXPECT_EQ(dst.get<int32_t>(0), 1);
    EXPECT_EQ(TestLStrText(dst.get<LStrHandle>(4)), "new");
    EXPECT_NE(dst.get<LStrHandle>(4), src.get<LStrHandle>(4));
    // An invalid source selector does nothing.
    src.set<int32_t>(0, 7);
    EXPECT_EQ(CoerceData(P(u), P(u), src.data(), dst.data()), 0);
    EXPECT_EQ(TestLStrText(dst.get<LStrHandle>(4)), "new");
    src.set<int32_t>(0, 1);
}

TEST(Coerce, WaveformsAndTheirSamples) {
    // t0, dt and the samples: the elements coercion reads (the full record
    // packs handles at offsets no alignment check passes).
    B w1 = WDT(1, Clu({DBL("t0"), DBL("dt"), Arr(DBL(), {-1}, "Y")}));
    B w2 = WDT(2, Clu({DBL("t0"), DBL("dt"), Arr(I16(), {-1}, "Y")}));
    Value a(w1), b(w2);
    ASSERT_EQ(InitData(P(a.td), a.data()), 0);
    ArrayHandle& y = a.at<ArrayHandle>(16);
    y = NewArr<double>({3}, {1.0, 2.0, 7.5});
    double last = 0;
    ASSERT_EQ(CoerceData(P(w1), P(DBL()), a.data(), &last), 0);
    EXPECT_EQ(last, 7.5);
    ArrayHandle samples = nullptr;
    ASSERT_EQ(CoerceData(P(w1), P(Arr(I32())), a.data(), &samples), 0);
    EXPECT_EQ(Elems<int32_t>(samples), (std::vector<int32_t>{1, 2, 8}));
    // Kind 1 into kind 2 saturates.
    reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(*y) + 4)[0] = 1e6;
    reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(*y) + 4)[1] = -1e6;
    ASSERT_EQ(CoerceData(P(w1), P(w2), a.data(), b.data()), 0);
    EXPECT_EQ(Elems<int16_t>(b.at<ArrayHandle>(16)), (std::vector<int16_t>{32767, -32768, 8}));
    // An empty or null Y resets the number.
    ArrayHandle empty = NewArr<double>({0}, {});
    std::swap(y, empty);
    last = 3;
    ASSERT_EQ(CoerceData(P(w1), P(DBL()), a.data(), &last), 0);
    EXPECT_EQ(last, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(empty));
    DSDisposeHandle(reinterpret_cast<UHandle>(samples));
}

// Pairings outside the table: reported, result 1, the destination as it was.
TEST(Coerce, PairingsThatMustNotMeetLeaveTheDestination) {
    ReportRecorder rec;
    Path path = FEmptyPath(nullptr);
    Path before = path;
    int32_t n = 5;
    EXPECT_EQ(CoerceData(P(I32()), P(Make(tc::Path, W32(-1))), &n, &path), 1);
    EXPECT_EQ(path, before);
    EXPECT_TRUE(FIsEmptyPath(path));
    EXPECT_TRUE(rec.Saw("data"));

    LStrHandle s = NewTestLStr("abc");
    ArrayHandle one = NewArr<int32_t>({1}, {4});
    struct Case {
        B src;
        const void* value;
        B dst;
    };
    const std::vector<Case> cases = {
        {Str(), &s, I32()},
        {Arr(I32()), &one, Arr(I32(), {-1, -1})},
        {Bool(), &n, I32()},
        {Clu({I32()}), &n, Arr(I32())},
        {Void(), &n, I32()},
        {Ref(3), &n, I32()},
        {Fixed(4), &n, Fixed(8)},
    };
    for (const Case& c : cases) {
        rec.Clear();
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(CoerceData(P(c.src), P(c.dst), c.value, out), 1);
        for (uint8_t x : out) ASSERT_EQ(x, 0xEE);
    }
    // What stays safe goes on: the shorter cluster, refnums of other kinds.
    uint8_t two[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    double got = 0;
    EXPECT_EQ(CoerceData(P(Clu({I32(), I32()})), P(Clu({DBL()})), two, &got), 0);
    EXPECT_EQ(got, 1.0);
    uint32_t r = 0x1234, rd = 0;
    EXPECT_EQ(CoerceData(P(Ref(3)), P(Ref(5)), &r, &rd), 0);
    EXPECT_EQ(rd, 0x1234u);
    FDisposePath(path);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DSDisposeHandle(reinterpret_cast<UHandle>(one));
}

TEST(Coerce, HooksOfVariantsAndOleVariants) {
    int32_t n = 3;
    void* v = nullptr;
    EXPECT_EQ(CoerceData(P(I32()), P(Variant()), &n, &v), 53);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(CoerceData(P(Variant()), P(I32()), &v, &n), 53);
    EXPECT_EQ(n, 3);  // the destination stays as it was
    EXPECT_EQ(CoerceData(P(Variant()), P(Variant()), &v, &v), 0);
    uint32_t o = 0, p = 0;
    EXPECT_EQ(CoerceData(P(Ole(1)), P(Ole(1)), &o, &p), 1);
    EXPECT_EQ(CoerceData(P(Ole(1)), P(I32()), &o, &p), 53);
}

// Every allocation coercion makes fails in turn: out of memory, and what
// is left describes its blocks.
TEST(Coerce, FailingEachAllocation) {
    LStrHandle texts[3] = {NewTestLStr("one"), NewTestLStr("two"), NewTestLStr("three")};
    ArrayHandle src = NewArr<LStrHandle>({3}, {texts[0], texts[1], texts[2]});
    B strs = Arr(Str());
    Slice sl(1);
    *sl.get() = {reinterpret_cast<uint8_t*>(*src) + 4, {{3, 4}}};
    for (int pass = 0; pass < 2; ++pass) {
        bool done = false;
        for (int n = 0; !done && n < 50; ++n) {
            ArrayHandle dst = nullptr;
            MgErr err;
            {
                NoMemory fail(n);
                err = pass == 0 ? CoerceData(P(strs), P(strs), &src, &dst)
                                : CoerceData(P(Arr(Str(), {-1}, {}, tc::ArraySlice)), P(strs), sl.bytes.data(), &dst);
            }
            ASSERT_TRUE(err == 0 || err == 2) << err;
            if (dst) {
                int32_t count = ArrayElemCount(dst, 1);
                ASSERT_LE(4 + count * 4, DSGetHandleSize(reinterpret_cast<UHandle>(dst)));
            }
            if (err == 0) {
                std::vector<LStrHandle> got = Elems<LStrHandle>(dst);
                ASSERT_EQ(got.size(), 3u);
                EXPECT_EQ(TestLStrText(got[2]), "three");
                done = true;
            }
            FreeData(P(strs), &dst);
        }
        EXPECT_TRUE(done);
    }
    FreeData(P(strs), &src);
}
