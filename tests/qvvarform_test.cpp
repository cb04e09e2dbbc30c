// The engine form of a variant: the exact bytes of small forms, round trips
// through both readers, truncations, surplus inside T, malformed lists and
// TDs, and the nesting bound.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/standard.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
const TD* const kI32 = BuiltinTDs[3];
const TD* const kVariantTD = BuiltinTDs[265];

using Source = ByteSource;
constexpr DataReadProc ReadFrom = ReadByteSource;

Bytes Flatten(const QvVariant* v) {
    Bytes out(static_cast<size_t>(FlattenQvVariant(v, nullptr, 0)));
    EXPECT_EQ(FlattenQvVariant(v, out.data(), 0), static_cast<int32_t>(out.size()));
    return out;
}

class QvVarFormTest : public ::testing::Test {
  protected:
    void SetUp() override { InitQvVariants(); }
    void TearDown() override { ExitQvVariants(); }
};

const Bytes kEmpty = {0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};

// An I32 1 with attribute "A" holding an empty variant.
const Bytes kI32WithA = {0, 0, 0, 0x21, 0, 4, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41,
                         0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};

LStrHandle NewName(const char* s) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(static_cast<int32_t>(strlen(s)) + 4));
    (*h)->cnt = static_cast<int32_t>(strlen(s));
    memcpy((*h)->str, s, strlen(s));
    return h;
}

}  // namespace

TEST_F(QvVarFormTest, TheSmallFormsByte) {
    EXPECT_EQ(Flatten(nullptr), kEmpty);
    QvVariant empty;
    EXPECT_EQ(Flatten(&empty), kEmpty);
    QvVariant v;
    int32_t one = 1;
    v.SetData(&one, kI32, false);
    LStrHandle a = NewName("A");
    QvVariant* none = nullptr;
    ASSERT_EQ(v.SetAttribute(a, &none, kVariantTD, nullptr), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(a));
    EXPECT_EQ(Flatten(&v), kI32WithA);
    // The native-order flag is the readers' alone: the writer's bytes stay.
    Bytes withFlag(kI32WithA.size());
    EXPECT_EQ(FlattenQvVariant(&v, withFlag.data(), 0x10), static_cast<int32_t>(withFlag.size()));
    EXPECT_EQ(withFlag, kI32WithA);
    // And back, by both readers.
    QvVariant* back = nullptr;
    EXPECT_EQ(UnflattenQvVariant(kI32WithA.data(), &back, static_cast<int32_t>(kI32WithA.size()), 0), 0x21);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QvVariant::Compare(*back, v), 0);
    DisposeQvVariant(back);
    back = nullptr;
    Source src{kI32WithA};
    EXPECT_EQ(UnflattenQvVariantRead(&back, ReadFrom, &src, 0), noErr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QvVariant::Compare(*back, v), 0);
    DisposeQvVariant(back);
    back = nullptr;
    EXPECT_EQ(UnflattenQvVariant(kEmpty.data(), &back, 12, 0), 12);
    EXPECT_EQ(back, nullptr);
}

TEST_F(QvVarFormTest, TruncationsSurplusAndMalformedForms) {
    for (size_t n = 0; n < kI32WithA.size(); n++) {
        Bytes cut(kI32WithA.begin(), kI32WithA.begin() + static_cast<long>(n));
        cut.resize(kI32WithA.size());  // the bytes are there, the length is short
        QvVariant* v = nullptr;
        EXPECT_EQ(UnflattenQvVariant(cut.data(), &v, static_cast<int32_t>(n), 0), static_cast<int32_t>(n) + 1) << n;
        EXPECT_EQ(v, nullptr);
    }
    // Without a destination a form is passed over (how the flattened-data
    // readers measure a value), a short one refused the same way.
    const int32_t whole = static_cast<int32_t>(kI32WithA.size());
    EXPECT_EQ(UnflattenQvVariant(kI32WithA.data(), nullptr, whole, 0), whole);
    EXPECT_EQ(UnflattenQvVariant(kI32WithA.data(), nullptr, whole - 1, 0), whole);
    EXPECT_EQ(UnFlatten(kI32WithA.data(), 0, kVariantTD, nullptr, whole, 0), whole);
    // Surplus inside T is passed over.
    Bytes surplus = kEmpty;
    surplus[3] = 15;
    surplus.insert(surplus.end(), {9, 9, 9});
    QvVariant* v = nullptr;
    EXPECT_EQ(UnflattenQvVariant(surplus.data(), &v, 15, 0), 15);
    EXPECT_EQ(v, nullptr);
    // A TD that is not one, an empty or repeated name.
    Bytes badTD = kEmpty;
    badTD[6] = 0xEE;
    EXPECT_EQ(UnflattenQvVariant(badTD.data(), &v, 12, 0), 13);
    Bytes twoA = {0, 0, 0, 0x2A, 0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0x41, 0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 1, 0x41, 0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};
    twoA[3] = static_cast<uint8_t>(twoA.size());
    EXPECT_EQ(UnflattenQvVariant(twoA.data(), &v, static_cast<int32_t>(twoA.size()), 0),
              static_cast<int32_t>(twoA.size()) + 1);
    // Out of order names are sorted.
    twoA[33] = 0x42;
    twoA[16] = 0x43;
    ASSERT_EQ(UnflattenQvVariant(twoA.data(), &v, static_cast<int32_t>(twoA.size()), 0),
              static_cast<int32_t>(twoA.size()));
    ASSERT_NE(v, nullptr);
    LStrHandle b = NewName("B");
    EXPECT_EQ(v->FindAttribute(b), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(b));
    DisposeQvVariant(v);
    // A list of 0 entries stored as none: the plain empty form.
    // Through a read routine, T below 4 is malformed.
    for (uint8_t t : {0, 3}) {
        Source src{{0, 0, 0, t}};
        QvVariant* r = nullptr;
        EXPECT_EQ(UnflattenQvVariantRead(&r, ReadFrom, &src, 0), mgArgErr);
        EXPECT_EQ(r, nullptr);
    }
    Source pass{surplus};
    EXPECT_EQ(UnflattenQvVariantRead(nullptr, ReadFrom, &pass, 0), noErr);
    EXPECT_EQ(pass.at, 15u);
}

// Variants in variants: 128 levels read, 129 do not.
TEST_F(QvVarFormTest, NestingIsBounded) {
    auto nested = [](int levels) {
        QvVariant* v = nullptr;
        int32_t x = 1;
        SetQvVariantFromData(&x, &kI32, 0, &v);
        for (int i = 1; i < levels; i++) {
            QvVariant* outer = nullptr;
            SetQvVariantFromData(&v, &kVariantTD, 0, &outer);
            DisposeQvVariant(v);
            v = outer;
        }
        Bytes b = Flatten(v);
        DisposeQvVariant(v);
        return b;
    };
    for (int levels : {128, 129}) {
        Bytes b = nested(levels);
        QvVariant* v = nullptr;
        int32_t n = static_cast<int32_t>(b.size());
        EXPECT_EQ(UnflattenQvVariant(b.data(), &v, n, 0), levels == 128 ? n : n + 1) << levels;
        EXPECT_EQ(v != nullptr, levels == 128);
        DisposeQvVariant(v);
    }
}

// The writer leaves every TD as it is: threads may flatten at once, the
// built-in TDs being constants.
TEST_F(QvVarFormTest, ThreadsFlattenAtOnce) {
    QvVariant shared;
    int32_t one = 1;
    shared.SetData(&one, kI32, false);
    Bytes expected = Flatten(&shared);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            QvVariant empty;
            for (int i = 0; i < 2000; i++) {
                uint8_t out[64];
                if (FlattenQvVariant(&empty, out, 0) != 12 || memcmp(out, kEmpty.data(), 12) != 0) bad++;
                int32_t n = FlattenQvVariant(&shared, out, 0);
                if (n != static_cast<int32_t>(expected.size()) || memcmp(out, expected.data(), expected.size()) != 0)
                    bad++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Every failed allocation of a read leaves no variant and no leak.
TEST_F(QvVarFormTest, FailedAllocationsOfAReadLeaveNothing) {
    for (int n = 0;; n++) {
        QvVariant* v = nullptr;
        int32_t used;
        {
            NoMemory fail(n);
            used = UnflattenQvVariant(kI32WithA.data(), &v, static_cast<int32_t>(kI32WithA.size()), 0);
        }
        if (used == static_cast<int32_t>(kI32WithA.size())) {
            ASSERT_NE(v, nullptr);
            DisposeQvVariant(v);
            break;
        }
        EXPECT_EQ(used, static_cast<int32_t>(kI32WithA.size()) + 1);
        EXPECT_EQ(v, nullptr);
    }
}

// A large T is checked against what the read routine still holds before
// the block for it is made.
TEST_F(QvVarFormTest, LargeFormsAskForTheBytesFirst) {
    SetFEnsureBytesLeftHook([](void* context, int32_t count) -> MgErr {
        Source* s = static_cast<Source*>(context);
        return s->at + static_cast<size_t>(count) <= s->bytes.size() ? noErr : fEOF;
    });
    Source src{{0x7F, 0xFF, 0xFF, 0xF0, 0, 4, 0, 0}};
    QvVariant* v = nullptr;
    {
        NoMemory fail;  // no allocation may be tried
        EXPECT_EQ(UnflattenQvVariantRead(&v, ReadFrom, &src, 0), fEOF);
    }
    EXPECT_EQ(v, nullptr);
    SetFEnsureBytesLeftHook(nullptr);
}

// TDs from outside that no variant may hold, or whose default value alone
// would take more than the board has, are refused before anything of their
// size is asked for.
size_t gLargestRequest = 0;
const MemAllocator kRecording = {
    [](size_t n) -> void* {
        gLargestRequest = std::max(gLargestRequest, n);
        return malloc(n);
    },
    [](void* p, size_t n) -> void* {
        gLargestRequest = std::max(gLargestRequest, n);
        return realloc(p, n);
    },
    free};

TEST_F(QvVarFormTest, TDsNoVariantMayHoldAreRefusedBeforeTheirSizeIsAskedFor) {
    struct Case {
        const char* what;
        Bytes td;
    };
    const Case cases[] = {
        {"the older 16-bit Boolean", {0, 4, 0, 0x20}},
        {"a cluster holding one", {0, 10, 0, 0x50, 0, 1, 0, 4, 0, 0x20}},
        {"a code the data comparison has no rule for", {0, 4, 0, 0x34}},
        {"a refnum of kind 6", {0, 8, 0, 0x70, 0, 6, 0, 0}},
        {"a fixed I32 array of 2^24", {0, 14, 0, 0x40, 0, 1, 0x81, 0, 0, 0, 0, 4, 0, 3}},
        {"bounded strings of 2^24 in an array of 8", {0, 18, 0, 0x40, 0, 1, 0x80, 0, 0, 8, 0, 8, 0, 0x30, 0x81, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes form = {0, 0, 0, 0};
        form.insert(form.end(), c.td.begin(), c.td.end());
        form.insert(form.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // data, then no attributes
        form[3] = static_cast<uint8_t>(form.size());
        int32_t n = static_cast<int32_t>(form.size());
        gLargestRequest = 0;
        MemSetAllocator(&kRecording);
        QvVariant* v = nullptr;
        int32_t used = UnflattenQvVariant(form.data(), &v, n, 0);
        Source src{form};
        QvVariant* r = nullptr;
        MgErr err = UnflattenQvVariantRead(&r, ReadFrom, &src, 0);
        MemSetAllocator(nullptr);
        EXPECT_EQ(used, n + 1) << c.what;
        EXPECT_EQ(err, mgArgErr) << c.what;
        EXPECT_EQ(v, nullptr) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_LT(gLargestRequest, size_t(1) << 20) << c.what;
    }
    // Just under the bound is a value like any other.
    const TD fine[] = {0, 14, 0, 0x40, 0, 1, 0x80, 0x10, 0, 0, 0, 4, 0, 2};  // 2^20 I16
    Bytes std(fine, fine + sizeof fine);
    TDStandardize(std.data(), 0);
    EXPECT_FALSE(FlatTDRefused(std.data()));
}

// A form of the type a variant already holds is read into its value: the
// value and the attributes are the form's, and a short form or a failed
// allocation still leaves nothing, neither the old value nor a leak.
TEST_F(QvVarFormTest, ReadingIntoAVariantOfTheSameType) {
    auto holdingI32 = [](int32_t x) {
        QvVariant* v = NewQvVariant();
        EXPECT_EQ(v->SetData(&x, kI32, false), noErr);
        LStrHandle old = NewName("old");
        EXPECT_EQ(v->SetAttribute(old, &x, kI32, nullptr), noErr);
        DSDisposeHandle(reinterpret_cast<UHandle>(old));
        return v;
    };
    {
        CountedMemory mem;
        QvVariant* v = holdingI32(5);
        ASSERT_EQ(UnflattenQvVariant(kI32WithA.data(), &v, static_cast<int32_t>(kI32WithA.size()), 0),
                  static_cast<int32_t>(kI32WithA.size()));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(Flatten(v), kI32WithA);
        DisposeQvVariant(v);
        // T says n: the form ends inside the TD, the value or the list.
        for (size_t n = 8; n < kI32WithA.size(); n++) {
            Bytes cut = kI32WithA;
            cut[3] = static_cast<uint8_t>(n);
            v = holdingI32(5);
            EXPECT_EQ(UnflattenQvVariant(cut.data(), &v, static_cast<int32_t>(n), 0), static_cast<int32_t>(n) + 1);
            EXPECT_EQ(v, nullptr) << n;
        }
        EXPECT_EQ(mem.Live(), 0);
    }
    // An array keeps its handle when the count stays.
    const uint8_t kArrayOfI32[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x03, 0};
    const TD* arrayTD = reinterpret_cast<const TD*>(kArrayOfI32);
    UHandle h = DSNewHClr(16);
    int32_t cells[4] = {3, 7, 8, 9};
    memcpy(*h, cells, 16);
    QvVariant* src = NewQvVariant();
    ASSERT_EQ(src->SetData(&h, arrayTD, false), noErr);
    cells[1] = 1;
    memcpy(*h, cells, 16);
    QvVariant* dst = NewQvVariant();
    ASSERT_EQ(dst->SetData(&h, arrayTD, false), noErr);
    DSDisposeHandle(h);
    UHandle held;
    memcpy(&held, dst->data, 4);
    Bytes form = Flatten(src);
    ASSERT_EQ(UnflattenQvVariant(form.data(), &dst, static_cast<int32_t>(form.size()), 0),
              static_cast<int32_t>(form.size()));
    EXPECT_EQ(QvVariant::Compare(*src, *dst), 0);
    UHandle now;
    memcpy(&now, dst->data, 4);
    EXPECT_EQ(now, held);
    DisposeQvVariant(src);
    DisposeQvVariant(dst);
    for (int n = 0;; n++) {
        QvVariant* v = holdingI32(6);
        int32_t used;
        {
            NoMemory fail(n);
            used = UnflattenQvVariant(kI32WithA.data(), &v, static_cast<int32_t>(kI32WithA.size()), 0);
        }
        if (used == static_cast<int32_t>(kI32WithA.size())) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(Flatten(v), kI32WithA);
            DisposeQvVariant(v);
            break;
        }
        EXPECT_EQ(used, static_cast<int32_t>(kI32WithA.size()) + 1);
        EXPECT_EQ(v, nullptr);
    }
}

// ---- fixed arrays, hostile sizes and the budget of one read ----

namespace {

Bytes BE32(int32_t n) {
    uint32_t v = static_cast<uint32_t>(n);
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Counted(const std::string& s) { return Join({BE32(static_cast<int32_t>(s.size())), Bytes(s.begin(), s.end())}); }
const Bytes kNoAttributes = BE32(0);

// The engine form of a TD (built in standard order), its flattened data and
// its attribute list.
Bytes Form(const tdb::B& td, const Bytes& data, const Bytes& attributes = kNoAttributes) {
    Bytes f = Join({BE32(0), td, data, attributes});
    Bytes t = BE32(static_cast<int32_t>(f.size()));
    std::copy(t.begin(), t.end(), f.begin());
    return f;
}
tdb::B StdTD(const std::function<tdb::B()>& make) {
    tdb::Big big;
    return make();
}

}  // namespace

// Elements a fixed array's sizes make live are made before they are read
// (a fixed string gets its handle), and those they leave out are disposed.
// Before, a peer's form of a preallocated array of fixed strings reached
// the reader's "fixed string without its handle" check, which stops the
// engine. Each form reads by both readers, and again into the variant that
// holds it, to what the writer writes of the same value.
TEST_F(QvVarFormTest, FixedArraysOfFixedStringsFromAPeer) {
    using namespace tdb;
    const int32_t b5 = static_cast<int32_t>(0x80000005u);
    Bytes hi = Counted("hi"), yo = Counted("yo");
    Bytes hiBounded = Join({BE32(5), {'h', 'i', 0, 0, 0}});
    B strings = StdTD([] { return Arr(Str(5), {3}); });
    Bytes twoStrings = Join({BE32(2), hi, yo});
    Bytes oneVariant = Form(strings, twoStrings);
    struct Case {
        const char* what;
        Bytes form, written;  // written: empty when the writer writes the form itself
    } cases[] = {
        {"String(5)[3]", oneVariant, {}},
        {"bounded String(5)[3]", Form(StdTD([&] { return Arr(Str(b5), {3}); }), Join({BE32(2), hiBounded, hiBounded})), {}},
        {"String33(6)[3]", Form(StdTD([] { return Arr(Str(6, {}, tc::String33), {3}); }), Join({BE32(1), hi})), {}},
        {"{String(5), I32}[3]", Form(StdTD([] { return Arr(Clu({Str(5), I32()}), {3}); }),
                                      Join({BE32(2), hi, BE32(7), yo, BE32(8)})), {}},
        {"String(5)[2, 3]", Form(StdTD([] { return Arr(Str(5), {2, 3}); }), Join({BE32(2), BE32(2), hi, yo, yo, hi})), {}},
        {"more elements than the capacity", Form(strings, Join({BE32(5), hi, yo, hi, yo, hi})),
         Form(strings, Join({BE32(3), hi, yo, hi}))},
        {"inside a cluster", Form(StdTD([] { return Clu({I32(), Arr(Str(5), {3})}); }), Join({BE32(1), twoStrings})), {}},
        {"inside a variant in a variant", Form(StdTD([] { return Variant(); }), Form(StdTD([] { return Variant(); }), oneVariant)), {}},
        {"as an attribute value", Form(StdTD([] { return I32(); }), BE32(4), Join({BE32(1), Counted("A"), oneVariant})), {}},
        {"variants, one only in the data", Form(StdTD([] { return Arr(Variant(), {1}); }), Join({BE32(2), oneVariant, oneVariant})),
         Form(StdTD([] { return Arr(Variant(), {1}); }), Join({BE32(1), oneVariant}))},
    };
    ReportRecorder fatal;  // the fatal hook (DBSetFatalHook), counting
    CountedMemory mem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes& want = c.written.empty() ? c.form : c.written;
        int32_t n = static_cast<int32_t>(c.form.size());
        QvVariant* v = nullptr;
        ASSERT_EQ(UnflattenQvVariant(c.form.data(), &v, n, 0), n);
        EXPECT_EQ(Flatten(v), want);
        ASSERT_EQ(UnflattenQvVariant(c.form.data(), &v, n, 0), n);  // into its own type
        EXPECT_EQ(Flatten(v), want);
        Source src{c.form};
        QvVariant* r = nullptr;
        ASSERT_EQ(UnflattenQvVariantRead(&r, ReadFrom, &src, 0), noErr);
        EXPECT_EQ(Flatten(r), want);
        Source again{c.form};
        ASSERT_EQ(UnflattenQvVariantRead(&r, ReadFrom, &again, 0), noErr);
        EXPECT_EQ(Flatten(r), want);
        DisposeQvVariant(v);
        DisposeQvVariant(r);
    }
    EXPECT_EQ(fatal.Reports(), 0);
    EXPECT_EQ(mem.Live(), 0);
}

// A shorter form of the type a variant holds, read into it: the elements
// that stop being live are disposed, so nothing is left once it goes.
TEST_F(QvVarFormTest, AShorterFormIntoAPreallocatedArrayFreesWhatItDrops) {
    using namespace tdb;
    B td = StdTD([] { return Arr(Str(), {4}); });
    Bytes three = Form(td, Join({BE32(3), Counted("one"), Counted("two"), Counted("six")}));
    Bytes one = Form(td, Join({BE32(1), Counted("ten")}));
    int64_t before = MemAllocatedTotal();
    for (int routine = 0; routine < 2; ++routine) {
        QvVariant* v = nullptr;
        for (const Bytes* f : {&three, &one}) {
            if (routine) {
                Source src{*f};
                ASSERT_EQ(UnflattenQvVariantRead(&v, ReadFrom, &src, 0), noErr);
            } else {
                ASSERT_EQ(UnflattenQvVariant(f->data(), &v, static_cast<int32_t>(f->size()), 0),
                          static_cast<int32_t>(f->size()));
            }
        }
        EXPECT_EQ(Flatten(v), one);
        DisposeQvVariant(v);
        EXPECT_EQ(MemAllocatedTotal(), before) << routine;
    }
}

// Elements without data: sizes of 32768 x 8192 over a fixed [32768, 0]
// read in one run, in a form of a few bytes. Before, each such array took
// 2^28 steps of the reader.
TEST_F(QvVarFormTest, ArraysOfElementsWithoutDataReadAtOnce) {
    using namespace tdb;
    for (bool voids : {true, false}) {
        B td = StdTD([&] { return Clu(std::vector<B>(16, Arr(voids ? Void() : Clu({}), {32768, 0}))); });
        Bytes data;
        for (int k = 0; k < 16; ++k) data = Join({data, BE32(32768), BE32(8192)});
        Bytes form = Form(td, data);
        int32_t n = static_cast<int32_t>(form.size());
        auto readBoth = [&] {
            QvVariant* v = nullptr;
            UnflattenQvVariant(form.data(), &v, n, 0);
            Source src{form};
            QvVariant* r = nullptr;
            UnflattenQvVariantRead(&r, ReadFrom, &src, 0);
        };
        ASSERT_TRUE(EndsInChild(readBoth));
        QvVariant* v = nullptr;
        EXPECT_EQ(UnflattenQvVariant(form.data(), &v, n, 0), n);
        Source src{form};
        QvVariant* r = nullptr;
        EXPECT_EQ(UnflattenQvVariantRead(&r, ReadFrom, &src, 0), noErr);
        Bytes clipped;
        for (int k = 0; k < 16; ++k) clipped = Join({clipped, BE32(32768), BE32(0)});
        EXPECT_EQ(Flatten(v), Form(td, clipped));
        EXPECT_EQ(Flatten(r), Form(td, clipped));
        DisposeQvVariant(v);
        DisposeQvVariant(r);
    }
}

// The default values a read makes for the TDs it meets count against one
// budget: 20 attribute values, each a preallocated array of 16,000,000 I32
// (61 MiB, under the bound for one TD), are a malformed form of 600-odd
// bytes, not 1.2 GB kept. One such value reads.
TEST_F(QvVarFormTest, OneBudgetForTheDefaultValuesOfAWholeRead) {
    using namespace tdb;
    Bytes big = Form(StdTD([] { return Arr(I32(), {16000000}); }), BE32(0));
    auto withValues = [&](int count) {
        Bytes list = BE32(count);
        for (int i = 0; i < count; ++i) list = Join({list, Counted(std::string(1, static_cast<char>('A' + i))), big});
        return Form(StdTD([] { return I32(); }), BE32(1), list);
    };
    Bytes twenty = withValues(20), one = withValues(1);
    int32_t n = static_cast<int32_t>(twenty.size());
    EXPECT_LT(n, 700);
    int64_t before = MemAllocatedTotal();
    {
        CountedMemory mem;
        QvVariant* v = nullptr;
        EXPECT_EQ(UnflattenQvVariant(twenty.data(), &v, n, 0), n + 1);
        EXPECT_EQ(v, nullptr);
        Source src{twenty};
        EXPECT_EQ(UnflattenQvVariantRead(&v, ReadFrom, &src, 0), mgArgErr);
        EXPECT_EQ(v, nullptr);
        EXPECT_LE(mem.Largest(), size_t(64) << 20);
    }
    EXPECT_EQ(MemAllocatedTotal(), before);
    QvVariant* v = nullptr;
    ASSERT_EQ(UnflattenQvVariant(one.data(), &v, static_cast<int32_t>(one.size()), 0), static_cast<int32_t>(one.size()));
    EXPECT_EQ(Flatten(v), one);
    DisposeQvVariant(v);
    EXPECT_EQ(MemAllocatedTotal(), before);
}
