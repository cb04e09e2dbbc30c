// The text-to-number and text-to-path parsers as the XML reader uses them:
// the display codes it passes (64, 65, 66, -5), partial texts that store
// their number and answer 0, both complex forms of the XML writer, the
// decimal-point variant, the integer digit rules and path texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"

namespace {

// The parsers take unsigned bytes with a separate length, so test literals go through this cast;
// it copies nothing, and the pointer lives as long as the literal.
const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
int32_t L(const char* s) { return static_cast<int32_t>(strlen(s)); }

// Copying through memcpy lets a plain byte buffer be read as T without alignment or aliasing
// trouble. The 32-bit integers and float all fit a double exactly, so the later comparisons lose
// nothing.
template <class T>
double As(const uint8_t* out) {
    T v;
    memcpy(&v, out, sizeof v);
    return static_cast<double>(v);
}

// The stored value of one of the kinds used below, as a double.
double Stored(NumKind kind, const uint8_t* out) {
    // Kinds without a case fall through to an eight-byte read, so a new row with another narrow
    // kind needs its own case here.
    switch (kind) {
        case kNumI8: return As<int8_t>(out);
        case kNumU8: return As<uint8_t>(out);
        case kNumU16: return As<uint16_t>(out);
        case kNumI32: return As<int32_t>(out);
        case kNumU32: return As<uint32_t>(out);
        case kNumSgl: return As<float>(out);
        default: return As<double>(out);
    }
}

constexpr double kUntouched = -12345;  // what a case expects when nothing is stored

// The answer and the stored value are checked separately, because a text can fail and still store
// something: "12abc" answers 0 but leaves 12 for an integer kind, and NaN for a double.
TEST(TextNumWave1, TextToNumByTheReadersCodes) {
    struct Case {
        const char* text;
        NumKind kind;
        int32_t code;
        Bool32 ok;
        double want;
    } cases[] = {
        {"12abc", kNumI32, kDispDec, 0, 12},
        {"12abc", kNumU32, kDispUDec, 0, 12},
        {"1Fz", kNumU32, kDispHex, 0, 0x1F},
        {"0000ABCD", kNumU32, kDispHex, 1, 0xABCD},
        {"FFFFFFFF", kNumU32, kDispHex, 1, 4294967295.0},
        {"12abc", kNumDbl, -5, 0, NAN},
        {" 42 ", kNumI32, kDispDec, 1, 42},
        {"300", kNumI8, kDispDec, 1, 127},
        {"-300", kNumI8, kDispDec, 1, -128},
        {"FF", kNumU8, kDispHex, 1, 255},
        {"256", kNumU8, kDispUDec, 1, 255},
        {"70000", kNumU16, kDispUDec, 1, 65535},
        {"4294967296", kNumU32, kDispUDec, 1, 4294967295.0},
        {"2147483648", kNumI32, kDispDec, 1, 2147483647},
        {"-2147483649", kNumI32, kDispDec, 1, -2147483648.0},
        {"-1", kNumU32, kDispUDec, 0, kUntouched},  // no sign for the unsigned parse: no digits
        {"", kNumI32, kDispDec, 0, kUntouched},
        {"abc", kNumI32, kDispDec, 0, kUntouched},
        {"3.14159", kNumDbl, -5, 1, 3.14159},
        {"5.00000E-2", kNumDbl, -5, 1, 0.05},
        {"-2.50000", kNumSgl, -5, 1, -2.5},
        {" -inf", kNumDbl, -5, 1, -INFINITY},
        {"Inf", kNumDbl, -5, 1, INFINITY},
        {"NaN", kNumDbl, -5, 1, NAN},
        {"-nan", kNumDbl, -5, 0, NAN},
        {"1.5k", kNumDbl, -5, 1, 1500},
        {"1.5 k ", kNumDbl, -5, 1, 1500},
        {"1.5K", kNumDbl, -5, 0, NAN},
        {"1.5e", kNumDbl, -5, 0, NAN},
        {"", kNumDbl, -5, 0, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " code " + std::to_string(c.code));
        uint8_t out[8];
        // This fills all eight bytes, so a double that the parse leaves alone reads back as
        // -12345.
        memcpy(out, &kUntouched, 8);
        // The first four bytes of the double pattern would not read as -12345 in a narrower kind,
        // so they are replaced by that number as a float or an int32.
        if (NumKindSize(c.kind) < 8) {
            // A narrower kind: a recognisable pattern the parse overwrites.
            int32_t i = -12345;
            float f = -12345;
            if (c.kind == kNumSgl) memcpy(out, &f, 4);
            else memcpy(out, &i, 4);
        }
        EXPECT_EQ(TextToNum(U(c.text), L(c.text), c.kind, out, c.code, nullptr, kNumNone), c.ok);
        double got = Stored(c.kind, out);
        // NaN is unequal to itself, so these rows must be picked out before any comparison with
        // want.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got));
        } else if (c.want == kUntouched) {
            // The raw int32 is checked instead of got: in the unsigned "-1" row the untouched
            // bytes read as 4294954951, not -12345. Rows expecting kUntouched must therefore use a
            // 32-bit integer kind.
            int32_t i;
            memcpy(&i, out, 4);
            EXPECT_EQ(i, -12345);
        } else {
            // The comparison is exact, so a float row needs a value that float holds exactly, such
            // as -2.5; 0.1 would differ once widened to double.
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(TextNumWave1, ComplexTextsOfTheWriterAndThePolarForm) {
    struct Case {
        const char* text;
        Bool32 ok;
        double re, im;
    } cases[] = {
        {"1.00000 +2.00000 i", 1, 1, 2},
        {"1.00000 -2.00000 i", 1, 1, -2},
        {"1.00000 +-5.00000E-2 i", 1, 1, -0.05},
        {"-5.00000E-2 +-5.00000E-2 i", 1, -0.05, -0.05},
        {"NaN +NaN i", 1, NAN, NAN},
        {"3 + 4i", 1, 3, 4},
        {"2i", 1, 0, 2},
        {"5", 1, 5, 0},
        {"1.5k +2m i", 1, 1500, 0.002},
        {"2 arg 0", 1, 2, 0},
        {"1 2 i x", 0, NAN, NAN},
        {"1 +2", 0, NAN, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 7, so a part the parse fails to write shows up as a mismatch.
        double out[2] = {7, 7};
        EXPECT_EQ(TextToNum(U(c.text), L(c.text), kNumCDbl, out, -5, nullptr, kNumNone), c.ok);
        // Only re selects the branch, so a failing row has to expect NaN in both parts.
        if (std::isnan(c.re)) {
            EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
        } else {
            EXPECT_EQ(out[0], c.re);
            EXPECT_EQ(out[1], c.im);
        }
    }
    // Polar: magnitude and angle in radians.
    double out[2];
    // The angle is pi/2 rounded to a double, whose cosine is about 6e-17 instead of 0. The real
    // part therefore gets a tolerance, while the imaginary part comes out as 2.
    const char* polar = "2 arg 1.5707963267948966";
    ASSERT_EQ(TextToNum(U(polar), L(polar), kNumCDbl, out, -5, nullptr, kNumNone), 1);
    EXPECT_NEAR(out[0], 0, 1e-15);
    EXPECT_DOUBLE_EQ(out[1], 2);
}

TEST(TextNumWave1, DecimalPointAndTheFloatTextGrammar) {
    double d = 0;
    EXPECT_EQ(TextToNumDecPt(U("3,5"), 3, kNumDbl, &d, -5, nullptr, kNumNone, ','), 1);
    EXPECT_EQ(d, 3.5);
    // With a comma as the decimal point the number ends after "3", and the leftover ".5" makes the
    // parse fail. NaN replaces the 3.5 stored by the call before.
    EXPECT_EQ(TextToNumDecPt(U("3.5"), 3, kNumDbl, &d, -5, nullptr, kNumNone, ','), 0);
    EXPECT_TRUE(std::isnan(d));
    EXPECT_EQ(TextToNumDecPt(nullptr, 3, kNumDbl, &d, -5, nullptr, kNumNone, '.'), 0);

    // An exponent without digits is given back, so "1.5e" ends at 3 and "1e+" at 1. Spaces around
    // the sign and after the exponent's sign belong to the number: " - 2.5e+ 3x" ends at 10, just
    // before the x.
    struct Case {
        const char* text;
        uint8_t decPt;
        int32_t end;  // bytes of the number text (0: none)
    } cases[] = {
        {"1.5e", '.', 3},     {".", '.', 0},       {"5.", '.', 2},         {".5", '.', 2},
        {"e5", '.', 0},       {"INF", '.', 3},     {"-Inf", '.', 4},       {"nan", '.', 3},
        {"+nan", '.', 0},     {"1,5", ',', 3},     {"1.5", ',', 1},        {" - 2.5e+ 3x", '.', 10},
        {"2.5E-2 i", '.', 6}, {"12abc", '.', 2},   {"", '.', 0},           {"1e+", '.', 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ScanFloatText(U(c.text), L(c.text), c.decPt) - U(c.text), c.end);
    }
}

TEST(TextNumWave1, DecimalDigitRules) {
    struct Case {
        const char* text;
        bool isUnsigned;
        NumKind kind;
        // Unsigned results are listed by their bit pattern, so 4294967296 clamped to 4294967295
        // appears as -1.
        int32_t want;
        // Clamping does not stop the scan: "99999999999" moves all 11 bytes. Leading spaces count
        // and trailing ones do not, so "  17 " moves 4.
        int32_t moved;  // bytes the pointer moved (0: no digits)
    } cases[] = {
        {"  -42x", false, kNumI32, -42, 5},
        {"+7", false, kNumI32, 7, 2},
        {"abc", false, kNumI32, 0, 0},
        {"99999999999", false, kNumI32, 2147483647, 11},
        {"-99999999999", false, kNumI32, -2147483647 - 1, 12},
        {"200", false, kNumI8, 127, 3},
        {"-200", false, kNumI8, -128, 4},
        {"70000", false, kNumU16, 65535, 5},
        {"-5", false, kNumU8, 0, 2},
        {"-5", true, kNumU32, 0, 0},
        {"  17 ", true, kNumU32, 17, 4},
        {"4294967296", true, kNumU32, -1, 10},
        {"300", true, kNumU8, 255, 3},
        {"99999999999", true, kNumI32, 2147483647, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const uint8_t* p = U(c.text);
        // Both parsers advance p through its address, which is why every row starts with a fresh
        // pointer. The signed one reads "-5" for kNumU8 and clamps it to 0, while the unsigned one
        // finds no digits and stays put.
        int32_t v = c.isUnsigned ? UDecStrToNum(&p, L(c.text), c.kind) : DecStrToNum(&p, L(c.text), c.kind);
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(p - U(c.text), c.moved);
    }
}

TEST(TextNumWave1, PathTexts) {
    struct Case {
        const char* text;
        int32_t type;
        // The text may come back normalised. In "C:\..\x" the step up removes the drive, so x
        // becomes the first component and is written as one, "x:\".
        const char* back;  // FPathToText of the result
    } cases[] = {
        {"C:\\a\\b.txt", kAbsPath, "C:\\a\\b.txt"},
        {"C:dir", kAbsPath, "C:\\dir"},
        {"C:", kAbsPath, "C:\\"},
        {"a\\..\\b", kRelPath, "b"},
        {"a\\\\b\\", kRelPath, "a\\b"},
        {"x\\.\\y", kRelPath, "x\\y"},
        {"C:\\..", kAbsPath, ""},
        {"C:\\..\\x", kAbsPath, "x:\\"},
        {"\\\\srv\\share\\f", kUNCPath, "\\\\srv\\share\\f"},
        {"<Not A Path>", kRelPath, "<Not A Path>"},
        {"", kAbsPath, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Path p = nullptr;
        ASSERT_EQ(FTextToPath(U(c.text), L(c.text), &p), 0);
        ASSERT_NE(p, nullptr);
        // FGetPathType's own result is not checked, so a type it leaves unset shows up as -1.
        int32_t type = -1;
        FGetPathType(p, &type);
        EXPECT_EQ(type, c.type);
        // A count of -1 asks only for the length, which comes back in probe.cnt and sizes the
        // buffer for the real call.
        LStr probe = {-1, {}};
        ASSERT_EQ(FPathToText(p, &probe), 0);
        // The extra eight bytes make room for the count that precedes the characters in an LStr.
        std::string buf(static_cast<size_t>(probe.cnt) + 8, '\0');
        LStr* out = reinterpret_cast<LStr*>(buf.data());
        out->cnt = 0;
        ASSERT_EQ(FPathToText(p, out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->str), static_cast<size_t>(out->cnt)), c.back);
        // A second parse into the same variable reuses its handle.
        ASSERT_EQ(FTextToPath(U("q"), 1, &p), 0);
        // After an absolute or UNC path this also shows that the reused handle takes on the new
        // type.
        EXPECT_TRUE(FIsAPathOfType(p, kRelPath));
        FDisposePath(p);
    }
    Path p = nullptr;
    // A null text is accepted even with a nonzero length and gives an empty path, not an error.
    ASSERT_EQ(FTextToPath(nullptr, 5, &p), 0);
    EXPECT_TRUE(FIsEmptyPath(p));
    FDisposePath(FNotAPath(p));
}

}  // namespace
