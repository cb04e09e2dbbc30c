// The number texts and printing that the XML form stands on: NumToText's
// codes 6 and -5 (special values, complex texts, the digit limit, the
// exponent form when the fixed one does not fit), the global decimal
// point, SPrintf's CR LF, upper-case hexadecimal, long strings and paths,
// and the text of a path and of not-a-path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/support.h"
#include "tests/testsupport.h"

namespace {

std::string Text(const void* v, NumKind kind, int32_t code, int32_t size = 254) {
    char buf[512];
    int32_t n = NumToText(v, kind, code, reinterpret_cast<CStr>(buf), size);
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf, static_cast<size_t>(n));
}

TEST(NumTextWave1, CodesSixAndMinusFive) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        int32_t code;
        const char* text;
    } cases[] = {
        {0.05, 6, "5.00000E-2"},  {0.1, -5, "0.10000"},    {nan, -5, "NaN"},         {nan, 6, "NaN"},
        {-inf, -5, "-Inf"},       {inf, 6, "Inf"},         {-0.1, -5, "-0.10000"},   {0.0, -5, "0.00000"},
        {123456.789, 6, "1.23457E+5"}, {2.5e-7, 6, "2.50000E-7"}, {0.125, -5, "0.12500"}, {1e11 + 0.5, -5, "100000000000.50000"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(&c.x, kNumDbl, c.code), c.text) << c.x << " code " << c.code;
    float f = 0.05f;
    EXPECT_EQ(Text(&f, kNumSgl, 6), "5.00000E-2");
    long double e = 0.1L;
    EXPECT_EQ(Text(&e, kNumExt, -5), "0.10000");

    double z[2] = {1, 2};
    EXPECT_EQ(Text(z, kNumCDbl, -5), "1.00000 +2.00000 i");
    z[1] = -2;
    EXPECT_EQ(Text(z, kNumCDbl, -5), "1.00000 -2.00000 i");
    float zs[2] = {0.05f, 0.02f};
    EXPECT_EQ(Text(zs, kNumCSgl, 6), "5.00000E-2 +2.00000E-2 i");
}

// At most 17 significant digits, however many are asked for; the fixed
// form gives way to the exponent form when it does not fit the buffer.
TEST(NumTextWave1, DigitLimitAndFallback) {
    double third = 1.0 / 3;
    std::string t = Text(&third, kNumDbl, 30);
    ASSERT_NE(t.find('E'), std::string::npos) << t;
    std::string mantissa = t.substr(0, t.find('E'));
    int digits = 0;
    for (char c : mantissa) digits += c >= '0' && c <= '9';
    EXPECT_EQ(digits, 17) << t;
    EXPECT_EQ(t, "3.3333333333333331E-1");

    const struct {
        double x;
        int32_t size;
    } fallbacks[] = {{1e300, 254}, {-1e250, 254}, {-1.5e307, 254}};
    for (const auto& c : fallbacks) {
        std::string s = Text(&c.x, kNumDbl, -5, c.size);
        EXPECT_NE(s.find('E'), std::string::npos) << c.x << ": " << s;
        EXPECT_LT(static_cast<int32_t>(s.size()), c.size) << s;
        EXPECT_NEAR(std::strtod(s.c_str(), nullptr) / c.x, 1.0, 1e-3) << s;
    }
    double fits = 1e200;
    EXPECT_EQ(Text(&fits, kNumDbl, -5).find('E'), std::string::npos);
}

// The global decimal point reaches NumToText and SPrintf; "%,;" overrides
// it for one call.
TEST(NumTextWave1, GlobalDecimalPoint) {
    uint8_t saved = gDecimalPoint;
    EXPECT_EQ(saved, '.');
    gDecimalPoint = ',';
    double x = 2.5, small = 0.05;
    EXPECT_EQ(Text(&x, kNumDbl, -5), "2,50000");
    EXPECT_EQ(Text(&small, kNumDbl, 6), "5,00000E-2");
    char buf[64];
    SPrintf(reinterpret_cast<CStr>(buf), reinterpret_cast<ConstCStr>("%.2f"), 1.25);
    EXPECT_STREQ(buf, "1,25");
    gDecimalPoint = saved;
    EXPECT_EQ(Text(&x, kNumDbl, -5), "2.50000");
}

TEST(NumTextWave1, SPrintfLinesHexLongStringsAndPaths) {
    char buf[256];
    auto print = [&](const char* fmt, auto... args) {
        int32_t n = SPrintf(reinterpret_cast<CStr>(buf), reinterpret_cast<ConstCStr>(fmt), args...);
        EXPECT_EQ(buf[n], '\0');
        // A null buffer measures the same length.
        EXPECT_EQ(SPrintf(nullptr, reinterpret_cast<ConstCStr>(fmt), args...), n);
        return std::string(buf, static_cast<size_t>(n));
    };
    EXPECT_EQ(print("<Val>%d</Val>\\n", -7), "<Val>-7</Val>\r\n");
    EXPECT_EQ(print("a\\nb\\n"), "a\r\nb\r\n");
    EXPECT_EQ(print("0x%08x", 0xBEEFu), "0x0000BEEF");
    EXPECT_EQ(print("%x", 0xabcdefu), "ABCDEF");
    EXPECT_EQ(print("%u", 0xFFFFFFFFu), "4294967295");

    LStrHandle s = NewTestLStr(std::string("a<b\0c", 5));
    EXPECT_EQ(print("<Val>%P</Val>\\n", *s), std::string("<Val>a<b\0c</Val>\r\n", 18));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    Path p = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\dir\\f.txt"), 12, &p), 0);
    EXPECT_EQ(print("[%z]", p), "[C:\\dir\\f.txt]");
    // The size first, then the text, as the XML writer asks for it.
    LStr probe;
    probe.cnt = -1;
    ASSERT_EQ(FPathToText(p, &probe), 0);
    EXPECT_EQ(probe.cnt, 12);
    std::string text(static_cast<size_t>(probe.cnt) + 4, '\0');
    ASSERT_EQ(FPathToText(p, reinterpret_cast<LStr*>(text.data())), 0);
    EXPECT_EQ(text.substr(4), "C:\\dir\\f.txt");
    // Not-a-path: an empty text both ways.
    EXPECT_EQ(FNotAPath(p), p);
    probe.cnt = -1;
    FPathToText(p, &probe);
    EXPECT_EQ(probe.cnt, 0);
    EXPECT_EQ(print("[%z]", p), "[]");
    FDisposePath(p);
}

}  // namespace
