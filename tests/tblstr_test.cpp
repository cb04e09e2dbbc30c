// Counted-string objects: the slots as external code calls them, the
// setters, CopyToCString's bounds, the sink's forwarding and ownership,
// failed allocations, and the variant's string slots fed with both.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/tblstr.h"
#include "tests/testsupport.h"

namespace {

// Reads by count and not up to a zero byte, so embedded zeros survive the comparison. A missing
// handle and a handle of count 0 both come back as "", so tests that care which one it is look at
// str as well.
std::string Text(const TBLStr& s) {
    return s.str ? std::string(reinterpret_cast<const char*>((*s.str)->str), static_cast<size_t>((*s.str)->cnt)) : "";
}

}  // namespace

// Length reads 0 both before and after SetLength(0), so only str and the byte pointers can tell
// the missing handle from the empty one.
TEST(TBLStrTest, NewHasNoHandleAndSetLengthZeroMakesOne) {
    TBLStr s;
    const TBLStrIface& f = *s.iface;
    EXPECT_EQ(f.Length(&s), 0);
    EXPECT_EQ(f.Bytes(&s), nullptr);
    EXPECT_EQ(f.MutableBytes(&s), nullptr);
    ASSERT_EQ(f.SetLength(&s, 0, 7), 0);
    ASSERT_NE(s.str, nullptr);
    EXPECT_EQ((*s.str)->cnt, 0);
    EXPECT_NE(f.Bytes(&s), nullptr);
    EXPECT_EQ(f.MutableBytes(&s), f.Bytes(&s));
    // The empty string's handle is the count field alone: 4 bytes with no characters after it.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s.str)), 4);
}

TEST(TBLStrTest, NoCountingAndNoInterfaces) {
    TBLStr s("abc");
    // Preset to a known address, so that the check after the call shows a refused QueryInterface
    // leaves the caller's pointer as it was.
    void* out = &s;
    EXPECT_EQ(s.iface->QueryInterface(&s, nullptr, &out), comFailure);
    EXPECT_EQ(out, &s);
    EXPECT_EQ(s.iface->AddRef(&s), 0);
    EXPECT_EQ(s.iface->Release(&s), 0);
    // One Release more than there were AddRefs. The object must still hold its text and take a
    // SetLength afterwards, because releasing doesn't end its life; Destroy or the destructor
    // does.
    EXPECT_EQ(s.iface->Release(&s), 0);
    EXPECT_EQ(Text(s), "abc");
    EXPECT_EQ(s.iface->SetLength(&s, 2, 0), 0);
    EXPECT_EQ(Text(s), "ab");
}

TEST(TBLStrTest, ConstructorsAndSetters) {
    LStrHandle src = NewTestLStr("hello");
    {
        TBLStr fromHandle(src);
        // The constructor copies the handle and doesn't adopt it. Changing the source's first
        // letter below must not show in the object, and the test still has to dispose of src
        // itself.
        ASSERT_NE(fromHandle.str, src);
        EXPECT_EQ(Text(fromHandle), "hello");
        (*src)->str[0] = 'j';
        EXPECT_EQ(Text(fromHandle), "hello");
        // Setting an object from its own handle must keep the text. A setter that disposed of the
        // old handle before copying would read freed memory here.
        EXPECT_EQ(fromHandle.SetHandle(fromHandle.str), noErr);
        EXPECT_EQ(Text(fromHandle), "hello");
        EXPECT_EQ(fromHandle.SetHandle(nullptr), noErr);
        EXPECT_EQ(fromHandle.str, nullptr);
        // Clearing an object that already has no handle is no error.
        EXPECT_EQ(fromHandle.SetHandle(nullptr), noErr);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(src));

    // The C string constructor stops at the first zero byte and keeps "a". The counted one below
    // takes all 3 bytes, the zero included.
    TBLStr fromC("a\0b");
    EXPECT_EQ(Text(fromC), "a");
    TBLStr fromBytes("x\0y", 3);
    EXPECT_EQ(Text(fromBytes), std::string("x\0y", 3));
    // Length 0 or no bytes: no handle.
    struct Case {
        const void* bytes;
        int32_t n;
    } empties[] = {{"abc", 0}, {nullptr, 3}};
    for (const Case& c : empties) {
        // Starting from a text proves that an empty input drops the old handle instead of leaving
        // it in place.
        TBLStr s("before");
        EXPECT_EQ(s.SetBytes(c.bytes, c.n), noErr);
        EXPECT_EQ(s.str, nullptr);
        EXPECT_EQ(s.Length(), 0);
    }
    TBLStr s("before");
    // An empty C string leaves no handle, unlike SetLength with 0, which makes one of count 0.
    EXPECT_EQ(s.SetCString(""), noErr);
    EXPECT_EQ(s.str, nullptr);
    EXPECT_EQ(s.SetCString(nullptr), noErr);
    EXPECT_EQ(s.SetCString("again"), noErr);
    EXPECT_EQ(Text(s), "again");
}

// The capacity includes the zero byte: "abcdef" with capacity 4 gives "abc" and the zero, and
// capacity 1 leaves room for the zero alone.
TEST(TBLStrTest, CopyToCStringKeepsCapacityMinusOne) {
    struct Case {
        const char* text;  // null: no handle
        int32_t capacity;
        const char* want;
    } cases[] = {
        {"abcdef", 4, "abc"}, {nullptr, 4, ""},  {"abcdef", 1, ""},
        {"abc", 4, "abc"},    {"abc", 99, "abc"}, {"", 2, ""},
    };
    for (const Case& c : cases) {
        TBLStr s(c.text);
        char buf[16];
        // The filler makes stray writes visible: the byte after the terminator must still be '#'.
        // With "abc" and capacity 99 the copy has to stop at the string's own end, since the
        // buffer has only 16 bytes.
        memset(buf, '#', sizeof buf);
        s.CopyToCString(c.capacity, buf);
        EXPECT_STREQ(buf, c.want) << c.text << " " << c.capacity;
        EXPECT_EQ(buf[strlen(c.want) + 1], '#') << "wrote past the zero byte";
    }
}

TEST(TBLStrTest, CopyToCStringWithoutRoomIsAFailedCheck) {
    TBLStr s("abc");
    struct Case {
        int32_t capacity;
        bool buffer;
    } cases[] = {{0, true}, {-5, true}, {8, false}};
    for (const Case& c : cases) {
        // A new recorder for each case, so that the count of 1 below belongs to this call alone.
        ReportRecorder rec;
        char buf[4] = {'#', '#', '#', '#'};
        s.CopyToCString(c.capacity, c.buffer ? buf : nullptr);
        EXPECT_EQ(rec.Reports(), 1);
        EXPECT_TRUE(rec.Saw("TBLStr"));
        EXPECT_EQ(buf[0], '#');
    }
}

TEST(TBLStrTest, SetLengthOutOfMemoryKeepsTheOldContents) {
    TBLStr s("abc");
    TBLStr none;
    {
        NoMemory nm;
        // 4000 characters can't fit the handle made for "abc", so this call has to allocate and
        // fail. The object without a handle fails on its first allocation and must stay without
        // one.
        EXPECT_EQ(s.iface->SetLength(&s, 4000, 0), comFailure);
        EXPECT_EQ(none.iface->SetLength(&none, 1, 0), comFailure);
    }
    EXPECT_EQ(Text(s), "abc");
    EXPECT_EQ(none.str, nullptr);
    // These two run after the memory shortage has ended, so the length itself is refused.
    // INT32_MAX characters plus the 4-byte count would overflow a 32-bit size.
    EXPECT_EQ(s.iface->SetLength(&s, -1, 0), comFailure);
    EXPECT_EQ(s.iface->SetLength(&s, INT32_MAX, 0), comFailure);
    EXPECT_EQ(Text(s), "abc");
}

TEST(TBLStrTest, DestroyWithTheFreeFlagReturnsTheMemory) {
    CountedMemory mem;
    TBLStr* s = NewTBLStr();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->SetCString("some text"), noErr);
    // The object and its string handle are separate allocations, and both have to be gone for Live
    // to read 0.
    s->iface->Destroy(s, kTBLStrFreeFlag);
    EXPECT_EQ(mem.Live(), 0);

    // Without the flag only the handle goes.
    TBLStr onStack("more");
    // An object on the stack must not be given the free flag, as its own memory didn't come from
    // the allocator. Destroy leaves str null, so the destructor at the end of the test finds no
    // handle to dispose of twice.
    onStack.iface->Destroy(&onStack, 0);
    EXPECT_EQ(onStack.str, nullptr);
    EXPECT_EQ(mem.Live(), 0);
}

// Random operations against a std::string, the null handle included.
TEST(TBLStrTest, RandomOperationsMatchAString) {
    // The fixed seed makes a failing sequence repeat on the next run.
    std::mt19937 rng(20143);
    TBLStr s;
    std::string model;
    // Kept beside the model because an empty std::string stands for two states, no handle and a
    // handle of count 0.
    bool null = true;
    for (int step = 0; step < 4000; ++step) {
        int32_t n = static_cast<int32_t>(rng() % 40);
        std::string bytes(static_cast<size_t>(n), 0);
        for (char& ch : bytes) ch = static_cast<char>('a' + rng() % 26);
        switch (rng() % 5) {
            case 0:
                ASSERT_EQ(s.SetBytes(bytes.data(), n), noErr);
                model = bytes;
                null = n == 0;
                break;
            case 1:
                ASSERT_EQ(s.SetCString(bytes.c_str()), noErr);
                model = bytes;
                null = n == 0;
                break;
            case 2: {
                ASSERT_EQ(s.iface->SetLength(&s, n, 1), 0);
                uint8_t* p = s.iface->MutableBytes(&s);
                // New characters are not cleared: write them as a caller would.
                for (int32_t i = static_cast<int32_t>(model.size()); i < n; ++i) p[i] = static_cast<uint8_t>('A' + i % 26);
                // Kept characters come first, then capitals chosen by position, so that both sides
                // agree without sharing data. From "abcde", n = 8 gives "abcdeFGH" and n = 3 gives
                // "abc" with neither loop running.
                std::string grown = model.substr(0, std::min<size_t>(model.size(), static_cast<size_t>(n)));
                for (int32_t i = static_cast<int32_t>(grown.size()); i < n; ++i) grown += static_cast<char>('A' + i % 26);
                model = grown;
                // SetLength leaves a handle even for n = 0, where the three setters leave none.
                null = false;
                break;
            }
            case 3: {
                LStrHandle h = n ? NewTestLStr(bytes) : nullptr;
                ASSERT_EQ(s.SetHandle(h), noErr);
                // Disposed of before the checks below, which then prove that the object kept a
                // copy.
                if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
                model = bytes;
                null = n == 0;
                break;
            }
            default: {
                char buf[16];
                // Ranges from 1 to 16: never 0, which would be a failed check, and never more than
                // the buffer holds.
                int32_t cap = 1 + static_cast<int32_t>(rng() % 16);
                s.CopyToCString(cap, buf);
                ASSERT_EQ(std::string(buf), model.substr(0, static_cast<size_t>(cap - 1)));
            }
        }
        ASSERT_EQ(s.str == nullptr, null);
        ASSERT_EQ(s.iface->Length(&s), static_cast<int32_t>(model.size()));
        ASSERT_EQ(Text(s), model);
    }
}

TEST(FlexStringSinkTest, ForwardsToACopyItOwns) {
    LStrHandle caller = NewTestLStr("caller");
    FlexStringSink* k = NewFlexStringSink(caller);
    ASSERT_NE(k, nullptr);
    const FlexStringSinkIface& f = *k->iface;
    EXPECT_NE(k->Handle(), caller);
    EXPECT_EQ(f.Length(k), 6);
    EXPECT_EQ(memcmp(f.Bytes(k), "caller", 6), 0);
    EXPECT_EQ(f.QueryInterface(k, nullptr, nullptr), comFailure);
    EXPECT_EQ(f.AddRef(k), 0);
    EXPECT_EQ(f.Release(k), 0);
    ASSERT_EQ(f.SetLength(k, 3, 0), 0);
    // Writes exactly the 3 bytes the new length allows. The caller's handle must still read
    // "caller" afterwards, because the sink works on its own copy.
    memcpy(f.MutableBytes(k), "xyz", 3);
    EXPECT_EQ(f.Bytes(k), f.MutableBytes(k));
    EXPECT_EQ(Text(*k->str), "xyz");
    EXPECT_EQ(TestLStrText(caller), "caller");
    EXPECT_EQ(f.SetLength(k, -1, 0), comFailure);
    f.Destroy(k, kTBLStrFreeFlag);
    DSDisposeHandle(reinterpret_cast<UHandle>(caller));

    FlexStringSink* empty = NewFlexStringSink(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->iface->Length(empty), 0);
    EXPECT_EQ(empty->iface->Bytes(empty), nullptr);
    empty->iface->Destroy(empty, kTBLStrFreeFlag);
}

TEST(FlexStringSinkTest, EveryFailedAllocationLeavesNothing) {
    LStrHandle caller = NewTestLStr("caller");
    // The limit rises by one each round until creation succeeds, so each allocation on the way
    // gets its turn to fail. Live must be 0 after every round, including the last, where the sink
    // is destroyed before the count is read.
    for (int n = 0;; ++n) {
        CountedMemory mem(n);
        FlexStringSink* k = NewFlexStringSink(caller);
        if (k) {
            EXPECT_EQ(TestLStrText(k->Handle()), "caller");
            k->iface->Destroy(k, kTBLStrFreeFlag);
        }
        EXPECT_EQ(mem.Live(), 0) << n;
        if (k) break;
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(caller));
}

// The variant's string slots read and fill whichever string object they get.
TEST(TBLStrTest, VariantStringSlotsExchangeThroughBoth) {
    InitQvVariants();
    QvVariant v;
    LStrHandle none = nullptr;
    // A null string handle is accepted as the variant's starting value.
    ASSERT_EQ(v.SetData(&none, BuiltinTDs[15], false), noErr);

    TBLStr in("through the table");
    ASSERT_EQ(v.iface->SetString(&v, in.AsStringObject()), noErr);
    TBLStr out;
    ASSERT_EQ(v.iface->GetString(&v, out.AsStringObject()), noErr);
    EXPECT_EQ(Text(out), "through the table");

    FlexStringSink* k = NewFlexStringSink(nullptr);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(v.iface->GetString(&v, k->AsStringObject()), noErr);
    EXPECT_EQ(TestLStrText(k->Handle()), "through the table");
    // Shortens only the sink's string. Handing it back must store the 4 characters "thro", so the
    // variant has to go by the count in the object it is given.
    ASSERT_EQ(k->iface->SetLength(k, 4, 0), 0);
    ASSERT_EQ(v.iface->SetString(&v, k->AsStringObject()), noErr);
    k->iface->Destroy(k, kTBLStrFreeFlag);
    // out still holds the earlier, longer text, so this also checks that GetString replaces the
    // old contents.
    ASSERT_EQ(v.iface->GetString(&v, out.AsStringObject()), noErr);
    EXPECT_EQ(Text(out), "thro");

    // An empty string object empties the variant's string; reading an
    // empty one gives a handle of count 0.
    TBLStr empty;
    ASSERT_EQ(v.iface->SetString(&v, empty.AsStringObject()), noErr);
    ASSERT_EQ(v.iface->GetString(&v, out.AsStringObject()), noErr);
    ASSERT_NE(out.str, nullptr);
    EXPECT_EQ(out.Length(), 0);

    QvVariant number;
    int32_t one = 1;
    ASSERT_EQ(number.SetData(&one, BuiltinTDs[3], false), noErr);
    // A variant that holds a number refuses both string slots and doesn't convert.
    EXPECT_EQ(number.iface->SetString(&number, in.AsStringObject()), vaWrongAccessor);
    EXPECT_EQ(number.iface->GetString(&number, out.AsStringObject()), vaWrongAccessor);
    ExitQvVariants();
}
