// Waveform objects through their operation tables, called as external code
// calls them (stdcall through the table that slot 517 answers).
#include "qvsource/data/wdtobject.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <random>

#include "mgsource/exporttab.h"
#include "mgsource/memory.h"
#include "platform/win32.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/measuredata.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/datagen.h"
#include "tests/testsupport.h"

namespace {

// The slot's routine as compiled code reaches it.
const void* const* Table(int32_t k) {
    // Slot 517 holds an untyped routine, so its signature has to be restated here: it takes a
    // table number and answers the table. Numbers 1 to 3 give a table; 4 gives null and one
    // report.
    auto get = reinterpret_cast<const void* const* (*)(int32_t)>(gGenCodeCallbacks[517]);
    return get(k);
}

// Calls the entry at `slot` of the object's own table, passing the object as first argument. The
// entries carry no types, so the signature is built from the arguments as written at the call.
// With stdcall the callee pops its arguments, so their number and widths must match the routine or
// the stack is left unbalanced. That is why calls spell out int32_t{0} or a typed null pointer.
template <class... A>
uint32_t Call(WDTObject* o, int32_t slot, A... args) {
    auto f = reinterpret_cast<uint32_t(WINAPI*)(WDTObject*, A...)>(o->methods[slot]);
    return f(o, args...);
}

// Slots 0 to 2 are used alike on single waveforms and arrays. From 3 on the meaning depends on the
// table the object carries: slot 7 is kReportOne for one waveform but kClear for an array. The
// compiler can't catch a constant used with the wrong sort of object.
constexpr int kQueryInterface = 0, kAddRef = 1, kRelease = 2;
// One waveform.
constexpr int kSetSampleCount = 3, kGetInfo = 4, kSetInfo = 5, kSetError = 6, kReportOne = 7, kHasAttr = 8,
              kSetStrAttr = 9, kGetStrAttr = 10, kSetI32Attr = 11, kGetI32Attr = 12, kSetDBLAttr = 13,
              kGetDBLAttr = 14, kSetBoolAttr = 15, kGetBoolAttr = 16;
// An array, and one waveform as a collection.
constexpr int kCount = 3, kItem = 4, kReserved5 = 5, kResize = 6, kClear = 7, kSetErrors = 8, kGetInfos = 9,
              kSetInfos = 10;

// A failed creation is recorded but still returns, with the pointer null, so callers assert on it
// before the first Call, which reads the object's table. The caller ends the object's life with
// kRelease.
WDTObject* NewSingle() {
    WDTObject* o = nullptr;
    EXPECT_EQ(CreateWDTInstance(&o, 3), kWDTOK);
    return o;
}
// The array counterpart of NewSingle, with the same duty to check for null and to release. The
// array starts with no elements; kResize gives it some.
WDTObject* NewArray() {
    WDTObject* o = nullptr;
    EXPECT_EQ(CreateWDTStringInstance(&o, 4), kWDTOK);
    return o;
}

}  // namespace

TEST(WDTObject, TablesAndResults) {
    EXPECT_EQ(Table(1), GetWDTMethodTable(1));
    EXPECT_NE(Table(2), nullptr);
    EXPECT_NE(Table(3), nullptr);
    {
        // The recorder lives only in this block, so the single report it counts belongs to the
        // refused table number.
        ReportRecorder rec;
        EXPECT_EQ(Table(4), nullptr);
        EXPECT_EQ(rec.Reports(), 1);
    }
    // Engine errors become HRESULT values: success is 0, lack of memory is E_OUTOFMEMORY, and a
    // bad argument becomes the general E_FAIL. The literals 0x8007000E and 0x80004005 in the tests
    // below are these two.
    EXPECT_EQ(MgErrToResult(noErr), 0u);
    EXPECT_EQ(MgErrToResult(mFullErr), 0x8007000Eu);
    EXPECT_EQ(MgErrToResult(mgArgErr), 0x80004005u);
    const TD* wdt = nullptr;
    WaveformTD(&wdt, 2);
    // The class is not the number given to the TD maker: 2 leads to class 8, and 1 to class 6,
    // which is also what a new single waveform reports below.
    EXPECT_EQ(WDTElementClass(wdt), 8);
    WaveformArrayTD(&wdt, 1);
    EXPECT_EQ(WDTElementClass(wdt), 6);
    EXPECT_EQ(WDTElementClass(TDArrayElemTD(wdt).Get() + 6), 0);  // the inner cluster
}

// One object is carried through the whole test, so each step relies on the state left by the ones
// before it.
TEST(WDTObject, SingleWaveform) {
    WDTObject* o = NewSingle();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->methods, Table(1));
    EXPECT_EQ(o->count, 1);
    EXPECT_EQ(o->ownership, 4);
    WaveformInfo info;
    // The filler makes a field that kGetInfo fails to write stand out, since most of the expected
    // values are zero. It also shows that sampleCount is not read as input without the resize
    // flag: the garbage in it leads to 0 samples.
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(Call(o, kGetInfo, int32_t{0}, &info), 0u);
    EXPECT_EQ(info.dt, 1.0);
    EXPECT_EQ(info.t0, 0.0);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.sampleCount, 0);
    EXPECT_EQ(info.elementClass, 6);
    EXPECT_EQ(info.firstSample, nullptr);
    EXPECT_EQ(info.elementSize, 8);
    EXPECT_EQ(info.errorCode, 0);
    EXPECT_EQ(info.object, o);
    EXPECT_EQ(info.one, 1);
    EXPECT_EQ(info.zero[0] | info.zero[1], 0);

    // With the resize flag sampleCount becomes an input, here 100. The flag itself is not handed
    // back: of the bits passed in, only 0x4 returns in flags.
    info.sampleCount = 100;
    EXPECT_EQ(Call(o, kGetInfo, kWaveformInfoResize | 0x4, &info), 0u);
    EXPECT_EQ(info.flags, 0x4);
    EXPECT_EQ(info.sampleCount, 100);
    ASSERT_NE(info.firstSample, nullptr);
    // firstSample points into the object's own samples block, 4 bytes past its start, and is not a
    // copy. Writes through it change the waveform directly, and the pointer is good only until
    // that block is resized or freed.
    UHandle samples = MeasureDataGet<UHandle>(o->data, offsetof(MeasureData, samples));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(info.firstSample), *samples + 4);
    for (int i = 0; i < 100; ++i) info.firstSample[i] = i;  // written as external code does

    info.dt = 0.5;
    info.t0 = 7.0;
    info.errorCode = -5;
    EXPECT_EQ(Call(o, kSetInfo, &info), 0u);
    EXPECT_EQ(MeasureDataGet<double>(o->data, offsetof(MeasureData, dt)), 0.5);
    EXPECT_EQ(MeasureDataGet<uint8_t>(o->data, offsetof(MeasureData, status)), 1);
    // The status follows the sign of the code: -5 above set it to 1, while the positive 5 clears
    // it to 0 and is still kept as the code.
    EXPECT_EQ(Call(o, kSetError, int32_t{5}, int32_t{0}), 0u);
    EXPECT_EQ(MeasureDataGet<uint8_t>(o->data, offsetof(MeasureData, status)), 0);
    EXPECT_EQ(MeasureDataGet<int32_t>(o->data, offsetof(MeasureData, code)), 5);
    // A record may only be set on the object it names. This copy names something else and is
    // refused, as is a null record; each refusal makes one report, hence two.
    WaveformInfo foreign = info;
    foreign.object = reinterpret_cast<WDTObject*>(&foreign);
    {
        ReportRecorder rec;
        EXPECT_EQ(Call(o, kSetInfo, &foreign), 0x80004005u);
        EXPECT_EQ(Call(o, kGetInfo, int32_t{0}, static_cast<WaveformInfo*>(nullptr)), 0x80004005u);
        EXPECT_EQ(rec.Reports(), 2);
    }
    EXPECT_EQ(MeasureDataGet<double>(o->data, offsetof(MeasureData, dt)), 0.5);

    int32_t one = 0;
    EXPECT_EQ(Call(o, kReportOne, &one), 0u);
    EXPECT_EQ(one, 1);
    // These are result codes, not truth values: 1 means the attribute is absent, and 0 that it was
    // found.
    EXPECT_EQ(Call(o, kHasAttr, "unit"), 1u);
    int32_t value = 42;
    EXPECT_EQ(Call(o, kGetI32Attr, "unit", &value), 0u);
    EXPECT_EQ(value, 42);
    // Setting zero samples leaves a null handle rather than an empty block, so firstSample from
    // the earlier record must not be used after this.
    EXPECT_EQ(Call(o, kSetSampleCount, int32_t{0}), 0u);
    EXPECT_EQ(MeasureDataGet<UHandle>(o->data, offsetof(MeasureData, samples)), nullptr);

    WDTObject* same = nullptr;
    EXPECT_EQ(Call(o, kQueryInterface, &kWaveformInterfaceId, &same), 0u);
    EXPECT_EQ(same, o);
    // Asking for the other sort of interface fails and leaves the output pointer as it was.
    WDTObject* untouched = nullptr;
    EXPECT_EQ(Call(o, kQueryInterface, &kWaveformArrayInterfaceId, &untouched), 0x80004005u);
    EXPECT_EQ(untouched, nullptr);
    // A successful query does not raise the count, so no release is owed for `same`.
    EXPECT_EQ(o->count, 1);
    // Both calls answer the count as it was before the change: kAddRef gives 1 and moves to 2, the
    // first kRelease gives 2 and moves to 1, and the last gives 1. A final release therefore
    // answers 1, not 0.
    EXPECT_EQ(Call(o, kAddRef), 1u);
    EXPECT_EQ(Call(o, kRelease), 2u);
    EXPECT_EQ(Call(o, kRelease), 1u);  // gone; ASan sees any leak or double free
}

TEST(WDTObject, WaveformArray) {
    WDTObject* a = NewArray();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ownership, 5);
    int32_t n = -1;
    EXPECT_EQ(Call(a, kCount, &n), 0u);
    EXPECT_EQ(n, 0);
    WDTObject* item = nullptr;
    EXPECT_EQ(Call(a, kItem, int32_t{0}, &item), 0x80004005u);
    // The first argument 8 is refused, and the count stays 0, so a failed resize changes nothing
    // that shows here. The same call with 1 makes three waveforms of 10 samples each.
    EXPECT_EQ(Call(a, kResize, int32_t{8}, int32_t{3}, int32_t{10}), 0x80004005u);
    EXPECT_EQ(Call(a, kCount, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Call(a, kResize, int32_t{1}, int32_t{3}, int32_t{10}), 0u);
    EXPECT_EQ(Call(a, kCount, &n), 0u);
    EXPECT_EQ(n, 3);
    // Valid indexes run from 0 to count - 1, so 3 is already out of range for three elements.
    EXPECT_EQ(Call(a, kItem, int32_t{3}, &item), 0x80004005u);
    EXPECT_EQ(Call(a, kReserved5, int32_t{0}), 0x80004005u);
    EXPECT_EQ(Call(a, kSetErrors, int32_t{0}, int32_t{0}), 0x80004005u);

    WaveformInfo infos[3];
    memset(infos, 0, sizeof infos);
    // Asking for more records than there are elements fails as a whole instead of filling three of
    // the four.
    EXPECT_EQ(Call(a, kGetInfos, int32_t{4}, int32_t{0}, infos), 0x80004005u);
    EXPECT_EQ(Call(a, kGetInfos, int32_t{3}, int32_t{0}, infos), 0u);
    for (auto& i : infos) {
        EXPECT_EQ(i.sampleCount, 10);
        EXPECT_EQ(i.dt, 1.0);
        EXPECT_EQ(i.object, nullptr);
        EXPECT_NE(i.firstSample, nullptr);
    }
    // Element 1's new t0 is read back below through its item object, which shows that the records
    // and the items reach the same data.
    infos[1].t0 = 3.5;
    infos[2].errorCode = -1;
    EXPECT_EQ(Call(a, kSetInfos, int32_t{3}, infos), 0u);

    // An item is an object of its own and needs its own release. The assertion matters because the
    // failed calls above left `item` null.
    ASSERT_EQ(Call(a, kItem, int32_t{1}, &item), 0u);
    EXPECT_EQ(item->ownership, 2);
    WaveformInfo one;
    EXPECT_EQ(Call(item, kGetInfo, int32_t{0}, &one), 0u);
    EXPECT_EQ(one.t0, 3.5);
    EXPECT_EQ(one.sampleCount, 10);
    WDTObject* same = nullptr;
    EXPECT_EQ(Call(a, kQueryInterface, &kWaveformArrayInterfaceId, &same), 0u);
    EXPECT_EQ(same, a);
    EXPECT_EQ(Call(item, kRelease), 1u);  // a view: the array keeps its data

    // Mode 1 copies the whole array out; mode 0 wants a waveform on both sides.
    const TD* arrayTD = nullptr;
    WaveformArrayTD(&arrayTD, 1);
    DataBuffer copy(arrayTD);
    ASSERT_EQ(InitData(arrayTD, copy.data()), noErr);
    // The conversion functions answer engine errors such as noErr and mgArgErr, not the result
    // codes of the table routines. The target is initialized first, so the conversion always meets
    // valid data, and is freed by hand afterwards.
    EXPECT_EQ(BldDllConvertTBCOMToQVData(a, arrayTD, copy.data(), 1), noErr);
    EXPECT_TRUE(DataEqual(arrayTD, a->data, copy.data()));
    EXPECT_EQ(BldDllConvertTBCOMToQVData(a, arrayTD, copy.data(), 0), mgArgErr);
    FreeData(arrayTD, copy.data());

    EXPECT_EQ(Call(a, kClear), 0u);
    EXPECT_EQ(Call(a, kCount, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Call(a, kRelease), 1u);
}

TEST(WDTObject, CollectionOfOne) {
    WDTObject* o = NewSingle();
    ASSERT_NE(o, nullptr);
    // The copy shares o's data pointer and is marked as a view. It is never released itself; only
    // `o` is, at the end, so `c` must not be used past that.
    WDTObject c = *o;  // the same record seen through the collection table
    c.methods = Table(3);
    c.ownership = kWDTView;
    int32_t n = 0;
    EXPECT_EQ(Call(&c, kCount, &n), 0u);
    EXPECT_EQ(n, 1);
    WDTObject* item = nullptr;
    EXPECT_EQ(Call(&c, kItem, int32_t{1}, &item), 0x80004005u);
    // The sample count may change but the number of waveforms is fixed at one, so 2 fails and 1
    // succeeds. The first argument 99 is let through here, whereas the array's resize refused 8.
    EXPECT_EQ(Call(&c, kResize, int32_t{99}, int32_t{2}, int32_t{4}), 0x80004005u);
    EXPECT_EQ(Call(&c, kResize, int32_t{99}, int32_t{1}, int32_t{4}), 0u);
    EXPECT_EQ(Call(&c, kClear), 0x80004005u);  // slot 7: reserved
    EXPECT_EQ(Call(&c, kSetErrors, int32_t{-3}, int32_t{0}), 0u);  // slot 8: SetWaveformError
    ASSERT_EQ(Call(&c, kItem, int32_t{0}, &item), 0u);
    WaveformInfo info;
    EXPECT_EQ(Call(item, kGetInfo, int32_t{0}, &info), 0u);
    EXPECT_EQ(info.sampleCount, 4);
    EXPECT_EQ(info.errorCode, -3);
    Call(item, kRelease);
    Call(o, kRelease);
}

TEST(WDTObject, ConversionsToAndFromEngineData) {
    WDTObject* o = NewSingle();
    ASSERT_NE(o, nullptr);
    const TD* wdt = nullptr;
    WaveformTD(&wdt, 1);
    // The fixed seed gives the same random waveform on each run, so a failure can be repeated.
    std::mt19937 rng(9);
    DataBuffer src(wdt), back(wdt);
    ASSERT_EQ(RandomData(wdt, src.data(), rng), noErr);
    ASSERT_EQ(InitData(wdt, back.data()), noErr);
    // The round trip goes in with mode 0 and out with mode 1, and is compared by content under the
    // TD.
    EXPECT_EQ(BldDllConvertQVDataToTBCOM(src.data(), wdt, o, 0), noErr);
    EXPECT_EQ(BldDllConvertTBCOMToQVData(o, wdt, back.data(), 1), noErr);
    EXPECT_TRUE(DataEqual(wdt, src.data(), back.data()));
    const TD* other = nullptr;
    WaveformTD(&other, 2);
    EXPECT_EQ(BldDllConvertTBCOMToQVData(o, other, back.data(), 1), mgArgErr);  // not the object's TD
    {
        // Unknown modes are refused in both directions, with one report for each call.
        ReportRecorder rec;
        EXPECT_EQ(BldDllConvertTBCOMToQVData(o, wdt, back.data(), 2), mgArgErr);
        EXPECT_EQ(BldDllConvertQVDataToTBCOM(src.data(), wdt, o, 7), mgArgErr);
        EXPECT_EQ(rec.Reports(), 2);
    }
    FreeData(wdt, src.data());
    FreeData(wdt, back.data());
    Call(o, kRelease);
    // Both are exported by name.
    bool seen[2] = {false, false};
    for (int32_t i = 0; i < kWDTObjectExports.count; ++i) {
        seen[0] |= strcmp(kWDTObjectExports.entries[i].name, "BldDllConvertTBCOMToQVData") == 0;
        seen[1] |= strcmp(kWDTObjectExports.entries[i].name, "BldDllConvertQVDataToTBCOM") == 0;
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(WDTObject, CreationWithoutMemory) {
    // The value 8 is a marker that is never dereferenced. Finding it unchanged at the end shows
    // that failed creations don't touch the output pointer.
    WDTObject* o = reinterpret_cast<WDTObject*>(8);
    {
        NoMemory none;
        EXPECT_EQ(CreateWDTInstance(&o, 3), 0x8007000Eu);
        EXPECT_EQ(CreateWDTStringInstance(&o, 4), 0x8007000Eu);
    }
    {
        NoMemory one(1);
        EXPECT_EQ(CreateWDTInstance(&o, 3), 0x8007000Eu);
    }
    EXPECT_EQ(o, reinterpret_cast<WDTObject*>(8));
}

TEST(WDTObject, CalledFromALibrary) {
    // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, instead of in the middle
    // of a case.
    void* lib = dlopen(RTCORE_TEST_LIBS "/wdtcaller.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    typedef int (*Run)(const void* const* (*)(int32_t), WDTResult (*)(WDTObject**, int32_t),
                       WDTResult (*)(WDTObject**, int32_t));
    Run run = reinterpret_cast<Run>(dlsym(lib, "RunWDTCases"));
    ASSERT_NE(run, nullptr);
    auto getTable = reinterpret_cast<const void* const* (*)(int32_t)>(gGenCodeCallbacks[517]);
    // The library receives the table getter and both creation functions as pointers, and 0 is its
    // answer for success.
    EXPECT_EQ(run(getTable, CreateWDTInstance, CreateWDTStringInstance), 0);
    dlclose(lib);
}

TEST(WDTObject, Attributes) {
    WDTObject* o = NewSingle();
    ASSERT_NE(o, nullptr);
    // Without attributes: getters answer 0 and leave their output alone.
    EXPECT_EQ(Call(o, kHasAttr, "unit"), 1u);
    int32_t i = 42;
    EXPECT_EQ(Call(o, kGetI32Attr, "unit", &i), 0u);
    EXPECT_EQ(i, 42);
    char buf[8] = "keep";
    EXPECT_EQ(Call(o, kGetStrAttr, "unit", int32_t{8}, buf), 0u);
    EXPECT_STREQ(buf, "keep");
    int32_t b = 5;
    EXPECT_EQ(Call(o, kGetBoolAttr, "on", &b), 0u);
    EXPECT_EQ(b, 0);  // always stored first

    EXPECT_EQ(Call(o, kSetI32Attr, "count", int32_t{7}), 0u);
    EXPECT_EQ(Call(o, kSetDBLAttr, "gain", 2.5), 0u);
    EXPECT_EQ(Call(o, kSetStrAttr, "unit", "volts"), 0u);
    // 0x100 has a zero low byte yet reads back as 1 below, so a nonzero value counts as true
    // before it is narrowed.
    EXPECT_EQ(Call(o, kSetBoolAttr, "on", int32_t{0x100}), 0u);
    EXPECT_EQ(Call(o, kHasAttr, "count"), 0u);
    EXPECT_EQ(Call(o, kHasAttr, "never"), 1u);
    EXPECT_EQ(Call(o, kGetI32Attr, "count", &i), 0u);
    EXPECT_EQ(i, 7);
    double d = 0;
    EXPECT_EQ(Call(o, kGetDBLAttr, "gain", &d), 0u);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(Call(o, kGetStrAttr, "unit", int32_t{8}, buf), 0u);
    EXPECT_STREQ(buf, "volts");
    // The size includes the terminating zero: with 3, "volts" is cut to "vo" and the call still
    // succeeds.
    EXPECT_EQ(Call(o, kGetStrAttr, "unit", int32_t{3}, buf), 0u);
    EXPECT_STREQ(buf, "vo");
    EXPECT_EQ(Call(o, kGetBoolAttr, "on", &b), 0u);
    EXPECT_EQ(b, 1);
    // A name never set, or a value of another type, fails and leaves the output.
    i = -1;
    // Once the waveform has attributes, a missing name is an error, unlike the same call on a
    // waveform with none, which answered 0.
    EXPECT_EQ(Call(o, kGetI32Attr, "never", &i), 0x80004005u);
    EXPECT_EQ(Call(o, kGetI32Attr, "unit", &i), 0x80004005u);
    EXPECT_EQ(i, -1);
    // Replacing keeps one entry; the waveform's copy carries them.
    EXPECT_EQ(Call(o, kSetI32Attr, "count", int32_t{8}), 0u);
    EXPECT_EQ(Call(o, kGetI32Attr, "count", &i), 0u);
    EXPECT_EQ(i, 8);
    EXPECT_EQ(Call(o, kRelease), 1u);  // frees the attributes: ASan sees a leak or double free
}

TEST(WDTObject, AttributeSettersWithoutMemory) {
    // Each pass takes a fresh waveform and a larger memory allowance, so the setter fails at each
    // of its allocations in turn. The first success ends the loop.
    for (int n = 0;; ++n) {
        WDTObject* o = NewSingle();
        ASSERT_NE(o, nullptr);
        uint32_t r;
        {
            // The limit ends with this block, before the value is read back and the object
            // released. A failed set must leave no attribute behind.
            CountedMemory mem(n);
            r = Call(o, kSetStrAttr, "unit", "volts");
            if (r != 0) {
                EXPECT_EQ(r, 0x8007000Eu) << n;
                EXPECT_EQ(Call(o, kHasAttr, "unit"), 1u) << n;
            }
        }
        char buf[8] = "";
        if (r == 0) {
            EXPECT_EQ(Call(o, kGetStrAttr, "unit", int32_t{8}, buf), 0u);
            EXPECT_STREQ(buf, "volts");
        }
        EXPECT_EQ(Call(o, kRelease), 1u);
        if (r == 0) break;
    }
}
