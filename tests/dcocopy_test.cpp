// The sixteen copy kinds of a dco's value between two of its copies, each
// with the values its kind holds; the in-place kinds into small and
// missing destinations; the array of strings growing, shrinking and
// emptied; every failing allocation of the kinds that allocate, each
// leaving nothing unreachable; and the outputs of a subroutine VI copied
// into its caller's call record.
#include "qvsource/exec/dcocopy.h"

#include <gtest/gtest.h>

#include "mgsource/pathmgr.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/measuredata.h"
#include "tests/dsfixture.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::DcoSpec;
using dsfix::Spec;
using namespace tdb;

// One set-up dco of a value type and copy kind; copies 0 and 1 are the
// source and the destination.
struct OneDco {
    // The only data member. It is built from MakeSpec's result in the initialiser list, before the
    // constructor's body edits and sets up the dco.
    CodeDS f;
    // `more` runs before SetupCodeDataSpace, so the extra fields a kind needs, such as an array's
    // header size and dimensions, are in place before the space is set up.
    explicit OneDco(const B& value, uint8_t kind, const std::function<void(DCO*)>& more = nullptr)
        : f(MakeSpec(value, kind)) {
        if (more) more(f.Dco(0));
        EXPECT_EQ(SetupCodeDataSpace(f.D()), noErr);
    }
    // Static because it runs while f is still being built; the own-procedure test also calls it
    // without a OneDco.
    static Spec MakeSpec(const B& value, uint8_t kind) {
        Spec s;
        DcoSpec d;
        d.value = value;
        d.kind = kind;
        s.dcos = {d};
        return s;
    }
    VIDataSpace* D() { return f.D(); }
    DCO* Dco() { return f.Dco(0); }
    uint8_t* Src() { return static_cast<uint8_t*>(DCOCopyAt(D(), Dco(), 0)); }
    uint8_t* Dst() { return static_cast<uint8_t*>(DCOCopyAt(D(), Dco(), 1)); }
    MgErr Copy() { return DCOCopyValue(D(), Dco(), Src(), Dst()); }
    // Goes through memcpy because kind 12 puts a number at byte 1 and a handle at byte 5, where
    // reading through a typed pointer would be misaligned.
    template <typename T>
    T Get(uint8_t* p) {
        T v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    template <typename T>
    void Put(uint8_t* p, T v) {
        memcpy(p, &v, sizeof v);
    }
};

// Builds a count word followed by the numbers. `extra` enlarges the block without entering the
// count: four values with extra 8 give 4 + 16 + 8 = 28 bytes and a count of 4.
UHandle NumArray(std::vector<int32_t> values, int32_t extra = 0) {
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + 4 * values.size()) + extra);
    int32_t n = static_cast<int32_t>(values.size());
    memcpy(*h, &n, 4);
    memcpy(*h + 4, values.data(), 4 * values.size());
    return h;
}
// A null handle and an array of count 0 both read as empty, so a test that must tell them apart
// has to look at the handle itself.
std::vector<int32_t> Numbers(UHandle h) {
    if (!h) return {};
    int32_t n;
    memcpy(&n, *h, 4);
    std::vector<int32_t> v(static_cast<size_t>(n));
    memcpy(v.data(), *h + 4, 4 * v.size());
    return v;
}

// The array block holds a count and then one string handle per element: {"a", "bb"} takes 12
// bytes, with the count 2 at byte 0 and handles at 4 and 8. The strings are separate blocks, so
// disposing of the array handle alone does not release them.
UHandle StringArray(const std::vector<std::string>& texts) {
    UHandle h = DSNewHClr(static_cast<int32_t>(4 + 4 * texts.size()));
    int32_t n = static_cast<int32_t>(texts.size());
    memcpy(*h, &n, 4);
    for (size_t i = 0; i < texts.size(); ++i) {
        LStrHandle s = NewTestLStr(texts[i]);
        // Four bytes carry a whole handle only where pointers are 32 bits wide; the byte offsets
        // throughout these tests rest on that too.
        memcpy(*h + 4 + 4 * i, &s, 4);
    }
    return h;
}
std::vector<std::string> Texts(UHandle h) {
    std::vector<std::string> out;
    if (!h) return out;
    int32_t n;
    memcpy(&n, *h, 4);
    for (int32_t i = 0; i < n; ++i) {
        LStrHandle s;
        memcpy(&s, *h + 4 + 4 * i, 4);
        out.push_back(TestLStrText(s));
    }
    return out;
}

TEST(DCOCopyProcs, FixedSizeKinds) {
    struct Case {
        uint8_t kind;
        B value;
        int32_t bytes;
    } cases[] = {{1, U8(), 1}, {2, I16(), 2}, {3, I32(), 4}, {4, DBL(), 8}, {5, Clu({DBL(), DBL()}), 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        OneDco o(c.value, c.kind);
        memset(o.Src(), 0xAB, 16);
        // Cleared after the source is filled, so that an 0xAB found here later can only have come
        // from the copy, even where the 16-byte fill runs past a narrow value.
        memset(o.Dst(), 0, c.bytes);
        EXPECT_EQ(o.Copy(), noErr);
        for (int32_t i = 0; i < c.bytes; ++i) EXPECT_EQ(o.Dst()[i], 0xAB) << i;
    }
    // Kind 6: the dco's value size, inline up to 32 bytes, by block move
    // above; 0 copies nothing.
    for (int32_t size : {0, 3, 32, 33}) {
        SCOPED_TRACE(size);
        OneDco o(size ? Opaque(size, 1) : Clu({}), 6);
        ASSERT_EQ(o.Dco()->valueSize, size);
        // The bytes run from 1 to size, all different and none zero, so a shifted or partial copy
        // shows up as a mismatch.
        for (int32_t i = 0; i < size; ++i) o.Src()[i] = static_cast<uint8_t>(i + 1);
        // A guard byte just past the value. For size 0 it is the destination's first byte, and the
        // loops over the value check nothing, so it alone shows that nothing was written.
        uint8_t* after = o.Dst() + size;
        *after = 0x5A;
        EXPECT_EQ(o.Copy(), noErr);
        for (int32_t i = 0; i < size; ++i) EXPECT_EQ(o.Dst()[i], i + 1) << i;
        EXPECT_EQ(*after, 0x5A);
    }
}

TEST(DCOCopyProcs, HandleKinds) {
    // 0: a deep copy through the value's type.
    {
        OneDco o(Clu({I32(), Str()}), 0);
        o.Put<int32_t>(o.Src(), 7);
        LStrHandle s = NewTestLStr("deep");
        o.Put(o.Src() + 4, s);
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(o.Get<int32_t>(o.Dst()), 7);
        LStrHandle d = o.Get<LStrHandle>(o.Dst() + 4);
        // A different handle with the same text is what separates a deep copy from a copied
        // handle; a shallow one would leave both values owning one string.
        EXPECT_NE(d, s);
        EXPECT_EQ(TestLStrText(d), "deep");
    }
    // 7: a string handle, into a null destination and into one it has.
    {
        OneDco o(Str(), 7);
        o.Put(o.Src(), NewTestLStr("hello"));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(TestLStrText(o.Get<LStrHandle>(o.Dst())), "hello");
        o.Put(o.Src(), NewTestLStr("a longer text"));
        LStrHandle before = o.Get<LStrHandle>(o.Dst());
        EXPECT_EQ(o.Copy(), noErr);
        // The text grows from 5 to 13 characters, yet the handle must stay the same: the
        // destination's string is refilled, not replaced, so a handle taken earlier remains valid.
        EXPECT_EQ(o.Get<LStrHandle>(o.Dst()), before);
        EXPECT_EQ(TestLStrText(before), "a longer text");
    }
    // 8: a path.
    {
        OneDco o(Make(tc::Path, W32(-1)), 8);
        Path p = nullptr;
        const char text[] = "C:\\a\\b";
        // The length 6 counts the characters of C:\a\b without the terminating zero.
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text), 6, &p), noErr);
        o.Put(o.Src(), p);
        EXPECT_EQ(o.Copy(), noErr);
        Path q = o.Get<Path>(o.Dst());
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        EXPECT_EQ(FPathCmpLexical(p, q), 0);
    }
    // 9: a numeric array by its header, dimensions and element size.
    {
        // One dimension of 4-byte elements behind a 4-byte header: for {3, 4, 5} the copy has to
        // cover 4 + 3 * 4 = 16 bytes.
        OneDco o(Arr(I32()), 9, [](DCO* d) {
            d->arrayHeader = 4;
            d->dims = 1;
            d->elemSize = 4;
        });
        o.Put(o.Src(), NumArray({3, 4, 5}));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(Numbers(o.Get<UHandle>(o.Dst())), (std::vector<int32_t>{3, 4, 5}));
    }
    // 11: a waveform, converted within its kind.
    {
        OneDco o(WDT(1, WaveformCluster(1)), 11);
        MeasureDataSet(o.Src(), offsetof(MeasureData, t0), 1.5);
        MeasureDataSet(o.Src(), offsetof(MeasureData, dt), 0.25);
        EXPECT_EQ(o.Copy(), noErr);
        // 1.5 and 0.25 are exact in binary, so plain equality is enough here.
        EXPECT_EQ(MeasureDataGet<double>(o.Dst(), offsetof(MeasureData, t0)), 1.5);
        EXPECT_EQ(MeasureDataGet<double>(o.Dst(), offsetof(MeasureData, dt)), 0.25);
    }
    // 12: a byte, a word and a string handle at byte 5.
    {
        // The fields are packed without padding: the byte at 0, the number at 1 to 4 and the
        // handle at 5 to 8.
        OneDco o(Clu({U8(), I32(), Str()}), 12);
        o.Src()[0] = 1;
        o.Put<int32_t>(o.Src() + 1, 0x01020304);
        o.Put(o.Src() + 5, NewTestLStr("xy"));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(o.Dst()[0], 1);
        EXPECT_EQ(o.Get<int32_t>(o.Dst() + 1), 0x01020304);
        EXPECT_EQ(TestLStrText(o.Get<LStrHandle>(o.Dst() + 5)), "xy");
    }
}

TEST(DCOCopyProcs, InPlaceKindsIntoSmallAndMissingDestinations) {
    auto array = [](DCO* d) {
        d->arrayHeader = 4;
        d->dims = 1;
        d->elemSize = 4;
    };
    // 10: header + elements of the source's dimensions, into the destination.
    {
        OneDco o(Arr(I32()), 10, array);
        o.Put(o.Src(), NumArray({1, 2, 3, 4}));
        // 28 bytes where the source needs 4 + 4 * 4 = 20. Keeping the same handle shows that a
        // larger block is reused as it is.
        o.Put(o.Dst(), NumArray({9, 9, 9, 9}, 8));  // large enough: it stays
        UHandle kept = o.Get<UHandle>(o.Dst());
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(o.Get<UHandle>(o.Dst()), kept);
        EXPECT_EQ(Numbers(kept), (std::vector<int32_t>{1, 2, 3, 4}));
        // The slot holds the only reference apart from `kept`, so the block is disposed of before
        // the slot is overwritten.
        DSDisposeHandle(kept);
        // 8 bytes where 20 are needed. The handle is not compared this time, only the contents.
        o.Put(o.Dst(), NumArray({9}));  // too small: grown
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(Numbers(o.Get<UHandle>(o.Dst())), (std::vector<int32_t>{1, 2, 3, 4}));
        DSDisposeHandle(o.Get<UHandle>(o.Dst()));
        o.Put(o.Dst(), UHandle(nullptr));  // missing: made
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(Numbers(o.Get<UHandle>(o.Dst())), (std::vector<int32_t>{1, 2, 3, 4}));
        // A null source copies nothing.
        DSDisposeHandle(o.Get<UHandle>(o.Src()));
        o.Put(o.Src(), UHandle(nullptr));
        ReportRecorder rec;
        EXPECT_EQ(o.Copy(), noErr);
        // The missing source is reported, but the copy still answers noErr and the destination
        // keeps its former numbers.
        EXPECT_TRUE(rec.Saw("NULL source handle ??? why"));
        EXPECT_EQ(Numbers(o.Get<UHandle>(o.Dst())), (std::vector<int32_t>{1, 2, 3, 4}));
    }
    // 13: the count word and the characters.
    {
        OneDco o(Str(), 13);
        o.Put(o.Src(), NewTestLStr("abc"));
        // "z" occupies 4 + 1 = 5 bytes and "abc" needs 4 + 3 = 7, so this destination is too small
        // as well.
        o.Put(o.Dst(), NewTestLStr("z"));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(TestLStrText(o.Get<LStrHandle>(o.Dst())), "abc");
        DSDisposeHandle(o.Get<UHandle>(o.Dst()));
        o.Put(o.Dst(), UHandle(nullptr));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(TestLStrText(o.Get<LStrHandle>(o.Dst())), "abc");
        DSDisposeHandle(o.Get<UHandle>(o.Src()));
        o.Put(o.Src(), UHandle(nullptr));
        EXPECT_EQ(o.Copy(), noErr);
        EXPECT_EQ(TestLStrText(o.Get<LStrHandle>(o.Dst())), "abc");
    }
}

TEST(DCOCopyProcs, ArrayOfStrings) {
    OneDco o(Arr(Str()), 14);
    o.Put(o.Src(), StringArray({"a", "bb"}));
    o.Put(o.Dst(), StringArray({"x", "y", "z"}));
    {
        // The dropped string is freed: one block fewer.
        CountedMemory mem;
        EXPECT_EQ(o.Copy(), noErr);
        // Live gives the net change since mem was created. The destination goes from an array with
        // three strings, 4 blocks, to one with two, 3 blocks.
        EXPECT_EQ(mem.Live(), -1);
    }
    EXPECT_EQ(Texts(o.Get<UHandle>(o.Dst())), (std::vector<std::string>{"a", "bb"}));
    // Freed through the value's type so that the strings go along with the array; DSDisposeHandle
    // would release the array block only.
    FreeData(DCOValueTD(o.D(), o.Dco()), o.Src());
    o.Put(o.Src(), StringArray({"1", "22", "333", "4444"}));
    EXPECT_EQ(o.Copy(), noErr);
    EXPECT_EQ(Texts(o.Get<UHandle>(o.Dst())), (std::vector<std::string>{"1", "22", "333", "4444"}));
    // To no strings: the destination goes.
    FreeData(DCOValueTD(o.D(), o.Dco()), o.Src());
    // A real handle with count 0, not a null one. The null source follows below, and both must
    // leave the destination null.
    o.Put(o.Src(), StringArray({}));
    EXPECT_EQ(o.Copy(), noErr);
    EXPECT_EQ(o.Get<UHandle>(o.Dst()), nullptr);
    DSDisposeHandle(o.Get<UHandle>(o.Src()));
    o.Put(o.Src(), UHandle(nullptr));
    EXPECT_EQ(o.Copy(), noErr);
    EXPECT_EQ(o.Get<UHandle>(o.Dst()), nullptr);
}

// Globals, because the procedure is installed as a plain function address and cannot capture the
// test's variables.
MgErr gOwnResult = noErr;
void* gOwnArgs[4];
MgErr OwnCopy(VIDataSpace* ds, DCO* dco, void* src, void* dst) {
    gOwnArgs[0] = ds;
    gOwnArgs[1] = dco;
    gOwnArgs[2] = src;
    gOwnArgs[3] = dst;
    return gOwnResult;
}

TEST(DCOCopyProcs, TheVIsOwnProcedure) {
    Spec s = OneDco::MakeSpec(I32(), 15);
    CodeDS f(s);
    // Set before set-up, like the other kinds' extra fields. OneDco's hook receives only the dco,
    // while this needs f.Stub, so the test builds its CodeDS directly.
    f.Dco(0)->ownCopyProc = f.Stub(reinterpret_cast<const void*>(OwnCopy));
    ASSERT_EQ(SetupCodeDataSpace(f.D()), noErr);
    // Any value other than noErr would do: it shows that the procedure's own result comes back
    // from DCOCopyValue unchanged.
    gOwnResult = 42;
    void* src = DCOCopyAt(f.D(), f.Dco(0), 0);
    // Copy 3 rather than 1, so the procedure must be handed the very addresses passed in, not
    // those of a fixed pair of copies.
    void* dst = DCOCopyAt(f.D(), f.Dco(0), 3);
    EXPECT_EQ(DCOCopyValue(f.D(), f.Dco(0), src, dst), 42);
    EXPECT_EQ(gOwnArgs[0], f.D());
    EXPECT_EQ(gOwnArgs[1], f.Dco(0));
    EXPECT_EQ(gOwnArgs[2], src);
    EXPECT_EQ(gOwnArgs[3], dst);
}

// Every allocation of the kinds that allocate fails in turn: 2, and what
// the destination holds afterwards is all that was made.
TEST(DCOCopyProcs, FailingAllocations) {
    auto array = [](DCO* d) {
        d->arrayHeader = 4;
        d->dims = 1;
        d->elemSize = 4;
    };
    struct Case {
        const char* what;
        B value;
        uint8_t kind;
        std::function<void(DCO*)> more;
        // Separate from `more` because it needs the copies' storage, which is there only after
        // set-up.
        std::function<void(OneDco&)> fill;
    } cases[] = {
        {"0", Clu({Str(), Arr(I32())}), 0, nullptr,
         [](OneDco& o) {
             o.Put(o.Src(), NewTestLStr("deep"));
             o.Put(o.Src() + 4, NumArray({1, 2}));
         }},
        {"7", Str(), 7, nullptr, [](OneDco& o) { o.Put(o.Src(), NewTestLStr("hello")); }},
        {"8", Make(tc::Path, W32(-1)), 8, nullptr,
         [](OneDco& o) {
             Path p = nullptr;
             FTextToPath(reinterpret_cast<const uint8_t*>("C:\\x"), 4, &p);
             o.Put(o.Src(), p);
         }},
        {"9", Arr(I32()), 9, array, [](OneDco& o) { o.Put(o.Src(), NumArray({1, 2, 3})); }},
        {"10", Arr(I32()), 10, array, [](OneDco& o) { o.Put(o.Src(), NumArray({1, 2, 3})); }},
        {"13", Str(), 13, nullptr, [](OneDco& o) { o.Put(o.Src(), NewTestLStr("abc")); }},
        {"14", Arr(Str()), 14, nullptr, [](OneDco& o) { o.Put(o.Src(), StringArray({"a", "bb", "ccc"})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with no allocation allowed and permits one more each round, until the copy gets
        // all it needs and succeeds.
        for (int n = 0;; ++n) {
            SCOPED_TRACE(n);
            // Built afresh each round, so a failed copy's leftovers cannot help the next. Set-up
            // and fill stay outside the counted scope, where their allocations are neither refused
            // nor counted.
            OneDco o(c.value, c.kind, c.more);
            c.fill(o);
            MgErr err;
            int live;
            {
                CountedMemory mem(n);
                err = o.Copy();
                // Frees whatever the destination holds, after failure as after success, while mem
                // is still counting. A block the copy made but left unattached would keep live
                // above 0, and a half-built value must still be fit for FreeData.
                FreeData(DCOValueTD(o.D(), o.Dco()), o.Dst());
                live = mem.Live();
            }
            EXPECT_EQ(live, 0);
            // Tested after the live check, so the successful round is also checked for leftovers.
            if (err == noErr) break;
            EXPECT_EQ(err, mFullErr);
            // Keeps a copy that never succeeds from looping for ever.
            ASSERT_LT(n, 50);
        }
    }
}

}  // namespace
