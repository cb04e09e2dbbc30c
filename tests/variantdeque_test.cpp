// The element store: the take operations and their edge cases, the
// notifier's put, counted arrays and their release through slot 55, a
// random run against a std::deque, and every failed allocation of the
// operations that copy in or out.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/data/variantdeque.h"
#include "tests/testsupport.h"

namespace {

// MakeValue passes kString with the address of an LStrHandle and kI32 with the address of an
// int32_t, so each index must go on naming the descriptor of that C type.
const TD* const kI32 = BuiltinTDs[3];
const TD* const kString = BuiltinTDs[15];

// The element text, read without allocating; "<void>" for an empty one.
std::string TextOf(const QvVariant& v) {
    if (!v.td) return "<void>";
    LStrHandle h;
    // The handle is held inline in v.data and is only borrowed here: the variant still owns it, so
    // it must not be disposed. The type is not checked beyond null, so use this on string variants
    // only.
    memcpy(&h, v.data, sizeof h);
    return TestLStrText(h);
}

std::vector<std::string> Contents(VariantDeque& d) {
    std::vector<std::string> out;
    // Index 0 is the front, so the result compares directly with a list of texts written front to
    // back.
    for (int32_t i = 0; i < d.Size(); ++i) out.push_back(TextOf(d.At(i)));
    return out;
}

// A string variant with one attribute, so that every copy is deep in
// several places. False when an allocation failed.
bool MakeValue(QvVariant& v, const std::string& text) {
    // On success v holds the text and an attribute "mark" with the text's length, 3 for "abc".
    // False can also come after SetData has succeeded, and then v has its text but no mark.
    LStrHandle s = nullptr;
    if (LStrHSet(&s, static_cast<int32_t>(text.size()), text.data()) != noErr) return false;
    MgErr err = v.SetData(&s, kString, false);
    // Disposed before err is looked at, so that a failed SetData does not leak the handle; the
    // tests that expect Live() to be 0 depend on this.
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    if (err != noErr) return false;
    LStrHandle name = nullptr;
    if (LStrHSet(&name, 4, "mark") != noErr) return false;
    int32_t mark = static_cast<int32_t>(text.size());
    err = v.SetAttribute(name, &mark, kI32, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return err == noErr;
}

QvVariant Value(const std::string& text) {
    QvVariant v;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller goes on with an incomplete variant.
    EXPECT_TRUE(MakeValue(v, text));
    return v;
}

void Fill(VariantDeque& d, std::initializer_list<const char*> texts) {
    for (const char* t : texts) d.PushBack(Value(t));
}

// A test's own stores and variants are destroyed when its body ends, which is before TearDown, so
// none of them outlives ExitQvVariants.
class VariantDequeTest : public ::testing::Test {
  protected:
    void SetUp() override { InitQvVariants(); }
    void TearDown() override { ExitQvVariants(); }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(VariantDequeTest, TakeOperationsOnFilledAndEmptyStores) {
    // An empty result from op means that nothing came out, and the check of the text is skipped.
    // PushFront replaces the front element, so a, b, c becomes z, b, c; Prepend is the operation
    // that inserts.
    struct Case {
        const char* name;
        std::function<std::string(VariantDeque&)> op;  // what came out
        Texts after;
    } cases[] = {
        {"TakeFront", [](VariantDeque& d) { return TextOf(d.TakeFront(0)); }, {"b", "c"}},
        {"TakeFront peek", [](VariantDeque& d) { return TextOf(d.TakeFront(1)); }, {"a", "b", "c"}},
        {"TakeFrontNew",
         [](VariantDeque& d) {
             // The store's own address serves as a non-null marker that is never dereferenced. It
             // shows that the call overwrites the pointer whatever it held before.
             QvVariant* v = reinterpret_cast<QvVariant*>(&d);
             d.TakeFrontNew(&v, 0);
             std::string t = TextOf(*v);
             // Released through the interface with the free flag, while the peek case below uses
             // DisposeQvVariant. The Live() check after each case covers both ways.
             v->iface->Destroy(v, kQvVariantFreeFlag);
             return t;
         },
         {"b", "c"}},
        {"TakeFrontNew peek",
         [](VariantDeque& d) {
             QvVariant* v = nullptr;
             d.TakeFrontNew(&v, 1);
             std::string t = TextOf(*v);
             DisposeQvVariant(v);
             return t;
         },
         {"a", "b", "c"}},
        {"TakeFrontShared",
         [](VariantDeque& d) {
             QvVariant* a = nullptr;
             d.TakeFrontShared(&a);
             int32_t n;
             // The element count is an int32_t in the four bytes before the first element. With
             // one shared element "a" the text becomes "1a", which is what the loop below expects.
             memcpy(&n, reinterpret_cast<uint8_t*>(a) - 4, 4);
             std::string t = std::to_string(n) + TextOf(a[0]);
             a->iface->Destroy(a, kQvVariantFreeFlag | kQvVariantArrayFlag);
             return t;
         },
         {"a", "b", "c"}},
        {"ReplaceAll", [](VariantDeque& d) { d.ReplaceAll(Value("z")); return std::string(); }, {"z"}},
        {"PushFront", [](VariantDeque& d) { d.PushFront(Value("z")); return std::string(); }, {"z", "b", "c"}},
    };
    for (const Case& c : cases) {
        CountedMemory mem;
        {
            // The inner scope destroys the store before mem.Live() is read; otherwise its elements
            // would still count as live.
            VariantDeque d;
            Fill(d, {"a", "b", "c"});
            std::string got = c.op(d);
            if (!got.empty()) {
                EXPECT_EQ(got, strncmp(c.name, "TakeFrontShared", 15) == 0 ? "1a" : "a") << c.name;
            }
            EXPECT_EQ(Contents(d), c.after) << c.name;
            EXPECT_EQ(d.Size(), static_cast<int32_t>(c.after.size()));
        }
        EXPECT_EQ(mem.Live(), 0) << c.name;
    }

    // An empty store: the taking operations answer null and change nothing;
    // the puts make the one element.
    VariantDeque d;
    // Again a non-null marker, so that the null expected below must have been written by the call.
    QvVariant* v = reinterpret_cast<QvVariant*>(&d);
    d.TakeFrontNew(&v, 0);
    EXPECT_EQ(v, nullptr);
    v = reinterpret_cast<QvVariant*>(&d);
    d.TakeFrontShared(&v);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(d.Size(), 0);
    d.PushFront(Value("first"));
    EXPECT_EQ(Contents(d), Texts{"first"});
    d.Clear();
    d.ReplaceAll(Value("only"));
    EXPECT_EQ(Contents(d), Texts{"only"});
}

// The front's attributes and value are the store's own: changing what came
// out leaves the stored element alone.
TEST_F(VariantDequeTest, CopiesAreDeep) {
    VariantDeque d;
    QvVariant source = Value("abc");
    d.PushBack(source);
    ASSERT_TRUE(MakeValue(source, "changed"));
    // A peek, so the element stays in the store for the Front() checks below.
    QvVariant out = d.TakeFront(1);
    ASSERT_TRUE(MakeValue(out, "also changed"));
    EXPECT_EQ(TextOf(d.Front()), "abc");
    EXPECT_EQ(QvVariant::Compare(d.Front(), Value("abc")), 0);
}

TEST_F(VariantDequeTest, TakeFrontOfAnEmptyStoreIsAFailedCheck) {
    ReportRecorder rec;
    VariantDeque d;
    QvVariant v = d.TakeFront(0);
    EXPECT_EQ(v.IsEmpty(), 1);
    d.PopFront();
    d.PopBack();
    // One report each from TakeFront, PopFront and PopBack.
    EXPECT_EQ(rec.Reports(), 3);
    EXPECT_TRUE(rec.Saw("VariantDeque"));
    EXPECT_EQ(d.Size(), 0);
}

TEST_F(VariantDequeTest, CountedArraysAreReleasedWhole) {
    CountedMemory mem;
    for (int32_t n : {0, 1, 5}) {
        QvVariant* a = NewQvVariantArray(n);
        ASSERT_NE(a, nullptr);
        // Element i gets i + 1 letters, so an array of 5 holds texts of 1 to 5 letters, and every
        // element owns memory that the release must reach.
        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(MakeValue(a[i], std::string(static_cast<size_t>(i + 1), 'x')));
        int32_t count;
        memcpy(&count, reinterpret_cast<uint8_t*>(a) - 4, 4);
        EXPECT_EQ(count, n);
        // Slot 55 as compiled code calls it.
        if (n) a->iface->Destroy(a, 3);
        else DestroyQvVariant(a, 3);
    }
    EXPECT_EQ(mem.Live(), 0);
    EXPECT_EQ(NewQvVariantArray(-1), nullptr);
    // This count is 268435455. Times any element size above 8 bytes, it passes INT32_MAX, so the
    // size must be refused and not wrap to a small block.
    EXPECT_EQ(NewQvVariantArray(INT32_MAX / 8), nullptr);
}

// Random operations against a std::deque of the same texts.
TEST_F(VariantDequeTest, RandomOperationsMatchADeque) {
    // The seed is fixed so that a failing step can be reached again.
    std::mt19937 rng(2143);
    CountedMemory mem;
    {
        VariantDeque d;
        std::deque<std::string> model;
        for (int step = 0; step < 3000; ++step) {
            std::string text(1 + rng() % 12, static_cast<char>('a' + rng() % 26));
            bool peek = rng() % 2;
            std::string took;
            // Three cases in ten add an element and the removals roughly balance them. ReplaceAll
            // runs in about 1 step of 80 and Clear in 1 of 200, rare enough for the store to grow
            // between them.
            switch (rng() % 10) {
                case 0:
                case 1:
                    d.PushBack(Value(text));
                    model.push_back(text);
                    break;
                case 2:
                    d.Prepend(Value(text));
                    model.push_front(text);
                    break;
                case 3:
                    // Popping an empty store is a failed check, which has its own test. The model
                    // can answer for the store because the sizes were found equal after the step
                    // before.
                    if (model.empty()) break;
                    d.PopFront();
                    model.pop_front();
                    break;
                case 4:
                    if (model.empty()) break;
                    d.PopBack();
                    model.pop_back();
                    break;
                case 5:
                    if (model.empty()) break;
                    ASSERT_EQ(TextOf(d.TakeFront(peek)), model.front());
                    if (!peek) model.pop_front();
                    break;
                case 6: {
                    QvVariant* v = nullptr;
                    d.TakeFrontNew(&v, peek);
                    // Unlike the pops, this also runs on an empty store, where null is the right
                    // answer.
                    ASSERT_EQ(v == nullptr, model.empty());
                    if (!v) break;
                    ASSERT_EQ(TextOf(*v), model.front());
                    DisposeQvVariant(v);
                    if (!peek) model.pop_front();
                    break;
                }
                case 7:
                    d.PushFront(Value(text));
                    // PushFront takes the place of the front element; only on an empty store does
                    // it add one.
                    if (!model.empty()) model.pop_front();
                    model.push_front(text);
                    break;
                case 8:
                    if (rng() % 8) break;
                    d.ReplaceAll(Value(text));
                    model.assign(1, text);
                    break;
                default:
                    if (rng() % 20 == 0) {
                        d.Clear();
                        model.clear();
                    }
            }
            ASSERT_EQ(d.Size(), static_cast<int32_t>(model.size()));
            // Comparing everything after each step makes the reported step the one that broke the
            // order, not a later one that happened to notice.
            ASSERT_EQ(Contents(d), Texts(model.begin(), model.end())) << step;
        }
    }
    EXPECT_EQ(mem.Live(), 0);
}

// Fails the Nth allocation of each copying operation for every N, on a
// store that is full (so that a push must grow it): either the operation
// completes, or QVExcept with 2 leaves the store as it was; nothing leaks.
TEST_F(VariantDequeTest, EveryFailedAllocationLeavesTheStoreAsItWas) {
    const Texts start = {"a", "b", "c", "d"};
    struct Case {
        const char* name;
        std::function<void(VariantDeque&, const QvVariant&)> op;
        Texts after;
    } cases[] = {
        {"PushBack", [](VariantDeque& d, const QvVariant& v) { d.PushBack(v); }, {"a", "b", "c", "d", "new"}},
        {"Prepend", [](VariantDeque& d, const QvVariant& v) { d.Prepend(v); }, {"new", "a", "b", "c", "d"}},
        {"PushFront", [](VariantDeque& d, const QvVariant& v) { d.PushFront(v); }, {"new", "b", "c", "d"}},
        {"PushFrontNewBlock", [](VariantDeque& d, const QvVariant& v) { d.PushFrontNewBlock(v); },
         {"new", "b", "c", "d"}},
        {"ReplaceAll", [](VariantDeque& d, const QvVariant& v) { d.ReplaceAll(v); }, {"new"}},
        {"TakeFront",
         [](VariantDeque& d, const QvVariant&) { EXPECT_EQ(TextOf(d.TakeFront(0)), "a"); },
         {"b", "c", "d"}},
        {"TakeFrontNew",
         [](VariantDeque& d, const QvVariant&) {
             QvVariant* v = nullptr;
             try {
                 d.TakeFrontNew(&v, 0);
             } catch (const QVExcept&) {
                 // A call that throws must leave the caller nothing to release. The rethrow lets
                 // the loop below count the failure and check the store.
                 EXPECT_EQ(v, nullptr);
                 throw;
             }
             DisposeQvVariant(v);
         },
         {"b", "c", "d"}},
        {"TakeFrontShared",
         [](VariantDeque& d, const QvVariant&) {
             QvVariant* a = nullptr;
             try {
                 d.TakeFrontShared(&a);
             } catch (const QVExcept&) {
                 EXPECT_EQ(a, nullptr);
                 throw;
             }
             a->iface->Destroy(a, 3);
         },
         {"a", "b", "c", "d"}},
    };
    // What the set-up takes, so that the failures start after it.
    auto setUp = [&](VariantDeque& d, QvVariant& v) {
        // An allocation failure shows up in two ways, false from MakeValue and QVExcept from
        // PushBack; both become false here.
        try {
            for (const std::string& t : start) {
                QvVariant e;
                if (!MakeValue(e, t)) return false;
                d.PushBack(e);
            }
        } catch (const QVExcept&) {
            return false;
        }
        return MakeValue(v, "new");
    };
    int setUpAllocs = 0;
    // Raises the limit from 0 until the set-up first succeeds, which gives the number of
    // allocations it needs. If that were 12, the cases below would run with limits 12, 13, 14 and
    // so on, and each failure would fall inside the operation under test.
    for (;; ++setUpAllocs) {
        CountedMemory mem(setUpAllocs);
        VariantDeque d;
        QvVariant v;
        if (setUp(d, v)) break;
    }
    for (const Case& c : cases) {
        int failures = 0;
        // Each pass builds a new store and allows one allocation more, until the operation
        // completes. The bound of 100 stops an operation that never does.
        for (int n = 0;; ++n) {
            bool done = false;
            {
                CountedMemory mem(setUpAllocs + n);
                {
                    VariantDeque d;
                    QvVariant v;
                    ASSERT_TRUE(setUp(d, v)) << c.name;
                    try {
                        c.op(d, v);
                        done = true;
                        EXPECT_EQ(Contents(d), c.after) << c.name << " " << n;
                    } catch (const QVExcept& e) {
                        ++failures;
                        EXPECT_EQ(e.ErrorCode(), mFullErr) << c.name << " " << n;
                        EXPECT_EQ(Contents(d), start) << c.name << " " << n;
                        // Equal texts alone would not show an element that had lost its
                        // attributes.
                        for (int32_t i = 0; i < d.Size(); ++i) EXPECT_NE(d.At(i).attributes, nullptr) << c.name;
                    }
                }
                EXPECT_EQ(mem.Live(), 0) << c.name << " " << n;
            }
            if (done) break;
            ASSERT_LT(n, 100) << c.name;
        }
        // Without at least one failure the operation never met a refused allocation, and the
        // checks in the catch block would have proved nothing.
        EXPECT_GT(failures, 0) << c.name;
    }
}
