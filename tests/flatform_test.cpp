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
    // Header-only codes and refnums of kinds 6 and 10, with data enough for
    // every value of them.
    size_t shortOnes = refused.size();
    for (const B& x : {Leaf(tc::Code34), Arr(Leaf(tc::Code81)), Make(tc::Refnum, Cat({W16(6), W16(0)})),
                       Arr(Make(tc::Refnum, Cat({W16(10), W16(0)})))})
        refused.push_back(Clu({Str(), x}));
    for (size_t i = 0; i < refused.size(); ++i) {
        UHandle td = FlatTD(refused[i]);
        LStrHandle data = Text(Bytes(i < shortOnes ? 4 : 16, 0));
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

// A union of an older Boolean becomes, in the current form, a union of
// one byte: too small for its selector, so the converted TD is refused
// before its data is read (its dispose read the selector past the block).
TEST(FlatFormTest, AConvertedTDIsCheckedAsTheReaderMeetsIt) {
    gReports = 0;
    DBSetFatalHook(CountReport);
    const Bytes words = {0x0A, 0x00, 0x52, 0x9C, 0x01, 0x00, 0x04, 0x00, 0x20, 0x00};  // Union{0x20}, flat form
    UHandle td = DSNewHClr(4 + static_cast<int32_t>(words.size()));
    int32_t n = static_cast<int32_t>(words.size() / 2);
    memcpy(*td, &n, 4);
    memcpy(*td + 4, words.data(), words.size());
    LStrHandle data = Text(Raw({0, 0}));
    UHandle out = nullptr;
    LStrHandle outData = nullptr;
    EXPECT_EQ(ConvertFlatDataForm(td, &out, &data, &outData, 0), 1);
    EXPECT_EQ(outData, nullptr);
    EXPECT_EQ(gReports, 0);
    DBSetFatalHook(nullptr);
    for (UHandle h : {td, out}) Free(h);
    Free(data);
}

// Fixed dimensions far smaller than the data's sizes, with no element
// (see the readers' test): converted at once, the sizes clipped.
TEST(FlatFormTest, FixedDimensionsBeyondTheTDConvertAtOnce) {
    std::vector<B> parts(64, Arr(I32(), {2, 0}));
    parts.push_back(Str());
    UHandle td = FlatTD(Clu(parts));
    Bytes in;
    for (int k = 0; k < 64; ++k) in = Cat({in, Raw({0x3F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})});
    in = Cat({in, Raw({0, 0, 0, 0})});
    LStrHandle data = Text(in);
    auto convert = [&] {
        UHandle out = nullptr;
        LStrHandle outData = nullptr;
        ConvertFlatDataForm(td, &out, &data, &outData, 1);
    };
    ASSERT_TRUE(EndsInChild(convert));
    UHandle out = nullptr;
    LStrHandle outData = nullptr;
    ASSERT_EQ(ConvertFlatDataForm(td, &out, &data, &outData, 1), 0);
    Bytes want;
    for (int k = 0; k < 64; ++k) want = Cat({want, Raw({0, 0, 0, 2, 0, 0, 0, 0})});
    EXPECT_EQ(Of(outData), Cat({want, Raw({0, 0, 0, 0})}));
    for (UHandle h : {td, out}) Free(h);
    for (LStrHandle s : {data, outData}) Free(s);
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
