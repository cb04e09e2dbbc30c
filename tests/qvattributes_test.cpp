// The attribute list of a variant: order, replacement, deletion, listing,
// the callback entries over VI data, failed allocations, and a random
// sequence against a std::map.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvattributes.h"
#include "qvsource/data/qvvariant.h"
#include "tests/testsupport.h"

namespace {

const TD* const kI32 = BuiltinTDs[3];
const TD* const kDBL = BuiltinTDs[10];

// Owns a string handle for the length of a scope. The destructor disposes of it, so a Name must
// not be copied, or the handle would be freed twice.
struct Name {
    LStrHandle h = nullptr;
    explicit Name(const std::string& s) {
        // Four bytes for the count, then the characters with no terminator; an empty name is a
        // valid handle with a count of 0.
        h = reinterpret_cast<LStrHandle>(DSNewHClr(static_cast<int32_t>(s.size()) + 4));
        (*h)->cnt = static_cast<int32_t>(s.size());
        memcpy((*h)->str, s.data(), s.size());
    }
    ~Name() {
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
};

std::string Text(LStrHandle h) { return h ? std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt) : ""; }

// Reads the stored list directly and not through ListAttributes, so the tests see the order in
// which entries are kept. A variant without a list gives no names.
std::vector<std::string> Names(const QvVariant& v) {
    std::vector<std::string> out;
    if (!v.attributes) return out;
    const QvAttributeList* list = reinterpret_cast<const QvAttributeList*>(*v.attributes);
    for (int32_t i = 0; i < list->count; i++) out.push_back(Text(list->entry[i].name));
    return out;
}

void FailReport(const char* report) { ADD_FAILURE() << report; }

class QvAttributesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitQvVariants();
        // A fatal report from the library becomes a failure of the running test, even where the
        // return codes look right.
        DBSetFatalHook(FailReport);
    }
    void TearDown() override {
        DBSetFatalHook(nullptr);
        ExitQvVariants();
    }
};

}  // namespace

TEST_F(QvAttributesTest, SortedUniqueAndCaseSensitive) {
    QvVariant v;
    // replaced starts at a value the call never gives, so the check for 0 proves that it was
    // written.
    int32_t x = 1, replaced = 9;
    for (const char* n : {"b", "a", "c", "B"}) {
        Name name(n);
        EXPECT_EQ(v.SetAttribute(name.h, &x, kI32, &replaced), noErr);
        EXPECT_EQ(replaced, 0);
    }
    // Names are ordered by byte value, so the capital B (0x42) comes before a (0x61), and B and b
    // are two attributes.
    EXPECT_EQ(Names(v), (std::vector<std::string>{"B", "a", "b", "c"}));
    Name b("b");
    x = 7;
    EXPECT_EQ(v.SetAttribute(b.h, &x, kI32, &replaced), noErr);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(Names(v).size(), 4u);
    double d = 0;
    // The value was stored as an I32 and is read as a DBL, so the read converts 7 to 7.0.
    EXPECT_EQ(v.GetAttribute(b.h, &d, kDBL), noErr);
    EXPECT_EQ(d, 7.0);
    Name none("zz"), empty("");
    EXPECT_EQ(v.GetAttribute(none.h, &d, kDBL), vaNoAttribute);
    EXPECT_EQ(v.SetAttribute(empty.h, &x, kI32, &replaced), mgArgErr);
    EXPECT_EQ(v.SetAttribute(nullptr, &x, kI32, nullptr), mgArgErr);
    EXPECT_EQ(v.DeleteAttribute(empty.h), mgArgErr);
    EXPECT_EQ(v.DeleteAttribute(none.h), vaNoAttribute);
    EXPECT_EQ(v.HasAttribute(b.h), 1);
    // A name that is not found gives the complement of the index where it would go. zz sorts after
    // the four names present, hence ~4, which is -5.
    EXPECT_EQ(v.FindAttribute(none.h), ~4);
    QvVariant copy(v);
    EXPECT_EQ(QvVariant::Compare(copy, v), 0);
    // Deleting from the copy must leave v as it was; if the two shared a list they would still
    // compare equal.
    EXPECT_EQ(copy.DeleteAttribute(b.h), noErr);
    EXPECT_NE(QvVariant::Compare(copy, v), 0);
}

TEST_F(QvAttributesTest, DeletingTheLastLeavesNoList) {
    QvVariant v;
    Name a("A");
    int32_t x = 3;
    ASSERT_EQ(v.SetAttribute(a.h, &x, kI32, nullptr), noErr);
    EXPECT_EQ(v.IsEmpty(), 0);
    EXPECT_EQ(v.DeleteAttribute(a.h), noErr);
    EXPECT_EQ(v.attributes, nullptr);
    EXPECT_EQ(v.IsEmpty(), 1);
    // With no list the insertion point is 0, and ~0 is -1.
    EXPECT_EQ(v.FindAttribute(a.h), -1);
}

TEST_F(QvAttributesTest, CallbacksOverVIData) {
    QvVariant* v = nullptr;
    Name a("a"), empty("");
    int32_t x = 5;
    uint8_t flag = 9;
    // A failed store on a new variant leaves no variant.
    EXPECT_EQ(SetQvAttribute(&v, empty.h, &x, &kI32, 0, &flag), mgArgErr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(SetQvAttribute(&v, a.h, &x, &kI32, 0, &flag), noErr);
    ASSERT_NE(v, nullptr);
    // A null value with the variant TD stores an empty variant.
    Name e("e");
    QvVariant* nullValue = nullptr;
    EXPECT_EQ(SetQvAttribute(&v, e.h, &nullValue, nullptr, 0, &flag), noErr);
    QvVariant* got = nullptr;
    EXPECT_EQ(GetQvAttribute(&v, e.h, &got, nullptr, 0, &flag), noErr);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(got, nullptr);  // empty: destroyed and nulled
    // A null type asks for the value as a variant. The call makes one for the stored I32, and the
    // caller owns it and must dispose of it.
    EXPECT_EQ(GetQvAttribute(&v, a.h, &got, nullptr, 0, &flag), noErr);
    ASSERT_NE(got, nullptr);
    DisposeQvVariant(got);
    Name z("z");
    // With no place for a value the call only tells whether the attribute exists, through its
    // result and flag.
    EXPECT_EQ(GetQvAttribute(&v, a.h, nullptr, nullptr, 0, &flag), noErr);
    EXPECT_EQ(GetQvAttribute(&v, z.h, nullptr, nullptr, 0, &flag), vaNoAttribute);
    EXPECT_EQ(flag, 0);
    QvVariant* none = nullptr;
    // A null variant counts as one without attributes, so reading and deleting both answer that
    // there is no such attribute.
    EXPECT_EQ(GetQvAttribute(&none, a.h, nullptr, nullptr, 0, &flag), vaNoAttribute);
    EXPECT_EQ(DeleteQvAttribute(&none, a.h, &flag), vaNoAttribute);
    // An empty name removes them all; the variant, now empty, goes.
    EXPECT_EQ(DeleteQvAttribute(&v, empty.h, &flag), noErr);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(v, nullptr);
}

TEST_F(QvAttributesTest, ListingFitsTheArrays) {
    QvVariant v;
    int32_t x = 2;
    for (const char* n : {"y", "x"}) {
        Name name(n);
        v.SetAttribute(name.h, &x, kI32, nullptr);
    }
    Name e("e");
    QvVariant* nullValue = nullptr;
    v.SetAttribute(e.h, &nullValue, BuiltinTDs[265], nullptr);
    UHandle names = nullptr, values = nullptr;
    ASSERT_EQ(ListQvAttributes(&v, &names, &values), noErr);
    ASSERT_NE(names, nullptr);
    // An array handle starts with its int32 element count and the elements follow. Entry i of
    // names goes with entry i of values, in sorted order: e, x, y.
    int32_t* nw = reinterpret_cast<int32_t*>(*names);
    EXPECT_EQ(nw[0], 3);
    LStrHandle* nh = reinterpret_cast<LStrHandle*>(nw + 1);
    EXPECT_EQ(Text(nh[0]), "e");
    EXPECT_EQ(Text(nh[2]), "y");
    QvVariant** vh = reinterpret_cast<QvVariant**>(*values + 4);
    EXPECT_EQ(vh[0], nullptr);  // the empty value
    ASSERT_NE(vh[1], nullptr);
    // Fewer entries: the surplus goes; none: the arrays go.
    Name y("y");
    v.DeleteAttribute(y.h);
    // The handles from the first listing are passed in again and reused, so the call must also
    // free the name and the variant of the third element.
    ASSERT_EQ(v.ListAttributes(&names, &values), noErr);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*names), 2);
    QvVariant empty;
    ASSERT_EQ(ListQvAttributes(&empty, &names, &values), noErr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(values, nullptr);
    // An array that held no elements keeps its handle.
    UHandle zero = DSNewHClr(4);
    ASSERT_EQ(ListQvAttributes(&empty, &zero, nullptr), noErr);
    EXPECT_NE(zero, nullptr);
    // A null variant lists like an empty one.
    ASSERT_EQ(ListQvAttributes(nullptr, &zero, nullptr), noErr);
    if (zero) DSDisposeHandle(zero);
}

TEST_F(QvAttributesTest, FailedAllocationsKeepTheList) {
    int32_t x = 4;
    // Lets one more allocation succeed on each pass until storing b works, so each allocation in
    // SetAttribute gets its turn to fail.
    for (int n = 0;; n++) {
        QvVariant v;
        Name a("a"), b("b");
        ASSERT_EQ(v.SetAttribute(a.h, &x, kI32, nullptr), noErr);
        MgErr err;
        int32_t replaced = 5;
        {
            // The scope limits the failures to the one call under test; the names and the first
            // attribute are made with memory available.
            NoMemory fail(n);
            err = v.SetAttribute(b.h, &x, kI32, &replaced);
        }
        if (err == noErr) {
            EXPECT_EQ(Names(v), (std::vector<std::string>{"a", "b"}));
            UHandle names = nullptr, values = nullptr;
            // The two handles are kept from one failed listing to the next, so each try must cope
            // with whatever the last one left in them.
            for (int m = 0;; m++) {
                MgErr lerr;
                {
                    NoMemory fail2(m);
                    lerr = v.ListAttributes(&names, &values);
                }
                if (lerr == noErr) break;
                EXPECT_EQ(lerr, mFullErr);
            }
            EXPECT_EQ(*reinterpret_cast<int32_t*>(*values), 2);
            // Listing a null variant disposes of both arrays with their elements, which is how the
            // test frees them.
            ListQvAttributes(nullptr, &names, &values);
            break;
        }
        EXPECT_EQ(err, mFullErr);
        // The 5 is overwritten with 0 even when the call fails, and the list still holds just a.
        EXPECT_EQ(replaced, 0);
        EXPECT_EQ(Names(v), (std::vector<std::string>{"a"}));
    }
}

// Random sets and deletes against a map of name to value.
TEST_F(QvAttributesTest, RandomAgainstAMap) {
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(3);
    QvVariant v;
    std::map<std::string, double> model;
    for (int step = 0; step < 2000; step++) {
        // One or two equal letters from a to f, with the first often replaced by A to C. That
        // leaves just 33 possible names, so replacements and successful deletes happen often in
        // 2000 steps.
        std::string n(1 + rng() % 2, static_cast<char>('a' + rng() % 6));
        if (rng() % 3) n[0] = static_cast<char>('A' + rng() % 3);
        Name name(n);
        if (rng() % 3 == 0) {
            EXPECT_EQ(v.DeleteAttribute(name.h), model.erase(n) ? noErr : vaNoAttribute);
        } else {
            double d = static_cast<double>(rng() % 1000);
            int32_t replaced = -1;
            ASSERT_EQ(v.SetAttribute(name.h, &d, kDBL, &replaced), noErr);
            // Must be checked before the model takes the new value, or each name would look as if
            // it had been there already.
            EXPECT_EQ(replaced, model.count(n) ? 1 : 0);
            model[n] = d;
        }
        std::vector<std::string> keys;
        for (const auto& [k, val] : model) keys.push_back(k);
        // std::map orders strings by byte value with a prefix first, the same order the list must
        // keep, so the keys can be compared as they stand after each step.
        ASSERT_EQ(Names(v), keys);
    }
    for (const auto& [k, val] : model) {
        Name name(k);
        double d = -1;
        ASSERT_EQ(v.GetAttribute(name.h, &d, kDBL), noErr);
        EXPECT_EQ(d, val);
    }
}
