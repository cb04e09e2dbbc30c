// Data operations over TDs: default value, default test, dispose, empty,
// deallocation, reset and deep copy, with their string, path, handle and
// Boolean-form copies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datacompare.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/dshdrhndl.h"
#include "tests/datagen.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// A value of a TD in a buffer of its data size, freed at the end.
struct Value {
    B td;
    DataBuffer buf;
    explicit Value(B t) : td(std::move(t)), buf(P(td)) {}
    ~Value() { FreeData(P(td), buf.data()); }
    const TD* T() const { return td.data(); }
    uint8_t* data() { return buf.data(); }
    const uint8_t* end() { return buf.end(); }
    template <class X>
    X& at(int32_t off) {
        return *reinterpret_cast<X*>(buf.data() + off);
    }
};

LStrHandle NewStr(const std::string& s, int32_t room = -1) {
    int32_t n = static_cast<int32_t>(s.size());
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr((room < 0 ? n : room) + 4));
    (*h)->cnt = n;
    memcpy((*h)->str, s.data(), s.size());
    return h;
}
std::string Text(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }
int32_t HSize(const void* h) { return DSGetHandleSize(reinterpret_cast<UHandle>(const_cast<void*>(h))); }
template <class H>
int32_t* Dims(H h) {
    return reinterpret_cast<int32_t*>(*h);
}

B PathTD() { return Make(tc::Path, W32(-1)); }
B Union(const std::vector<B>& elems) { return Clu(elems, {}, tc::Union); }

// Leaves free master pointers in both zones, so that counting the blocks
// of an operation sees only its own.
void WarmZones() {
    std::vector<UHandle> hs;
    for (int i = 0; i < 64; ++i) hs.push_back(DSNewHandle(4)), hs.push_back(AZNewHandle(4));
    for (size_t i = 0; i < hs.size(); i += 2) DSDisposeHandle(hs[i]), AZDisposeHandle(hs[i + 1]);
}

}  // namespace

// Every built-in TD with random values: fresh data is the default, a copy
// equals its source, and disposing both gives back every block.
TEST(DataOps, BuiltinTDsWithRandomValues) {
    WarmZones();
    std::mt19937 rng(18);
    int used = 0;
    for (int32_t slot = 0; slot < kBuiltinTDCount; ++slot) {
        const TD* td = BuiltinTDs[slot];
        if (!td || !DataGenUsable(td)) continue;
        ++used;
        for (int round = 0; round < 3; ++round) {
            CountedMemory counted;
            DataBuffer a(td), b(td);
            ASSERT_EQ(InitData(td, b.data()), 0) << slot;
            ASSERT_EQ(RandomData(td, a.data(), rng), 0) << slot;
            MgErr err = CopyData(td, a.data(), b.data());
            // An OLE variant does not copy (1), and is never the default.
            if (err != mgArgErr) {
                ASSERT_EQ(err, 0) << slot;
                std::string why;
                EXPECT_TRUE(DataEqual(td, a.data(), b.data(), &why)) << slot << " " << why;
                FreeData(td, b.data());
                ASSERT_EQ(InitData(td, b.data()), 0) << slot;
                EXPECT_EQ(IsDefaultData(td, b.data()), 1) << slot;
            }
            FreeData(td, a.data());
            FreeData(td, b.data());
            EXPECT_EQ(counted.Live(), 0) << slot;
        }
    }
    EXPECT_GT(used, 300);
}

TEST(DataOps, OleVariantDoesNotCopy) {
    Value a(Clu({I32(), Ole(1)})), b(a.td);
    ASSERT_EQ(InitData(a.T(), a.data()), 0);
    EXPECT_EQ(IsDefaultData(a.T(), a.data()), 0);  // the OLE hook never says default
    EXPECT_EQ(CopyData(a.T(), a.data(), b.data()), mgArgErr);
}

TEST(DataOps, InitOfStringsAndArrays) {
    Value v(Clu({Str(-1), Str(10), Str(static_cast<int32_t>(0x8000000A)), Arr(I32(), {5, 0}), Arr(I32(), {-1}),
                 Arr(I16(), {static_cast<int32_t>(0x80000002), 3})}));
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    EXPECT_EQ(v.at<LStrHandle>(0), nullptr);
    LStrHandle pre = v.at<LStrHandle>(4), bnd = v.at<LStrHandle>(8);
    ASSERT_TRUE(pre && bnd);
    EXPECT_EQ(HSize(pre), 14);
    EXPECT_EQ((*pre)->cnt, 0);
    EXPECT_EQ((*bnd)->cnt, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*bnd)->str), 10), std::string(10, '\0'));
    ArrayHandle a50 = v.at<ArrayHandle>(12);
    ASSERT_NE(a50, nullptr);
    EXPECT_EQ(Dims(a50)[0], 0);
    EXPECT_EQ(Dims(a50)[1], 0);
    EXPECT_EQ(HSize(a50), 8);
    EXPECT_EQ(v.at<ArrayHandle>(16), nullptr);
    ArrayHandle fixed = v.at<ArrayHandle>(20);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(Dims(fixed)[0], 2);  // bounded: its size; preallocated: 0
    EXPECT_EQ(Dims(fixed)[1], 0);
    EXPECT_EQ(HSize(fixed), 8 + 6 * 2);
}

// The spare room of a preallocated array holds no element handles, which
// nothing would free; the live elements of a bounded one get theirs.
TEST(DataOps, PreallocatedRoomHoldsNoHandles) {
    WarmZones();
    Value v(Clu({Arr(PathTD(), {5}), Arr(AZH(0), {static_cast<int32_t>(0x80000003)})}));
    CountedMemory counted;
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    ArrayHandle pre = v.at<ArrayHandle>(0), bnd = v.at<ArrayHandle>(4);
    ASSERT_TRUE(pre && bnd);
    EXPECT_EQ(HSize(pre), 4 + 5 * 4);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(*pre) + 4)[i], nullptr) << i;
    for (int i = 0; i < 3; ++i) EXPECT_NE(reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(*bnd) + 4)[i], nullptr) << i;
    FreeData(v.T(), v.data());
    EXPECT_EQ(counted.Live(), 0);
}

TEST(DataOps, InflateOnlyMakesWhatIsMissing) {
    Value v(Clu({Str(), Str(), Arr(Clu({Str(), PathTD()}))}));
    const TD* td = v.T();
    ASSERT_EQ(InitData(td, v.data()), 0);
    v.at<LStrHandle>(4) = NewStr("keep");
    LStrHandle kept = v.at<LStrHandle>(4);
    // An array of two elements whose handles are missing.
    ArrayHandle arr = reinterpret_cast<ArrayHandle>(DSNewHClr(4 + 2 * 8));
    Dims(arr)[0] = 2;
    v.at<ArrayHandle>(8) = arr;
    ASSERT_EQ(InflateData(&td, 0, v.data()), 0);
    LStrHandle made = v.at<LStrHandle>(0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(HSize(made), 4);
    EXPECT_EQ((*made)->cnt, 0);
    EXPECT_EQ(v.at<LStrHandle>(4), kept);
    EXPECT_EQ(Text(kept), "keep");
    EXPECT_EQ(v.at<ArrayHandle>(8), arr);
    for (int i = 0; i < 2; ++i) {
        uint8_t* e = reinterpret_cast<uint8_t*>(*arr) + 4 + 8 * i;
        EXPECT_NE(*reinterpret_cast<LStrHandle*>(e), nullptr);
        EXPECT_NE(*reinterpret_cast<Path*>(e + 4), nullptr);
    }
}

TEST(DataOps, DefaultTestPerCode) {
    Value v(Clu({Ref(3), Ref(14), Str(), Arr(DBL(), {-1, -1}), PathTD(), AZH(0), Union({I16(), DBL()})}));
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 1);
    v.at<uint32_t>(0) = 0x1234;  // other refnum kinds are default whatever their value
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 1);
    v.at<uint32_t>(4) = 0x99;  // kind 14 without a RefObj value
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 1);
    v.at<LStrHandle>(8) = NewStr("");
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 1);
    v.at<ArrayHandle>(12) = reinterpret_cast<ArrayHandle>(DSNewHClr(8));
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 1);
    Dims(v.at<ArrayHandle>(12))[1] = 3;
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 0);
    Dims(v.at<ArrayHandle>(12))[1] = 0;
    FNotAPath(v.at<Path>(16));
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 0);
    FEmptyPath(v.at<Path>(16));
    v.at<int16_t>(24) = 1;  // union: element 0 is judged
    EXPECT_EQ(IsDefaultData(v.T(), v.data()), 0);
}

TEST(DataOps, EmptyOfArrayKindsAndStrings) {
    Value v(Clu({Arr(I32(), {3}), Arr(I32(), {static_cast<int32_t>(0x80000003)}), Arr(I32()), Str(), Str(5),
                 Str(static_cast<int32_t>(0x80000005))}));
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    ArrayHandle pre = v.at<ArrayHandle>(0), bnd = v.at<ArrayHandle>(4);
    Dims(pre)[0] = 2;
    reinterpret_cast<int32_t*>(*pre)[1] = 11;
    reinterpret_cast<int32_t*>(*bnd)[1] = 22;
    ASSERT_EQ(SetVectorLength(BuiltinTDs[tc::I32], &v.at<ArrayHandle>(8), 50), 0);
    v.at<LStrHandle>(12) = NewStr("hello");
    (*v.at<LStrHandle>(16))->cnt = 3;
    int32_t freed = EmptyData(v.T(), v.data(), v.end());
    EXPECT_EQ(freed, 200 + 5);
    EXPECT_EQ(Dims(pre)[0], 0);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*pre)[1], 11);  // preallocated: sizes zeroed, elements kept
    EXPECT_EQ(Dims(bnd)[0], 3);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*bnd)[1], 0);  // bounded: sizes kept, elements zeroed
    EXPECT_EQ(HSize(v.at<ArrayHandle>(8)), 4);
    EXPECT_EQ(Dims(v.at<ArrayHandle>(8))[0], 0);
    EXPECT_EQ(HSize(v.at<LStrHandle>(12)), 4);
    EXPECT_EQ((*v.at<LStrHandle>(16))->cnt, 0);
    EXPECT_EQ((*v.at<LStrHandle>(20))->cnt, 5);
}

TEST(DataOps, DisposeStopsAtTheEndAddress) {
    Value v(Clu({Str(), Str()}));
    v.at<LStrHandle>(0) = NewStr("ab");
    v.at<LStrHandle>(4) = NewStr("cd");
    EXPECT_EQ(DisposeData(v.T(), v.data(), v.data() + 4), 6);
    EXPECT_EQ(v.at<LStrHandle>(0), nullptr);
    EXPECT_NE(v.at<LStrHandle>(4), nullptr);
    EXPECT_EQ(DisposeData(v.T(), v.data(), v.data()), 0);
    EXPECT_EQ(DisposeData(v.T(), nullptr, v.end()), 0);
}

TEST(DataOps, DeallocOfADataSpace) {
    Value v(Clu({Arr(DBL()), Str(), Make(tc::String, W32(-1), {}, kTDDefaultFlag), Arr(Str(), {2})}));
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    ASSERT_EQ(SetVectorLength(BuiltinTDs[tc::DBL], &v.at<ArrayHandle>(0), 100), 0);
    v.at<LStrHandle>(4) = NewStr("variable");
    v.at<LStrHandle>(8) = NewStr("saved default stays");
    ArrayHandle pre = v.at<ArrayHandle>(12);
    Dims(pre)[0] = 1;
    reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*pre) + 4)[0] = NewStr("in a fixed array");
    // Keep set: only variants would change.
    EXPECT_EQ(DeallocData(v.T(), v.data(), v.end(), 1), 0);
    EXPECT_NE(v.at<ArrayHandle>(0), nullptr);
    // The variable array counts header + 4, not its 800 bytes.
    EXPECT_EQ(DeallocData(v.T(), v.data(), v.end(), 0), (4 + 4) + (8 + 4) + (16 + 4));
    EXPECT_EQ(v.at<ArrayHandle>(0), nullptr);
    EXPECT_EQ(v.at<LStrHandle>(4), nullptr);
    EXPECT_EQ(Text(v.at<LStrHandle>(8)), "saved default stays");
    EXPECT_EQ(v.at<ArrayHandle>(12), pre);  // preallocated: its elements only, with DeallocData
    EXPECT_EQ(reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*pre) + 4)[0], nullptr);
    B noDealloc = Make(tc::Cluster, Cat({W16(1), Str()}), {}, kTDNoDeallocFlag);
    Value w(noDealloc);
    w.at<LStrHandle>(0) = NewStr("12345");
    EXPECT_EQ(DeallocData(w.T(), w.data(), w.end(), 0), 0);
}

TEST(DataOps, ResetPerKind) {
    Value v(Clu({Str(), Str(4), Str(static_cast<int32_t>(0x80000004)), Arr(I32()), Arr(Str(), {2}), I32(),
                 Union({I16(), I32()})}));
    ASSERT_EQ(InitData(v.T(), v.data()), 0);
    v.at<LStrHandle>(4) = (DSDisposeHandle(reinterpret_cast<UHandle>(v.at<LStrHandle>(4))), NewStr("abcd"));
    (*v.at<LStrHandle>(8))->str[0] = 'x';
    ASSERT_EQ(SetVectorLength(BuiltinTDs[tc::I32], &v.at<ArrayHandle>(12), 3), 0);
    ArrayHandle pre = v.at<ArrayHandle>(16);
    Dims(pre)[0] = 2;
    reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*pre) + 4)[1] = NewStr("gone");
    v.at<int32_t>(20) = 9;
    ASSERT_EQ(ResetData(v.T(), v.data()), 0);
    ASSERT_NE(v.at<LStrHandle>(0), nullptr);  // a 4-byte handle for the variable string
    EXPECT_EQ((*v.at<LStrHandle>(0))->cnt, 0);
    EXPECT_EQ((*v.at<LStrHandle>(4))->cnt, 0);
    EXPECT_EQ((*v.at<LStrHandle>(8))->cnt, 4);
    EXPECT_EQ((*v.at<LStrHandle>(8))->str[0], 0);
    EXPECT_EQ(v.at<ArrayHandle>(12), nullptr);
    EXPECT_EQ(v.at<ArrayHandle>(16), pre);
    EXPECT_EQ(Dims(pre)[0], 0);
    EXPECT_EQ(v.at<int32_t>(20), 0);
    // A union holding its second element: disposed, then element 0.
    v.at<int16_t>(24) = 1;
    EXPECT_EQ(ResetData(v.T(), v.data()), 0);
    EXPECT_EQ(v.at<int16_t>(24), 0);
    v.at<int16_t>(24) = 7;
    EXPECT_EQ(ResetData(v.T(), v.data()), mgArgErr);
    EXPECT_EQ(ResetData(v.T(), nullptr), mgArgErr);
}

TEST(DataOps, UnionCopyFreesTheOldSelection) {
    // The second element holds a string whose handle must go.
    B td = Union({I32(), Clu({I32(), Str()})});
    Value src(td), dst(td);
    dst.at<int16_t>(0) = 1;
    dst.at<LStrHandle>(4) = NewStr("old");
    src.at<int32_t>(0) = 0;
    {
        CountedMemory counted(-1);
        ASSERT_EQ(CopyData(src.T(), src.data(), dst.data()), 0);
        EXPECT_EQ(counted.Live(), -1);  // the old string's block was freed
    }
    EXPECT_EQ(dst.at<int16_t>(0), 0);
    EXPECT_EQ(dst.at<uint32_t>(4), 0u);
    src.at<int16_t>(0) = 5;  // an invalid source selector copies nothing
    dst.at<int32_t>(0) = 77;
    EXPECT_EQ(CopyData(src.T(), src.data(), dst.data()), 0);
    EXPECT_EQ(dst.at<int32_t>(0), 77);
}

TEST(DataOps, BooleanForms) {
    // A one-byte 0x20 word: bit 15.
    B old = Leaf(tc::OldBoolean);
    uint16_t w = 0x8000;
    uint8_t out = 9;
    EXPECT_EQ(CopyData(P(old), &w, &out), 0);
    EXPECT_EQ(out, 1);
    // A cluster {Boolean, I32} with flag 1 becomes {word, I32}.
    B c = Clu({Bool(), I32()});
    uint8_t src[5] = {1, 0x78, 0x56, 0x34, 0x12};
    uint8_t dst[6] = {};
    EXPECT_EQ(CopyDataEx(P(c), src, dst, kCopyConvertBooleans), 0);
    EXPECT_EQ(dst[0] | dst[1] << 8, 0x8000);
    EXPECT_EQ(dst[2] | dst[3] << 8 | dst[4] << 16 | dst[5] << 24, 0x12345678);
    // Arrays of {3, 20} Booleans pack into 6 words and back.
    B arr = Arr(Bool(), {-1, -1});
    ArrayHandle bytes = nullptr;
    ASSERT_EQ(ArrayHandleResize(BuiltinTDs[tc::U8], 2, &bytes, 60), 0);
    Dims(bytes)[0] = 3;
    Dims(bytes)[1] = 20;
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i) reinterpret_cast<uint8_t*>(*bytes)[8 + i] = rng() % 2;
    UHandle packed = nullptr;
    ASSERT_EQ(CopyDataEx(P(arr), &bytes, &packed, kCopyConvertBooleans), 0);
    EXPECT_EQ(DSGetHandleSize(packed), 8 + 12);
    EXPECT_EQ(Dims(packed)[1], 20);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 20; ++k) {
            uint16_t word;
            memcpy(&word, *packed + 8 + 2 * (r * 2 + k / 16), 2);
            EXPECT_EQ((word >> (15 - k % 16)) & 1, reinterpret_cast<uint8_t*>(*bytes)[8 + r * 20 + k]) << r << k;
        }
    uint16_t tail;
    memcpy(&tail, *packed + 8 + 2 * 1, 2);
    EXPECT_EQ(tail & 0x0FFF, 0);  // the row's unused bits are clear
    B oldArr = Arr(old, {-1, -1});
    UHandle back = nullptr;
    ASSERT_EQ(ConvertBooleanArray(P(oldArr), packed, &back), 0);
    EXPECT_EQ(DSGetHandleSize(back), 8 + 60);
    EXPECT_EQ(memcmp(*back, *bytes, 68), 0);
    EXPECT_EQ(ConvertBooleanArray(P(arr), nullptr, &back), 0);
    EXPECT_EQ(back, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(bytes));
    DSDisposeHandle(packed);
}

TEST(DataOps, StringCopies) {
    LStrHandle d = nullptr;
    EXPECT_EQ(CopyLStrHandle(nullptr, &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(CopyString(nullptr, &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(HSize(d), 4);
    EXPECT_EQ((*d)->cnt, 0);
    EXPECT_EQ(CopyString(nullptr, nullptr), mgArgErr);
    LStrHandle s = NewStr("hello");
    EXPECT_EQ(CopyLStrHandle(s, &d), 0);
    EXPECT_EQ(Text(d), "hello");
    // Preallocated and bounded destinations of capacity 3; a wrong capacity writes nothing.
    LStrHandle pre = NewStr("", 3), bnd = NewStr("zzz", 3), wrong = NewStr("ab", 5);
    EXPECT_EQ(CopyToBoundedString(s, &pre, 3), 0);
    EXPECT_EQ(Text(pre), "hel");
    LStrHandle a = NewStr("a");
    EXPECT_EQ(CopyToBoundedString(a, &bnd, static_cast<int32_t>(0x80000003)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*bnd)->str), 3), std::string("a\0\0", 3));
    EXPECT_EQ((*bnd)->cnt, 3);
    EXPECT_EQ(CopyToBoundedString(s, &wrong, 3), mgArgErr);
    EXPECT_EQ(Text(wrong), "ab");
    StrSlice slice{reinterpret_cast<const uint8_t*>("xyzw"), 4, 1};
    EXPECT_EQ(CopyStrSliceToBoundedString(&slice, &wrong, 3), mFullErr);
    EXPECT_EQ(CopyStrSliceToLStr(&slice, &d), 0);
    EXPECT_EQ(Text(d), "xyzw");
    // A slice of the destination's own text moves down and the block shrinks.
    StrSlice inner{(*d)->str + 1, 2, 1};
    EXPECT_EQ(CopyStrSliceToLStr(&inner, &d), 0);
    EXPECT_EQ(Text(d), "yz");
    EXPECT_EQ(HSize(d), 6);
    StrSlice bad{nullptr, 2, 1};
    EXPECT_EQ(CopyStrSliceToLStr(&bad, &d), mgArgErr);
    for (LStrHandle h : {d, s, a, pre, bnd, wrong}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// String33 and DAQChannel values compare a null handle and an empty text
// as different: their copies keep which one the source is, so that every
// copy compares equal to its source (the String copy makes no handle for
// an empty text, which for String compares equal).
TEST(DataOps, CopiesOfStringsEqualTheirSources) {
    for (const B& td : {Str(), Str(-1, {}, tc::String33), DAQ(0)}) {
        SCOPED_TRACE(testing::PrintToString(td));
        for (const char* from : {static_cast<const char*>(nullptr), "", "ab"}) {
            for (const char* to : {static_cast<const char*>(nullptr), "", "xyz"}) {
                CountedMemory mem;
                {
                    LStrHandle s = from ? NewStr(from) : nullptr, d = to ? NewStr(to) : nullptr;
                    EXPECT_EQ(CopyData(P(td), &s, &d), 0);
                    EXPECT_EQ(CompareData(P(td), &s, &d), 0) << (from ? from : "null") << " " << (to ? to : "null");
                    DisposeData(P(td), &s, &s + 1);
                    DisposeData(P(td), &d, &d + 1);
                }
                EXPECT_EQ(mem.Live(), 0);
            }
        }
    }
}

TEST(DataOps, PathAndHandleCopies) {
    static const uint8_t vol[] = {1, 'C'}, name[] = {2, 'x', 'y'};
    Path src = FMakePath(nullptr, kAbsPath, vol, name, nullptr), dst = nullptr;
    EXPECT_EQ(CopyPathHandle(src, &dst), 0);
    ASSERT_NE(dst, nullptr);
    EXPECT_NE(dst, src);
    EXPECT_EQ(FPathDataSize(dst), FPathDataSize(src));
    EXPECT_EQ(CopyPathHandle(nullptr, &dst), 0);
    EXPECT_FALSE(FIsAPath(dst));
    EXPECT_TRUE(FIsAPathOrNotAPath(dst));
    UHandle az = AZNewHandle(3), azd = nullptr;
    memcpy(*az, "abc", 3);
    EXPECT_EQ(CopyAZHandle(az, &azd), 0);
    EXPECT_EQ(AZGetHandleSize(azd), 3);
    EXPECT_EQ(memcmp(*azd, "abc", 3), 0);
    UHandle num = nullptr;
    ASSERT_EQ(NumericArrayResize(tc::I32, 1, &num, 2), 0);
    Dims(num)[0] = 2;
    Dims(num)[1] = 5;
    UHandle numd = nullptr;
    EXPECT_EQ(CopyNumArrayHandle(4, num, &numd, 1, 4), 0);
    EXPECT_EQ(Dims(numd)[1], 5);
    EXPECT_EQ(CopyNumArrayHandle(4, nullptr, &numd, 1, 4), 0);
    EXPECT_EQ(numd, nullptr);
    FDisposePath(src);
    FDisposePath(dst);
    AZDisposeHandle(az);
    AZDisposeHandle(azd);
    DSDisposeHandle(num);
}

// Fixed destinations: both blocks must have the TD's capacity.
TEST(DataOps, FixedArraysCopyOnlyAtTheirCapacity) {
    B td = Arr(I32(), {static_cast<int32_t>(0x80000002), static_cast<int32_t>(0x80000002)});
    Value src(td), dst(td);
    ASSERT_EQ(InitData(src.T(), src.data()), 0);
    ASSERT_EQ(InitData(dst.T(), dst.data()), 0);
    for (int i = 0; i < 4; ++i) reinterpret_cast<int32_t*>(*src.at<ArrayHandle>(0))[2 + i] = i + 1;
    EXPECT_EQ(CopyData(src.T(), src.data(), dst.data()), 0);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*dst.at<ArrayHandle>(0))[5], 4);
    // A 3 x 4 block in the bounded 2 x 2 destination's place: refused.
    UHandle big = DSNewHClr(8 + 12 * 4);
    Dims(big)[0] = 3;
    Dims(big)[1] = 4;
    UHandle keep = reinterpret_cast<UHandle>(dst.at<ArrayHandle>(0));
    EXPECT_EQ(CopyData(src.T(), &big, dst.data()), mFullErr);
    EXPECT_EQ(reinterpret_cast<UHandle>(dst.at<ArrayHandle>(0)), keep);
    EXPECT_EQ(Dims(keep)[0], 2);
    DSDisposeHandle(big);
}

// A fixed array's elements hold handles only as far as its sizes make them
// live, and copy, dispose, empty and reset walk those alone. Before, the
// copy made a handle in every slot of the capacity, which nothing freed.
TEST(DataOps, FixedArraysOfHandlesHoldThemInLiveElementsOnly) {
    using Bytes = std::vector<uint8_t>;
    auto word = [](int32_t n) { return Raw({n >> 24 & 0xFF, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF}); };
    Path empty = FEmptyPath(nullptr);
    B pathTD = PathTD();
    Bytes pathFlat(static_cast<size_t>(FlatSize(P(pathTD), &empty)));
    FlattenData(pathFlat.data(), P(pathTD), &empty);
    FDisposePath(empty);
    struct Elem {
        B td;
        Bytes flat;  // one element's flattened form
    } elems[] = {{AZH(0), Raw({0, 0, 0, 1, 'x'})},
                 {Str(), Raw({0, 0, 0, 2, 'y', 'z'})},
                 {Str(5), Raw({0, 0, 0, 2, 'y', 'z'})},
                 {pathTD, pathFlat}};
    const int32_t b2 = static_cast<int32_t>(0x80000002u), b3 = static_cast<int32_t>(0x80000003u);
    struct Dims {
        std::vector<int32_t> words, flat;  // the TD's dimension words, sizes in the data
    } dims[] = {{{2, 64}, {1, 3}}, {{3}, {2}}, {{b2, 3}, {2, 2}}, {{b2, b3}, {1, 2}}};
    WarmZones();
    ReportRecorder rec;
    for (const Elem& e : elems) {
        for (const Dims& d : dims) {
            B td = Arr(e.td, d.words);
            SCOPED_TRACE(testing::PrintToString(td));
            Bytes in;
            int32_t count = 1;
            for (int32_t n : d.flat) in = Cat({in, word(n)}), count *= n;
            for (int32_t i = 0; i < count; ++i) in = Cat({in, e.flat});
            int32_t n = static_cast<int32_t>(in.size());
            CountedMemory counted;
            {
                Value a(td), b(td);
                ASSERT_EQ(InitData(a.T(), a.data()), 0);
                ASSERT_EQ(InitData(b.T(), b.data()), 0);
                EXPECT_EQ(CopyData(a.T(), a.data(), b.data()), 0);
                ASSERT_EQ(UnFlatten(in.data(), 0, a.T(), a.data(), n, 0), n);
                EXPECT_EQ(CopyData(a.T(), a.data(), b.data()), 0);
                EXPECT_EQ(CompareData(a.T(), a.data(), b.data()), 0);
                EXPECT_EQ(FlatSize(b.T(), b.data()), FlatSize(a.T(), a.data()));
                // Fewer live elements in the source than in the destination.
                EXPECT_EQ(ResetData(a.T(), a.data()), 0);
                EXPECT_EQ(CopyData(a.T(), a.data(), b.data()), 0);
                EXPECT_EQ(CompareData(a.T(), a.data(), b.data()), 0);
                ASSERT_EQ(UnFlatten(in.data(), 0, a.T(), a.data(), n, 0), n);
                EmptyData(a.T(), a.data(), a.end());
                EXPECT_EQ(UnFlatten(in.data(), 0, a.T(), a.data(), n, 0), n);
            }
            EXPECT_EQ(counted.Live(), 0);
        }
    }
    EXPECT_EQ(rec.Reports(), 0);
}

// Every allocation that CopyData and InitData make over a nested value can
// fail: the result is 2, nothing is lost, and what is left disposes.
TEST(DataOps, EveryFailedAllocationLeavesADisposableValue) {
    B td = Clu({Str(), Arr(Clu({Str(), PathTD(), Arr(Str())})), Str(6), AZH(0)});
    std::mt19937 rng(3);
    DataBuffer src(P(td));
    ASSERT_EQ(RandomData(P(td), src.data(), rng, 8, 3), 0);
    // Make sure the arrays have elements.
    while (!*reinterpret_cast<ArrayHandle*>(src.data() + 4) ||
           NumElemsFromDims(1, Dims(*reinterpret_cast<ArrayHandle*>(src.data() + 4))) < 2) {
        FreeData(P(td), src.data());
        ASSERT_EQ(RandomData(P(td), src.data(), rng, 8, 3), 0);
    }
    WarmZones();
    // The destination of a copy is a value of its type: made first, with
    // the allocations that takes counted in.
    int32_t initAllocs;
    {
        DataBuffer dst(P(td));
        CountedMemory counted;
        ASSERT_EQ(InitData(P(td), dst.data()), 0);
        initAllocs = counted.Live();
        FreeData(P(td), dst.data());
    }
    for (int op = 0; op < 2; ++op) {
        bool done = false;
        for (int n = 0; n < 500 && !done; ++n) {
            DataBuffer dst(P(td));
            CountedMemory counted(op == 0 ? initAllocs + n : n);
            MgErr err;
            if (op == 0) {
                ASSERT_EQ(InitData(P(td), dst.data()), 0);
                err = CopyData(P(td), src.data(), dst.data());
            } else {
                err = InitData(P(td), dst.data());
            }
            if (err == noErr) {
                done = true;
                EXPECT_TRUE(DataEqual(P(td), op == 0 ? src.data() : dst.data(), dst.data()));
            } else {
                EXPECT_EQ(err, mFullErr) << op << " " << n;
            }
            FreeData(P(td), dst.data());
            EXPECT_EQ(counted.Live(), 0) << op << " " << n;
        }
        EXPECT_TRUE(done) << op;
    }
    FreeData(P(td), src.data());
}

// A connector pane, a slice with a bad kind word and an OLE variant of
// kind 2 reach the assertion hook with source "data", and the operation
// goes on.
TEST(DataOps, ReportsAndGoesOn) {
    ReportRecorder rec;
    B pane = ConPane({0}, {I32()});
    uint8_t buf[16] = {};
    EXPECT_EQ(InitData(P(pane), buf), 0);
    EXPECT_EQ(IsDefaultData(P(pane), buf), 1);
    EXPECT_EQ(CopyData(P(pane), buf, buf + 8), 0);
    EXPECT_GE(rec.Reports(), 3);
    rec.Clear();
    B ole2 = Clu({I32(), Ole(2)});
    uint8_t a[8] = {1, 0, 0, 0}, b[8] = {};
    EXPECT_EQ(CopyData(P(ole2), a, b), 0);
    EXPECT_EQ(b[0], 1);  // the I32 before it was copied
    EXPECT_GE(rec.Reports(), 1);
    rec.Clear();
    LStrHandle d = NewStr("", 2);
    StrSlice slice{reinterpret_cast<const uint8_t*>("ab"), 2, 3};
    EXPECT_EQ(CopyStrSliceToBoundedString(&slice, &d, 2), 0);
    EXPECT_EQ(Text(d), "ab");
    EXPECT_EQ(rec.Reports(), 1);
    for (const std::string& t : rec.ReportTexts()) EXPECT_NE(t.find("data"), std::string::npos) << t;
    DSDisposeHandle(reinterpret_cast<UHandle>(d));
    // A code with no copy rule: after the report no more than its data's
    // 4 bytes are copied (its numeric kind would be 8) or compared.
    rec.Clear();
    B c34 = Leaf(tc::Code34);
    ASSERT_EQ(DataSize(P(c34)), 4);
    uint8_t from[8] = {1, 2, 3, 4, 5, 6, 7, 8}, to[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(CopyData(P(c34), from, to), 0);
    EXPECT_EQ(std::vector<uint8_t>(to, to + 8), std::vector<uint8_t>({1, 2, 3, 4, 9, 9, 9, 9}));
    EXPECT_EQ(CompareData(P(c34), from, to), 0);
    EXPECT_EQ(rec.Reports(), 2);
}

// A union whose data is shorter than its 2-byte selector has no selected
// element: no operation reads or writes past its 0 or 1 bytes (each value
// lies in a block of exactly its size, for the sanitizers to see).
TEST(DataOps, UnionsTooSmallForTheirSelector) {
    for (const B& td : {Union({Bool()}), Union({U8(), Bool()}), Union({Void()}), Union({Clu({})})}) {
        SCOPED_TRACE(testing::PrintToString(td));
        int32_t n = DataSize(P(td));
        ASSERT_LT(n, 2);
        std::unique_ptr<uint8_t[]> a(new uint8_t[static_cast<size_t>(n)]), b(new uint8_t[static_cast<size_t>(n)]);
        ASSERT_EQ(InitData(P(td), a.get()), 0);
        ASSERT_EQ(InitData(P(td), b.get()), 0);
        EXPECT_EQ(IsDefaultData(P(td), a.get()), 1);
        EXPECT_EQ(CopyData(P(td), a.get(), b.get()), 0);
        EXPECT_EQ(CompareData(P(td), a.get(), b.get()), 0);
        EXPECT_EQ(DisposeData(P(td), a.get(), a.get() + n), 0);
        EXPECT_EQ(EmptyData(P(td), b.get(), b.get() + n), 0);
        EXPECT_EQ(DeallocData(P(td), a.get(), a.get() + n, 0), 0);
        ResetData(P(td), b.get());
        EXPECT_EQ(FlatSize(P(td), a.get()), 0);
    }
}

// Saved defaults over a synthetic type map: a leading block (whose word 1
// receives the TD handle), elements with saved defaults at the top and in
// a nested cluster, and elements without.
struct DataSpaceDefaults : ::testing::Test {
    static B Map() {
        const uint8_t d = kTDDefaultFlag;
        B nested = Make(tc::Cluster, Cat({W16(2), Make(tc::DBL, {}, {}, d), Str()}));
        return Make(tc::Cluster, Cat({W16(6), Fixed(8), Make(tc::I32, {}, {}, d), Make(tc::String, W32(-1), {}, d),
                                      Make(tc::String, W32(-1), {}, d), nested, Arr(I32())}));
    }
    void SetUp() override {
        B m = Map();
        tdh = AZNewHandle(static_cast<int32_t>(m.size()));
        memcpy(*tdh, m.data(), m.size());
    }
    void TearDown() override { AZDisposeHandle(tdh); }
    const TD* T() { return *tdh; }
    // Offsets in the packed data space.
    enum { kI32 = 8, kStr = 12, kEmpty = 16, kDBL = 20, kInnerStr = 28, kArr = 32, kSize = 36 };
    UHandle tdh = nullptr;
};

TEST_F(DataSpaceDefaults, WrittenAndReadBack) {
    ASSERT_EQ(DataSize(T()), kSize);
    for (int32_t callFlags : {0, kDSDefaultsStoreAll}) {
        DataBuffer ds(T());
        ASSERT_EQ(InitData(T(), ds.data()), 0);
        int32_t five = 5;
        double half = 2.5;
        memcpy(ds.data() + kI32, &five, 4);
        memcpy(ds.data() + kDBL, &half, 8);
        LStrHandle s = NewStr("abc");
        memcpy(ds.data() + kStr, &s, 4);
        UHandle flat = nullptr;
        ASSERT_EQ(FlattenDataSpaceDefaults(ds.data(), &tdh, callFlags, &flat), 0);
        ASSERT_NE(flat, nullptr);
        EXPECT_EQ(AZGetHandleSize(flat), callFlags ? 4 + 7 + 4 + 8 : 4 + 7 + 8);
        const TD* empty = NthTDPtr(T(), 3);
        EXPECT_EQ((TDFlags(empty) & kTDEmptyDefaultFlag) != 0, callFlags == 0);
        EXPECT_EQ(TDFlags(T()) & kTDEmptyDefaultFlag, 0);
        UHandle made = NewDataSpaceFromFlat(&tdh, flat, 0);
        ASSERT_NE(made, nullptr);
        uint8_t* d = *made;
        UHandle word1;
        memcpy(&word1, d + 4, 4);
        EXPECT_EQ(word1, tdh);
        EXPECT_EQ(memcmp(d + kI32, &five, 4), 0);
        EXPECT_EQ(memcmp(d + kDBL, &half, 8), 0);
        LStrHandle got;
        memcpy(&got, d + kStr, 4);
        EXPECT_EQ(Text(got), "abc");
        EXPECT_EQ(TDFlags(T()) & kTDNoDeallocFlag, 0);  // the nested string needs deallocation
        FreeData(T(), d);
        DSHDisposeHandle(made);
        AZDisposeHandle(flat);
        FreeData(T(), ds.data());
    }
}

// A type map from a file may mark a view or a code type, alone or nested,
// as stored: no flattened form of it exists, so the data space is refused
// (the file is malformed) rather than the reader stopping the engine.
TEST(DataSpaceDefaultsRead, StoredViewOrCodeTypeIsRefused) {
    const uint8_t d = kTDDefaultFlag;
    for (const B& stored : {Make(tc::StrSlice, W32(-1), {}, d), Make(tc::ArraySlice, Cat({W16(1), W32(-1), I32()}), {}, d),
                            Make(tc::Cluster, Cat({W16(1), Make(tc::StrSlice, W32(-1))}), {}, d),
                            Make(tc::CodeF2, W32(0), {}, d), Make(tc::OleVariant, W16(2), {}, d)}) {
        SCOPED_TRACE(testing::PrintToString(stored));
        B m = Make(tc::Cluster, Cat({W16(2), Fixed(8), stored}));
        UHandle tdh = AZNewHandle(static_cast<int32_t>(m.size()));
        memcpy(*tdh, m.data(), m.size());
        UHandle flat = AZNewHClr(64);
        CountedMemory counted;
        EXPECT_EQ(NewDataSpaceFromFlat(&tdh, flat, 0), nullptr);
        EXPECT_EQ(counted.Live(), 0);
        AZDisposeHandle(flat);
        AZDisposeHandle(tdh);
    }
}

TEST_F(DataSpaceDefaults, AllDefaultGivesNoHandle) {
    DataBuffer ds(T());
    ASSERT_EQ(InitData(T(), ds.data()), 0);
    UHandle flat = reinterpret_cast<UHandle>(1);
    ASSERT_EQ(FlattenDataSpaceDefaults(ds.data(), &tdh, 0, &flat), 0);
    EXPECT_EQ(flat, nullptr);
    EXPECT_NE(TDFlags(T()) & kTDEmptyDefaultFlag, 0);
    UHandle made = NewDataSpaceFromFlat(&tdh, nullptr, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(IsDefaultData(NthTDPtr(T(), 2), *made + kStr), 1);
    FreeData(T(), *made);
    DSHDisposeHandle(made);
    FreeData(T(), ds.data());
}

TEST_F(DataSpaceDefaults, ShortOrFailingInputGivesNull) {
    DataBuffer ds(T());
    ASSERT_EQ(InitData(T(), ds.data()), 0);
    LStrHandle s = NewStr("abcdef");
    memcpy(ds.data() + kStr, &s, 4);
    UHandle flat = nullptr;
    ASSERT_EQ(FlattenDataSpaceDefaults(ds.data(), &tdh, kDSDefaultsStoreAll, &flat), 0);
    FreeData(T(), ds.data());
    UHandle cut = nullptr;
    ASSERT_EQ(AZCopyHandle(&cut, flat), 0);
    ASSERT_EQ(AZSetHandleSize(cut, AZGetHandleSize(flat) - 1), 0);
    WarmZones();
    {
        CountedMemory counted;
        EXPECT_EQ(NewDataSpaceFromFlat(&tdh, cut, 0), nullptr);
        EXPECT_EQ(counted.Live(), 0);
    }
    bool done = false;
    for (int n = 0; n < 100 && !done; ++n) {
        CountedMemory counted(n);
        UHandle made = NewDataSpaceFromFlat(&tdh, flat, 0);
        if (made) {
            done = true;
            FreeData(T(), *made);
            DSHDisposeHandle(made);
        }
        EXPECT_EQ(counted.Live(), 0) << n;
    }
    EXPECT_TRUE(done);
    AZDisposeHandle(flat);
    AZDisposeHandle(cut);
}
