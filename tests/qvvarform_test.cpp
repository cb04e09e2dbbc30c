// The engine form of a variant: the exact bytes of small forms, round trips
// through both readers, truncations, surplus inside T, malformed lists and
// TDs, and the nesting bound.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/standard.h"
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
