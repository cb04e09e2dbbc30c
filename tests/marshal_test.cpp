// Handles to pointers and back around a call into a library built with
// gcc -m32 -shared (tests/libs/marshal.c), and the handle counts.
#include "qvsource/data/marshal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

LStrHandle NewStr(const std::string& s) { return NewTestLStr(s); }
std::string Text(LStrHandle h) { return TestLStrText(h); }

ArrayHandle I32Array(std::vector<int32_t> v) {
    UHandle h = DSNewHandle(4 + 4 * static_cast<int32_t>(v.size()));
    reinterpret_cast<int32_t*>(*h)[0] = static_cast<int32_t>(v.size());
    memcpy(*h + 4, v.data(), 4 * v.size());
    return reinterpret_cast<ArrayHandle>(h);
}
std::vector<int32_t> Values(ArrayHandle h) {
    return std::vector<int32_t>(reinterpret_cast<int32_t*>(*h) + 1, reinterpret_cast<int32_t*>(*h) + 1 + (*h)->dimSize[0]);
}

// The cluster {String, array of I32, I32}, packed.
struct __attribute__((packed)) Rec {
    LStrHandle text;
    ArrayHandle values;
    int32_t number;
};
static_assert(sizeof(Rec) == 12);

class Marshal : public ::testing::Test {
  protected:
    void SetUp() override {
        lib_ = dlopen(RTCORE_TEST_LIBS "/marshal.dll", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        poke_ = reinterpret_cast<int32_t (*)(void*)>(dlsym(lib_, "MarshalPoke"));
        upper_ = reinterpret_cast<void (*)(void*, int32_t)>(dlsym(lib_, "MarshalUpper"));
        ASSERT_NE(poke_, nullptr);
        ASSERT_NE(upper_, nullptr);
    }
    void TearDown() override {
        if (lib_) dlclose(lib_);
    }
    // A saved-handle list sized by CountDataHandles.
    static UHandle ListFor(const B& td, const void* data) {
        int32_t n = -1;
        CountDataHandles(P(td), data, &n);
        UHandle h = DSNewHClr(4 + 4 * n);
        return h;
    }

    void* lib_ = nullptr;
    int32_t (*poke_)(void*) = nullptr;
    void (*upper_)(void*, int32_t) = nullptr;
    B td_ = Clu({Str(), Arr(I32()), I32()});
};

}  // namespace

TEST_F(Marshal, TheLibraryChangesBytesThroughThePointersAndTheHandlesComeBack) {
    Rec r{NewStr("abc"), I32Array({1, 2, 3}), 5};
    LStrHandle text = r.text;
    ArrayHandle values = r.values;
    int32_t n = -1;
    EXPECT_EQ(CountDataHandles(P(td_), &r, &n), 0);
    EXPECT_EQ(n, 2);
    UHandle saved = ListFor(td_, &r);
    const TD* block = P(td_);
    ASSERT_EQ(HandlesToPointers(&r, nullptr, &block, 0, saved), 0);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*saved)[0], 2);
    EXPECT_EQ(reinterpret_cast<void*>(r.text), (*text)->str);
    EXPECT_EQ(reinterpret_cast<void*>(r.values), (*values)->dimSize + 1);
    EXPECT_EQ(poke_(&r), 5);
    ASSERT_EQ(PointersToHandles(&r, nullptr, &block, 0, saved), 0);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.values, values);
    EXPECT_EQ(Text(r.text), "Xbc");
    EXPECT_EQ(Values(r.values), (std::vector<int32_t>{1, 102, 3}));
    EXPECT_EQ(r.number, 77);
    FreeData(P(td_), &r);
    DSDisposeHandle(saved);
}

// The copy destination holds the pointer form for the library; the data
// keeps its own bytes and gets its handles back with the changes.
TEST_F(Marshal, TheCopyDestinationFormLeavesTheDataItsOwnScalars) {
    Rec r{NewStr("abc"), I32Array({1, 2, 3}), 5};
    Rec copy{};
    UHandle saved = ListFor(td_, &r);
    const TD* block = P(td_);
    ASSERT_EQ(HandlesToPointers(&r, &copy, &block, 0, saved), 0);
    EXPECT_EQ(copy.number, 5);
    EXPECT_EQ(reinterpret_cast<void*>(copy.text), reinterpret_cast<void*>(r.text));
    EXPECT_EQ(poke_(&copy), 5);
    ASSERT_EQ(PointersToHandles(&r, &copy, &block, 0, saved), 0);
    EXPECT_EQ(Text(r.text), "Xbc");
    EXPECT_EQ(Values(r.values), (std::vector<int32_t>{1, 102, 3}));
    EXPECT_EQ(r.number, 5);
    EXPECT_EQ(copy.number, 77);
    FreeData(P(td_), &r);
    DSDisposeHandle(saved);
}

// An array of strings: the array's handle, then each string's, in walk
// order; empty and null strings pass as null pointers.
TEST_F(Marshal, AnArrayOfStringsBecomesAnArrayOfCharacterPointers) {
    B td = Arr(Str());
    UHandle a = DSNewHClr(4 + 4 * 4);
    reinterpret_cast<int32_t*>(*a)[0] = 4;
    LStrHandle s[4] = {NewStr("one"), NewStr(""), nullptr, NewStr("four")};
    memcpy(*a + 4, s, sizeof s);
    int32_t n = -1;
    EXPECT_EQ(CountDataHandles(P(td), &a, &n), 1);
    EXPECT_EQ(n, 5);
    UHandle saved = ListFor(td, &a);
    const TD* block = P(td);
    UHandle data = a;
    ASSERT_EQ(HandlesToPointers(&data, nullptr, &block, 0, saved), 0);
    char** texts = reinterpret_cast<char**>(data);
    EXPECT_EQ(texts[1], nullptr);
    EXPECT_EQ(texts[2], nullptr);
    upper_(texts, 4);
    ASSERT_EQ(PointersToHandles(&data, nullptr, &block, 0, saved), 0);
    EXPECT_EQ(data, a);
    EXPECT_EQ(0, memcmp(*a + 4, s, sizeof s));
    EXPECT_EQ(Text(s[0]) + Text(s[3]), "OneFour");
    FreeData(P(td), &a);
    DSDisposeHandle(saved);
}

TEST_F(Marshal, CountsAUnionsSelectedElementAndNeedsAWalk) {
    B u = Clu({I32(), Str()}, {}, tc::Union);
    uint8_t data[4] = {};
    int32_t n = -1;
    EXPECT_EQ(CountDataHandles(P(u), data, &n), 1);
    EXPECT_EQ(n, 0);
    data[0] = 1;
    EXPECT_EQ(CountDataHandles(P(u), data, &n), 1);
    EXPECT_EQ(n, 1);
    data[0] = 9;  // outside the elements
    EXPECT_EQ(CountDataHandles(P(u), data, &n), 1);
    EXPECT_EQ(n, 0);
    B flipped = Clu({Str(), I32()}, {}, tc::Union);
    EXPECT_EQ(CountDataHandles(P(flipped), nullptr, &n), 1);  // element 0 without data
    EXPECT_EQ(n, 1);
    B wrapped = Clu({Named("n", Str()), Arr(Arr(I32())), Variant()});
    // Without data an array counts its own handle only.
    EXPECT_EQ(CountDataHandles(P(wrapped), nullptr, &n), 1);
    EXPECT_EQ(n, 3);
    const TD* block = P(wrapped);
    EXPECT_EQ(CountDataHandlesAt(&block, 0, nullptr, &n), 1);
    EXPECT_EQ(n, 3);
    B plain = Clu({Str(), Arr(I32()), Leaf(tc::Path)});
    EXPECT_EQ(CountDataHandles(P(plain), nullptr, &n), 0);
    EXPECT_EQ(n, 3);
}

// A type that cannot pass as a pointer is reported, left alone and not
// saved, so the list stays in step; a list too small stops both walks at
// the same place.
TEST_F(Marshal, TypesThatCannotBePointersAreSkippedBothWays) {
    ReportRecorder rec;
    B td = Clu({Str(-1, {}, tc::String33), Str()});
    struct __attribute__((packed)) {
        LStrHandle fixed, text;
    } r{NewStr("fx"), NewStr("tx")};
    LStrHandle fixed = r.fixed, text = r.text;
    UHandle saved = ListFor(td, &r);
    const TD* block = P(td);
    ASSERT_EQ(HandlesToPointers(&r, nullptr, &block, 0, saved), 0);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_EQ(r.fixed, fixed);
    EXPECT_EQ(reinterpret_cast<void*>(r.text), (*text)->str);
    EXPECT_EQ(reinterpret_cast<int32_t*>(*saved)[0], 1);
    ASSERT_EQ(PointersToHandles(&r, nullptr, &block, 0, saved), 0);
    EXPECT_EQ(r.fixed, fixed);
    EXPECT_EQ(r.text, text);

    UHandle small = DSNewHClr(4);
    EXPECT_EQ(HandlesToPointers(&r, nullptr, &block, 0, small), 1);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(PointersToHandles(&r, nullptr, &block, 0, small), 1);
    EXPECT_EQ(r.text, text);
    FreeData(P(td), &r);
    DSDisposeHandle(saved);
    DSDisposeHandle(small);
}
