// Spreadsheet strings: the layout the writer gives (rows, pages, empty
// levels, strides, defaults), the reader's counting, filling and page
// headers, Python's csv reading the writer's texts and writing texts for
// the reader, sizes past what can be had, failed allocations, element
// types that are refused, and a slot called from generated code.
#include "qvsource/exec/sprdsheet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/lowregion.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/slotchunk.h"
#include "tests/testsupport.h"

namespace {

// Borrows the bytes of the string. With a literal, as in U("%d"), the temporary string lives until
// the end of the full expression, so the pointer is good for that one call and must not be stored.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t N(const std::string& s) { return static_cast<int32_t>(s.size()); }

// TDs as their bytes: u16 size, code, flags, then the fields.
using TDBytes = std::vector<uint8_t>;
// The first two bytes are the size of the whole descriptor, low byte first: 4 for a plain number,
// 8 for a string with its extra four-byte field of -1.
const TDBytes kI32 = {4, 0, tc::I32, 0}, kDBL = {4, 0, tc::DBL, 0}, kBool = {4, 0, tc::Boolean, 0};
const TDBytes kStr = {8, 0, tc::String, 0, 0xFF, 0xFF, 0xFF, 0xFF};
// Fills in the size once the descriptor is complete, so it has to be the last step. Only the low
// byte is written, which limits a descriptor to 255 bytes; the largest one built here, four
// dimensions over strings, takes 30.
TDBytes Sized(TDBytes td) {
    td[0] = static_cast<uint8_t>(td.size());
    return td;
}
// An array of ndims variable sizes over the element.
TDBytes ArrayTD(const TDBytes& elem, int32_t ndims) {
    // Starts with every byte at 0xFF so that the sizes are already -1, then overwrites the header
    // in front of them. Two dimensions over an I32 take 6 + 8 + 4 = 18 bytes.
    TDBytes td(6 + 4 * static_cast<size_t>(ndims), 0xFF);  // the sizes: -1, variable
    td[2] = tc::Array;
    td[3] = 0;
    td[4] = static_cast<uint8_t>(ndims);
    td[5] = 0;
    td.insert(td.end(), elem.begin(), elem.end());
    return Sized(td);
}
// A cluster with a single element. It serves only as an element type that the spreadsheet
// functions must refuse.
TDBytes ClusterTD(const TDBytes& elem) {
    TDBytes td = {0, 0, tc::Cluster, 0, 1, 0};
    td.insert(td.end(), elem.begin(), elem.end());
    return Sized(td);
}
const TD* T(const TDBytes& b) { return reinterpret_cast<const TD*>(b.data()); }

// A dense array slice over elements of s bytes: the last dimension
// fastest.
struct Slice {
    // The record is a 4-byte data pointer followed by a size and a stride for each dimension, so
    // it relies on 32-bit pointers. It points into data: a copied Slice would still point at the
    // vector of the one it was copied from.
    std::vector<uint8_t> record, data;
    Slice(const std::vector<int32_t>& dims, int32_t s, int64_t count) {
        record.resize(4 + 8 * dims.size());
        // The 8 extra bytes keep the data pointer non-null when an array has no elements.
        data.resize(static_cast<size_t>(count * s) + 8);
        uint8_t* first = data.data();
        std::memcpy(record.data(), &first, 4);
        int32_t stride = s;
        // Works from the last dimension outwards. Sizes {2, 3} over 4-byte elements give a stride
        // of 4 for the columns and 12 for the rows. An empty dimension counts as 1, so the strides
        // outside it do not become 0.
        for (size_t i = dims.size(); i-- > 0;) {
            ArraySliceDim d{dims[i], stride};
            std::memcpy(record.data() + 4 + 8 * i, &d, 8);
            stride *= dims[i] > 0 ? dims[i] : 1;
        }
    }
    const ArraySlice* get() const { return reinterpret_cast<const ArraySlice*>(record.data()); }
};

// One dimension of 0 makes the whole count 0. The product is formed in 64 bits.
int64_t Count(const std::vector<int32_t>& dims) {
    int64_t n = 1;
    for (int32_t d : dims) n *= d;
    return n;
}

// Writes a dense I32 array and returns the text. A null fmt or delim is passed on as length 0,
// which asks the writer for its default. The handle is freed here, so the caller gets only a copy
// of the text.
std::string WriteI32(const std::vector<int32_t>& dims, const std::vector<int32_t>& values, const char* fmt,
                     const char* delim = nullptr) {
    Slice s(dims, 4, Count(dims));
    if (!values.empty()) std::memcpy(s.data.data(), values.data(), 4 * values.size());
    TDBytes td = ArrayTD(kI32, static_cast<int32_t>(dims.size()));
    LStrHandle out = nullptr;
    EXPECT_EQ(ArrayToSpreadsheetString(s.get(), T(td), fmt ? static_cast<int32_t>(strlen(fmt)) : 0, U(fmt ? fmt : ""),
                                       &out, delim ? static_cast<int32_t>(strlen(delim)) : 0, U(delim ? delim : "")),
              noErr);
    std::string text = TestLStrText(out);
    if (out) {
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out)), (*out)->cnt + 4);  // shrunk to fit
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    return text;
}

TEST(Spreadsheet, WriterLayout) {
    // The default delimiter is a tab, and every row ends in CR LF, the last one included.
    EXPECT_EQ(WriteI32({2, 2}, {1, 2, 3, 4}, "%d"), "1\t2\r\n3\t4\r\n");
    // From three dimensions on, each page starts with a line of its indices, in which the row and
    // column places are 0, and ends with a blank line.
    EXPECT_EQ(WriteI32({2, 1, 2}, {1, 2, 3, 4}, "%d"),
              "[0, 0, 0]\r\n1\t2\r\n\r\n[1, 0, 0]\r\n3\t4\r\n\r\n");
    EXPECT_EQ(WriteI32({2, 2, 1, 1}, {5, 6, 7, 8}, "%d", ";"),
              "[0, 0, 0, 0]\r\n5\r\n\r\n[0, 1, 0, 0]\r\n6\r\n\r\n[1, 0, 0, 0]\r\n7\r\n\r\n[1, 1, 0, 0]\r\n8\r\n\r\n");
    // "%g" when none is given: the fixed form with six decimals here.
    EXPECT_EQ(WriteI32({3}, {1, -2, 3}, nullptr, "::"), "1.000000::-2.000000::3.000000\r\n");
    // Empty levels write nothing, the levels around them what they write.
    EXPECT_EQ(WriteI32({0, 3}, {}, "%d"), "");
    EXPECT_EQ(WriteI32({3, 0}, {}, "%d"), "");
    // The two pages exist although they have no rows, so their header and blank line are written.
    // In the two cases before, there are either no rows or rows without columns, and those leave
    // no line ends behind.
    EXPECT_EQ(WriteI32({2, 0, 3}, {}, "%d"), "[0, 0, 0]\r\n\r\n[1, 0, 0]\r\n\r\n");
    EXPECT_EQ(WriteI32({0}, {}, "%d"), "");

    // A one-dimensional DBL array with a format and a delimiter.
    double v[2] = {1.5, 2};
    Slice s({2}, 8, 2);
    std::memcpy(s.data.data(), v, sizeof v);
    TDBytes td = ArrayTD(kDBL, 1);
    // The same handle goes through the calls that follow. After the first it is no longer null, so
    // they also check that old text is replaced, and it needs to be freed only once, at the end.
    LStrHandle out = nullptr;
    ASSERT_EQ(ArrayToSpreadsheetString(s.get(), T(td), 4, U("%.1f"), &out, 1, U(",")), noErr);
    EXPECT_EQ(TestLStrText(out), "1.5,2.0\r\n");

    // Strides: the columns of a 2 x 3 array read as a 3 x 2 one.
    int32_t m[6] = {1, 2, 3, 4, 5, 6};
    uint8_t rec[20];
    int32_t* first = m;
    // The outer dimension steps 4 bytes and the inner one 12, the reverse of a dense array. Row 0
    // therefore takes m[0] and m[3], which are 1 and 4.
    ArraySliceDim dims[2] = {{3, 4}, {2, 12}};
    std::memcpy(rec, &first, 4);
    std::memcpy(rec + 4, dims, sizeof dims);
    TDBytes td2 = ArrayTD(kI32, 2);
    ASSERT_EQ(ArrayToSpreadsheetString(reinterpret_cast<const ArraySlice*>(rec), T(td2), 2, U("%d"), &out, 0, nullptr),
              noErr);
    EXPECT_EQ(TestLStrText(out), "1\t4\r\n2\t5\r\n3\t6\r\n");

    // Strings, with "%s" by default.
    LStrHandle strs[3] = {NewTestLStr("ab"), nullptr, NewTestLStr("c d")};
    Slice ss({3}, 4, 3);
    std::memcpy(ss.data.data(), strs, sizeof strs);
    TDBytes tds = ArrayTD(kStr, 1);
    ASSERT_EQ(ArrayToSpreadsheetString(ss.get(), T(tds), 0, nullptr, &out, 1, U(",")), noErr);
    EXPECT_EQ(TestLStrText(out), "ab,,c d\r\n");
    // The slice only borrowed these string handles; the test made them and frees them.
    for (LStrHandle h : strs) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
}

// The sizes and elements of an array handle.
template <class T>
struct Sheet {
    std::vector<int32_t> dims;
    std::vector<T> values;
};

// Copies the sizes and elements out of an array handle; a null handle gives an empty Sheet. V or T
// must have the size of the element that elemTD describes. For strings the copied values are the
// handles themselves, which still belong to the array.
template <class T>
Sheet<T> ReadBack(ArrayHandle h, const TD* elemTD, int32_t ndims) {
    Sheet<T> r;
    if (!h) return r;
    int64_t n = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        r.dims.push_back((*h)->dimSize[i]);
        n *= (*h)->dimSize[i];
    }
    // The elements do not always start right behind the sizes: AlignDatum moves the offset on to
    // where this element type may begin.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(*h) + AlignDatum(elemTD, 4 * ndims);
    for (int64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, e + i * sizeof(T), sizeof v);
        r.values.push_back(v);
    }
    return r;
}

// Owns the array it reads into and frees it, elements included, through the same descriptor it was
// read with. Copying an ArrayOut would give two owners of one handle.
struct ArrayOut {
    ArrayHandle h = nullptr;
    TDBytes td;
    ArrayOut(const TDBytes& elem, int32_t ndims) : td(ArrayTD(elem, ndims)) {}
    ~ArrayOut() {
        if (h) FreeData(T(td), &h);
    }
    // Passes the handle from the read before, so repeated calls test replacing an existing array.
    // A null fmt or delim becomes length 0, the request for the default.
    MgErr Read(const std::string& text, const char* fmt, const char* delim) {
        return SpreadsheetStringToArray(N(text), U(text), fmt ? static_cast<int32_t>(strlen(fmt)) : 0,
                                        U(fmt ? fmt : ""), T(td), &h, delim ? static_cast<int32_t>(strlen(delim)) : 0,
                                        U(delim ? delim : ""));
    }
    const TD* Elem() const { return TDArrayElemTD(T(td)).Get(); }
    // Reads the dimension count from offset 4, where ArrayTD put it.
    int32_t NDims() const { return TDGetU16(T(td), 4); }
    template <class V>
    Sheet<V> Get() const {
        return ReadBack<V>(h, Elem(), NDims());
    }
    // Turns each string into a text of its own, so the result stays valid after the array is read
    // again or freed.
    std::vector<std::string> Strings() const {
        std::vector<std::string> out;
        for (LStrHandle s : ReadBack<LStrHandle>(h, Elem(), NDims()).values) out.push_back(TestLStrText(s));
        return out;
    }
};

TEST(Spreadsheet, Reader) {
    {
        ArrayOut a(kDBL, 2);
        // The longest row sets the number of columns, and the missing third field of the second
        // row is filled with 0.
        ASSERT_EQ(a.Read("1,2,3\r\n4,5", nullptr, ","), noErr);
        auto r = a.Get<double>();
        EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 3}));
        EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3, 4, 5, 0}));
        // Read again into the same handle: every element anew.
        ASSERT_EQ(a.Read("7\n\n8,9\n", "%g", ","), noErr);
        r = a.Get<double>();
        EXPECT_EQ(r.dims, (std::vector<int32_t>{3, 2}));
        EXPECT_EQ(r.values, (std::vector<double>{7, 0, 0, 0, 8, 9}));
        // An empty text: no array.
        ASSERT_EQ(a.Read("", nullptr, nullptr), noErr);
        EXPECT_EQ(a.h, nullptr);
    }
    {
        ArrayOut a(kStr, 1);
        // The element type is string and no format is given, so the fields are read with the
        // default for strings.
        ASSERT_EQ(a.Read("a b", nullptr, " "), noErr);
        EXPECT_EQ(a.Strings(), (std::vector<std::string>{"a", "b"}));
        // One dimension: line ends are ordinary bytes.
        ASSERT_EQ(a.Read("x\r\ny;z", "%s", ";"), noErr);
        EXPECT_EQ(a.Strings().size(), 2u);
        EXPECT_EQ(a.Strings()[1], "z");
    }
    {
        // A multi-byte delimiter, and a partial one inside a field.
        ArrayOut a(kI32, 2);
        // The single colon does not split the field "2:3"; %d takes the 2 from it and stops. The
        // first row therefore has three fields: 1, 2 and 4.
        ASSERT_EQ(a.Read("1::2:3::4\r\n5", "%d", "::"), noErr);
        auto r = a.Get<int32_t>();
        EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 3}));
        EXPECT_EQ(r.values, (std::vector<int32_t>{1, 2, 4, 5, 0, 0}));
    }
}

TEST(Spreadsheet, PagesReadBack) {
    ArrayOut a(kI32, 3);
    // This is the text the writer gives for sizes {2, 1, 2}. The header and blank lines must shape
    // the array without turning into rows of their own.
    ASSERT_EQ(a.Read("[0, 0, 0]\r\n1\t2\r\n\r\n[1, 0, 0]\r\n3\t4\r\n\r\n", "%d", nullptr), noErr);
    auto r = a.Get<int32_t>();
    EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 2, 3, 4}));
    // Headers that do not add up to the pages: the pages read decide.
    ASSERT_EQ(a.Read("[0, 0, 0]\r\n1\r\n2\r\n\r\n[7, 0, 0]\r\n3\r\n4\r\n\r\n", "%d", nullptr), noErr);
    r = a.Get<int32_t>();
    EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 2, 1}));
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 2, 3, 4}));
    // An index too large for 32 bits must not spoil the sizes either.
    ASSERT_EQ(a.Read("[0, 0, 0]\r\n1\r\n\r\n[99999999999, 0, 0]\r\n2\r\n\r\n", "%d", nullptr), noErr);
    EXPECT_EQ(a.Get<int32_t>().dims, (std::vector<int32_t>{2, 1, 1}));
    // A last page cut short, and pages that never end: nothing dropped.
    ASSERT_EQ(a.Read("[0, 0, 0]\r\n1\r\n2\r\n\r\n[1, 0, 0]\r\n3\r\n", "%d", nullptr), noErr);
    r = a.Get<int32_t>();
    EXPECT_EQ(r.dims, (std::vector<int32_t>{2, 2, 1}));
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 2, 3, 0}));
    ASSERT_EQ(a.Read("[0, 0, 0]\r\n1\t2\r\n3\t4\r\n", "%d", nullptr), noErr);
    r = a.Get<int32_t>();
    EXPECT_EQ(r.dims, (std::vector<int32_t>{1, 2, 2}));
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 2, 3, 4}));
    // Four dimensions: the headers' first two indices give the outer sizes.
    ArrayOut b(kI32, 4);
    // Six pages alone could be 2 x 3, 3 x 2 or 6 x 1. The indices in the headers, which run up to
    // [1, 2, 0, 0], settle it as 2 by 3.
    ASSERT_EQ(b.Read(WriteI32({2, 3, 1, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "%d"), "%d", nullptr), noErr);
    auto rb = b.Get<int32_t>();
    EXPECT_EQ(rb.dims, (std::vector<int32_t>{2, 3, 1, 2}));
    EXPECT_EQ(rb.values, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(Spreadsheet, ElementTypesRefused) {
    // An array of Booleans, an array of clusters and a bare I32 that is no array at all.
    TDBytes boolArr = ArrayTD(kBool, 1), clu = ArrayTD(ClusterTD(kI32), 1), notArr = kI32;
    int32_t x = 5;
    Slice s({1}, 4, 1);
    std::memcpy(s.data.data(), &x, 4);
    // Both outputs hold something beforehand, so the checks after the loop can tell whether a
    // refused call touched them. The array handle has room for one size and one I32.
    LStrHandle out = NewTestLStr("kept");
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(8));
    (*h)->dimSize[0] = 1;
    for (const TDBytes* td : {&boolArr, &clu, &notArr}) {
        EXPECT_EQ(ArrayToSpreadsheetString(s.get(), T(*td), 2, U("%d"), &out, 0, nullptr), mgArgErr);
        EXPECT_EQ(SpreadsheetStringToArray(3, U("1,2"), 2, U("%d"), T(*td), &h, 1, U(",")), mgArgErr);
    }
    EXPECT_EQ(TestLStrText(out), "kept");
    EXPECT_EQ((*h)->dimSize[0], 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Counts or texts past what a handle can hold: 2, and nothing allocated.
TEST(Spreadsheet, SizesPastWhatCanBeHad) {
    // The tabs make a first row of 1000001 columns and the line ends make a million rows. That is
    // about 10^12 elements from a text of only 2 MB.
    std::string text(1000000, '\t');
    text += std::string(1000000, '\n');
    ArrayOut a(kI32, 2);
    // A good read first, so that there is an array whose handle and value must survive the failed
    // one.
    ASSERT_EQ(a.Read("1", "%d", nullptr), noErr);
    ArrayHandle before = a.h;
    {
        // The count covers this block alone. The array read before it is not included, so Live()
        // has to be 0 after the failure.
        CountedMemory mem;
        EXPECT_EQ(a.Read(text, "%d", nullptr), mFullErr);
        EXPECT_EQ(mem.Live(), 0);
    }
    EXPECT_EQ(a.h, before);
    EXPECT_EQ(a.Get<int32_t>().values, (std::vector<int32_t>{1}));

    // An element count that overflows, and a text longer than a handle.
    TDBytes td = ArrayTD(kStr, 2);
    LStrHandle big = NewTestLStr(std::string(1 << 20, 'x'));
    // Both strides are 0 in the cases below, so every element is the same 1 MB string and a huge
    // array needs no memory of its own.
    uint8_t rec[20];
    LStrHandle* first = &big;
    std::memcpy(rec, &first, 4);
    LStrHandle out = nullptr;
    // The first case has 70000 x 70000 = 4.9 x 10^9 elements, more than 32 bits can count. The
    // second has only 3000, but their text comes to about 3.1 x 10^9 bytes, beyond a signed 32-bit
    // size.
    for (auto dims :
         {std::vector<ArraySliceDim>{{70000, 0}, {70000, 0}}, std::vector<ArraySliceDim>{{3000, 0}, {1, 0}}}) {
        std::memcpy(rec + 4, dims.data(), 16);
        CountedMemory mem;
        EXPECT_EQ(
            ArrayToSpreadsheetString(reinterpret_cast<const ArraySlice*>(rec), T(td), 0, nullptr, &out, 0, nullptr),
            mFullErr);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(mem.Live(), 0);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(big));
}

TEST(Spreadsheet, FailedAllocations) {
    TDBytes td = ArrayTD(kStr, 2);
    LStrHandle strs[4] = {NewTestLStr("a"), NewTestLStr("bb"), NewTestLStr("ccc"), NewTestLStr("d")};
    Slice s({2, 2}, 4, 4);
    std::memcpy(s.data.data(), strs, sizeof strs);
    bool succeeded = false;
    // The limit n rises from 0 until the call succeeds, so the failure moves through the
    // allocations one after another. Each failing run must return mFullErr, leave out null and
    // keep nothing allocated.
    for (int n = 0; n < 10 && !succeeded; ++n) {
        LStrHandle out = nullptr;
        CountedMemory mem(n);
        MgErr err = ArrayToSpreadsheetString(s.get(), T(td), 0, nullptr, &out, 0, nullptr);
        if (err == noErr) {
            succeeded = true;
            EXPECT_EQ(TestLStrText(out), "a\tbb\r\nccc\td\r\n");
            // The text is freed while mem still counts, because the check of Live() below covers
            // the successful run too.
            DSDisposeHandle(reinterpret_cast<UHandle>(out));
        } else {
            EXPECT_EQ(err, mFullErr);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(mem.Live(), 0) << n;
    }
    // Without this check the loop could end at its limit with nothing but failures and still pass.
    EXPECT_TRUE(succeeded);
    succeeded = false;
    for (int n = 0; n < 20 && !succeeded; ++n) {
        ArrayHandle h = nullptr;
        MgErr err;
        {
            CountedMemory mem(n);
            // The text is 11 bytes long, with bare LF line ends; the format and the delimiter are
            // left to their defaults.
            err = SpreadsheetStringToArray(11, U("a\tbb\nccc\td\n"), 0, nullptr, T(td), &h, 0, nullptr);
            if (err != noErr) {
                EXPECT_EQ(err, mFullErr);
                // A failed read may leave an array in h, perhaps only partly filled. Freeing it
                // must bring the count back to 0, which shows that whatever was built can still be
                // reached from h.
                if (h) FreeData(T(td), &h);
                EXPECT_EQ(mem.Live(), 0) << n;
                continue;
            }
        }
        succeeded = true;
        // Takes over h once mem is gone, so the array and its strings are freed by the destructor
        // of ArrayOut.
        ArrayOut a(kStr, 2);
        a.h = h;
        EXPECT_EQ(a.Strings(), (std::vector<std::string>{"a", "bb", "ccc", "d"}));
    }
    EXPECT_TRUE(succeeded);
    for (LStrHandle h : strs) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Random arrays of one to four dimensions, written by the engine: Python's
// csv reads every element back where it belongs; the engine reads the
// texts back to the same arrays.
TEST(Spreadsheet, WriterReadByPythonCsv) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    TempDir tmp;
    std::string path = tmp.Path() + "/cases.txt";
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(539);
    const char* delims[] = {"\t", ",", "::"};
    int written = 0;
    for (int iter = 0; iter < 300; ++iter) {
        int32_t ndims = 1 + static_cast<int32_t>(rng() % 4);
        std::vector<int32_t> dims;
        // The sizes start at 1, because a text cannot show the sizes of an empty array. Above two
        // dimensions they stop at 3, which keeps a case to at most 3^4 = 81 elements.
        for (int32_t i = 0; i < ndims; ++i) dims.push_back(1 + static_cast<int32_t>(rng() % (ndims > 2 ? 3 : 5)));
        int64_t count = Count(dims);
        const char* delim = delims[rng() % 3];
        int kind = static_cast<int>(rng() % 3);
        // Only the doubles, kind 1, take 8 bytes; an I32 and a string handle take 4 each.
        Slice s(dims, kind == 1 ? 8 : 4, count);
        std::vector<std::string> values;
        std::vector<LStrHandle> strings;
        TDBytes elem = kind == 0 ? kI32 : kind == 1 ? kDBL : kStr;
        for (int64_t i = 0; i < count; ++i) {
            if (kind == 0) {
                int32_t v = static_cast<int32_t>(rng());
                std::memcpy(s.data.data() + 4 * i, &v, 4);
                values.push_back(std::to_string(v));
            } else if (kind == 1) {
                // A 32-bit integer, shifted to be signed, is scaled by a power of two from -100 to
                // 99. The double holds it exactly, and the 17 digits printed below are enough to
                // get the same value back.
                double v = std::ldexp(static_cast<double>(rng()) - 2147483648.0, static_cast<int>(rng() % 200) - 100);
                std::memcpy(s.data.data() + 8 * i, &v, 8);
                char buf[40];
                snprintf(buf, sizeof buf, "%.17g", v);
                values.push_back(buf);
            } else {
                std::string t;
                int len = 1 + static_cast<int>(rng() % 6);
                // The characters include quotes, blanks and a hyphen but none of the delimiters or
                // line ends, so the field borders stay unambiguous.
                for (int k = 0; k < len; ++k) t += "abcXYZ_.!\"' -"[rng() % 14];
                LStrHandle h = NewTestLStr(t);
                strings.push_back(h);
                std::memcpy(s.data.data() + 4 * i, &h, 4);
                // Strings go to the script as hex, so their characters cannot upset the
                // comma-separated list of values.
                values.push_back(HexText(t));
            }
        }
        // The 16 decimals of %.16e make 17 significant digits, which is what an exact comparison
        // after reading back needs.
        const char* fmt = kind == 0 ? "%d" : kind == 1 ? "%.16e" : "%s";
        TDBytes td = ArrayTD(elem, ndims);
        LStrHandle text = nullptr;
        ASSERT_EQ(ArrayToSpreadsheetString(s.get(), T(td), static_cast<int32_t>(strlen(fmt)), U(fmt), &text,
                                           static_cast<int32_t>(strlen(delim)), U(delim)),
                  noErr);
        std::string t = TestLStrText(text);
        std::string dimsText, valuesText;
        for (size_t i = 0; i < dims.size(); ++i) {
            if (i) dimsText += ',';
            dimsText += std::to_string(dims[i]);
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) valuesText += ',';
            valuesText += values[i];
        }
        // One line for each case: delimiter, sizes, element kind, values and text, divided by
        // tabs. The delimiter and text are hex because they can contain tabs and line ends
        // themselves.
        out << HexText(delim) << '\t' << dimsText << '\t' << (kind == 0 ? "i32" : kind == 1 ? "dbl" : "str") << '\t'
            << valuesText << '\t' << HexText(t) << '\n';
        ++written;

        // Back through the reader (the strings hold no blank, which '%s'
        // would stop at, only when they have none).
        ArrayOut back(elem, ndims);
        ASSERT_EQ(back.Read(t, fmt, delim), noErr);
        if (kind == 0) {
            auto r = back.Get<int32_t>();
            EXPECT_EQ(r.dims, dims) << t;
            EXPECT_EQ(r.values.size(), static_cast<size_t>(count));
            for (int64_t i = 0; i < count && i < static_cast<int64_t>(r.values.size()); ++i)
                EXPECT_EQ(std::to_string(r.values[static_cast<size_t>(i)]), values[static_cast<size_t>(i)]);
        } else if (kind == 1) {
            auto r = back.Get<double>();
            EXPECT_EQ(r.dims, dims) << t;
            for (int64_t i = 0; i < count && i < static_cast<int64_t>(r.values.size()); ++i)
                EXPECT_EQ(r.values[static_cast<size_t>(i)],
                          std::strtod(values[static_cast<size_t>(i)].c_str(), nullptr));
        } else {
            // Only the sizes are compared for strings, since a %s field that contains a blank
            // comes back shortened.
            EXPECT_EQ(back.Get<LStrHandle>().dims, dims) << t;
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(text));
        for (LStrHandle h : strings) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    // Closing writes out what is still buffered; the script started next has to see the whole
    // file.
    out.close();
    int status = 0;
    std::string report = RunCommand("python3 " RTCORE_TESTS_DIR "/sheetcsv.py check " + path, &status);
    EXPECT_EQ(status, 0) << report;
    // The script must name the same number of cases as were written, so a file it read only in
    // part does not pass.
    EXPECT_EQ(report, "ok " + std::to_string(written) + "\n");
}

// Tables written by Python's csv (LF and CR LF line ends) read back equal.
TEST(Spreadsheet, ReaderOfPythonCsv) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    TempDir tmp;
    std::string path = tmp.Path() + "/tables.txt";
    int status = 0;
    std::string report =
        RunCommand("python3 " RTCORE_TESTS_DIR "/sheetcsv.py make " + path + " --count 300 --seed 540", &status);
    ASSERT_EQ(status, 0) << report;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        // Each line has six fields divided by tabs: delimiter in hex, element kind, rows, columns,
        // the values separated by commas, and the text in hex.
        std::istringstream f(line);
        std::string delimHex, kind, rows, cols, values, textHex;
        std::getline(f, delimHex, '\t');
        std::getline(f, kind, '\t');
        std::getline(f, rows, '\t');
        std::getline(f, cols, '\t');
        std::getline(f, values, '\t');
        std::getline(f, textHex, '\t');
        std::string delim = HexBytes(delimHex), text = HexBytes(textHex);
        std::vector<std::string> want;
        std::istringstream vs(values);
        for (std::string v; std::getline(vs, v, ',');) want.push_back(v);
        // The script states the sizes separately from the values, so a wrong split into rows fails
        // even when the values come in the right order.
        std::vector<int32_t> dims = {std::stoi(rows), std::stoi(cols)};
        if (kind == "i32") {
            // The integers are compared as decimal text, just as the script wrote them.
            ArrayOut a(kI32, 2);
            ASSERT_EQ(a.Read(text, "%d", delim.c_str()), noErr);
            auto r = a.Get<int32_t>();
            EXPECT_EQ(r.dims, dims) << line;
            for (size_t i = 0; i < want.size() && i < r.values.size(); ++i)
                EXPECT_EQ(std::to_string(r.values[i]), want[i]);
        } else {
            ArrayOut a(kDBL, 2);
            // No format is given here, so this branch also tests the reader's default for numbers.
            ASSERT_EQ(a.Read(text, nullptr, delim.c_str()), noErr);
            auto r = a.Get<double>();
            EXPECT_EQ(r.dims, dims) << line;
            for (size_t i = 0; i < want.size() && i < r.values.size(); ++i)
                EXPECT_EQ(r.values[i], std::strtod(want[i].c_str(), nullptr)) << want[i];
        }
        ++cases;
    }
    // Matches the count passed to the script. An empty or shortened file would otherwise pass with
    // few comparisons or none.
    EXPECT_EQ(cases, 300);
}

TEST(Spreadsheet, SlotsFromGeneratedCode) {
    // Compiled code finds these functions by slot number, so their places in the table are fixed.
    // The writer is also called through its slot below; for the reader only the address is
    // checked.
    EXPECT_EQ(gGenCodeCallbacks[539], reinterpret_cast<const void*>(&ArrayToSpreadsheetString));
    EXPECT_EQ(gGenCodeCallbacks[540], reinterpret_cast<const void*>(&SpreadsheetStringToArray));
    uint8_t* low = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowData));
    // The first word of the page serves as the output handle, and clearing it lets the slot start
    // from a null one.
    std::memset(low, 0, kLowPageSize);
    LStrHandle* out = reinterpret_cast<LStrHandle*>(low);
    int32_t values[3] = {7, 8, 9};
    Slice s({3}, 4, 3);
    std::memcpy(s.data.data(), values, sizeof values);
    TDBytes td = ArrayTD(kI32, 1);
    bool kept = false;
    // The seven words follow the parameter order of ArrayToSpreadsheetString: slice, descriptor,
    // format length, format, address of the output, delimiter length and delimiter. The 0 expected
    // is the result the slot leaves in EAX.
    EXPECT_EQ(CallSlotFromChunk(539, {Word(s.get()), Word(td.data()), 2, Word("%d"), Word(out), 1, Word(",")}, &kept),
              0u);
    EXPECT_TRUE(kept);
    EXPECT_EQ(TestLStrText(*out), "7,8,9\r\n");
    // The text goes first, because its handle is stored in the page that is released next.
    DSDisposeHandle(reinterpret_cast<UHandle>(*out));
    LowRegionFree(low);
}

}  // namespace
