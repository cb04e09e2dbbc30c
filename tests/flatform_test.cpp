// ConvertFlatDataForm: a TD in flat form and its flattened data to the older
// form and back, the refused directions and TDs, and allocation failures.
#include <gtest/gtest.h>

// g++ 12 sees an empty field list copied by the TD builders as an overread
// once they are inlined here.
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatform.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/typemutation.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

using Bytes = std::vector<uint8_t>;

// A native TD in flat form, as an array handle of 16-bit words.
UHandle FlatTD(B td) {
    TDToFlatFormVersion(P(td), 1, gQVRTVersion);
    int32_t words = static_cast<int32_t>(td.size() / 2);
    UHandle h = DSNewHClr(4 + 2 * words);
    memcpy(*h, &words, 4);
    memcpy(*h + 4, td.data(), td.size());
    return h;
}
Bytes Words(UHandle h) {
    int32_t n;
    memcpy(&n, *h, 4);
    return Bytes(*h + 4, *h + 4 + 2 * n);
}
LStrHandle Text(const Bytes& b) {
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHClr(static_cast<int32_t>(b.size()) + 4));
    (*s)->cnt = static_cast<int32_t>(b.size());
    memcpy((*s)->str, b.data(), b.size());
    return s;
}
Bytes Of(LStrHandle s) { return Bytes((*s)->str, (*s)->str + (*s)->cnt); }
void Free(UHandle h) {
    if (h) DSDisposeHandle(h);
}
void Free(LStrHandle s) { Free(reinterpret_cast<UHandle>(s)); }

int gReports = 0;
void CountReport(const char*) { ++gReports; }

// A cluster with strings, a path, Booleans and a Boolean array, and its
// current flattened data.
B CurrentTD() { return Clu({Str(), Arr(Bool()), Clu({I32(), Str()}), Str(-1, {}, tc::Path), Bool()}); }
Bytes CurrentData() {
    return Raw({0, 0, 0, 2, 'h', 'i', 0, 0, 0, 3, 1, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 'z', 'P', 'T', 'H', '0', 0, 0, 0,
                4, 0, 1, 0, 0, 1});
}

TEST(FlatFormTest, CurrentToOlderAndBackGivesTheSameBytes) {
    UHandle td = FlatTD(CurrentTD());
    LStrHandle data = Text(CurrentData());
    UHandle olderTD = nullptr, backTD = nullptr;
    LStrHandle olderData = nullptr, backData = nullptr;
    ASSERT_EQ(ConvertFlatDataForm(td, &olderTD, &data, &olderData, 1), 0);
    // The older form: two-byte Booleans, 16-bit words for each Boolean, packed arrays.
    Bytes older = Of(olderData);
    EXPECT_EQ(older, Raw({0, 0, 0, 2, 'h', 'i', 0, 0, 0, 3, 0xA0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 'z', 'P', 'T', 'H', '0',
                          0, 0, 0, 4, 0, 1, 0, 0, 0x80, 0}));
    EXPECT_LT(Words(olderTD).size(), Words(td).size());  // no length words
    ASSERT_EQ(ConvertFlatDataForm(olderTD, &backTD, &olderData, &backData, 0), 0);
    EXPECT_EQ(Words(backTD), Words(td));
    EXPECT_EQ(Of(backData), CurrentData());

    // Each direction is refused for a TD already in its target form.
    UHandle out = nullptr;
    EXPECT_EQ(ConvertFlatDataForm(td, &out, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ConvertFlatDataForm(olderTD, &out, nullptr, nullptr, 1), 1);
    // Data without a TD.
    EXPECT_EQ(ConvertFlatDataForm(nullptr, &out, &data, &backData, 1), 1);
    // Nothing asked for.
    EXPECT_EQ(ConvertFlatDataForm(td, nullptr, &data, nullptr, 1), 0);
    for (UHandle h : {td, olderTD, backTD, out}) Free(h);
    for (LStrHandle s : {data, olderData, backData}) Free(s);
}

TEST(FlatFormTest, TDsFromOutsideAreCheckedAndRefusedBeforeUse) {
    gReports = 0;
    DBSetFatalHook(CountReport);
    std::vector<B> refused = {Clu({Str(), ConPane({0}, {I32()})}), Clu({Str(), Str(-1, {}, tc::StrSlice)}),
                              Clu({Str(), Ole(2)})};
    for (const B& b : refused) {
        UHandle td = FlatTD(b);
        LStrHandle data = Text(Raw({0, 0, 0, 0}));
        UHandle out = nullptr;
        LStrHandle outData = nullptr;
        EXPECT_EQ(ConvertFlatDataForm(td, &out, &data, &outData, 1), 1);
        EXPECT_EQ(outData, nullptr);
        Free(td);
        Free(out);
        Free(data);
    }
    // A TD whose words run past its handle.
    UHandle bad = FlatTD(CurrentTD());
    int32_t two = 2;
    memcpy(*bad, &two, 4);
    UHandle out = nullptr;
    EXPECT_EQ(ConvertFlatDataForm(bad, &out, nullptr, nullptr, 1), 1);
    EXPECT_EQ(gReports, 0);  // no reader or walker saw them
    DBSetFatalHook(nullptr);
    Free(bad);
    Free(out);
}

TEST(FlatFormTest, EveryFailedAllocationIsAnErrorThatLeavesNothing) {
    UHandle td = FlatTD(CurrentTD());
    LStrHandle data = Text(CurrentData());
    bool done = false;
    for (int n = 0; !done && n < 100; ++n) {
        SCOPED_TRACE(n);
        CountedMemory counted(n);
        UHandle out = nullptr;
        LStrHandle outData = nullptr;
        MgErr err = ConvertFlatDataForm(td, &out, &data, &outData, 1);
        EXPECT_TRUE(err == 0 || err == 1 || err == 2) << err;
        done = err == 0;
        Free(out);
        Free(outData);
        EXPECT_EQ(counted.Live(), 0);
    }
    EXPECT_TRUE(done);
    Free(td);
    Free(data);
}

}  // namespace
