// The hook table of variants, waveforms, OLE variants and RefObjs: its
// stand-ins, and that the data operations reach whatever is installed.
#include <gtest/gtest.h>

#include <cstring>

#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "tests/datagen.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

using Source = ByteSource;
constexpr DataReadProc ReadFrom = ReadByteSource;

// gDataHooks is shared by the whole program. The destructor puts the defaults back even when an
// ASSERT leaves the test early, so later tests do not call this test's lambdas.
struct RestoreHooks {
    ~RestoreHooks() { gDataHooks = kDefaultDataHooks; }
};

}  // namespace

TEST(DataHooks, EmptyVariantForms) {
    const DataHooks& h = gDataHooks;
    uint8_t out[12];
    // Without an output buffer the call just returns the size needed.
    EXPECT_EQ(h.variantFlatten(nullptr, nullptr, 0), 12);
    EXPECT_EQ(h.variantFlatten(nullptr, out, 0), 12);
    EXPECT_EQ(memcmp(out, "\0\0\0\x0C\0\x04\0\0\0\0\0\0", 12), 0);
    // Starts as a non-null value, so the null found below must have been stored by the call.
    QvVariant* v = reinterpret_cast<QvVariant*>(1);
    EXPECT_EQ(h.variantUnflatten(out, &v, 12, 0), 12);
    EXPECT_EQ(v, nullptr);
    // The result 12 is a failure here, being more than the 11 bytes given, although the same
    // number meant success above.
    EXPECT_EQ(h.variantUnflatten(out, &v, 11, 0), 12);  // short: remaining + 1
    uint8_t other[12];
    memcpy(other, out, 12);
    other[11] = 1;  // an attribute
    EXPECT_EQ(h.variantUnflatten(other, &v, 12, 0), 13);
    const uint8_t native[12] = {12, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    // The same empty variant in memory byte order, which the 0x10 flag selects.
    EXPECT_EQ(h.variantUnflatten(native, &v, 12, 0x10), 12);
    Source good{std::vector<uint8_t>(out, out + 12)};
    EXPECT_EQ(h.variantRead(&v, ReadFrom, &good, 0), 0);
    EXPECT_EQ(good.at, 12u);
    Source bad{std::vector<uint8_t>(other, other + 12)};
    EXPECT_EQ(h.variantRead(&v, ReadFrom, &bad, 0), mgArgErr);
    // The leading 20 counts its own 4 bytes, so 16 more follow. With no destination they are read
    // and dropped.
    Source skip{{0, 0, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(h.variantRead(nullptr, ReadFrom, &skip, 0), 0);  // passed over
    EXPECT_EQ(skip.at, 20u);
    Source cut{{0, 0, 0}};
    EXPECT_EQ(h.variantRead(&v, ReadFrom, &cut, 0), fEOF);
    EXPECT_EQ(CopyQvVariant(nullptr, &v), 0);
    EXPECT_EQ(v, nullptr);
}

TEST(DataHooks, WaveformIsItsInnerCluster) {
    // The waveform's TD is taken from a built-in array type, whose element it is.
    const TD* wdt = TDArrayElemTD(BuiltinWaveformArrayTDs[0]).Get();
    DataBuffer a(wdt), b(wdt);
    std::mt19937 rng(1);
    ASSERT_EQ(RandomData(wdt, a.data(), rng), 0);
    ASSERT_EQ(InitData(wdt, b.data()), 0);
    EXPECT_EQ(IsDefaultData(wdt, b.data()), 1);
    ASSERT_EQ(CopyData(wdt, a.data(), b.data()), 0);
    EXPECT_TRUE(DataEqual(wdt, a.data(), b.data()));
    {
        ReportRecorder rec;
        // Both calls are refused and reported, hence the two reports counted below.
        EXPECT_EQ(ConvertMeasureData(a.data(), b.data(), 0, 1), mgArgErr);
        EXPECT_EQ(ConvertMeasureData(a.data(), b.data(), 1, 3), mgArgErr);
        EXPECT_EQ(rec.Reports(), 2);
    }
    FreeData(wdt, a.data());
    FreeData(wdt, b.data());
}

TEST(DataHooks, OleStandIns) {
    uint32_t value = 0, copy = 0;
    EXPECT_EQ(gDataHooks.oleCopy(&value, &copy), mgArgErr);
    EXPECT_EQ(gDataHooks.oleFlatten(&value, nullptr), 16);
    // Failure again shows as one more than the bytes remaining: 30 + 1.
    EXPECT_EQ(gDataHooks.oleUnflatten(nullptr, &value, 30), 31);
}

// What a component installs is what the data operations call.
TEST(DataHooks, OperationsCallTheInstalledEntries) {
    RestoreHooks restore;
    // Static, because lambdas without captures are needed to convert to the table's function
    // pointers. They are reset below so that a repeated run starts from 0.
    static int inits, copies, empties;
    inits = copies = empties = 0;
    gDataHooks.variantInit = [](QvVariant** v) -> MgErr {
        ++inits;
        *v = nullptr;
        return noErr;
    };
    gDataHooks.copyQvVariant = [](const QvVariant*, QvVariant** d) -> MgErr {
        ++copies;
        *d = nullptr;
        return noErr;
    };
    gDataHooks.variantIsEmpty = [](const QvVariant*) {
        ++empties;
        return 0;
    };
    gDataHooks.refObjGetValue = [](const void*) { return 3; };
    // The array starts empty, so only the variant directly in the cluster is initialised, tested
    // and copied: each count below is 1.
    B td = Clu({Variant(), Arr(Variant()), Ref(15)});
    DataBuffer a(P(td)), b(P(td));
    ASSERT_EQ(InitData(P(td), a.data()), 0);
    EXPECT_EQ(inits, 1);
    // The installed entry answers that the variant is not empty, which settles the result.
    EXPECT_EQ(IsDefaultData(P(td), a.data()), 0);
    EXPECT_EQ(empties, 1);
    ASSERT_EQ(CopyData(P(td), a.data(), b.data()), 0);
    EXPECT_EQ(copies, 1);
    gDataHooks.variantIsEmpty = kDefaultDataHooks.variantIsEmpty;
    EXPECT_EQ(IsDefaultData(P(td), a.data()), 0);  // the named refnum has a value
    gDataHooks.refObjGetValue = kDefaultDataHooks.refObjGetValue;
    // With both default entries back, nothing in the cluster counts as set.
    EXPECT_EQ(IsDefaultData(P(td), a.data()), 1);
}
