// Data operations over TDs: default value, default test, dispose, empty,
// deallocation, reset and deep copy, with their string, path, handle and
// Boolean-form copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// A value of a TD in a buffer of its data size, disposed at the end.
struct Value {
    B td;
    std::vector<uint8_t> bytes;
    explicit Value(B t) : td(std::move(t)), bytes(static_cast<size_t>(DataSize(P(td))) + 8) {}
    ~Value() { FreeData(P(td), bytes.data()); }
    uint8_t* data() { return bytes.data(); }
    template <class T>
    T& at(int32_t off) {
        return *reinterpret_cast<T*>(bytes.data() + off);
    }
};

LStrHandle NewStr(const std::string& s) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(s.size()) + 4));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}
std::string Text(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }

}  // namespace

TEST(DataOps, InitCopyDisposeOfANestedCluster) {
    Value v(Clu({I32(), Str(), Arr(DBL()), Make(tc::Path, W32(-1)), Arr(Clu({Str(), I16()}))}));
    ASSERT_EQ(InitData(P(v.td), v.data()), 0);
    EXPECT_EQ(IsDefaultData(P(v.td), v.data()), 1);
    v.at<int32_t>(0) = 7;
    v.at<LStrHandle>(4) = NewStr("abc");
    EXPECT_EQ(IsDefaultData(P(v.td), v.data()), 0);
    Value c(v.td);
    ASSERT_EQ(CopyData(P(v.td), v.data(), c.data()), 0);
    EXPECT_EQ(c.at<int32_t>(0), 7);
    EXPECT_EQ(Text(c.at<LStrHandle>(4)), "abc");
    EXPECT_NE(c.at<LStrHandle>(4), v.at<LStrHandle>(4));
    EXPECT_NE(c.at<Path>(12), nullptr);
    EXPECT_EQ(DisposeData(P(c.td), c.data(), c.data() + DataSize(P(c.td))), 4 + 3 + DSGetHandleSize(reinterpret_cast<UHandle>(v.at<LStrHandle>(4))) - 7);
    EXPECT_EQ(c.at<LStrHandle>(4), nullptr);
    EXPECT_EQ(c.at<Path>(12), nullptr);
}
