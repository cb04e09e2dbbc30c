// The small string primitives: number texts and their widths, the
// floating forms over every numeric kind, line picking, slice comparison,
// leading-string and true/false recognition (null elements, strides,
// remainders into slices and into the input's own handle), the character
// classes of all 256 bytes, the copies between long, C and short strings,
// failed allocations, and a slot called from generated code.
#include "qvsource/exec/strgprims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "platform/lowregion.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/slotchunk.h"
#include "tests/testsupport.h"

namespace {

// Runs the string primitives over tables of cases and compares the resulting texts, slices and
// flags with values written out here or computed by a helper. Results land in a long-string
// handle, held by Result or placed in a LowPage, and are mostly reused from case to case, so
// replacing an old text is exercised as well. Several tests feed a handle's own bytes back as
// input to the call that rewrites it. The last two run the primitives without memory and look them
// up in the callback table.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// A literal passed to U or N becomes a temporary std::string that lives to the end of the full
// expression. That is enough for a call, but a pointer from U that is kept longer needs a named
// string.
int32_t N(const std::string& s) { return static_cast<int32_t>(s.size()); }

// A result handle that the test frees.
struct Result {
    LStrHandle h = nullptr;
    // The handle can still be null here, for instance when the picked line was empty.
    ~Result() { DSDisposeHandle(reinterpret_cast<UHandle>(h)); }
    std::string Text() const { return TestLStrText(h); }
};

// A page of the low region for records that compiled code would address
// (slices are tagged with bit 31 of their address).
struct LowPage {
    // The member is set before the constructor's body runs, so the body can clear the page.
    // Clearing it makes every handle placed there start as null.
    uint8_t* p = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowData));
    LowPage() { std::memset(p, 0, kLowPageSize); }
    ~LowPage() { LowRegionFree(p); }
    template <class T>
    T* At(size_t offset) {
        // Offsets are chosen by hand and nothing checks for overlap: the tests put a handle at 0,
        // small outputs from 8 and arrays from 256.
        return reinterpret_cast<T*>(p + offset);
    }
};
uint32_t HandleDest(LStrHandle* h) { return Word(h); }
// Bit 31 tells a slice destination from a handle destination, which works only while real
// addresses stay below 0x80000000; hence the low page.
uint32_t SliceDest(StrSlice* s) { return Word(s) | 0x80000000u; }

TEST(StrgPrims, IntegerTexts) {
    Result r;
    // The last argument is the number of bytes kept from the value: one byte of 0xFFFFFFFF is FF,
    // which the width 4 then fills up with zeros.
    ASSERT_EQ(NumToHexString(4, 0xFFFFFFFF, &r.h, 1), noErr);
    EXPECT_EQ(r.Text(), "00FF");
    // The width is a minimum, so 2 does not cut the eight digits.
    ASSERT_EQ(NumToHexString(2, 0xFFFFFFFF, &r.h, 4), noErr);
    EXPECT_EQ(r.Text(), "FFFFFFFF");
    // Two bytes keep 0x2345 and drop the leading 1; three bytes, in the next call, hold the whole
    // number.
    ASSERT_EQ(NumToHexString(0, 0x12345, &r.h, 2), noErr);
    EXPECT_EQ(r.Text(), "2345");
    ASSERT_EQ(NumToHexString(0, 0x12345, &r.h, 3), noErr);
    EXPECT_EQ(r.Text(), "12345");
    ASSERT_EQ(NumToOctString(4, 8, &r.h, 4), noErr);
    EXPECT_EQ(r.Text(), "0010");
    // One byte of 0x1FF is 0xFF, which is 377 in octal.
    ASSERT_EQ(NumToOctString(0, 0x1FF, &r.h, 1), noErr);
    EXPECT_EQ(r.Text(), "377");
    // Decimal texts are filled with spaces, and the sign counts towards the width: three spaces
    // and -42 make 6.
    ASSERT_EQ(NumToDecString(6, -42, &r.h), noErr);
    EXPECT_EQ(r.Text(), "   -42");
    ASSERT_EQ(NumToDecString(0, -42, &r.h), noErr);
    EXPECT_EQ(r.Text(), "-42");
    ASSERT_EQ(NumToUDecString(12, 4294967295u, &r.h), noErr);
    EXPECT_EQ(r.Text(), "  4294967295");
    // The smallest value has no positive counterpart in 32 bits, so a plain negation before
    // printing would overflow.
    ASSERT_EQ(NumToDecString(0, INT32_MIN, &r.h), noErr);
    EXPECT_EQ(r.Text(), "-2147483648");

    // The width is the low half of its word, signed.
    const struct {
        int32_t width;
        size_t length;
    } widths[] = {{-32768, 2}, {-1, 2}, {0, 2}, {1, 2}, {3, 3}, {32767, 32767}, {0x18000, 2}, {0x10005, 5}};
    for (const auto& w : widths) {
        // 0x18000 has the low half 0x8000, which is -32768 when signed, so 17 keeps its natural 2
        // characters; 0x10005 has the low half 5 and gives three spaces and 17.
        ASSERT_EQ(NumToDecString(w.width, 17, &r.h), noErr);
        std::string t = r.Text();
        EXPECT_EQ(t.size(), w.length) << w.width;
        EXPECT_EQ(t.substr(t.size() - 2), "17");
        // The first character that is not a space stands two from the end, so the filling is all
        // on the left.
        EXPECT_EQ(t.find_first_not_of(' '), t.size() - 2) << w.width;
        // 15 is 17 in octal, so the octal text has the same natural length of 2 and can share the
        // table of lengths.
        ASSERT_EQ(NumToOctString(w.width, 15, &r.h, 4), noErr);
        t = r.Text();
        EXPECT_EQ(t.size(), w.length) << w.width;
        EXPECT_EQ(t.find_first_not_of('0'), t.size() - 2) << w.width;
    }
}

// The value 2.5 (or -2.5, or 42 for integers) in a numeric kind.
std::vector<uint8_t> ValueOf(NumKind kind) {
    std::vector<uint8_t> v(32, 0);
    // Unsigned kinds get 42 because a negative value would not fit them, signed integers get -42
    // to bring in the sign, and the remaining kinds get -2.5, which has a fraction as well.
    double d = NumKindClass(kind) == kNumClassUnsigned ? 42 : NumKindClass(kind) == kNumClassSigned ? -42 : -2.5;
    ConvertNum(kNumDbl, &d, kind, v.data());
    return v;
}

// The text the number-text routine gives for a code, right-aligned.
std::string Expected(NumKind kind, const void* value, int32_t code, uint8_t dp, int32_t width) {
    char buf[256];
    // The call fills buf and returns the length. It is an argument of the std::string constructor,
    // so it has finished before the constructor copies from buf.
    std::string t(buf, static_cast<size_t>(NumToTextDecPt(value, kind, code, buf, 256, dp, nullptr)));
    // A text longer than the width is returned whole.
    return width > static_cast<int32_t>(t.size()) ? std::string(static_cast<size_t>(width) - t.size(), ' ') + t : t;
}

TEST(StrgPrims, FloatingFormsOverEveryKind) {
    uint8_t saved = gDecimalPoint;
    // A comma makes the system's decimal point differ from the plain one, so a form that ignores
    // its sys argument fails.
    gDecimalPoint = ',';
    typedef MgErr (*Form)(int32_t, int32_t, Bool32, LStrHandle*, NumKind, const void*);
    const struct {
        Form f;
        const char* name;
        // Maps a precision to the code that NumToTextDecPt takes. Precision 3 becomes 4 for exp,
        // -3 for frac and 134 for eng. At 200 the codes stop at 63, -63 and 162, and at -1 they
        // are 1, 0 and 131.
        int32_t (*code)(int32_t precision);
    } forms[] = {
        {NumToExpString, "exp", [](int32_t p) { return p < 0 ? 1 : std::min(p + 1, 63); }},
        {NumToFracString, "frac", [](int32_t p) { return p < 0 ? 0 : std::max(-p, -63); }},
        {NumToEngString, "eng", [](int32_t p) { return std::clamp(131 + p, 131, 162); }},
    };
    Result r;
    // Stepping by one relies on the kinds being numbered without gaps from kNumI8 to kNumCExt.
    for (NumKind kind = kNumI8; kind <= kNumCExt; kind = static_cast<NumKind>(kind + 1)) {
        std::vector<uint8_t> v = ValueOf(kind);
        for (const auto& form : forms)
            for (int32_t precision : {-1, 0, 3, 63, 200})
                for (Bool32 sys : {0, 1})
                    for (int32_t width : {0, 40}) {
                        ASSERT_EQ(form.f(width, precision, sys, &r.h, kind, v.data()), noErr);
                        // The digits expected here come from NumToTextDecPt, so this loop tests
                        // the mapping of the precision, the choice of decimal point and the
                        // filling; the anchors below pin the digits.
                        EXPECT_EQ(r.Text(), Expected(kind, v.data(), form.code(precision), sys ? ',' : '.', width))
                            << form.name << " kind " << kind << " precision " << precision << " sys " << sys;
                    }
    }
    // Anchors in the texts themselves.
    double d = 1234.5678, half = 2.5, one = 1.5;
    const struct {
        Form f;
        int32_t width, precision;
        Bool32 sys;
        const double* value;
        const char* text;
    } anchors[] = {
        {NumToExpString, 0, -1, 0, &d, "1E+3"},       {NumToExpString, 0, 2, 0, &d, "1.23E+3"},
        {NumToFracString, 0, -1, 0, &d, "1235"},      {NumToFracString, 0, -1, 0, &half, "2"},
        {NumToFracString, 6, 1, 1, &one, "   1,5"},   {NumToFracString, 0, 1, 0, &one, "1.5"},
        {NumToEngString, 0, 2, 0, &d, "1.23E+3"},     {NumToEngString, 0, 0, 1, &one, "2E+0"},
        {NumToFracString, 0, 2, 0, nullptr, "0"},     {NumToFracString, 0, 0x10002, 0, &one, "1.50"},
    };
    for (const auto& a : anchors) {
        // The anchors also fix some edge cases. With no decimals 2.5 gives 2 and 1.5 gives 2, so
        // ties go to the even digit. A null value gives 0, and the precision 0x10002 acts as its
        // low half, 2.
        ASSERT_EQ(a.f(a.width, a.precision, a.sys, &r.h, kNumDbl, a.value), noErr);
        EXPECT_EQ(r.Text(), a.text);
    }
    gDecimalPoint = saved;
}

TEST(StrgPrims, PickLine) {
    // The CR LF pair ends one line and the lone CR another, so the text has the lines a, b and c,
    // numbered from 0.
    const std::string text = "a\r\nb\rc";
    const struct {
        int32_t n;
        const char* prefix;
        const char* line;
    } cases[] = {{0, "", "a"}, {1, "", "b"},       {2, "", "c"},  {5, "", ""},
                 {-1, "", ""}, {1, ">> ", ">> b"}, {-3, "p", "p"}};
    for (const auto& c : cases) {
        Result r;
        // The prefix is written even when the line does not exist: line -3 with the prefix p gives
        // just p.
        ASSERT_EQ(PickLine(static_cast<int32_t>(strlen(c.prefix)), U(c.prefix), c.n, N(text), U(text), &r.h), noErr);
        EXPECT_EQ(r.Text(), c.line) << c.n;
    }
    // LF, then CR: two line ends; an empty text has only empty lines.
    Result r;
    ASSERT_EQ(PickLine(0, nullptr, 2, 5, U("x\n\ry!"), &r.h), noErr);
    EXPECT_EQ(r.Text(), "y!");
    ASSERT_EQ(PickLine(0, nullptr, 0, 0, nullptr, &r.h), noErr);
    EXPECT_EQ(r.h, nullptr);  // length 0: as SetLStrLength leaves it

    // Prefix and text may lie in the result's own handle.
    r.h = NewTestLStr("pre:one\ntwo\nthree");
    // Both inputs point into the handle that receives the result, so their bytes must be used
    // before they are overwritten or the block moves. The prefix is the first 4 bytes and the text
    // is the remaining 13.
    ASSERT_EQ(PickLine(4, (*r.h)->str, 2, (*r.h)->cnt - 4, (*r.h)->str + 4, &r.h), noErr);
    EXPECT_EQ(r.Text(), "pre:three");
    ASSERT_EQ(PickLine(3, (*r.h)->str + 6, 0, (*r.h)->cnt, (*r.h)->str, &r.h), noErr);
    EXPECT_EQ(r.Text(), "reepre:three");
}

TEST(StrgPrims, StrSliceCompare) {
    // These are named because the slices below keep pointers into them for the whole test.
    std::string abc = "abc", abd = "abd", ab = "ab", hi = "\x80", lo = "\x01";
    StrSlice a{U(abc), 3, 1}, b{U(abd), 3, 1}, c{U(ab), 2, 1}, h{U(hi), 1, 1}, l{U(lo), 1, 1}, e{nullptr, 0, 1};
    EXPECT_EQ(StrSliceCompare(&a, &a), 0);
    // A null slice sorts before one that exists, and two nulls are equal.
    EXPECT_EQ(StrSliceCompare(nullptr, &a), -1);
    EXPECT_EQ(StrSliceCompare(&a, nullptr), 1);
    EXPECT_EQ(StrSliceCompare(nullptr, nullptr), 0);
    // The result is the difference of the first bytes that differ, not merely a sign.
    EXPECT_EQ(StrSliceCompare(&a, &b), 'c' - 'd');
    // When one text begins the other, the difference of the lengths decides: 2 - 3 = -1.
    EXPECT_EQ(StrSliceCompare(&c, &a), -1);
    EXPECT_EQ(StrSliceCompare(&a, &c), 1);
    // 0x80 - 0x01 = 0x7F; with signed bytes the result would be negative and the order reversed.
    EXPECT_EQ(StrSliceCompare(&h, &l), 0x7F);  // unsigned bytes
    EXPECT_EQ(StrSliceCompare(&e, &c), -2);
    StrSlice a2{reinterpret_cast<const uint8_t*>("abc"), 3, 7};
    // The third field differs, 7 against 1, and plays no part in the comparison.
    EXPECT_EQ(StrSliceCompare(&a, &a2), 0);
}

// Strings at a stride in the low page: {first, count, stride}.
ArraySlice* StringArray(LowPage& page, size_t at, const std::vector<LStrHandle>& items, int32_t stride) {
    ArraySlice* a = page.At<ArraySlice>(at);
    // The elements start 64 bytes after the header, which keeps them clear of it within the same
    // page.
    uint8_t* first = page.p + at + 64;
    // Copies 4 bytes per handle, the size of an address in these records. With a stride above 4
    // the gaps keep whatever an earlier case left there, so a walk that ignores the stride reads a
    // wrong element.
    for (size_t i = 0; i < items.size(); ++i) std::memcpy(first + i * static_cast<size_t>(stride), &items[i], 4);
    a->first = first;
    // An empty list gives a count of 0, though first still points into the page.
    a->dims[0] = ArraySliceDim{static_cast<int32_t>(items.size()), stride};
    return a;
}

TEST(StrgPrims, MatchFirstString) {
    LowPage page;
    LStrHandle x = NewTestLStr("x"), ab = NewTestLStr("ab"), a = NewTestLStr("a"), empty = NewTestLStr("");
    LStrHandle* rest = page.At<LStrHandle>(0);
    int32_t* index = page.At<int32_t>(8);
    StrSlice* slice = page.At<StrSlice>(16);
    std::string in = "abc";
    const struct {
        std::vector<LStrHandle> items;
        int32_t stride;
        int32_t index;
        const char* rest;
    } cases[] = {
        {{x, ab, a}, 4, 1, "c"},   {{x, ab, a}, 12, 1, "c"},  {{a, ab}, 8, 0, "bc"},  {{x, nullptr, ab}, 4, 1, "abc"},
        {{x, empty, ab}, 4, 1, "abc"}, {{x}, 4, -1, "abc"}, {{}, 4, -1, "abc"},
    };
    for (const auto& c : cases) {
        ArraySlice* arr = StringArray(page, 256, c.items, c.stride);
        // The first match in list order wins, not the longest: a before ab leaves bc. A null or
        // empty element matches everything and removes nothing, so its index is reported with the
        // whole input as remainder.
        ASSERT_EQ(MatchFirstString(N(in), U(in), arr, index, HandleDest(rest)), noErr);
        EXPECT_EQ(*index, c.index);
        EXPECT_EQ(TestLStrText(*rest), c.rest);
        // The index may be null. The same remainder is asked for as a slice this time, through a
        // destination tagged with bit 31.
        ASSERT_EQ(MatchFirstString(N(in), U(in), arr, nullptr, SliceDest(slice)), noErr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice->bytes), static_cast<size_t>(slice->length)), c.rest);
        EXPECT_EQ(slice->kind, 1);
    }
    // Neither the array nor the remainder's destination is required; without an array the index is
    // -1.
    ASSERT_EQ(MatchFirstString(N(in), U(in), nullptr, index, 0), noErr);
    EXPECT_EQ(*index, -1);
    // The input in the remainder's own handle.
    DSDisposeHandle(reinterpret_cast<UHandle>(*rest));
    *rest = NewTestLStr("abcdef");
    ArraySlice* arr = StringArray(page, 256, {x, ab}, 4);
    // The input is the very handle that takes the remainder, so cdef has to move down over the
    // matched ab within its own block.
    ASSERT_EQ(MatchFirstString((**rest)->cnt, (**rest)->str, arr, index, HandleDest(rest)), noErr);
    EXPECT_EQ(TestLStrText(*rest), "cdef");
    // The remainder's handle was reused by all the calls above, so freeing it once at the end is
    // enough.
    for (LStrHandle h : {x, ab, a, empty, *rest}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(StrgPrims, MatchTrueFalseString) {
    LowPage page;
    LStrHandle* rest = page.At<LStrHandle>(0);
    uint8_t* flag = page.At<uint8_t>(8);
    StrSlice* slice = page.At<StrSlice>(16);
    const struct {
        const char *input, *t, *f;
        uint8_t value;
        const char* rest;
    } cases[] = {
        {"yes!", "yes", "no", 1, "!"}, {"maybe", "yes", "no", 0, "maybe"}, {"no way", "yes", "no", 0, " way"},
        {"yesno", "yes", "yes", 1, "no"}, {"abc", "", "a", 1, "abc"},      {"abc", "x", "", 0, "abc"},
        {"ye", "yes", "no", 0, "ye"},
    };
    for (const auto& c : cases) {
        std::string in = c.input;
        *flag = 7;
        // The flag was set to 7 beforehand, so a call that forgets to write it on a mismatch is
        // caught.
        ASSERT_EQ(MatchTrueFalseString(N(in), U(in), static_cast<int32_t>(strlen(c.t)), U(c.t),
                                       static_cast<int32_t>(strlen(c.f)), U(c.f), flag, HandleDest(rest)),
                  noErr);
        // The true string is tried first: with yes for both, yesno gives 1, and an empty true
        // string beats a false string that would match. A flag of 0 can mean either a false match
        // or no match; for maybe, only the untouched remainder shows that nothing matched.
        EXPECT_EQ(*flag, c.value) << c.input;
        EXPECT_EQ(TestLStrText(*rest), c.rest) << c.input;
        ASSERT_EQ(MatchTrueFalseString(N(in), U(in), static_cast<int32_t>(strlen(c.t)), U(c.t),
                                       static_cast<int32_t>(strlen(c.f)), U(c.f), nullptr, SliceDest(slice)),
                  noErr);
        // The remainder is always a tail of the input, so its start is the input's end less its
        // length. Comparing addresses shows that the slice points into the input and is not a
        // copy.
        EXPECT_EQ(slice->bytes, U(in) + (N(in) - static_cast<int32_t>(strlen(c.rest))));
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(*rest));
    *rest = NewTestLStr("trueish");
    // The lengths 4 and 5 are those of true and false; the match is removed from the same handle
    // that receives ish.
    ASSERT_EQ(MatchTrueFalseString((**rest)->cnt, (**rest)->str, 4, U("true"), 5, U("false"), flag, HandleDest(rest)),
              noErr);
    EXPECT_EQ(*flag, 1);
    EXPECT_EQ(TestLStrText(*rest), "ish");
    DSDisposeHandle(reinterpret_cast<UHandle>(*rest));
}

TEST(StrgPrims, CharClassOfEveryByte) {
    for (int32_t c = 0; c < 256; ++c) {
        // The order of the tests matters: bytes from 128 up are settled before the character
        // predicates are asked, and whatever no test claims is a control character. 9 to 13 are
        // the tab through the carriage return.
        int32_t want = c >= 128                                 ? kCharOther
                       : IsDigit(c)                             ? kCharDigit
                       : IsUpper(c)                             ? kCharUpper
                       : IsLower(c)                             ? kCharLower
                       : IsPunct(c)                             ? kCharPunct
                       : c == ' ' || (c >= 9 && c <= 13)        ? kCharBlank
                                                                : kCharControl;
        EXPECT_EQ(CharClassOf(c), want) << c;
        EXPECT_EQ(CharClassOf(c + 0x3700), want) << c;  // the low 8 bits
        // Negative numbers count by their low 8 bits too: -256 + 65 is 0xFFFFFF41, which is
        // classed like 0x41.
        EXPECT_EQ(CharClassOf(-256 + c), want) << c;
    }
    // The loop compares with the named constants only and would still pass if these were
    // renumbered, so the numbers themselves are pinned here.
    EXPECT_EQ(CharClassOf('A'), 4);
    EXPECT_EQ(CharClassOf('_'), 6);
    EXPECT_EQ(CharClassOf('\t'), 2);
    EXPECT_EQ(CharClassOf(200), 0);
    EXPECT_EQ(CharClassOf(127), 1);
}

TEST(StrgPrims, SetLStrFromStr) {
    Result r;
    const char* c = "hello";
    uint8_t p[] = {3, 'a', 'b', 'c', 'z'};
    const void* cp = c;
    const void* pp = p;
    // With the direct flag the argument is the string itself; without it, the argument is the
    // address of a pointer to the string.
    ASSERT_EQ(SetLStrFromStr(c, &r.h, kStrFlagDirect), noErr);
    EXPECT_EQ(r.Text(), "hello");
    // The short string's length byte says 3, so the z after it must not be copied.
    ASSERT_EQ(SetLStrFromStr(&pp, &r.h, kStrFlagPStr), noErr);
    EXPECT_EQ(r.Text(), "abc");
    ASSERT_EQ(SetLStrFromStr(&cp, &r.h, 0), noErr);
    EXPECT_EQ(r.Text(), "hello");
    ASSERT_EQ(SetLStrFromStr(p, &r.h, kStrFlagPStr | kStrFlagDirect), noErr);
    EXPECT_EQ(r.Text(), "abc");
    const void* none = nullptr;
    // Here the pointer is valid but what it points to is null; the direct call further down passes
    // null itself. Both leave a null handle.
    ASSERT_EQ(SetLStrFromStr(&none, &r.h, 0), noErr);
    EXPECT_EQ(r.h, nullptr);
    // The handle is known to be null at this point, so it can be replaced without losing a block.
    r.h = NewTestLStr("x");
    ASSERT_EQ(SetLStrFromStr(nullptr, &r.h, kStrFlagDirect), noErr);
    EXPECT_EQ(r.h, nullptr);
    // A short string that lies in the destination itself.
    r.h = NewTestLStr(std::string("\x04wxyz tail"));
    // The source is the destination's own text: length byte 4, then wxyz. The four characters must
    // move down by one over the length byte, and the tail must go.
    ASSERT_EQ(SetLStrFromStr((*r.h)->str, &r.h, kStrFlagPStr | kStrFlagDirect), noErr);
    EXPECT_EQ(r.Text(), "wxyz");
}

TEST(StrgPrims, SetStrFromLStr) {
    LStrHandle s = NewTestLStr(std::string(300, 'q'));
    uint8_t buf[400];
    // A short string's length is a single byte, so 300 characters are cut to 255.
    ASSERT_EQ(SetStrFromLStr(s, buf, kStrFlagPStr | kStrFlagDirect), noErr);
    EXPECT_EQ(buf[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 255), std::string(255, 'q'));
    // The C form has no such limit: all 300 characters and the NUL go into the 400-byte buffer.
    ASSERT_EQ(SetStrFromLStr(s, buf, kStrFlagDirect), noErr);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(buf)), 300u);
    ASSERT_EQ(SetStrFromLStr(nullptr, buf, kStrFlagDirect), noErr);
    EXPECT_EQ(buf[0], 0);
    UHandle az = nullptr;
    // Without the direct flag the destination is a handle, created here because it is null. It
    // holds the length byte and 255 characters, 256 bytes in all.
    ASSERT_EQ(SetStrFromLStr(s, &az, kStrFlagPStr), noErr);
    ASSERT_NE(az, nullptr);
    EXPECT_EQ(AZGetHandleSize(az), 256);
    EXPECT_EQ((*az)[0], 255);
    // The same handle now has to grow to 300 characters and a NUL.
    ASSERT_EQ(SetStrFromLStr(s, &az, 0), noErr);
    EXPECT_EQ(AZGetHandleSize(az), 301);
    EXPECT_EQ((*az)[300], 0);
    // A null source still leaves one byte, the zero length, not a null handle.
    ASSERT_EQ(SetStrFromLStr(nullptr, &az, kStrFlagPStr), noErr);
    EXPECT_EQ(AZGetHandleSize(az), 1);
    EXPECT_EQ((*az)[0], 0);
    AZDisposeHandle(az);
    // A buffer over the source's own bytes.
    LStrHandle t = NewTestLStr("abcdef", 16);
    // The 4 bytes skipped are the string's count word.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(*t) + 4;
    // The destination begins one byte into the source: the length goes over b and the text to
    // bytes 2 to 7, two beyond the six source bytes. The text must therefore be moved up before
    // the length is written, and from a copy or back to front, or its own characters would be
    // lost.
    ASSERT_EQ(SetStrFromLStr(t, bytes + 1, kStrFlagPStr | kStrFlagDirect), noErr);
    EXPECT_EQ(bytes[1], 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 2), 6), "abcdef");
    DSDisposeHandle(reinterpret_cast<UHandle>(t));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

// Every primitive that allocates: 2 when it cannot, nothing left behind,
// and an existing output as it was.
TEST(StrgPrims, FailedAllocations) {
    LowPage page;
    LStrHandle* out = page.At<LStrHandle>(0);
    double d = 3.25;
    std::string in = "abc";
    LStrHandle ab = NewTestLStr("ab");
    ArraySlice* arr = StringArray(page, 256, {ab}, 4);
    const char* src = "source text";
    // Each entry is named by its slot number in the callback table. The functions hold references,
    // so the same call can be run once with a null output and once with an existing text.
    std::vector<std::pair<const char*, std::function<MgErr()>>> calls = {
        {"576", [&] { return NumToDecString(5, 1, out); }},
        {"577", [&] { return NumToUDecString(5, 1, out); }},
        {"578", [&] { return NumToExpString(5, 2, 0, out, kNumDbl, &d); }},
        {"579", [&] { return NumToFracString(5, 2, 0, out, kNumDbl, &d); }},
        {"580", [&] { return NumToHexString(5, 1, out, 4); }},
        {"581", [&] { return NumToOctString(5, 1, out, 4); }},
        {"582", [&] { return NumToEngString(5, 2, 0, out, kNumDbl, &d); }},
        {"573", [&] { return PickLine(2, U("p:"), 0, 3, U("abc"), out); }},
        {"574", [&] { return MatchFirstString(N(in), U(in), arr, nullptr, HandleDest(out)); }},
        {"575", [&] { return MatchTrueFalseString(N(in), U(in), 1, U("a"), 1, U("b"), nullptr, HandleDest(out)); }},
        {"508", [&] { return SetLStrFromStr(src, out, kStrFlagDirect); }},
    };
    for (auto& [name, call] : calls) {
        {
            // The first round starts from a null output: the call must fail, leave the output null
            // and keep no block alive.
            CountedMemory mem(0);
            EXPECT_EQ(call(), mFullErr) << name;
            EXPECT_EQ(*out, nullptr) << name;
            EXPECT_EQ(mem.Live(), 0) << name;
        }
        *out = NewTestLStr("kept");
        {
            // The denial of memory covers just the call, so the text kept is created before it and
            // checked after it under normal conditions.
            NoMemory none;
            EXPECT_EQ(call(), mFullErr) << name;
        }
        // A failed call must not have freed, shortened or partly overwritten the old text.
        EXPECT_EQ(TestLStrText(*out), "kept") << name;
        DSDisposeHandle(reinterpret_cast<UHandle>(*out));
        *out = nullptr;
    }
    // SetStrFromLStr fills a plain handle and not a long string, so it cannot join the table above
    // and is tested by itself.
    UHandle az = nullptr;
    {
        CountedMemory mem(0);
        EXPECT_EQ(SetStrFromLStr(ab, &az, 0), mFullErr);
        EXPECT_EQ(az, nullptr);
    }
    // One byte cannot hold ab and its NUL, so the call has to ask for memory and fails.
    az = AZNewHandle(1);
    {
        NoMemory none;
        EXPECT_EQ(SetStrFromLStr(ab, &az, 0), mFullErr);
    }
    AZDisposeHandle(az);
    DSDisposeHandle(reinterpret_cast<UHandle>(ab));
}

TEST(StrgPrims, SlotsFromGeneratedCode) {
    const std::pair<uint32_t, const void*> slots[] = {
        {507, RoutineOf(&SetStrFromLStr)},   {508, RoutineOf(&SetLStrFromStr)},   {552, RoutineOf(&StrSliceCompare)},
        {563, RoutineOf(&CharClassOf)},      {573, RoutineOf(&PickLine)},         {574, RoutineOf(&MatchFirstString)},
        {575, RoutineOf(&MatchTrueFalseString)}, {576, RoutineOf(&NumToDecString)}, {577, RoutineOf(&NumToUDecString)},
        {578, RoutineOf(&NumToExpString)},   {579, RoutineOf(&NumToFracString)},  {580, RoutineOf(&NumToHexString)},
        {581, RoutineOf(&NumToOctString)},   {582, RoutineOf(&NumToEngString)},
    };
    // Each table place must hold the very routine, since generated code reaches it by slot number
    // alone.
    for (const auto& [slot, routine] : slots) EXPECT_EQ(gGenCodeCallbacks[slot], routine) << slot;
    LowPage page;
    // Arguments travel as 32-bit words, so the output handle lives in the low page, where its
    // address fits one.
    LStrHandle* out = page.At<LStrHandle>(0);
    bool kept = false;
    // The width word has other bits set in its high half; only the low half 7 counts, which gives
    // four spaces before -42. The returned 0 is noErr.
    EXPECT_EQ(CallSlotFromChunk(576, {0xFFFF0007u, static_cast<uint32_t>(-42), Word(out)}, &kept), 0u);
    EXPECT_TRUE(kept);
    EXPECT_EQ(TestLStrText(*out), "    -42");
    // This slot returns its answer directly, so the result is the character class and not an error
    // code.
    EXPECT_EQ(CallSlotFromChunk(563, {'q'}, &kept), static_cast<uint32_t>(kCharLower));
    EXPECT_TRUE(kept);
    DSDisposeHandle(reinterpret_cast<UHandle>(*out));
}

}  // namespace
