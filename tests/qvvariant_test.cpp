// The variant object: setting and reading values with their TDs, copies,
// comparison, emptiness, the 0x53 hooks as the data operations reach them,
// the interface slots and every failed allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/datagen.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// The tests share these TDs by pointer and never free them. SetData takes the pointer itself,
// while entries such as SetQvVariantFromData take its address, which is why both kI32 and &kI32
// appear below.
const TD* const kI32 = BuiltinTDs[3];
const TD* const kDBL = BuiltinTDs[10];
const TD* const kString = BuiltinTDs[15];
const TD* const kBool = BuiltinTDs[16];
const TD* const kVariantTD = BuiltinTDs[265];

// The fatal hook is a plain function with no context argument, so its count has to be a global.
// SetUp zeroes it and TearDown reads it.
int gReports = 0;
void CountReport(const char*) { ++gReports; }

// Each test that uses this fixture also checks the number of fatal reports. A test passes only if
// the hook fired exactly expectedReports times, so an unplanned failed check inside a variant call
// fails the test even when the return values look right.
class QvVariantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitQvVariants();
        gReports = 0;
        DBSetFatalHook(CountReport);
    }
    // Variants local to a test body are destroyed before this runs, with the hook still set, so
    // reports from their destructors are counted. Reports made by ExitQvVariants are not, because
    // the hook is taken out first.
    void TearDown() override {
        DBSetFatalHook(nullptr);
        ExitQvVariants();
        EXPECT_EQ(gReports, expectedReports);
    }
    // The framework builds a new fixture object for each test, so this starts at 0 every time.
    // Only a test that trips a check on purpose raises it.
    int expectedReports = 0;
};

// Makes a string handle that the caller must dispose. SetData copies what it is given, so the
// tests usually free the handle straight after storing it. The terminating zero is not copied, and
// the length is that of strlen.
LStrHandle Text(const char* s) {
    LStrHandle h = nullptr;
    EXPECT_EQ(SetLStrLength(&h, static_cast<int32_t>(strlen(s))), noErr);
    memcpy((*h)->str, s, strlen(s));
    return h;
}

// A variant held in a variant: the outer data is the inner pointer.
QvVariant* Nested(const void* value, const TD* td) {
    // A variant's data is a pointer to a variant, so SetData gets the address of inner and not
    // inner itself. The outer variant holds a value of its own, which is why inner can be disposed
    // before returning. The caller disposes the outer one only.
    QvVariant* inner = NewQvVariant();
    EXPECT_EQ(inner->SetData(value, td, false), noErr);
    QvVariant* outer = NewQvVariant();
    EXPECT_EQ(outer->SetData(&inner, kVariantTD, false), noErr);
    DisposeQvVariant(inner);
    return outer;
}

}  // namespace

TEST_F(QvVariantTest, NewVariantIsEmptyVoid) {
    QvVariant* v = NewQvVariant();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetTD(), BuiltinTDs[0]);
    EXPECT_EQ(v->GetDataPtr(), nullptr);
    EXPECT_EQ(v->IsEmpty(), 1);
    EXPECT_EQ(v->refCount, 1);
    EXPECT_EQ(v->lockCount, 0);
    EXPECT_EQ(v->iface, &kQvVariantIface);
    // A null pointer counts as an empty variant: its size is 0 and it is default, just like the
    // fresh object below.
    EXPECT_EQ(QvVariantMemSize(nullptr), 0);
    EXPECT_EQ(QvVariantIsDefault(nullptr), 1);
    EXPECT_EQ(QvVariantIsDefault(v), 1);
    DisposeQvVariant(v);
}

TEST_F(QvVariantTest, SetAndGetKeepPrivateCopies) {
    QvVariant v;
    LStrHandle s = Text("abc");
    ASSERT_EQ(v.SetData(&s, kString, false), noErr);
    EXPECT_NE(v.td, kString);  // its own TD copy
    LStrHandle stored = *reinterpret_cast<LStrHandle*>(v.data);
    // Both the TD and the string must differ from the caller's. The handle s is disposed next, and
    // the read after it would touch freed memory if the variant had kept s.
    EXPECT_NE(stored, s);      // and its own string
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    LStrHandle out = nullptr;
    ASSERT_EQ(v.GetData(&out, kString), noErr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*out)->str), (*out)->cnt), "abc");
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    // Without a destination the call still reports whether the type fits, and writes nothing.
    EXPECT_EQ(v.GetData(nullptr, kString), noErr);
    int32_t i = 7;
    // A string does not convert to a number. The member GetData leaves its destination alone on
    // this failure, so i stays 7; GetQvVariantData, tested further down, resets it instead.
    EXPECT_EQ(v.GetData(&i, kI32), vaBadType);
    EXPECT_EQ(i, 7);
}

TEST_F(QvVariantTest, VoidAndSlicesAreStoredAsTheyRead) {
    QvVariant v;
    int32_t x = 4;
    // An I32 is stored first so that setting the void type has a value to drop. On a new variant
    // the IsEmpty check would pass without any work.
    ASSERT_EQ(v.SetData(&x, kI32, false), noErr);
    // The data address of a void TD is not read.
    EXPECT_EQ(v.SetData(reinterpret_cast<void*>(1), BuiltinTDs[0], false), noErr);
    EXPECT_EQ(v.IsEmpty(), 1);
    B slice = Str(-1, {}, tc::StrSlice);
    const char bytes[] = "xyz";
    StrSlice ss{};
    // The slice only points at the local bytes and carries its own length, 3, which leaves out the
    // terminating zero of the four-byte array.
    ss.bytes = reinterpret_cast<const uint8_t*>(bytes);
    ss.length = 3;
    ss.kind = 1;
    ASSERT_EQ(v.SetData(&ss, slice.data(), false), noErr);
    // What is stored is not a slice: the type word has become that of a plain string, and the data
    // is a handle with its own copy of the bytes. The variant can therefore outlive the buffer the
    // slice pointed at.
    EXPECT_EQ(TDGetU16(v.td, 2), 0x0030);
    LStrHandle h = *reinterpret_cast<LStrHandle*>(v.data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt), "xyz");
}

TEST_F(QvVariantTest, GetDataConvertsNumbersAndReachesInnerVariants) {
    double d = 2.5;
    QvVariant* outer = Nested(&d, kDBL);
    double back = 0;
    // The outer variant's type is the variant TD, not DBL, so the read has to step into the inner
    // variant to find a match.
    EXPECT_EQ(outer->GetData(&back, kDBL), noErr);  // through the inner variant
    EXPECT_EQ(back, 2.5);
    int32_t i = 0;
    QvVariant* inner = *reinterpret_cast<QvVariant**>(outer->data);
    // 2.5 reads as 2. Truncation and rounding half to even both give that, so this value does not
    // tell the two apart.
    EXPECT_EQ(inner->GetData(&i, kI32), noErr);  // DBL read as I32
    EXPECT_EQ(i, 2);
    // Into a variant destination: a copy of the whole value.
    QvVariant* dst = nullptr;
    EXPECT_EQ(GetQvVariantData(inner, &dst, &kVariantTD, 0), noErr);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(QvVariant::Compare(*dst, *inner), 0);
    DisposeQvVariant(dst);
    // A failure resets the destination.
    LStrHandle s = Text("q");
    // The destination starts out holding "q" so that the reset can be seen. Either a null handle
    // or an empty string is accepted afterwards, hence the test for null before disposing.
    EXPECT_EQ(GetQvVariantData(inner, &s, &kString, 0), vaBadType);
    EXPECT_TRUE(s == nullptr || (*s)->cnt == 0);
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DisposeQvVariant(outer);
}

TEST_F(QvVariantTest, CompareOrdersTypeThenDataThenAttributes) {
    QvVariant empty, a, b;
    int32_t one = 1, two = 2;
    a.SetData(&one, kI32, false);
    b.SetData(&two, kI32, false);
    // An empty variant sorts after one with a value. These two results are checked as exactly 1
    // and -1, while the comparisons of data below rely on the sign alone.
    EXPECT_EQ(QvVariant::Compare(empty, a), 1);
    EXPECT_EQ(QvVariant::Compare(a, empty), -1);
    EXPECT_EQ(QvVariant::Compare(empty, empty), 0);
    EXPECT_LT(QvVariant::Compare(a, b), 0);
    EXPECT_GT(QvVariant::Compare(b, a), 0);
    b.SetData(&one, kI32, false);
    EXPECT_EQ(QvVariant::Compare(a, b), 0);
    // Null pointers compare as empty variants do, so a value against null gives the same -1 as a
    // value against an empty object.
    EXPECT_EQ(CompareQvVariants(nullptr, nullptr), 0);
    EXPECT_EQ(CompareQvVariants(&a, nullptr), -1);
    // TDs that differ: by their bytes, the same either way round.
    LStrHandle s = Text("1");
    QvVariant c;
    c.SetData(&s, kString, false);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    int32_t r = QvVariant::Compare(a, c);
    // This must hold for the next check to mean anything: with 0 in both directions, the
    // comparison of signs would pass as well.
    EXPECT_NE(r, 0);
    EXPECT_EQ(r > 0, QvVariant::Compare(c, a) < 0);
}

TEST_F(QvVariantTest, AssignAndCopyAreDeepAndThrowOnFailure) {
    LStrHandle s = Text("deep");
    QvVariant a;
    a.SetData(&s, kString, false);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    QvVariant b(a);
    EXPECT_EQ(QvVariant::Compare(a, b), 0);
    // Equal values behind different handles show a deep copy. With a shared handle, the two
    // destructors would free the same string.
    EXPECT_NE(*reinterpret_cast<LStrHandle*>(a.data), *reinterpret_cast<LStrHandle*>(b.data));
    QvVariant c;
    c = a;
    EXPECT_EQ(QvVariant::Compare(a, c), 0);
    // Assigning a variant to itself must not clear the value before reading it. The comparison
    // with a afterwards proves that "deep" is still there.
    EXPECT_EQ(c.AssignFrom(c), noErr);
    EXPECT_EQ(QvVariant::Compare(a, c), 0);
    int caught = 0;
    // Each round lets the assignment get one allocation further before memory runs out, until a
    // round completes and is compared with the source. NoMemory lives inside the try block, so it
    // has ended before the handler runs its checks.
    for (int n = 0; n < 8; n++) {
        QvVariant d;
        try {
            NoMemory fail(n);
            d = a;
        } catch (const QVExcept& e) {
            EXPECT_EQ(e.ErrorCode(), mFullErr);
            EXPECT_EQ(d.IsEmpty(), 1);
            caught++;
            continue;
        }
        EXPECT_EQ(QvVariant::Compare(a, d), 0);
        break;
    }
    // Without this the test would pass even if no allocation had ever been refused.
    EXPECT_GT(caught, 0);
}

TEST_F(QvVariantTest, FailedSetDataKeepsTheValue) {
    // Two strings and an array need several separate allocations, so a failure can fall in the
    // middle of the copy and not just at its start.
    B clu = Clu({Str(), Str(), Arr(DBL())});
    std::mt19937 rng(5);
    std::vector<uint8_t> value(static_cast<size_t>(DataSize(clu.data())));
    ASSERT_EQ(RandomData(clu.data(), value.data(), rng), noErr);
    int32_t old = 9;
    // The loop has no upper limit and ends only when SetData succeeds. Every failing round starts
    // again from a new variant holding the I32 9.
    for (int n = 0;; n++) {
        QvVariant v;
        v.SetData(&old, kI32, false);
        MgErr err;
        {
            NoMemory fail(n);
            err = v.SetData(value.data(), clu.data(), true);
        }
        if (err == noErr) {
            EXPECT_TRUE(DataEqual(clu.data(), v.data, value.data()));
            break;
        }
        EXPECT_EQ(err, mFullErr);
        // A failed set has to leave the old type and the old data together. A new TD over old data
        // would make the destructor read the 9 as if it were a cluster of handles.
        EXPECT_EQ(TDCode(v.td), tc::I32);
        EXPECT_EQ(*reinterpret_cast<int32_t*>(v.data), 9);
    }
    // The variant made its own copy, so the random value still belongs to the test. The vector
    // frees only the flat bytes; the strings and the array behind them need the TD to be found.
    FreeData(clu.data(), value.data());
}

// Random values of several TDs set in turn, each read back against the
// value kept beside it.
TEST_F(QvVariantTest, RandomSetsMatchTheLastValue) {
    std::vector<B> tds = {DBL(), Str(), Arr(Clu({Str(), I32()})), Clu({Bool(), Arr(Str(), {-1, -1})}), Void()};
    std::mt19937 rng(11);
    QvVariant v;
    std::vector<uint8_t> model;
    // Points into an element of tds, which stays valid because that vector is not changed after it
    // is built.
    const TD* modelTD = nullptr;
    for (int step = 0; step < 200; step++) {
        const B& td = tds[rng() % tds.size()];
        // The void TD has no data, and an empty vector may give a null data pointer. At least one
        // byte keeps the address usable for every type in the list.
        std::vector<uint8_t> value(static_cast<size_t>(std::max(DataSize(td.data()), 1)));
        ASSERT_EQ(RandomData(td.data(), value.data(), rng), noErr);
        ASSERT_EQ(v.SetData(value.data(), td.data(), false), noErr);
        // The old model must be freed with the TD it was made with, so this comes before both are
        // replaced.
        if (modelTD) FreeData(modelTD, model.data());
        // Copies only the flat bytes, handles included, so ownership of what they point at passes
        // to model. The value vector must not be freed with FreeData as well.
        model = value;
        modelTD = td.data();
        if (TDCode(modelTD) == tc::Void) {
            EXPECT_EQ(v.IsEmpty(), 1);
            continue;
        }
        // The buffer starts as zeros, so GetData finds null handles and not stray ones where it
        // stores strings and arrays.
        std::vector<uint8_t> back(value.size());
        ASSERT_EQ(v.GetData(back.data(), modelTD), noErr);
        EXPECT_TRUE(DataEqual(modelTD, back.data(), model.data()));
        FreeData(modelTD, back.data());
        QvVariant copy(v);
        EXPECT_EQ(QvVariant::Compare(copy, v), 0);
    }
    // The last value set is still owned by the model, since the loop frees only the one before it.
    if (modelTD) FreeData(modelTD, model.data());
}

// Data holding variants, walked by the generic data operations.
TEST_F(QvVariantTest, DataOperationsReachTheHooks) {
    // The generic operations find the variant through the cluster's TD, so the struct below must
    // lie in memory exactly as that TD describes: the I32 first, then the variant pointer.
    B clu = Clu({I32(), Variant()});
    struct {
        int32_t i;
        QvVariant* v;
    } a{1, nullptr}, b{0, nullptr};
    ASSERT_EQ(InitData(clu.data(), &a), noErr);
    EXPECT_EQ(a.v, nullptr);
    EXPECT_EQ(IsDefaultData(clu.data(), &a), 1);
    int32_t x = 42;
    // The destination is null here, so the call makes the variant as well as filling it. From then
    // on the cluster is no longer default.
    ASSERT_EQ(SetQvVariantFromData(&x, &kI32, 0, &a.v), noErr);
    ASSERT_NE(a.v, nullptr);
    EXPECT_EQ(IsDefaultData(clu.data(), &a), 0);
    ASSERT_EQ(CopyData(clu.data(), &a, &b), noErr);
    ASSERT_NE(b.v, nullptr);
    EXPECT_NE(b.v, a.v);
    EXPECT_EQ(QvVariant::Compare(*a.v, *b.v), 0);
    // Copying an empty variant over a held one leaves null.
    QvVariant* none = nullptr;
    // The variant that b held is given up and null is stored in its place, so only a is left to
    // dispose at the end.
    EXPECT_EQ(CopyQvVariant(none, &b.v), noErr);
    EXPECT_EQ(b.v, nullptr);
    // Setting the void type leaves the canonical null.
    QvVariant* c = nullptr;
    EXPECT_EQ(SetQvVariantFromData(nullptr, &BuiltinTDs[0], 0, &c), noErr);
    EXPECT_EQ(c, nullptr);
    EXPECT_GT(DisposeData(clu.data(), &a, reinterpret_cast<uint8_t*>(&a) + sizeof a), 0);
    EXPECT_EQ(a.v, nullptr);
}

TEST_F(QvVariantTest, VariantsToArray) {
    QvVariant vs[3];
    int32_t values[3] = {4, 5, 6};
    for (int i = 0; i < 3; i++) vs[i].SetData(&values[i], kI32, false);
    UHandle array = nullptr;
    // With a count of 0 no array is made and the handle stays null.
    EXPECT_EQ(QvVariantsToArray(vs, 0, &array), noErr);
    EXPECT_EQ(array, nullptr);
    ASSERT_EQ(QvVariantsToArray(vs, 3, &array), noErr);
    // The block starts with the element count and the elements follow it, so the value of variant
    // i is in words[i + 1]: 4 in words[1], 6 in words[3].
    int32_t* words = reinterpret_cast<int32_t*>(*array);
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(words[1], 4);
    EXPECT_EQ(words[3], 6);
    // A variant that is not of the first one's type stops the fill.
    LStrHandle s = Text("no");
    vs[1].SetData(&s, kString, false);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    // The array from the first call is passed in again, still holding 4, 5, 6. The fill stops at
    // the string in vs[1], so 4 is written and the rest reads 0: neither the old 5 and 6 nor the
    // value of vs[2], which would have fitted.
    EXPECT_EQ(QvVariantsToArray(vs, 3, &array), vaBadType);
    words = reinterpret_cast<int32_t*>(*array);
    EXPECT_EQ(words[1], 4);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(words[3], 0);
    DSDisposeHandle(array);
    EXPECT_EQ(QvVariantsToArray(vs, 3, nullptr), mgArgErr);  // "garray is null", not fatal
    EXPECT_EQ(UnsupportedVariantCallback(), mgNotSupported);
}

TEST_F(QvVariantTest, TypedSlotsKeepTheType) {
    const QvVariantIface& f = kQvVariantIface;
    QvVariant* v = NewQvVariant();
    double d = 0;
    v->SetData(&d, kDBL, false);
    // A typed setter converts to the type already held and does not change it: 5 goes into the DBL
    // variant as 5.0, and GetI32 converts it back.
    EXPECT_EQ(f.SetI32(v, 5), noErr);
    EXPECT_EQ(TDCode(v->td), tc::DBL);
    EXPECT_EQ(*reinterpret_cast<double*>(v->data), 5.0);
    int32_t i = 0;
    EXPECT_EQ(f.GetI32(v, &i), noErr);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(f.SetDBL(v, 2.25), noErr);
    double back = 0;
    EXPECT_EQ(f.GetDBL(v, &back), noErr);
    EXPECT_EQ(back, 2.25);
    float re = 1, im = 1;
    // 2.25 is exact in single precision, so the real part can be compared for equality. A real
    // number gives an imaginary part of 0, overwriting the 1 set before.
    EXPECT_EQ(f.GetCSG(v, &re, &im), noErr);
    EXPECT_EQ(re, 2.25f);
    EXPECT_EQ(im, 0.0f);
    // The 64-bit setter refuses a DBL, although the I32 setter has just converted into the same
    // variant.
    EXPECT_EQ(f.SetI64(v, 1), vaWrongAccessor);
    // Strings and empty variants refuse numbers; GetBool writes 0, GetI32
    // leaves its out value.
    QvVariant* e = NewQvVariant();
    EXPECT_EQ(f.SetI32(e, 5), vaWrongAccessor);
    LStrHandle s = Text("t");
    e->SetData(&s, kString, false);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    int32_t out = 77;
    EXPECT_EQ(f.GetBool(e, &out), vaWrongAccessor);
    EXPECT_EQ(out, 0);
    out = 77;
    EXPECT_EQ(f.GetI32(e, &out), vaWrongAccessor);
    EXPECT_EQ(out, 77);
    EXPECT_EQ(f.StringStub[2](e, 0), noErr);
    EXPECT_EQ(f.StringStub[0](v, 0), vaWrongAccessor);
    // Nested: the inner variant takes the accessor's type.
    QvVariant* n = Nested(&d, kDBL);
    // Unlike the direct case above, the inner DBL is replaced by a Boolean. Any nonzero value is
    // stored as true, so the 3 reads back as 1. Asking the nested Boolean for an I32 then gives
    // vaBadType, not vaWrongAccessor.
    EXPECT_EQ(f.SetBool(n, 3), noErr);
    QvVariant* inner = *reinterpret_cast<QvVariant**>(n->data);
    EXPECT_EQ(TDCode(inner->td), tc::Boolean);
    EXPECT_EQ(f.GetBool(n, &out), noErr);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(f.GetI32(n, &out), vaBadType);
    DisposeQvVariant(n);
    DisposeQvVariant(e);
    DisposeQvVariant(v);
}

TEST_F(QvVariantTest, CountsTransfersAndPlaceholders) {
    const QvVariantIface& f = kQvVariantIface;
    QvVariant* v = NewQvVariant();
    // Its own address serves as a value that is neither null nor a likely result. QueryInterface
    // must leave it as it is, while Reserved48 further down must set it to null.
    void* out = &out;
    EXPECT_EQ(f.QueryInterface(v, nullptr, &out), kQvIfaceFailure);
    EXPECT_EQ(out, &out);
    // AddRef and Release return 0 and not the new count, so the count is read from the field: 1 to
    // 2 here, and back to 1 after the Release.
    EXPECT_EQ(f.AddRef(v), 0);
    EXPECT_EQ(v->refCount, 2);
    EXPECT_EQ(f.Release(v), 0);
    EXPECT_EQ(f.Lock(v, 9), 0);
    EXPECT_EQ(f.Unlock(v), 0);
    EXPECT_EQ(f.Unlock(v), 0);  // below 0: a failed check
    // The lock count goes 1, 0, -1 over the three calls, and the last step makes one fatal report.
    // TearDown must find exactly that one.
    expectedReports = 1;
    EXPECT_EQ(v->lockCount, -1);
    EXPECT_EQ(f.Reserved36(v, 1, 2, 3, 4, 5, 6, 7), 1);
    EXPECT_EQ(f.Reserved44(v, 1, 2), kQvIfaceFailure);
    EXPECT_EQ(f.Reserved46(v, 1), 0);
    EXPECT_EQ(f.Reserved48(v, 1, &out), kQvIfaceFailure);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f.Reserved5x[3](v, 1, 2), kQvIfaceNotImplemented);
    // Transfers between two variants are deep copies in their direction.
    QvVariant* w = NewQvVariant();
    int32_t x = 3;
    w->SetData(&x, kI32, false);
    // PutInto copies from its first argument to its second, and GetFrom from its second to its
    // first. Both calls here fill v from w, and v is cleared in between so that the second has
    // something to do.
    EXPECT_EQ(f.PutInto(w, v), noErr);
    EXPECT_EQ(QvVariant::Compare(*v, *w), 0);
    EXPECT_EQ(f.Reserved47(w), 0);
    v->Clear();
    EXPECT_EQ(f.GetFrom(v, w), noErr);
    EXPECT_EQ(QvVariant::Compare(*v, *w), 0);
    EXPECT_EQ(f.PutInto(v, v), 0);
    // The count of w is 1, so this frees it, and w must not be used afterwards.
    EXPECT_EQ(f.Release(w), 0);  // destroys it
    // Arrays: dimensions and element counts.
    B a2 = Arr(DBL(), {-1, -1});
    UHandle none = nullptr;
    // A null array handle is an array with no elements: the TD still gives 2 dimensions, and each
    // has size 0. Indexes outside 0 to 1 give -1, which tells a missing dimension from an empty
    // one.
    v->SetData(&none, a2.data(), false);
    EXPECT_EQ(f.GetNumDims(v), 2);
    EXPECT_EQ(f.GetNumElements(v), 0);
    EXPECT_EQ(f.GetDimSize(v, 0), 0);
    EXPECT_EQ(f.GetDimSize(v, 1), 0);
    EXPECT_EQ(f.GetDimSize(v, 2), -1);
    EXPECT_EQ(f.GetDimSize(v, -1), -1);
    EXPECT_EQ(f.Destroy(v, kQvVariantFreeFlag), 0);
}

TEST_F(QvVariantTest, FlatGDataRoundTripAndRefusals) {
    B clu = Clu({I32("n"), Str(-1, "s")}, "c");
    struct {
        int32_t n;
        LStrHandle s;
    } value{-3, Text("flat")};
    QvVariant src;
    ASSERT_EQ(src.SetData(&value, clu.data(), false), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(value.s));
    UHandle data = nullptr, td = nullptr;
    ASSERT_EQ(QvVariantToFlatGData(&src, &data, &td), noErr);
    ASSERT_NE(td, nullptr);
    // The TD handle starts with a count of 16-bit words, and the TD follows at byte 4, beginning
    // with its own size in bytes. The two must agree: twice the word count is the byte size.
    EXPECT_EQ(2 * *reinterpret_cast<int32_t*>(*td), TDGetU16(*td + 4, 0));
    QvVariant* back = nullptr;
    ASSERT_EQ(FlatGDataToQvVariant(&data, &td, &back), noErr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(DataEqual(clu.data(), back->data, src.data));
    EXPECT_EQ(TDLabelled(back->td), 0);  // the top label is not carried
    // Too few bytes clear the variant held; a TD whose size is not its
    // word count, or no TD handle, gives 1 and changes nothing.
    int32_t count = *reinterpret_cast<int32_t*>(*data);
    *reinterpret_cast<int32_t*>(*data) = count - 1;
    // The byte count is one short of what the value needs. The TD passes its checks, so the read
    // begins, fails, and clears the variant that back held.
    EXPECT_EQ(FlatGDataToQvVariant(&data, &td, &back), mgArgErr);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(FlatGDataToQvVariant(nullptr, &td, &back), mgArgErr);
    *reinterpret_cast<int32_t*>(*data) = count;
    // Reads a good form again so that back holds a value. The refusals below happen before the
    // data is looked at, and have to leave that value in place.
    ASSERT_EQ(FlatGDataToQvVariant(&data, &td, &back), noErr);
    *reinterpret_cast<int32_t*>(*td) += 1;
    EXPECT_EQ(FlatGDataToQvVariant(&data, &td, &back), mgArgErr);
    EXPECT_NE(back, nullptr);
    EXPECT_EQ(FlatGDataToQvVariant(&data, nullptr, &back), mgArgErr);
    // A malformed TD of the right size is refused before use.
    *reinterpret_cast<int32_t*>(*td) -= 1;
    (*td)[4 + 2] = 0xEE;  // not a type code
    // The word count has been put back, so the size check passes and only the bad type code is
    // left to cause the refusal.
    EXPECT_EQ(FlatGDataToQvVariant(&data, &td, &back), mgArgErr);
    DisposeQvVariant(back);
    // The empty variant: the void TD and no data.
    ASSERT_EQ(QvVariantToFlatGData(nullptr, &data, &td), noErr);
    // Both handles are reused from the round trip above. The data count drops to 0, and the void
    // TD is 2 words, that is, 4 bytes.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*data), 0);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*td), 2);
    QvVariant* none = nullptr;
    EXPECT_EQ(FlatGDataToQvVariant(&data, &td, &none), noErr);
    EXPECT_EQ(none, nullptr);
    DSDisposeHandle(data);
    DSDisposeHandle(td);
}

TEST_F(QvVariantTest, FailedAllocationsLeaveNoLeak) {
    int32_t x = 5;
    // Allows one more allocation each round until the variant is made. A failed round must leave v
    // null, so there is nothing to dispose in it.
    for (int n = 0; n < 6; n++) {
        QvVariant* v = nullptr;
        MgErr err;
        {
            NoMemory fail(n);
            err = SetQvVariantFromData(&x, &kI32, 0, &v);
        }
        if (err == noErr) {
            ASSERT_NE(v, nullptr);
            DisposeQvVariant(v);
            break;
        }
        EXPECT_EQ(err, mFullErr);
        EXPECT_EQ(v, nullptr);
    }
}

TEST_F(QvVariantTest, CallbackTableHoldsTheEntries) {
    // Each number is an index into gGenCodeCallbacks. The routines have different signatures, so
    // they are cast to one pointer type to be listed and compared together.
    const std::pair<int, const void*> slots[] = {
        {518, reinterpret_cast<const void*>(CompareQvVariants)},
        {519, reinterpret_cast<const void*>(CopyQvVariant)},
        {520, reinterpret_cast<const void*>(DisposeQvVariantAt)},
        {521, reinterpret_cast<const void*>(FlatGDataToQvVariant)},
        {522, reinterpret_cast<const void*>(QvVariantToFlatGData)},
        {523, reinterpret_cast<const void*>(SetQvVariantFromData)},
        {524, reinterpret_cast<const void*>(GetQvVariantData)},
        {676, reinterpret_cast<const void*>(InitQvVariantData)},
        {677, reinterpret_cast<const void*>(DisposeQvVariant)},
        {678, reinterpret_cast<const void*>(QvVariantsToArray)},
        {689, reinterpret_cast<const void*>(UnsupportedVariantCallback)},
    };
    // A mismatch does not end the loop, and the message carries the slot number, so one run shows
    // every wrong entry.
    for (const auto& [slot, routine] : slots) EXPECT_EQ(gGenCodeCallbacks[slot], routine) << slot;
}
