// Scan From String, Scan From File and the single-value scan: the grammar's
// edge cases, every output kind by conversion, defaults, failures and
// their index, shared handles, remainders, the file stream, decimal texts
// against strtod and strtoll, round trips through Format Into String,
// failing allocations and hostile inputs in child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "mgsource/bytestream.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/strgsupp.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/strgvalues.h"
#include "tests/testsupport.h"

namespace {

using namespace tdb;

// Both helpers below fill this, but err has a different sign in each. Scan stores the slot's
// return value, where a failed match is -scanNoMatch, while Engine stores the code the stream
// scanner writes through its pointer, where the same failure is positive. The index counts
// specifiers from 1, and rest is the text left after the last byte consumed.
struct Scanned {
    int32_t err;
    int32_t index;
    int32_t offset;
    std::string rest;
};

// Slot 564 through the callback table from the offset, with the outputs of v and these defaults.
Scanned Scan(const std::string& fmt, const std::string& input, StrgValues& v,
             const std::vector<const void*>& defaults = {}, int32_t offset = 0) {
    // Handles are built fresh for each call and disposed at the end, so the texts in the result
    // have to be copied out first. The outputs belong to v and outlive the call, which lets a test
    // scan twice into the same values.
    LStrHandle f = NewTestLStr(fmt);
    LStrHandle in = NewTestLStr(input);
    LStrHandle rest = nullptr;
    Scanned s;
    // The offset starts at -1, which is not a valid position, so a slot that failed to report one
    // would show up in the tests that check it.
    s.offset = -1;
    // A default list shorter than the outputs is padded with nulls, so the callee can index it by
    // output number. An empty list is passed as a null array instead, and the two are not the
    // same. With an array, a failed scan clears later outputs whose entry is null; with no array
    // it leaves them alone.
    std::vector<const void*> d = defaults;
    d.resize(static_cast<size_t>(v.N()), nullptr);
    // The call goes through the table entry, not the function's name, so a wrong entry in slot 564
    // would fail these tests too. The cast takes its signature from ScanFromString, which keeps
    // the call in step with the declaration.
    static const auto slot564 = reinterpret_cast<decltype(&ScanFromString)>(gGenCodeCallbacks[564]);
    s.err = slot564(0, f, in, &rest, offset, &s.offset, v.N(),
                           defaults.empty() ? nullptr : const_cast<void* const*>(d.data()), v.Block());
    s.index = v.Index();
    s.rest = TestLStrText(rest);
    for (LStrHandle h : {f, in, rest}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return s;
}

// Copies the bytes of output i out as a T. The caller has to name a type of the output's own
// width, since nothing here checks T against the type descriptor. Using memcpy avoids any demand
// on the alignment of the data.
template <class T>
T At(StrgValues& v, size_t i) {
    T x;
    memcpy(&x, v.Data(i), sizeof x);
    return x;
}

// Gives a path as text so it can be compared with a literal. The string handle made on the way is
// temporary and is disposed here; the path stays with the caller.
std::string PathText(Path p) {
    LStrHandle s = nullptr;
    FPathToDSString(p, &s);
    std::string t = TestLStrText(s);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

// The width written is that of the argument's type, so callers passing a null must cast it to the
// handle or path type first.
template <class T>
void StoreWordOf(void* at, T v) {
    memcpy(at, &v, sizeof v);
}

class ScanTest : public BoardFolderTest {
  protected:
    // File support is started once for the whole suite and shut down after its last test, so the
    // tests share it and must close every file or refnum they open.
    static void SetUpTestSuite() { InitFileIO(); }
    static void TearDownTestSuite() { ExitFileIO(); }
};

// Each block has its own StrgValues, so no output carries over from one case to the next. Within a
// block, values do persist between scans, and some checks rely on that.
TEST_F(ScanTest, EdgeCasesOfTheGrammar) {
    {
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0).NullStr().Num<double>(tc::DBL, 0);
        // All ten characters are used: "12", a blank, "abc", a blank and "3.5" give offset 10 and
        // an empty remainder.
        Scanned s = Scan("%d %s %f", "12 abc 3.5", v);
        EXPECT_EQ(s.err, 0);
        EXPECT_EQ(At<int32_t>(v, 0), 12);
        EXPECT_EQ(TestLStrText(v.StrAt(1)), "abc");
        EXPECT_EQ(At<double>(v, 2), 3.5);
        EXPECT_EQ(s.rest, "");
        EXPECT_EQ(s.offset, 10);
    }
    {
        // The failing output takes its default; later outputs without one
        // are cleared, those with one kept.
        StrgValues v;
        v.Num<int32_t>(tc::I32, 5).Num<int32_t>(tc::I32, 6).Num<int32_t>(tc::I32, 7).Str("keep");
        int32_t def = 99;
        int32_t keep = 1;
        // The scan stops at the first specifier, because 'a' is no digit. Output 1 takes its
        // default 99. Output 2 has a null entry and drops from 6 to 0. Output 3 has an entry and
        // keeps its own 7, not the 1 the entry points to. Output 4 has a null entry, so "keep" is
        // emptied.
        Scanned s = Scan("%d%d%d%s", "abc", v, {&def, nullptr, &keep, nullptr});
        EXPECT_EQ(s.err, -scanNoMatch);
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(At<int32_t>(v, 0), 99);
        EXPECT_EQ(At<int32_t>(v, 1), 0);
        EXPECT_EQ(At<int32_t>(v, 2), 7);
        EXPECT_EQ(TestLStrText(v.StrAt(3)), "");
        EXPECT_EQ(s.rest, "abc");
        StrgValues w;
        w.Num<int32_t>(tc::I32, 5).Num<int32_t>(tc::I32, 6);
        s = Scan("%d%d", "abc", w);  // no defaults at all: nothing is cleared
        // The failing output itself is still set to 0 without a default array. Only the outputs
        // after it are left as they were, hence the 6 below.
        EXPECT_EQ(At<int32_t>(w, 0), 0);
        EXPECT_EQ(At<int32_t>(w, 1), 6);
    }
    {
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0).Num<int32_t>(tc::I32, 0);
        // An integer with no width takes every digit it finds, so the first "%d" eats "12" and the
        // second fails, giving index 2. A width splits the digits: "%3d%d" on "12345" gives 123
        // and 45.
        Scanned s = Scan("%d%d", "12", v);
        EXPECT_EQ(s.err, -scanNoMatch);
        EXPECT_EQ(s.index, 2);
        s = Scan("%3d%d", "12345", v);
        EXPECT_EQ(s.err, 0);
        EXPECT_EQ(At<int32_t>(v, 0), 123);
        EXPECT_EQ(At<int32_t>(v, 1), 45);
    }
    {
        StrgValues v;
        v.NullStr();
        Scanned s = Scan("%[a-c]", "abcd", v);
        EXPECT_EQ(TestLStrText(v.StrAt(0)), "abc");
        EXPECT_EQ(s.rest, "d");
        StrgValues w;
        w.NullStr().Num<int32_t>(tc::I32, 0);
        s = Scan("%[^,],%d", "xy,5", w);
        EXPECT_EQ(s.err, 0);
        EXPECT_EQ(TestLStrText(w.StrAt(0)), "xy");
        EXPECT_EQ(At<int32_t>(w, 1), 5);
    }
    {
        struct Word {
            const char* text;
            int32_t err;
            uint8_t value;
            const char* rest;
        };
        // The output starts at 0 and the default is 1, so a value of 1 can come from a match or
        // from the default, and the err and rest columns tell which. "TRUEISH" gets its 1 from the
        // default and consumes nothing, whereas "FALSEHOOD" matches its first five letters and
        // leaves "HOOD". The last row shows leading blanks being skipped.
        const Word words[] = {
            {"TRUE", 0, 1, ""},   {"on", 0, 1, ""},   {"Yes", 0, 1, ""},          {"t", 0, 1, ""},
            {"FALSE", 0, 0, ""},  {"off", 0, 0, ""},  {"no", 0, 0, ""},           {"f", 0, 0, ""},
            {"FALSEHOOD", 0, 0, "HOOD"}, {"TRUEISH", -scanNoMatch, 1, "TRUEISH"}, {"x", 0, 1, ""},
            {"  y z", 0, 1, " z"},
        };
        for (const Word& w : words) {
            SCOPED_TRACE(w.text);
            StrgValues v;
            v.Bool(false);
            uint8_t def = 1;
            Scanned s = Scan("%s", w.text, v, {&def});
            EXPECT_EQ(s.err, w.err);
            EXPECT_EQ(At<uint8_t>(v, 0), w.value);
            EXPECT_EQ(s.rest, w.rest);
        }
    }
    {
        StrgValues v;
        // One item is a prefix of the other, and the longest match has to win: "abc" gives item 1,
        // "ab", and leaves "c". Taking the first item that fits would give 0 and leave "bc".
        v.Enum(tc::EB, {"a", "ab"}, 0);
        Scanned s = Scan("%s", "abc", v);
        EXPECT_EQ(At<uint8_t>(v, 0), 1);
        EXPECT_EQ(s.rest, "c");
        StrgValues three;
        // Numbers read into an enum are held within its items. With three items, 7 becomes the
        // last index 2 and -1 becomes 0. The starting values 0 and 1 differ from both results, so
        // an output that was never written is noticed.
        three.Enum(tc::EW, {"x", "y", "z"}, 0).Enum(tc::EW, {"x", "y", "z"}, 1);
        s = Scan("%f %d", "7 -1", three);
        EXPECT_EQ(s.err, 0);
        EXPECT_EQ(At<uint16_t>(three, 0), 2);
        EXPECT_EQ(At<uint16_t>(three, 1), 0);
    }
    {
        // '+' is no flag in scanning: it is a floating conversion, and the
        // 'd' after it is literal text.
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0);
        Scanned s = Scan("%+d", "5d", v);
        EXPECT_EQ(s.err, 0);
        EXPECT_EQ(At<int32_t>(v, 0), 5);
        EXPECT_EQ(s.offset, 2);
    }
    {
        // A blank in the format matches any run of blanks, none included; a
        // CR must match a CR.
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0).Num<int32_t>(tc::I32, 0);
        EXPECT_EQ(Scan("%d %d", "1 \t\r\n\f2", v).err, 0);
        EXPECT_EQ(At<int32_t>(v, 1), 2);
        // Two blanks in the format match no blanks at all in "3,4", just as one blank matches the
        // whole mixed run in the case above.
        EXPECT_EQ(Scan("%d,  %d", "3,4", v).err, 0);
        EXPECT_EQ(At<int32_t>(v, 1), 4);
        // The 5 is read before the CR fails to match the LF, so the index stays at 1, the last
        // specifier begun, and the remainder starts at the LF.
        Scanned s = Scan("%d\r%d", "5\n6", v);
        EXPECT_EQ(s.err, -scanNoMatch);
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(s.rest, "\n6");
        EXPECT_EQ(Scan("%d\r%d", "5\r6", v).err, 0);
        // In this format the backslashes reach the scanner. Backslash-r stands for a CR,
        // backslash-percent for a literal percent sign, "%d" then reads the 8, and "%%" matches
        // the closing percent sign.
        EXPECT_EQ(Scan("%d\\r\\%%d%%", "7\r%8%", v).err, 0);
        EXPECT_EQ(At<int32_t>(v, 1), 8);
    }
    {
        // The single-value scan falls back to its default and consumes
        // nothing when the format is not matched to its end.
        int32_t out = 5, def = 42;
        B i32 = I32();
        UHandle low = DSHNewHandle(sizeof(StrSlice));  // a slice destination lies in the low region
        // The last argument of the single-value scan is a 32-bit word that says where the
        // remainder goes. With the top bit set, the other bits are the address of a StrSlice to
        // fill. With it clear, the word is the address of a string handle variable, and 0 asks for
        // no remainder. Addresses are cut to 32 bits here, so the target has to lie low enough for
        // the cut to lose nothing.
        uint32_t dest = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*low)) | 0x80000000u;
        // "%d" reads the 12, but " abc" is then missing from the input. The call still returns 0:
        // it stores the default 42 instead of the 12 and reports both input bytes as left.
        EXPECT_EQ(ScanValueFromString(2, reinterpret_cast<const uint8_t*>("12"), i32.data(), &def, &out, 6,
                                      reinterpret_cast<const uint8_t*>("%d abc"), dest),
                  0);
        EXPECT_EQ(out, 42);
        StrSlice slice;
        // The slice is copied out while the block is still allocated, because the block is
        // disposed at the end of this case.
        memcpy(&slice, *low, sizeof slice);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.bytes), static_cast<size_t>(slice.length)), "12");
        EXPECT_EQ(slice.kind, 1);
        DSHDisposeHandle(low);
    }
}


// ---- every output kind by conversion ----

// The engine over a memory stream, in the argument-list form (so that
// conversions the checker refuses are read as well).
Scanned Engine(const std::string& fmt, const std::string& input, StrgValues& v,
               const std::vector<const void*>& defaults = {}) {
    MemByteStream s(const_cast<char*>(input.data()), static_cast<int32_t>(input.size()));
    std::vector<const void*> d = defaults;
    d.resize(static_cast<size_t>(v.N()), nullptr);
    Scanned r;
    r.err = -1;
    // The scanner returns how many input bytes are left, and the remainder is cut from the end of
    // the input by that count. A failed scan that gave its bytes back therefore shows the whole
    // input as rest.
    int32_t left = ScanFromStream(nullptr, reinterpret_cast<const uint8_t*>(fmt.data()), static_cast<int32_t>(fmt.size()),
                                  &s, defaults.empty() ? nullptr : d.data(), v.Block(), v.N(), &r.err, 0);
    r.index = v.Index();
    r.offset = s.Position();
    r.rest = input.substr(input.size() - static_cast<size_t>(left));
    return r;
}

using Maker = std::function<void(StrgValues&)>;
using Probe = std::function<std::string(StrgValues&)>;

// Makes a function that adds one zeroed numeric output. The code is captured by value because the
// function runs later, when its table row is reached. T and the code must agree in size.
template <class T>
Maker Out(uint8_t code) {
    return [=](StrgValues& v) { v.Num<T>(code, T{}); };
}
// Turns output 0 into text, so that rows of different types can share one table and one
// comparison. Seventeen significant digits are enough to tell any two doubles apart, and integers
// are widened by their own signedness, so an int8_t of -5 prints as "-5".
template <class T>
Probe Value() {
    return [](StrgValues& v) {
        T x = At<T>(v, 0);
        if constexpr (std::is_floating_point_v<T>) {
            char b[64];
            snprintf(b, sizeof b, "%.17g", static_cast<double>(x));
            return std::string(b);
        } else if constexpr (std::is_signed_v<T>) {
            return std::to_string(static_cast<long long>(x));
        } else {
            return std::to_string(static_cast<unsigned long long>(x));
        }
    };
}
// The plus flag on the second number always prints its sign, which gives "5+0i" and "3-4i" without
// a separate case for negative imaginary parts.
Probe Complex() {
    return [](StrgValues& v) {
        double z[2];
        memcpy(z, v.Data(0), sizeof z);
        char b[64];
        snprintf(b, sizeof b, "%g%+gi", z[0], z[1]);
        return std::string(b);
    };
}
// An extended value takes ten bytes in the output, but a long double is larger in memory. The
// variable is zeroed first so that the bytes beyond the ten copied are defined.
Probe Ext() {
    return [](StrgValues& v) {
        long double x = 0;
        memcpy(&x, v.Data(0), 10);
        char b[64];
        snprintf(b, sizeof b, "%.20Lg", x);
        return std::string(b);
    };
}
Probe Text() {
    return [](StrgValues& v) { return TestLStrText(v.StrAt(0)); };
}
Probe PathOut() {
    return [](StrgValues& v) { return PathText(v.PathAt(0)); };
}
Maker EnumOut(uint8_t code) {
    return [=](StrgValues& v) { v.Enum(code, {"x", "y", "z"}, 0); };
}
Maker BoolOut() {
    return [](StrgValues& v) { v.Bool(false); };
}

// One row of the table. The function out builds the outputs, and value turns the result into the
// text that want is compared with. The err column holds 0 or a negated code, as the callback slot
// would return it.
struct Conv {
    const char* fmt;
    const char* input;
    Maker out;
    Probe value;
    const char* want;
    int32_t err;
    const char* rest;
};

TEST_F(ScanTest, EveryOutputKindByConversion) {
    // "%d" saturates at the output's range, so -129 into an I8 gives -128. The other radixes keep
    // the low bits: 4294967291 is 2^32 - 5, and its low byte read as signed is -5. Outputs of 64
    // bits take all 64 binary digits. Floating conversions round and then saturate for integers,
    // so 3.7 gives 4 and 1e10 gives 2147483647. A width without a conversion letter, as in "%5",
    // still limits what is read, and a reversed range such as "%[c-a]" matches nothing.
    const Conv convs[] = {
        // integers: '%d' within the output's range, the other radixes 32 bits wide
        {"%d", "-129", Out<int8_t>(tc::I8), Value<int8_t>(), "-128", 0, ""},
        {"%d", "300", Out<uint8_t>(tc::U8), Value<uint8_t>(), "255", 0, ""},
        {"%d", "-40000", Out<int16_t>(tc::I16), Value<int16_t>(), "-32768", 0, ""},
        {"%d", "99999999999", Out<int32_t>(tc::I32), Value<int32_t>(), "2147483647", 0, ""},
        {"%d", "4294967295", Out<uint32_t>(tc::U32), Value<uint32_t>(), "4294967295", 0, ""},
        {"%d", "-9223372036854775808x", Out<int64_t>(tc::I64), Value<int64_t>(), "-9223372036854775808", 0, "x"},
        {"%d", "18446744073709551615", Out<uint64_t>(tc::U64), Value<uint64_t>(), "18446744073709551615", 0, ""},
        {"%u", "4294967291", Out<int8_t>(tc::I8), Value<int8_t>(), "-5", 0, ""},
        {"%u", "-5", Out<uint32_t>(tc::U32), Value<uint32_t>(), "0", -scanNoMatch, "-5"},
        {"%x", "ffg", Out<uint8_t>(tc::U8), Value<uint8_t>(), "255", 0, "g"},
        {"%X", "FFFF", Out<int16_t>(tc::I16), Value<int16_t>(), "-1", 0, ""},
        {"%x", "-1", Out<uint32_t>(tc::U32), Value<uint32_t>(), "4294967295", 0, ""},
        {"%x", "FFFFFFFFFFFFFFFF", Out<int64_t>(tc::I64), Value<int64_t>(), "-1", 0, ""},
        {"%o", "7778", Out<int32_t>(tc::I32), Value<int32_t>(), "511", 0, "8"},
        {"%b", "1012", Out<int32_t>(tc::I32), Value<int32_t>(), "5", 0, "2"},
        {"%b", "1111111111111111111111111111111111111111111111111111111111111110", Out<uint64_t>(tc::U64),
         Value<unsigned long long>(), "18446744073709551614", 0, ""},
        {"%d", "12", Out<double>(tc::DBL), Value<double>(), "12", 0, ""},
        {"%x", "ff", Out<float>(tc::SGL), Value<float>(), "255", 0, ""},
        {"%d", "5", [](StrgValues& v) { double z[2] = {7, 7}; v.Add(LeafTD(tc::CDB), z, 16); }, Complex(), "5+0i", 0, ""},
        {"%2d%d", "1234", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 0).Num<int32_t>(tc::I32, 0); },
         [](StrgValues& v) { return std::to_string(At<int32_t>(v, 0)) + "," + std::to_string(At<int32_t>(v, 1)); },
         "12,34", 0, ""},
        {"%0d %99d", "12 34", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 0).Num<int32_t>(tc::I32, 0); },
         [](StrgValues& v) { return std::to_string(At<int32_t>(v, 0)) + "," + std::to_string(At<int32_t>(v, 1)); },
         "12,34", 0, ""},
        // floating conversions into every numeric kind
        {"%f", "3.7", Out<int32_t>(tc::I32), Value<int32_t>(), "4", 0, ""},
        {"%f", "1e10", Out<int32_t>(tc::I32), Value<int32_t>(), "2147483647", 0, ""},
        {"%f", "-1", Out<uint8_t>(tc::U8), Value<uint8_t>(), "0", 0, ""},
        {"%e", "  1.5e3 ", Out<double>(tc::DBL), Value<double>(), "1500", 0, " "},
        {"%g", "2.5", Out<float>(tc::SGL), Value<float>(), "2.5", 0, ""},
        {"%p", "3k", Out<double>(tc::DBL), Value<double>(), "3000", 0, ""},
        {"%f", "3k", Out<double>(tc::DBL), Value<double>(), "3", 0, "k"},
        {"%q", "-inf", Out<double>(tc::DBL), Value<double>(), "-inf", 0, ""},
        {"%s", "6.25x", Out<double>(tc::DBL), Value<double>(), "6.25", 0, "x"},
        {"%[a]", "0.5", Out<double>(tc::DBL), Value<double>(), "0.5", 0, ""},
        {"%3f", "1.2345", Out<double>(tc::DBL), Value<double>(), "1.2", 0, "345"},
        {"%f", "1.5", [](StrgValues& v) { v.Ext(0); }, Ext(), "1.5", 0, ""},
        {"%f", "1.5+2i", [](StrgValues& v) { double z[2] = {}; v.Add(LeafTD(tc::CDB), z, 16); }, Complex(), "1.5+2i", 0, ""},
        {"%f", "3 - 4 i!", [](StrgValues& v) { double z[2] = {}; v.Add(LeafTD(tc::CDB), z, 16); }, Complex(), "3-4i", 0, "!"},
        {"%f", "2i", [](StrgValues& v) { double z[2] = {}; v.Add(LeafTD(tc::CDB), z, 16); }, Complex(), "0+2i", 0, ""},
        {"%f", "7 apples", [](StrgValues& v) { double z[2] = {1, 1}; v.Add(LeafTD(tc::CDB), z, 16); }, Complex(), "7+0i", 0, " apples"},
        {"%f", "2.5", [](StrgValues& v) { v.UnitDbl(kVoltUnit, 0); }, Value<double>(), "2.5", 0, ""},
        // enums: an index within their items, or an item name
        {"%d", "5", EnumOut(tc::EL), Value<uint32_t>(), "2", 0, ""},
        {"%d", "-3", EnumOut(tc::EB), Value<uint8_t>(), "0", 0, ""},
        {"%x", "1", EnumOut(tc::EW), Value<uint16_t>(), "1", 0, ""},
        {"%f", "1.6", EnumOut(tc::EB), Value<uint8_t>(), "2", 0, ""},
        {"%s", "yz", EnumOut(tc::EB), Value<uint8_t>(), "1", 0, "z"},
        {"%[xz]", "yz", EnumOut(tc::EB), Value<uint8_t>(), "0", -scanNoMatch, "yz"},
        {"%[yz]", "zy", EnumOut(tc::EB), Value<uint8_t>(), "2", 0, "y"},
        {"%s", " y", EnumOut(tc::EB), Value<uint8_t>(), "0", -scanNoMatch, " y"},
        // Booleans: as a number stored 0 or 1, or a word
        {"%d", "7", BoolOut(), Value<uint8_t>(), "1", 0, ""},
        {"%f", "0.2", BoolOut(), Value<uint8_t>(), "0", 0, ""},
        {"%[a-z]", "yes!", BoolOut(), Value<uint8_t>(), "1", 0, "!"},
        {"%[a-z]", "maybe", BoolOut(), Value<uint8_t>(), "0", -scanNoMatch, "maybe"},
        // strings: a token, a run of set members, or with any other conversion a token
        {"%s", " ab cd", [](StrgValues& v) { v.NullStr(); }, Text(), "ab", 0, " cd"},
        {"%3s", "abcdef", [](StrgValues& v) { v.Str("old"); }, Text(), "abc", 0, "def"},
        {"%d", "ab cd", [](StrgValues& v) { v.NullStr(); }, Text(), "ab", 0, " cd"},
        {"%[^\\n]", "line\nnext", [](StrgValues& v) { v.NullStr(); }, Text(), "line", 0, "\nnext"},
        {"%[\\]a]-%[]a]%[a-]", "]a]-]a-a-", [](StrgValues& v) { v.NullStr().NullStr().NullStr(); },
         [](StrgValues& v) { return TestLStrText(v.StrAt(0)) + "|" + TestLStrText(v.StrAt(1)) + "|" + TestLStrText(v.StrAt(2)); },
         "]a]|]a|-a-", 0, ""},
        {"%[^a-c]", "xyzb", [](StrgValues& v) { v.NullStr(); }, Text(), "xyz", 0, "b"},
        {"%[c-a]", "abc", [](StrgValues& v) { v.Str("kept"); }, Text(), "kept", -scanNoMatch, "abc"},
        {"%5", "abcdefg", [](StrgValues& v) { v.NullStr(); }, Text(), "abcde", 0, "fg"},
        {"%5", "123456", Out<int32_t>(tc::I32), Value<int32_t>(), "12345", 0, "6"},
        // paths
        {"%s", "C:\\a\\b rest", [](StrgValues& v) { v.NullPath(); }, PathOut(), "C:\\a\\b", 0, " rest"},
        {"%[^;];", "C:\\x;y", [](StrgValues& v) { v.PathOf("C:\\old"); }, PathOut(), "C:\\x", 0, "y"},
        // a type no conversion reads or writes
        {"%d|", "12|", [](StrgValues& v) { v.Raw(LeafTD(0x10), {9}); },
         [](StrgValues& v) { return std::to_string(At<uint8_t>(v, 0)); }, "9", -scanNoMatch, "12|"},
    };
    for (const Conv& c : convs) {
        SCOPED_TRACE(std::string(c.fmt) + " on " + c.input);
        StrgValues v;
        c.out(v);
        Scanned r = Engine(c.fmt, c.input, v);
        // Engine reports the code as a positive number, so it is negated here to compare with the
        // table.
        EXPECT_EQ(r.err == 0 ? 0 : -r.err, c.err);
        EXPECT_EQ(c.value(v), c.want);
        EXPECT_EQ(r.rest, c.rest);
    }
}

// Defaults: absent, present, and the output itself; for integer and
// floating conversions, in the argument-list and the single-value form.
TEST_F(ScanTest, Defaults) {
    // One combination of a format with a way of passing the default. The err column applies to the
    // argument-list form alone; the single-value form is checked by its count of bytes left.
    struct D {
        const char* fmt;
        bool withDefault;
        bool defaultIsOutput;
        bool single;
        double want;
        int32_t err;
    };
    // The input "x1" never matches, so each row shows what a failure leaves behind, starting from
    // an output of 7. With a separate default of 42, a failed "%d" in the list form stores 42,
    // while a failed "%f" leaves the 7 in place and does not copy the default. In the single-value
    // form both formats store 42. A null default gives 0.
    const D ds[] = {
        {"%d", false, false, false, 0, -scanNoMatch},  {"%d", true, false, false, 42, -scanNoMatch},
        {"%d", true, true, false, 7, -scanNoMatch},    {"%f", false, false, false, 0, -scanNoMatch},
        {"%f", true, false, false, 7, -scanNoMatch},   {"%f", true, true, false, 7, -scanNoMatch},
        {"%f", true, false, true, 42, 0},              {"%f", false, false, true, 0, 0},
        {"%d", true, false, true, 42, 0},              {"%f", true, true, true, 7, 0},
    };
    for (const D& d : ds) {
        SCOPED_TRACE(std::string(d.fmt) + (d.withDefault ? " default" : "") + (d.defaultIsOutput ? " same" : "") +
                     (d.single ? " single" : ""));
        double out = 7, def = 42;
        // An output that is its own default takes precedence over the separate one, so rows with
        // both flags set pass the address of out.
        const void* defPtr = d.defaultIsOutput ? &out : d.withDefault ? &def : nullptr;
        B dbl = DBL();
        if (d.single) {
            int32_t left = ScanFromBuffer(dbl.data(), reinterpret_cast<const uint8_t*>(d.fmt), 2,
                                          reinterpret_cast<const uint8_t*>("x1"), 2, defPtr, &out, 0);
            // Both bytes of "x1" are still left, because the failed single-value scan consumes
            // nothing.
            EXPECT_EQ(left, 2);
        } else {
            StrgValues v;
            v.Num<double>(tc::DBL, 7);
            // In the list form the output lives inside v, so its address there replaces the
            // address of the local variable. The list holds one entry even when that entry is
            // null, so Scan passes a real array and not a null one.
            const void* dp = d.defaultIsOutput ? v.Data(0) : defPtr;
            Scanned r = Scan(d.fmt, "x1", v, {dp});
            EXPECT_EQ(r.err, d.err);
            EXPECT_EQ(r.index, 1);
            // The result is copied into the local variable so that both forms end in the same
            // comparison.
            memcpy(&out, v.Data(0), sizeof out);
        }
        EXPECT_EQ(out, d.want);
    }
    // A floating conversion into its own default: read through a scratch.
    StrgValues v;
    v.Num<double>(tc::DBL, 7);
    EXPECT_EQ(Scan("%f", "2.5", v, {v.Data(0)}).err, 0);
    EXPECT_EQ(At<double>(v, 0), 2.5);
    // The single value of a string or path with no default is emptied.
    StrgValues s;
    s.Str("old").PathOf("C:\\old");
    B str = Str(), path = LeafTD(tc::Path);
    // The literal 'x' fails against 'y' before "%s" is reached, so the old text is not overwritten
    // by a match. It has to be emptied by the failure handling. The path case below works the same
    // way.
    ScanFromBuffer(str.data(), reinterpret_cast<const uint8_t*>("x%s"), 3, reinterpret_cast<const uint8_t*>("y"), 1,
                   nullptr, s.Data(0), 0);
    EXPECT_EQ(TestLStrText(s.StrAt(0)), "");
    ScanFromBuffer(path.data(), reinterpret_cast<const uint8_t*>("x%s"), 3, reinterpret_cast<const uint8_t*>("y"), 1,
                   nullptr, s.Data(1), 0);
    EXPECT_FALSE(FIsAPath(s.PathAt(1)));
    // The single String value takes all the input left, line ends and all.
    ScanFromBuffer(str.data(), reinterpret_cast<const uint8_t*>("a%s"), 3,
                   reinterpret_cast<const uint8_t*>("ab c\r\nd"), 7, nullptr, s.Data(0), 0);
    EXPECT_EQ(TestLStrText(s.StrAt(0)), "b c\r\nd");
}

// A stream whose read of exactly six bytes (the token's, where the token
// reader takes it) fails: the errors come back negated, with the index.
class FailingStream : public MemByteStream {
  public:
    FailingStream(const std::string& text, MgErr err)
        : MemByteStream(const_cast<char*>(text.data()), static_cast<int32_t>(text.size())), err_(err) {}
    MgErr ReadBytes(int32_t count, int32_t* got, void* buffer) override {
        if (count == 6) {
            // The count is reported as zero as well, so the caller can't take the buffer for
            // filled.
            if (got) *got = 0;
            return err_;
        }
        return MemByteStream::ReadBytes(count, got, buffer);
    }

  private:
    MgErr err_;
};

TEST_F(ScanTest, ErrorsAndTheIndex) {
    StrgValues v;
    v.Num<int32_t>(tc::I32, 0).NullStr();
    LStrHandle f = NewTestLStr("%d %s");
    LStrHandle token = NewTestLStr("%s");
    for (MgErr e : {fEOF, mgArgErr, fIOErr}) {
        SCOPED_TRACE(e);
        // The first token, "abcdef", is six bytes long, which is the read that the stream refuses.
        std::string text = "abcdef ghij";
        FailingStream s(text, e);
        // The token fails to read.
        StrgValues out;
        out.NullStr();
        MgErr r = ScanWithFormat(0, token, &s, 1, nullptr, out.Block(), 0);
        // The fIOErr code comes back with its own sign, while the other two are negated. A caller
        // that tests only for negative results would miss it.
        EXPECT_EQ(r, e == fIOErr ? fIOErr : -e);
        EXPECT_EQ(out.Index(), 1);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(token));
    // The slot's own argument checks.
    LStrHandle in = NewTestLStr("12");
    // The input has two bytes, so offsets 0 to 2 are allowed and -1 and 3 lie just outside. An
    // output count of 0 is refused with the same -1 below.
    for (int32_t offset : {-1, 3}) EXPECT_EQ(ScanFromString(0, f, in, nullptr, offset, nullptr, 2, nullptr, v.Block()), -1);
    EXPECT_EQ(ScanFromString(0, f, in, nullptr, 0, nullptr, 0, nullptr, v.Block()), -1);
    // Checker codes, negated, before anything is read.
    int32_t offset = -1;
    // Two specifiers against one output is refused by the checker. The offset comes back as 1, the
    // position the call was given, which shows that nothing was consumed.
    EXPECT_EQ(ScanFromString(0, f, in, nullptr, 1, &offset, 1, nullptr, v.Block()), -fmtTooManySpecs);
    EXPECT_EQ(offset, 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(in));
    DSDisposeHandle(reinterpret_cast<UHandle>(f));
    // A failure with the input left, and with it exhausted.
    StrgValues one;
    one.Num<int32_t>(tc::I32, 0);
    // The index after a failure depends on whether input is left. Here the literal fails with "b"
    // still unread, and the index is 1. When the input has run out, as in the "%d!" and all-blank
    // cases below, the index is 2, one past the only specifier.
    Scanned r = Scan("a%d", "b", one);
    EXPECT_EQ(r.err, -scanNoMatch);
    EXPECT_EQ(r.index, 1);  // no specifier begun
    r = Scan("%d!", "4", one);
    EXPECT_EQ(r.err, -scanNoMatch);
    EXPECT_EQ(r.index, 2);  // input exhausted
    r = Scan("%d   ", "4", one);
    EXPECT_EQ(r.err, 0);  // only blanks left of the format
    r = Scan("%d", "   ", one);
    EXPECT_EQ(r.err, -scanNoMatch);  // the blanks were the last input
    EXPECT_EQ(r.index, 2);
}

// ---- shared handles and remainders ----

TEST_F(ScanTest, OutputsAndRemaindersThatAreTheInput) {
    // A string output holds the input handle: the scan reads a private copy.
    {
        StrgValues v;
        v.Str("ab cd ef").NullStr();
        // Input and output 0 are the same handle, and it is owned by v, so it is not disposed
        // here. Storing "ab" in output 0 overwrites the text that " cd ef" would still have to be
        // read from, which is why the scan can't work on the handle directly.
        LStrHandle input = v.StrAt(0);
        LStrHandle f = NewTestLStr("%s %s");
        LStrHandle rest = nullptr;
        int32_t offset = -1;
        EXPECT_EQ(ScanFromString(0, f, input, &rest, 0, &offset, 2, nullptr, v.Block()), 0);
        EXPECT_EQ(TestLStrText(v.StrAt(0)), "ab");
        EXPECT_EQ(TestLStrText(v.StrAt(1)), "cd");
        EXPECT_EQ(TestLStrText(rest), " ef");
        EXPECT_EQ(offset, 5);
        DSDisposeHandle(reinterpret_cast<UHandle>(rest));
        // The format is an output too.
        StrgValues w;
        // Storing the result replaces the two-byte format with a far longer text while the scan is
        // still running on it. The scanner must not go on using a pointer or length taken from the
        // old block.
        w.Str("%s").Num<int32_t>(tc::I32, 0);
        LStrHandle in = NewTestLStr("a-long-token-much-longer-than-the-format");
        EXPECT_EQ(ScanFromString(0, w.StrAt(0), in, nullptr, 0, nullptr, 1, nullptr, w.Block()), 0);
        EXPECT_EQ(TestLStrText(w.StrAt(0)), "a-long-token-much-longer-than-the-format");
        DSDisposeHandle(reinterpret_cast<UHandle>(in));
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
    }
    // The remaining string is the input handle.
    {
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0);
        LStrHandle input = NewTestLStr("42 and the rest of a longer text");
        LStrHandle f = NewTestLStr("%d ");
        // The remainder is written back to the variable that supplied the input. The blank in the
        // format takes the space after 42, so the text starts at "and".
        EXPECT_EQ(ScanFromString(0, f, input, &input, 0, nullptr, 1, nullptr, v.Block()), 0);
        EXPECT_EQ(At<int32_t>(v, 0), 42);
        EXPECT_EQ(TestLStrText(input), "and the rest of a longer text");
        // The block has been resized to fit the shorter text: the four bytes of the count plus the
        // characters, with no slack left from the original.
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(input)), (*input)->cnt + 4);
        DSDisposeHandle(reinterpret_cast<UHandle>(input));
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
    }
    // The single-value scan into a handle, a slice and nothing; its output
    // holds the input.
    {
        B str = Str();
        LStrHandle out = NewTestLStr("abc def");
        LStrHandle rest = NewTestLStr("xx");
        // The input bytes lie in the block of out, and out is also the output. With no format
        // given, a string takes the whole input, so out keeps its text and the old "xx" in rest is
        // replaced by an empty string.
        EXPECT_EQ(ScanValueFromString((*out)->cnt, (*out)->str, str.data(), nullptr, &out, 0, nullptr,
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rest))),
                  0);
        EXPECT_EQ(TestLStrText(out), "abc def");  // "%s" of a string takes it all
        EXPECT_EQ(TestLStrText(rest), "");
        int32_t n = 0;
        B i32 = I32();
        // The same rest handle, empty by now, is filled again. "%d" stops after "17", so the blank
        // stays at the front of the remainder.
        EXPECT_EQ(ScanValueFromString(7, reinterpret_cast<const uint8_t*>("17 tail"), i32.data(), nullptr, &n, 2,
                                      reinterpret_cast<const uint8_t*>("%d"),
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rest))),
                  0);
        EXPECT_EQ(n, 17);
        EXPECT_EQ(TestLStrText(rest), " tail");
        EXPECT_EQ(ScanValueFromString(2, reinterpret_cast<const uint8_t*>("18"), i32.data(), nullptr, &n, 0, nullptr, 0), 0);
        EXPECT_EQ(n, 18);  // "%g" by default
        // A remainder that is the output's own block.
        LStrHandle both = NewTestLStr("7 left over");
        n = 0;
        // The input bytes lie inside the handle that receives the remainder. The tail " left over"
        // has to move to the front of its own block after the 7 has been read, so source and
        // destination overlap.
        EXPECT_EQ(ScanValueFromString((*both)->cnt, (*both)->str, i32.data(), nullptr, &n, 2,
                                      reinterpret_cast<const uint8_t*>("%d"),
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&both))),
                  0);
        EXPECT_EQ(n, 7);
        EXPECT_EQ(TestLStrText(both), " left over");
        for (LStrHandle h : {out, rest, both}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    // LStrSetTwoPieces: a null handle stays null for nothing, either piece
    // may lie in the handle.
    {
        LStrHandle h = nullptr;
        EXPECT_EQ(LStrSetTwoPieces(0, nullptr, 0, nullptr, &h), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(LStrSetTwoPieces(2, reinterpret_cast<const uint8_t*>("ab"), 3, reinterpret_cast<const uint8_t*>("cde"), &h), 0);
        EXPECT_EQ(TestLStrText(h), "abcde");
        // Both pieces point into the handle being set: three bytes from offset 2 are "cde" and
        // five from offset 0 are "abcde". The result needs eight bytes where the block held five,
        // so the pieces must survive both the growth of the block and the writing over it.
        EXPECT_EQ(LStrSetTwoPieces(3, (*h)->str + 2, 5, (*h)->str, &h), 0);
        EXPECT_EQ(TestLStrText(h), "cdeabcde");
        EXPECT_EQ(LStrSetTwoPieces(-1, nullptr, 0, nullptr, &h), mgArgErr);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
}

// ---- files ----

TEST_F(ScanTest, FromFile) {
    Put("in.txt", "abc\r\n12 tail");
    Path path = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>("C:\\in.txt"), 9, &path);
    // The file argument is one word with two meanings, told apart by the argument after it: 1
    // means the word is a path, 0 means it is a refnum.
    uint32_t pathWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path));
    StrgValues v;
    v.NullStr().Num<int32_t>(tc::I32, 0);
    LStrHandle f = NewTestLStr("%s\n%d");
    // The file has CR LF between the two values, and the LF in the format matches that pair,
    // because any blank in the format matches a run of blanks.
    EXPECT_EQ(ScanFromFile(0, f, pathWord, 1, nullptr, 2, nullptr, v.Block()), 0);
    EXPECT_EQ(TestLStrText(v.StrAt(0)), "abc");
    EXPECT_EQ(At<int32_t>(v, 1), 12);
    // The engine over an open file leaves it after the bytes consumed.
    FileRefnum fd = nullptr;
    ASSERT_EQ(FMOpen(&fd, path, 1, 2), noErr);
    {
        // The inner braces end the stream's life before the position is asked for, so the test
        // sees the file as the stream leaves it.
        FileByteStream s;
        ASSERT_EQ(s.AttachFile(fd), noErr);
        EXPECT_EQ(ScanWithFormat(0, f, &s, 2, nullptr, v.Block(), 1), 0);
    }
    int32_t pos = -1;
    EXPECT_EQ(FMTell(fd, &pos), noErr);
    // Three letters, CR, LF and two digits make 7. The scanner may have read further ahead, but
    // the file must end up after the bytes it used.
    EXPECT_EQ(pos, 7);
    FMClose(fd);
    // Strings read from a file get LF line ends.
    Put("in.txt", "a\r\nb;c\rd;");
    LStrHandle set = NewTestLStr("%[^;];%[^;]");
    StrgValues two;
    two.NullStr().NullStr();
    EXPECT_EQ(ScanFromFile(0, set, pathWord, 1, nullptr, 2, nullptr, two.Block()), 0);
    // The CR LF pair in the first field and the lone CR in the second both become a single LF.
    EXPECT_EQ(TestLStrText(two.StrAt(0)), "a\nb");
    EXPECT_EQ(TestLStrText(two.StrAt(1)), "c\nd");
    // A check failure, a missing file, a refnum asked for, a refnum.
    EXPECT_EQ(ScanFromFile(0, f, pathWord, 1, nullptr, 1, nullptr, v.Block()), -fmtTooManySpecs);
    Path missing = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>("C:\\none.txt"), 11, &missing);
    EXPECT_EQ(ScanFromFile(0, f, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(missing)), 1, nullptr, 2, nullptr,
                           v.Block()),
              fNotFound);
    EXPECT_EQ(Get("none.txt"), "");  // opening for a scan creates nothing
    // A refnum handed back stays open at the position after the scan.
    uint32_t refnum = 0;
    LStrHandle one = NewTestLStr("%[^;];");
    StrgValues first;
    first.NullStr();
    EXPECT_EQ(ScanFromFile(0, one, pathWord, 1, &refnum, 1, nullptr, first.Block()), 0);
    EXPECT_EQ(TestLStrText(first.StrAt(0)), "a\nb");
    EXPECT_EQ(ScanFromFile(0, one, refnum, 0, nullptr, 1, nullptr, first.Block()), 0);
    EXPECT_EQ(TestLStrText(first.StrAt(0)), "c\nd");
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(one));
    // A refnum that was never handed out is refused with an error before any output is read.
    EXPECT_EQ(ScanFromFile(0, f, 0x1234, 0, nullptr, 2, nullptr, v.Block()), mgArgErr);
    for (LStrHandle h : {f, set}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    FDisposePath(missing);
    FDisposePath(path);
}

// ---- decimal texts against the C library ----

// Random decimal texts (signs, 1 to 40 significant digits, exponents,
// blanks around them): '%f' into a DBL reads strtod's value and length, '%d'
// into an I64 strtoll's.
TEST_F(ScanTest, DecimalTextsAgainstStrtodAndStrtoll) {
    // The fixed seed gives the same sequence of numbers on each run, so a failing text turns up
    // again.
    std::mt19937 rng(39);
    // Both ends are included: pick(0, 2) gives 0, 1 or 2.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    auto blanks = [&] {
        std::string b;
        for (int i = pick(0, 3); i > 0; --i) b += pick(0, 1) ? ' ' : '\t';
        return b;
    };
    // The first digit is never 0, so n digits are n significant digits. Leading zeros are added
    // separately for the floating texts.
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(i == 0 ? 1 : 0, 9));
        return d;
    };
    LStrHandle ff = NewTestLStr("%f"), fd = NewTestLStr("%d");
    int differ = 0;
    // Even rounds test floating texts and odd rounds integers. The loop stops at 20 mismatches, so
    // a broken conversion doesn't print a hundred thousand failures.
    for (int i = 0; i < 100000 && differ < 20; ++i) {
        bool floating = i % 2 == 0;
        std::string text = blanks();
        int sign = pick(0, 2);
        if (sign) text += sign == 1 ? '-' : '+';
        if (floating) {
            std::string d = digits(pick(1, 40));
            // A value of -1 means no decimal point. The value 0 puts it in front, as in ".5", and
            // the length of the digits puts it at the end, as in "5.", both of which strtod
            // accepts.
            int point = pick(-1, static_cast<int>(d.size()));
            if (point >= 0) d.insert(static_cast<size_t>(point), ".");
            if (pick(0, 5) == 0) d = std::string(static_cast<size_t>(pick(1, 4)), '0') + d;
            text += d;
            // Exponents run to 330 either way, past the range of a double near 1e308, so overflow
            // to infinity and underflow to zero or denormal values are compared as well.
            if (pick(0, 1)) text += std::string(pick(0, 1) ? "e" : "E") + (pick(0, 1) ? "-" : "") + std::to_string(pick(0, 330));
        } else {
            // Eighteen digits stay below the largest int64_t, about 9.2e18, so neither side
            // saturates and the comparison is about plain reading.
            text += digits(pick(1, 18));
        }
        // The trailing blanks and the 'x' must be left unread. The offset check catches a scan
        // that runs on into them.
        text += blanks() + (pick(0, 1) ? "x" : "");
        StrgValues v;
        if (floating) v.Num<double>(tc::DBL, 0);
        else v.Num<int64_t>(tc::I64, 0);
        LStrHandle in = NewTestLStr(text);
        int32_t offset = -1;
        int32_t r = ScanFromString(0, floating ? ff : fd, in, nullptr, 0, &offset, 1, nullptr, v.Block());
        DSDisposeHandle(reinterpret_cast<UHandle>(in));
        char* end = nullptr;
        bool same;
        if (floating) {
            double want = strtod(text.c_str(), &end);
            double got = At<double>(v, 0);
            // The bytes are compared, not the numbers, so a result one rounding step off or a zero
            // of the wrong sign counts as a difference.
            same = memcmp(&got, &want, sizeof got) == 0;
        } else {
            long long want = strtoll(text.c_str(), &end, 10);
            same = At<int64_t>(v, 0) == want;
        }
        // strtod and strtoll leave end after the last character they used, counted with the
        // leading blanks, which is the same measure as the offset.
        same = same && r == 0 && offset == end - text.c_str();
        if (!same) {
            ++differ;
            ADD_FAILURE() << "'" << text << "': result " << r << ", offset " << offset << " for "
                          << (end - text.c_str());
        }
    }
    EXPECT_EQ(differ, 0);
    for (LStrHandle h : {ff, fd}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- round trips ----

// Random values of every kind formatted by 565 and scanned back by 564 with
// the same format: the same value, nothing left, the offset at the end.
TEST_F(ScanTest, RoundTripsThroughFormatIntoString) {
    std::mt19937 rng(565564);
    auto pick = [&](uint32_t n) { return rng() % n; };
    auto word = [&](size_t n) {
        std::string w;
        // The 65 characters include no blank and no backslash, so a word is one token for "%s" and
        // a single component in a path.
        for (size_t i = 0; i < n; ++i) w += static_cast<char>("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-"[pick(65)]);
        return w;
    };
    const char* intFormats[] = {"%d", "%u", "%x", "%o", "%b"};
    struct IntKind {
        uint8_t code;
        int size;
    };
    const IntKind intKinds[] = {{tc::I8, 1}, {tc::I16, 2}, {tc::I32, 4}, {tc::I64, 8},
                                {tc::U8, 1}, {tc::U16, 2}, {tc::U32, 4}, {tc::U64, 8}};
    int failures = 0;
    for (int i = 0; i < 6000 && failures < 20; ++i) {
        StrgValues in, out;
        std::string fmt;
        int kind = static_cast<int>(pick(7));
        if (kind == 0) {  // integers
            const IntKind& k = intKinds[pick(8)];
            // The random shift of 0 to 63 spreads the values over all magnitudes, where plain
            // random bits would nearly always be huge. Inverting half of them gives negative
            // values and ones near the top of the range.
            uint64_t bits = (static_cast<uint64_t>(rng()) << 32 | rng()) >> pick(64);
            if (pick(2)) bits = ~bits;
            // Only the first k.size bytes of the 64-bit value are stored, which on a little-endian
            // machine are its low bytes. The scan has to restore them exactly, even where a
            // negative value went out through "%x" or "%u".
            in.Add(LeafTD(k.code), &bits, static_cast<size_t>(k.size));
            uint64_t zero = 0;
            out.Add(LeafTD(k.code), &zero, static_cast<size_t>(k.size));
            fmt = intFormats[pick(5)];
        } else if (kind == 1) {  // enums
            // This relies on three enum codes following each other, starting at tc::EB.
            uint8_t code = static_cast<uint8_t>(tc::EB + pick(3));
            std::vector<std::string> items;
            for (uint32_t n = 1 + pick(6); n > 0; --n) items.push_back(word(1 + pick(5)));
            uint32_t index = pick(static_cast<uint32_t>(items.size()));
            bool byName = pick(2);
            if (byName) {  // names read back as the first of equal ones
                for (uint32_t j = 0; j < index; ++j)
                    if (items[j] == items[index]) index = j;
            }
            in.Enum(code, items, index);
            out.Enum(code, items, 0);
            fmt = byName ? "%s" : intFormats[pick(5)];
        } else if (kind == 2) {  // Booleans
            in.Bool(pick(2));
            // The output starts as the opposite of the input, so a scan that writes nothing can't
            // pass.
            out.Bool(!At<uint8_t>(in, 0));
            fmt = pick(2) ? "%s" : intFormats[pick(5)];
        } else if (kind == 3) {  // doubles
            uint64_t bits = static_cast<uint64_t>(rng()) << 32 | rng();
            double d;
            memcpy(&d, &bits, sizeof d);
            // A NaN has many bit patterns that its text can't carry, so it could not pass the byte
            // comparison. A zero would match an output that was never written, since outputs start
            // at 0. Both are replaced, by infinity or a third.
            if (std::isnan(d) || d == 0) d = pick(2) ? INFINITY : 1.0 / 3;
            in.Num<double>(tc::DBL, d);
            out.Num<double>(tc::DBL, 0);
            // Sixteen places after the point make 17 significant digits, enough to restore any
            // double bit for bit. For singles below, nine digits do the same.
            fmt = pick(2) ? "%.16e" : "%,;%.16e";
        } else if (kind == 4) {  // singles
            uint32_t bits = rng();
            float f;
            memcpy(&f, &bits, sizeof f);
            if (std::isnan(f) || f == 0) f = -INFINITY;
            in.Num<float>(tc::SGL, f);
            out.Num<float>(tc::SGL, 0);
            fmt = "%.8e";
        } else if (kind == 5) {  // strings without blanks
            in.Str(word(1 + pick(40)));
            out.NullStr();
            fmt = "%s";
        } else {  // paths
            std::string text = "C:";
            // Between none and three components are added, so a bare "C:" is tried too.
            for (uint32_t n = pick(4); n > 0; --n) text += "\\" + word(1 + pick(12));
            in.PathOf(text);
            out.NullPath();
            fmt = "%s";
        }
        LStrHandle f = NewTestLStr(fmt);
        LStrHandle text = nullptr, rest = nullptr;
        int32_t offset = -1;
        int32_t r1 = FormatIntoString(0, f, nullptr, &text, 1, in.Block());
        // The text goes straight from the formatter to the scanner as a handle, and both calls
        // share the format f, so the two can disagree only in how they treat it.
        int32_t r2 = ScanFromString(0, f, text, &rest, 0, &offset, 1, nullptr, out.Block());
        bool same;
        // Strings and paths are compared by content, because their data are handles that differ
        // even when the texts agree. The other kinds are compared byte by byte over the size of
        // the type.
        if (kind == 5) same = TestLStrText(in.StrAt(0)) == TestLStrText(out.StrAt(0));
        else if (kind == 6) same = FPathCmp(in.PathAt(0), out.PathAt(0)) == 0;
        else same = memcmp(in.Data(0), out.Data(0), static_cast<size_t>(kind == 3 ? 8 : kind == 4 ? 4 : kind == 2 ? 1
                                                                         : DataSize(in.Td(0)))) == 0;
        int32_t length = text ? (*text)->cnt : 0;
        // A rest handle that is no longer null counts as a failure by itself. Nothing is left
        // over, and a null handle must stay null instead of becoming an empty string.
        if (!same || r1 || r2 || rest || offset != length) {
            ++failures;
            ADD_FAILURE() << "kind " << kind << " " << fmt << " text '" << TestLStrText(text) << "': " << r1 << " "
                          << r2 << " offset " << offset << " rest '" << TestLStrText(rest) << "'";
        }
        for (LStrHandle h : {f, text, rest}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    EXPECT_EQ(failures, 0);
}

// ---- failing allocations ----

TEST_F(ScanTest, FailingEveryAllocation) {
    // The four specifiers read the path, "abc", "word" and 12. The first three outputs need memory
    // of their own, so the failures can strike at many different points of the scan.
    LStrHandle f = NewTestLStr("%s %[a-z] %s %d");
    LStrHandle input = NewTestLStr("C:\\p\\q abc word\n 12 and the rest");
    for (int scenario = 0; scenario < 3; ++scenario) {
        SCOPED_TRACE(scenario);
        // Each round allows a different number of allocations before one fails, and the first
        // round that succeeds ends the loop. The limit of 40 stops a scan that keeps failing from
        // looping for ever.
        for (int n = 0;; ++n) {
            ASSERT_LT(n, 40);
            StrgValues v;
            v.NullPath().NullStr().Str("old").Num<int32_t>(tc::I32, 0);
            int32_t r;
            int32_t value = 0;
            {
                // The counter covers just this inner scope. Whatever is allocated inside must also
                // be disposed inside, or the live count at the end would not be 0.
                CountedMemory mem(n);
                LStrHandle rest = nullptr, out = nullptr;
                B str = Str(), i32 = I32();
                switch (scenario) {
                    case 0: r = ScanFromString(0, f, input, &rest, 0, nullptr, 4, nullptr, v.Block()); break;
                    case 1:
                        r = ScanValueFromString(9, reinterpret_cast<const uint8_t*>("text\r\nend"), str.data(), nullptr, &out,
                                                0, nullptr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rest)));
                        break;
                    default:
                        r = ScanValueFromString(6, reinterpret_cast<const uint8_t*>("31 abc"), i32.data(), nullptr, &value, 2,
                                                reinterpret_cast<const uint8_t*>("%d"),
                                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rest)));
                        break;
                }
                // The error may come back with either sign, since the entry points tested here
                // don't all negate it. Any other code would mean that the failed allocation was
                // hidden or misreported.
                EXPECT_TRUE(r == 0 || r == mFullErr || r == -mFullErr) << r;
                if (r == 0 && scenario == 0) {
                    EXPECT_EQ(TestLStrText(rest), " and the rest");
                    EXPECT_EQ(TestLStrText(v.StrAt(1)), "abc");
                }
                if (r == 0 && scenario == 1) {
                    EXPECT_EQ(TestLStrText(out), "text\r\nend");
                }
                if (r == 0 && scenario == 2) {
                    EXPECT_EQ(TestLStrText(rest), " abc");
                }
                DSDisposeHandle(reinterpret_cast<UHandle>(rest));
                DSDisposeHandle(reinterpret_cast<UHandle>(out));
                // The outputs made under the failing zones go with it.
                Path p = v.PathAt(0);
                FDisposePath(p);
                StoreWordOf(v.Data(0), static_cast<Path>(nullptr));
                LStrHandle s1 = v.StrAt(1);
                DSDisposeHandle(reinterpret_cast<UHandle>(s1));
                StoreWordOf(v.Data(1), static_cast<LStrHandle>(nullptr));
                // This is checked after failed scans as well as successful ones, so a block lost
                // on any error path shows up here.
                EXPECT_EQ(mem.Live(), 0);
            }
            if (r == 0) break;
        }
    }
    for (LStrHandle h : {f, input}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- hostile inputs, each in a child process ----

// A scan that ends within a second with its result, allocating nothing
// beyond the input's size.
void HostileScan(const std::string& fmt, const std::string& input, StrgValues& v, int32_t want) {
    // This never returns: it ends the process with 0 for a good result and 1 otherwise, so it may
    // only be called in a child process. The reason for a failure goes to stderr.
    LStrHandle f = NewTestLStr(fmt);
    LStrHandle in = NewTestLStr(input);
    LStrHandle rest = nullptr;
    auto start = std::chrono::steady_clock::now();
    int32_t r;
    size_t largest;
    {
        // The tracker lives only for the duration of the scan, so the large texts built beforehand
        // don't count towards the largest block.
        LargestBlock track;
        r = ScanFromString(0, f, in, &rest, 0, nullptr, v.N(), nullptr, v.Block());
        largest = track.Largest();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The limit of the input's size plus 64 bytes leaves room for one copy of the input, but not
    // for a buffer sized by the format or the type.
    bool ok = r == want && secs < 1.0 && largest <= input.size() + 64;
    if (!ok)
        fprintf(stderr, "result %ld, %.3f s, largest block %lu\n", static_cast<long>(r), secs,
                static_cast<unsigned long>(largest));
    // Using _exit skips destructors and exit handlers, which in a forked child would act on state
    // inherited from the parent.
    _exit(ok ? 0 : 1);
}

TEST_F(ScanTest, HostileInputsEndAtOnce) {
    // Ten megabytes of blanks with no number after them: the scan may skip them once but must not
    // start again from each position, or it would miss the time limit.
    auto blanks = [] {
        StrgValues v;
        v.Num<int32_t>(tc::I32, 0);
        HostileScan("%d", std::string(10 << 20, ' '), v, -scanNoMatch);
    };
    EXPECT_EXIT(blanks(), testing::ExitedWithCode(0), "");
    // The set has about a million characters but only three different ones. Six letters of the
    // input match and the 'd' is left. The input is 7 bytes, so the largest block allowed is 71
    // bytes and the set can't be copied.
    auto bigSet = [] {
        StrgValues v;
        v.NullStr();
        std::string set = "%[";
        for (int i = 0; i < (1 << 20); ++i) set += static_cast<char>('a' + i % 3);
        HostileScan(set + "]", "abcabcd", v, 0);
    };
    EXPECT_EXIT(bigSet(), testing::ExitedWithCode(0), "");
    auto bigEnum = [] {
        // 65535 items of up to 199 bytes, read from a text of a megabyte.
        B body = {0xFF, 0xFF};
        // Each item is a length byte followed by that many 'x', so the items are prefixes of one
        // another and all of them fit the input. Every 200th item is empty. The search for the
        // longest match has to get through about 6.5 million bytes of names within the second.
        for (int i = 0; i < 65535; ++i) {
            body.push_back(static_cast<uint8_t>(i % 200));
            body.insert(body.end(), static_cast<size_t>(i % 200), 'x');
        }
        B td = {0xFF, 0xFF, tc::EW, 0};
        td.insert(td.end(), body.begin(), body.end());
        StrgValues v;
        v.Raw(td, {0, 0});
        HostileScan("%s", std::string(1 << 20, 'x'), v, 0);
    };
    EXPECT_EXIT(bigEnum(), testing::ExitedWithCode(0), "");
}
}  // namespace
