// CompareData over every family of codes: memory-order numbers, strings by
// size then text, arrays, clusters, unions and the codes that never compare.
#include "qvsource/data/datacompare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// A string of text in a block of the given size (at least count + 4).
LStrHandle Str(const std::string& s, int32_t block = -1) { return NewTestLStr(s, block); }
// Accepts null, so a test can pass on a string handle that was never made.
void Free(LStrHandle h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// CompareData takes the address of each value, and a string's value is its handle, so the
// addresses of the two handle parameters are passed.
int32_t CmpStr(const B& td, LStrHandle a, LStrHandle b) { return CompareData(P(td), &a, &b); }

// Builds a one-dimensional array block by hand: a 4-byte count, then the elements. {1, 2, 3} gives
// 16 bytes with 3 in the first word. The caller disposes of the handle.
ArrayHandle I32Array(std::initializer_list<int32_t> v) {
    UHandle h = DSNewHClr(4 + 4 * static_cast<int32_t>(v.size()));
    reinterpret_cast<int32_t*>(*h)[0] = static_cast<int32_t>(v.size());
    memcpy(*h + 4, std::data(v), 4 * v.size());
    return reinterpret_cast<ArrayHandle>(h);
}

// The caller owns the path and releases it with FDisposePath. A failed conversion is recorded by
// EXPECT_EQ but does not stop the test.
Path PathOf(const char* text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &p), 0);
    return p;
}

}  // namespace

TEST(CompareData, NumbersOrderByTheirBytesInMemory) {
    int32_t a = 256, b = 1;
    // In memory 256 is 00 01 00 00 and 1 is 01 00 00 00, so the first byte already puts 256 below
    // 1, against their numeric order.
    EXPECT_LT(CompareData(P(I32()), &a, &b), 0);
    EXPECT_EQ(CompareData(P(I32()), &a, &a), 0);
    double x = 1.5, y = 1.5;
    EXPECT_EQ(CompareData(P(DBL()), &x, &y), 0);
    uint8_t t = 1, f = 0;
    EXPECT_EQ(CompareData(P(Bool()), &t, &f), 1);
    uint16_t w1 = 0x0100, w2 = 0x0001;
    // 0x0100 lies in memory as 00 01 and 0x0001 as 01 00. The result is the difference of the
    // first unequal bytes, 0 - 1.
    EXPECT_EQ(CompareData(P(Leaf(tc::OldBoolean)), &w1, &w2), -1);
    uint32_t r1 = 5, r2 = 7;
    EXPECT_EQ(CompareData(P(Ref(3)), &r1, &r2), -2);
    // A name around the type must not change the answer.
    EXPECT_EQ(CompareData(P(Named("n", I32())), &a, &b), CompareData(P(I32()), &a, &b));
}

TEST(CompareData, StringsCompareTheirSizeThenCountAndText) {
    B s30 = tdb::Str(), s33 = tdb::Str(-1, {}, tc::String33), s37 = DAQ(0);
    LStrHandle abc = Str("abc"), abd = Str("abd"), abcd = Str("abcd");
    // Both sizes are 7, so the text decides: 'c' - 'd' is -1.
    EXPECT_EQ(CmpStr(s30, abc, abd), -1);
    EXPECT_EQ(CmpStr(s30, abc, abcd), -1);  // sizes 7 and 8
    EXPECT_EQ(CmpStr(s30, abcd, abc), 1);
    // The blocks' spare room is not part of the value.
    LStrHandle roomy = Str("abc", 36);
    // The size compared is 4 + count, not the size of the block: 7 on both sides, although one
    // block has 36 bytes.
    EXPECT_EQ(CmpStr(s30, abc, roomy), 0);
    EXPECT_EQ(CmpStr(s33, roomy, abc), 0);
    // Empty: count 0 is the null string for 0x30 only.
    LStrHandle empty = Str("");
    EXPECT_EQ(CmpStr(s30, empty, nullptr), 0);
    EXPECT_NE(CmpStr(s33, empty, nullptr), 0);
    EXPECT_NE(CmpStr(s37, nullptr, empty), 0);
    // Null counts as size 0 against 4 + 3 for "abc", hence 0 - 7.
    EXPECT_EQ(CmpStr(s30, nullptr, abc), -7);
    for (LStrHandle h : {abc, abd, abcd, roomy, empty}) Free(h);
}

TEST(CompareData, PathsAndAZHandlesCompareSizeThenBytes) {
    // a and c are separate records with the same text, so their equality below shows that contents
    // are compared, not handles.
    Path a = PathOf("C:\\a\\b"), b = PathOf("C:\\a\\c"), c = PathOf("C:\\a\\b");
    B path = Make(tc::Path, W32(-1));
    EXPECT_LT(CompareData(P(path), &a, &b), 0);
    EXPECT_EQ(CompareData(P(path), &a, &c), 0);
    Path none = nullptr;
    EXPECT_GT(CompareData(P(path), &a, &none), 0);
    for (Path p : {a, b, c}) FDisposePath(p);
}

TEST(CompareData, ArraysCompareCountsSizesThenElements) {
    B arr = Arr(I32());
    ArrayHandle a = I32Array({1, 2, 3}), b = I32Array({1, 2, 4}), c = I32Array({1, 2}), n = nullptr;
    EXPECT_EQ(CompareData(P(arr), &n, &n), 0);
    EXPECT_EQ(CompareData(P(arr), &n, &a), -1);
    EXPECT_EQ(CompareData(P(arr), &a, &n), 1);
    // The result is the difference of the counts, 3 - 2, although the shared elements are equal.
    EXPECT_EQ(CompareData(P(arr), &a, &c), 1);  // counts 3 and 2
    EXPECT_EQ(CompareData(P(arr), &a, &b), -1);
    EXPECT_EQ(CompareData(P(arr), &a, &a), 0);
    for (ArrayHandle h : {a, b, c}) DSDisposeHandle(reinterpret_cast<UHandle>(h));

    // Elements holding handles compare one by one, the first difference wins.
    B strs = Arr(tdb::Str());
    // Builds an array of string handles, 4 bytes apiece after the count. The first string gets a
    // 40-byte block, so the elements differ in spare room.
    auto make = [](std::initializer_list<const char*> texts) {
        UHandle h = DSNewHClr(4 + 4 * static_cast<int32_t>(texts.size()));
        reinterpret_cast<int32_t*>(*h)[0] = static_cast<int32_t>(texts.size());
        int i = 0;
        for (const char* t : texts) {
            LStrHandle s = Str(t, i == 0 ? 40 : -1);
            memcpy(*h + 4 + 4 * i++, &s, 4);
        }
        return reinterpret_cast<ArrayHandle>(h);
    };
    ArrayHandle x = make({"ab", "cd"}), y = make({"ab", "ce"});
    // The "ab" strings are different handles with equal text, so the comparison goes on to the
    // second element.
    EXPECT_EQ(CompareData(P(strs), &x, &y), 'd' - 'e');
    // These arrays own strings, so they are released through their type and not with the plain
    // DSDisposeHandle used for the I32 arrays above.
    FreeData(P(strs), &x);
    FreeData(P(strs), &y);
}

TEST(CompareData, ClustersCompareAsOneBlockOrElementByElement) {
    B plain = Clu({I8(), I32()});
    // The I32 follows the I8 without padding, so the cluster takes 5 bytes. Byte 1 decides: 2 - 3.
    uint8_t a[5] = {1, 2, 0, 0, 0}, b[5] = {1, 3, 0, 0, 0};
    EXPECT_EQ(CompareData(P(plain), a, b), -1);
    B mixed = Clu({I32(), tdb::Str(), I32()});
    // Mirrors the cluster's packed data: i at 0, the handle at 4, j at 8.
    struct __attribute__((packed)) M {
        int32_t i;
        LStrHandle s;
        int32_t j;
    };
    M m1{1, Str("same"), 5}, m2{1, Str("same", 30), 9};
    // The strings are equal despite blocks of 8 and 30 bytes, so the last I32 decides.
    EXPECT_EQ(CompareData(P(mixed), &m1, &m2), 5 - 9);
    m2.j = 5;
    EXPECT_EQ(CompareData(P(mixed), &m1, &m2), 0);
    Free(m1.s);
    Free(m2.s);
}

TEST(CompareData, UnionsCompareSelectorsThenTheSelectedElement) {
    B u = Clu({I16(), I32()}, {}, tc::Union);
    // The first two bytes are the selector, low byte first: 1 in a and b, 0 in c. They are also
    // the start of the selected element's own data.
    uint8_t a[4] = {1, 0, 7, 0}, b[4] = {1, 0, 9, 0}, c[4] = {0, 0, 7, 0};
    EXPECT_EQ(CompareData(P(u), a, b), 7 - 9);
    EXPECT_EQ(CompareData(P(u), a, c), 1);
    // An invalid selector compares element 0 on both sides.
    uint8_t bad[4] = {9, 0, 7, 0};
    // Element 0 is the I16 in the first two bytes, so the first byte gives 9 - 0.
    EXPECT_EQ(CompareData(P(u), bad, c), 9);
}

TEST(CompareData, VariantsAndTypesWithoutDataCompareEqual) {
    ReportRecorder rec;
    uint32_t v1 = 1, v2 = 2;
    EXPECT_EQ(CompareData(P(Variant()), &v1, &v2), 0);
    uint8_t o1[16] = {1}, o2[16] = {2};
    EXPECT_EQ(CompareData(P(Ole()), o1, o2), 0);
    EXPECT_TRUE(rec.Saw("Variant compared???"));
    // The recorded text does not add to the report count, whereas the connector pane below raises
    // it to 1.
    EXPECT_EQ(rec.Reports(), 0);
    EXPECT_EQ(CompareData(P(ConPane({}, {})), o1, o2), 0);
    EXPECT_EQ(rec.Reports(), 1);
    // Slices and fixed blocks compare their records.
    EXPECT_EQ(CompareData(P(Fixed(3)), o1, o2), -1);
}
