// Number text: display codes for every kind, the decimal record, the SI and
// engineering forms, and the parsers with their clamping rules. Floating
// digits are checked against an exact decimal expansion computed here in
// base 10^9, independently of the binary arithmetic of the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <clocale>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "tests/testsupport.h"

namespace {

const long double kInf = std::numeric_limits<long double>::infinity();
const long double kNaN = std::numeric_limits<long double>::quiet_NaN();

// ---- independent reference: exact decimals of m x 2^e ----
typedef std::vector<uint32_t> Big;  // base 10^9, least significant first
constexpr uint32_t kBase = 1000000000u;

Big BigOf(uint64_t v) {
    Big b;
    do {
        b.push_back(static_cast<uint32_t>(v % kBase));
        v /= kBase;
    } while (v);
    return b;
}
void BigMul(Big& b, uint32_t k) {
    uint64_t carry = 0;
    for (uint32_t& limb : b) {
        uint64_t t = static_cast<uint64_t>(limb) * k + carry;
        limb = static_cast<uint32_t>(t % kBase);
        carry = t / kBase;
    }
    while (carry) {
        b.push_back(static_cast<uint32_t>(carry % kBase));
        carry /= kBase;
    }
}
void BigAdd(Big& b, int64_t k) {  // |k| small, result non-negative
    int64_t carry = k;
    for (size_t i = 0; carry && i < b.size(); ++i) {
        int64_t t = b[i] + carry;
        carry = 0;
        while (t < 0) {
            t += kBase;
            --carry;
        }
        carry += t / kBase;
        b[i] = static_cast<uint32_t>(t % kBase);
    }
    if (carry > 0) b.push_back(static_cast<uint32_t>(carry));
}
std::string BigText(const Big& b) {
    std::string s = std::to_string(b.back());
    for (size_t i = b.size() - 1; i-- > 0;) {
        std::string part = std::to_string(b[i]);
        s += std::string(9 - part.size(), '0') + part;
    }
    return s;
}

// value = digits x 10^exp
struct Dec {
    std::string digits;
    int32_t exp;
};

Dec Exact(Big n, int32_t e) {
    if (e >= 0) {
        for (; e >= 29; e -= 29) BigMul(n, 1u << 29);
        BigMul(n, 1u << e);
        return {BigText(n), 0};
    }
    int32_t k = -e;
    for (; k >= 12; k -= 12) BigMul(n, 244140625u);
    for (; k > 0; --k) BigMul(n, 5);
    return {BigText(n), e};
}

void Strip(Dec& d) {
    size_t z = d.digits.find_first_not_of('0');
    d.digits = z == std::string::npos ? "0" : d.digits.substr(z);
}

// The leading digit's decimal exponent (value nonzero).
int32_t Lead(const Dec& d) { return static_cast<int32_t>(d.digits.size()) - 1 + d.exp; }

int32_t CmpDec(Dec a, Dec b) {
    Strip(a);
    Strip(b);
    bool za = a.digits == "0", zb = b.digits == "0";
    if (za || zb) return za && zb ? 0 : za ? -1 : 1;
    if (Lead(a) != Lead(b)) return Lead(a) < Lead(b) ? -1 : 1;
    size_t n = std::max(a.digits.size(), b.digits.size());
    a.digits.resize(n, '0');
    b.digits.resize(n, '0');
    return a.digits.compare(b.digits) < 0 ? -1 : a.digits == b.digits ? 0 : 1;
}

// The exact value rounded at the position 10^p, ties to even: the digit
// integer as text (no leading zeros, "0" for zero).
std::string RoundAt(const Dec& v, int32_t p) {
    std::string s = v.digits;
    int32_t cut = static_cast<int32_t>(s.size()) - (p - v.exp);  // digits kept
    if (cut >= static_cast<int32_t>(s.size())) {
        std::string r = s + std::string(cut - s.size(), '0');
        Dec t{r, 0};
        Strip(t);
        return t.digits;
    }
    if (cut < 0) return "0";
    std::string kept = s.substr(0, cut);
    char next = s[cut];
    bool rest = s.find_first_not_of('0', cut + 1) != std::string::npos;
    bool odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    bool up = next > '5' || (next == '5' && (rest || odd));
    if (kept.empty()) kept = "0";
    if (up) {
        int32_t i = static_cast<int32_t>(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i < 0) kept = "1" + kept;
        else ++kept[i];
    }
    Dec t{kept, 0};
    Strip(t);
    return t.digits;
}

struct Parts {
    uint64_t m;
    int32_t e;
    bool neg;
};
Parts PartsOf(long double x) {
    uint8_t b[10];
    std::memcpy(b, &x, 10);
    uint64_t m;
    std::memcpy(&m, b, 8);
    int32_t se = b[8] | b[9] << 8, be = se & 0x7FFF;
    return {m, (be ? be : 1) - 16383 - 63, (se & 0x8000) != 0};
}

// A value's exact decimal expansion, made once for the texts below.
struct RefValue {
    Dec v;
    bool neg, zero;
};
RefValue RefOf(long double x) {
    Parts p = PartsOf(x);
    RefValue r{Exact(BigOf(p.m), p.e), p.neg, p.m == 0};
    Strip(r.v);
    return r;
}

// The exponent form with s digits as this engine writes it.
std::string RefExpText(const RefValue& r, int32_t s) {
    if (r.zero) return "0" + std::string(s > 1 ? "." : "") + std::string(s - 1, '0') + "E+0";
    int32_t lead = Lead(r.v);
    std::string d = RoundAt(r.v, lead - s + 1);
    if (static_cast<int32_t>(d.size()) > s) {
        d.pop_back();
        ++lead;
    }
    std::string t = (r.neg ? "-" : "") + d.substr(0, 1);
    if (s > 1) t += "." + d.substr(1);
    return t + "E" + (lead < 0 ? "-" : "+") + std::to_string(lead < 0 ? -lead : lead);
}
std::string RefExpText(long double x, int32_t s) { return RefExpText(RefOf(x), s); }

// The fixed form with f decimals: at most 18 significant digits, zeros
// after them. A negative value keeps its sign when it rounds to zero from
// the first place below the last decimal (-0.004 with two decimals is
// "-0.00"); one that lies lower still is the unsigned zero.
std::string RefFixedText(const RefValue& r, int32_t f) {
    std::string d = RoundAt(r.v, -f);
    if (d.size() > 18) {
        int32_t lead = Lead(r.v);
        std::string top = RoundAt(r.v, lead - 17);
        if (top.size() > 18) {  // carried into a new leading digit
            top.pop_back();
            ++lead;
        }
        d = top + std::string(lead - 17 + f, '0');
    }
    if (static_cast<int32_t>(d.size()) <= f) d = std::string(f + 1 - d.size(), '0') + d;
    std::string t = d.substr(0, d.size() - f);
    if (f > 0) t += "." + d.substr(d.size() - f);
    bool zero = d.find_first_not_of('0') == std::string::npos;
    bool sign = r.neg && !r.zero && (!zero || Lead(r.v) == -f - 1);
    return (sign ? "-" : "") + t;
}
std::string RefFixedText(long double x, int32_t f) { return RefFixedText(RefOf(x), f); }

std::string Text(const void* v, NumKind kind, int32_t code, int32_t size = 256, uint8_t dp = '.',
                 int32_t* exponent = nullptr) {
    std::vector<char> buf(size + 1, '#');
    int32_t n = NumToTextDecPt(v, kind, code, buf.data(), size, dp, exponent);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buf.data())));
    return std::string(buf.data());
}
std::string DblText(double x, int32_t code, int32_t size = 256) { return Text(&x, kNumDbl, code, size); }

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
int32_t L(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

// ---- formatting ----

TEST(NumText, IntegerCodes) {
    int8_t i8 = -1;
    int16_t i16 = -5;
    int32_t i32 = -1;
    uint8_t u8 = 200;
    uint32_t u32 = 4000000000u;
    int64_t i64min = INT64_MIN, i64m5 = -5;
    uint64_t u64max = UINT64_MAX;
    double dbl = 3e9, dneg = -2.5;
    struct Case {
        const void* v;
        NumKind kind;
        int32_t code;
        const char* text;
    } cases[] = {
        {&i16, kNumI16, 66, "FFFB"},  // masked to 16 bits
        {&i16, kNumI16, 64, "-5"},
        {&i16, kNumI16, 65, "4294967291"},
        {&i8, kNumI8, 66, "FF"},
        {&i8, kNumI8, 68, "11111111"},
        {&i32, kNumI32, 65, "4294967295"},
        {&i32, kNumI32, 66, "FFFFFFFF"},
        {&u8, kNumU8, 64, "200"},
        {&u8, kNumU8, 67, "310"},
        {&u32, kNumU32, 64, "4000000000"},
        {&u32, kNumU32, 66, "EE6B2800"},
        {&dbl, kNumDbl, 64, "2147483647"},  // floating values saturate to 32 bits
        {&dneg, kNumDbl, 64, "-2"},
        {&i64min, kNumI64, 64, "-9223372036854775808"},
        {&i64m5, kNumI64, 65, "18446744073709551611"},
        {&i64m5, kNumI64, 66, "FFFFFFFFFFFFFFFB"},
        {&u64max, kNumU64, 64, "18446744073709551615"},
        {&u64max, kNumU64, 67, "1777777777777777777777"},
        {&u64max, kNumU64, 68, nullptr},
        {nullptr, kNumI32, 64, "0"},
        {nullptr, kNumDbl, -3, "0"},
        {nullptr, kNumCDbl, -3, "0 + 0i"},
    };
    std::string bin64(64, '1');
    cases[18].text = bin64.c_str();
    for (const Case& c : cases) EXPECT_EQ(Text(c.v, c.kind, c.code), c.text) << c.kind << " " << c.code;

    char buf[kBinCStrSize];
    EXPECT_EQ(I32ToDecCStr(INT32_MIN, buf), 11);
    EXPECT_STREQ(buf, "-2147483648");
    EXPECT_EQ(U32ToDecCStr(UINT32_MAX, buf), 10);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(U32ToHexCStr(0xABCDEFu, buf), 6);
    EXPECT_STREQ(buf, "ABCDEF");
    EXPECT_EQ(U32ToOctCStr(8, buf), 2);
    EXPECT_STREQ(buf, "10");
    EXPECT_EQ(U32ToBinCStr(UINT32_MAX, buf), 32);
    EXPECT_EQ(std::string(buf), std::string(32, '1'));
    EXPECT_EQ(U32ToBinCStr(0, buf), 1);
    EXPECT_STREQ(buf, "0");

    uint16_t u16 = 65535;
    float f = -7.5f;
    int64_t big = 0x123456789LL;
    EXPECT_EQ(NumKindToI32(kNumU16, &u16), 65535);
    EXPECT_EQ(NumKindToI32(kNumI16, &i16), -5);
    EXPECT_EQ(NumKindToI32(kNumI64, &big), 0x23456789);  // the low 32 bits
    EXPECT_EQ(NumKindToI32(kNumSgl, &f), -8);           // ties to even
    EXPECT_EQ(NumKindToU32(kNumSgl, &f), 0u);
    EXPECT_EQ(NumKindToU32(kNumI8, &i8), 0xFFFFFFFFu);
    EXPECT_EQ(NumKindToI32(kNumI32, nullptr), 0);
}

TEST(NumText, DigitCodes) {
    struct Case {
        long double x;
        int32_t code;
        const char* text;
    } cases[] = {
        {1234.5678, 7, "1.234568E+3"},
        {1234.5678, -2, "1234.57"},
        {1234.5678, 0, "1235"},
        {1234.5678, 1, "1E+3"},
        {1234.5678, 40, "1.2345678000000000E+3"},  // at most 17 digits
        {0.5, 0, "0"},                            // ties to even
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {0.125, -2, "0.12"},
        {0.375, -2, "0.38"},
        {9.99, -1, "10.0"},
        {9.96, 2, "1.0E+1"},
        {0.06, -1, "0.1"},
        {0.05, -1, "0.1"},  // 0.05 as a double lies above the half
        {0.04, -1, "0.0"},
        {-0.04, -1, "-0.0"},  // rounds to zero from the place below the last decimal
        {-0.004, -2, "-0.00"},
        {-0.4, 0, "-0"},
        {-0.5, 0, "-0"},     // the tie goes to the even zero
        {-0.004, -1, "0.0"},  // lower still: the unsigned zero
        {-0.0, -2, "0.00"},
        {0.0, 3, "0.00E+0"},
        {-1e-300, -3, "0.000"},
        {0.000123, -7, "0.0001230"},
        {-42.0, -80, nullptr},
        {1.5e308, -6, "1.500000E+308"},  // from 10^308 on the fixed form gives way
        {1e300, -2, "1.00E+300"},        // too long for 256 bytes
        {kNaN, 5, "NaN"},
        {kInf, -3, "Inf"},
        {-kInf, 5, "-Inf"},
        {1e-4940L, 4, "0.000E+0"},  // below 10^-4915 the exponent form shows zero
        {1.18973149535723176502e+4932L, 17, "1.1897314953572318E+4932"},
    };
    std::string minus42 = "-42." + std::string(63, '0');
    cases[24].text = minus42.c_str();
    for (const Case& c : cases) {
        double d = static_cast<double>(c.x);
        long double x = c.x;
        std::string t = (c.x == static_cast<long double>(d) || std::isnan(c.x)) ? Text(&d, kNumDbl, c.code)
                                                                                 : Text(&x, kNumExt, c.code);
        EXPECT_EQ(t, c.text) << static_cast<double>(c.x) << " code " << c.code;
    }
    // 10^300 in fixed form has 18 exact digits, then zeros.
    double e300 = 1e300;
    EXPECT_EQ(Text(&e300, kNumDbl, -2, 1024), "100000000000000005" + std::string(283, '0') + ".00");
    // The locale's point, and the engine's own.
    double x = 1.5;
    EXPECT_EQ(Text(&x, kNumDbl, -1, 256, ','), "1,5");
    uint8_t saved = gDecimalPoint;
    gDecimalPoint = ',';
    char buf[32];
    NumToText(&x, kNumDbl, 2, buf, sizeof buf);
    gDecimalPoint = saved;
    EXPECT_STREQ(buf, "1,5E+0");
    // Every kind loads through the numeric kinds.
    float f = 0.1f;
    uint16_t u16 = 65535;
    EXPECT_EQ(Text(&f, kNumSgl, 9), "1.00000001E-1");
    EXPECT_EQ(Text(&u16, kNumU16, -1), "65535.0");
}

TEST(NumText, SmallBuffers) {
    ReportRecorder rec;
    char buf[16];
    double x = 1234.5678;
    // The fixed form gives way to the exponent form where it would not fit.
    EXPECT_EQ(NumToTextDecPt(&x, kNumDbl, -2, buf, 8, '.', nullptr), 4);
    EXPECT_STREQ(buf, "1E+3");
    EXPECT_EQ(rec.Reports(), 0);
    int32_t v = 12345;
    EXPECT_EQ(NumToTextDecPt(&v, kNumI32, 64, buf, 4, '.', nullptr), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_EQ(NumToTextDecPt(&v, kNumI32, 64, buf, 0, '.', nullptr), 0);
    EXPECT_EQ(NumToTextDecPt(&v, kNumI32, 64, nullptr, 16, '.', nullptr), 0);
    EXPECT_EQ(rec.Reports(), 3);
    // A complex text leaves out " i" when fewer than 3 bytes remain.
    double z[2] = {1.5, -2.5};
    EXPECT_EQ(NumToTextDecPt(z, kNumCDbl, -1, buf, 10, '.', nullptr), 8);
    EXPECT_STREQ(buf, "1.5 -2.5");
    EXPECT_EQ(rec.Reports(), 3);
}

TEST(NumText, EngineeringAndSI) {
    struct Case {
        double x;
        int32_t code;
        const char* text;
    } cases[] = {
        {12345, 131, "12E+3"},
        {12345, 132, "12.3E+3"},
        {12345, 101, "12.3k"},
        {1e30, 101, "1.0E+30"},
        {1e-30, 100, "1E-30"},
        {999.96, 101, "1.0k"},  // rounding redone after the carry
        {99.96, 132, "100.0E+0"},
        {0.0015, 102, "1.50m"},
        {-4.7e-6, 100, "-5u"},
        {2.5e-24, 101, "2.5y"},
        {7.25e24, 102, "7.25Y"},
        {0, 101, "0.0"},
        {0, 133, "0.00E+0"},
        {0.5, 131, "500E-3"},
        {std::numeric_limits<double>::quiet_NaN(), 101, "NaN"},
        {-std::numeric_limits<double>::infinity(), 131, "-Inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(DblText(c.x, c.code), c.text) << c.x << " code " << c.code;

    // The exponent argument: in, an exponent taken out already; out, the one
    // shown instead of its text.
    struct ExpCase {
        double x;
        int32_t code, in;
        const char* text;
        int32_t out;
    } expCases[] = {
        {12345, 132, kNoExponent, "12.3", 3},
        {12345, 101, kNoExponent, "12.3", 3},
        {500, 131, -3, "500", -3},
        {12345, 132, -3, "12.3", 0},
        {1e30, 132, kNoExponent, "1.0E+30", 0},
        {1e20, 101, 9, "100.0E+27", 0},
    };
    for (const ExpCase& c : expCases) {
        int32_t e = c.in;
        EXPECT_EQ(Text(&c.x, kNumDbl, c.code, 256, '.', &e), c.text) << c.x;
        EXPECT_EQ(e, c.out) << c.x;
    }
    char buf[32];
    EXPECT_EQ(NumToEngText(12345.0L, 134, buf, sizeof buf, '.', nullptr), 9);
    EXPECT_STREQ(buf, "12.345E+3");
    EXPECT_EQ(NumToSIText(-0.001L, 100, buf, sizeof buf, '.', nullptr), 3);
    EXPECT_STREQ(buf, "-1m");
}

TEST(NumText, Complex) {
    double z[2] = {1.5, -2.5};
    EXPECT_EQ(Text(z, kNumCDbl, -1), "1.5 -2.5 i");
    EXPECT_EQ(Text(z, kNumCDbl, -101), "2.9 arg -1.0");  // |z| 2.915, angle -1.030
    EXPECT_EQ(Text(z, kNumCDbl, 3), "1.50E+0 -2.50E+0 i");
    // A negative imaginary part that shows as zero keeps its sign, or gets
    // the '+' when it shows as the unsigned zero.
    double zm[2] = {0.1, -0.04};
    EXPECT_EQ(Text(zm, kNumCDbl, -1), "0.1 -0.0 i");
    zm[1] = -0.004;
    EXPECT_EQ(Text(zm, kNumCDbl, -1), "0.1 +0.0 i");
    zm[0] = -0.04;
    zm[1] = 0.1;
    EXPECT_EQ(Text(zm, kNumCDbl, -1), "-0.0 +0.1 i");
    int32_t e0 = kNoExponent;
    double zx[2] = {1500, -40};  // -0.04 thousands
    EXPECT_EQ(Text(zx, kNumCDbl, 132, 256, '.', &e0), "1.5 -0.0 i");
    EXPECT_EQ(e0, 3);
    zx[1] = -4;
    e0 = kNoExponent;
    EXPECT_EQ(Text(zx, kNumCDbl, 132, 256, '.', &e0), "1.5 +0.0 i");
    float zs[2] = {3, 0};
    EXPECT_EQ(Text(zs, kNumCSgl, -1), "3.0 +0.0 i");
    double zn[2] = {1, -std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(Text(zn, kNumCDbl, 0), "1 +NaN i");
    double zk[2] = {1500, 25};
    EXPECT_EQ(Text(zk, kNumCDbl, 101), "1.5k +25.0 i");
    // With the exponent argument both parts show the real part's exponent.
    int32_t e = kNoExponent;
    EXPECT_EQ(Text(zk, kNumCDbl, 132, 256, '.', &e), "1.5 +0.0 i");
    EXPECT_EQ(e, 3);
    double zb[2] = {1e30, 25};
    e = kNoExponent;
    EXPECT_EQ(Text(zb, kNumCDbl, 132, 256, '.', &e), "1.0E+30 +25.0E+0 i");
    EXPECT_EQ(e, 0);
    // The time codes select fixed digits for complex kinds.
    double zt[2] = {1.25, 2};
    EXPECT_EQ(Text(zt, kNumCDbl, 512 + 2), "1.25 +2.00 i");
    EXPECT_EQ(Text(zt, kNumCDbl, 201), "1.2 +2.0 i");  // 1.25 is a tie
    EXPECT_EQ(Text(zt, kNumCDbl, 64), "1");
}

// Values below 1 with many decimals, values of every size, and extended
// values with four-digit exponents, into buffers around the size their text
// needs. The fixed form is taken while its integer digits (one for a value
// below 1), a sign, the point and the decimals fit; else the exponent form
// with as many digits as fit a sign, the point and the exponent's own
// digits; a text that cannot fit even so is cut and reported, and no other.
TEST(NumText, TextsFitTheirBuffer) {
    ReportRecorder rec;
    const long double values[] = {0.005,   -0.005,   0.5,         -0.25,    5e-10,    -0.999999,
                                  1e-30,   123.456,  -98765.4321, 1e300,    -1.5e308, 4.9e-324,
                                  -1e-4000L, 1e-4000L, 9.99999999999e999L,  1e999L,   -1e1000L,
                                  4.2e4000L, -0x1p-16000L, 9.9999999e-1000L};
    const int32_t codes[] = {-63, -62, -40, -17, -5, -1, 0, 1, 2, 7, 12, 17};
    auto expLength = [](const std::string& t) {  // the exponent form's length with a sign reserved
        return static_cast<int32_t>(t.size()) + (t[0] == '-' ? 0 : 1);
    };
    for (long double x : values) {
        RefValue ref = RefOf(x);
        bool ext = static_cast<long double>(static_cast<double>(x)) != x;
        double dx = static_cast<double>(x);
        for (int32_t code : codes) {
            std::string fixed;
            int32_t lead = 0;  // the leading digit's place in the fixed form, 0 for a value below 1
            if (code <= 0) {
                fixed = RefFixedText(ref, -code);
                size_t digits = fixed.find('.') == std::string::npos ? fixed.size() : fixed.find('.');
                digits -= fixed[0] == '-';
                lead = static_cast<int32_t>(digits) - 1;
            }
            // The exponent form with k digits: fewer than 18 are rounded from
            // the value; from 18 on they are the digits of the record made for
            // the fixed form (at most 18 of them), then zeros.
            auto expText = [&](int32_t k) {
                if (code > 0 || k < 18) return RefExpText(ref, k);
                std::string digits = ref.zero ? "0" : RoundAt(ref.v, code), t;
                if (digits == "0") {
                    t = "0." + std::string(k - 1, '0') + "E+0";
                } else if (digits.size() <= 18) {
                    int32_t e = static_cast<int32_t>(digits.size()) - 1 + code;
                    t = (ref.neg ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) +
                        std::string(k - digits.size(), '0') + "E" + (e < 0 ? "-" : "+") + std::to_string(std::abs(e));
                } else {
                    t = RefExpText(ref, 18);
                    t.insert(t.find('E'), std::string(k - 18, '0'));
                }
                return t;
            };
            int32_t s = code <= 0 ? 1 - code : std::min(code, 17);
            for (int32_t size = 2; size <= 90; ++size) {
                std::string want;
                if (code <= 0 && lead - code <= size - 4 && lead < 308) {
                    want = fixed;
                } else {
                    int32_t k = std::min(s, std::max(size - 8, 1));
                    while (k > 1 && expLength(expText(k)) > size - 1) --k;
                    want = expText(k);
                }
                int32_t before = rec.Reports();
                std::string got = ext ? Text(&x, kNumExt, code, size) : Text(&dx, kNumDbl, code, size);
                SCOPED_TRACE(testing::Message() << static_cast<double>(x) << " code " << code << " size " << size);
                if (static_cast<int32_t>(want.size()) < size) {
                    ASSERT_EQ(got, want);
                    ASSERT_EQ(rec.Reports(), before);
                } else {  // not even one digit fits
                    ASSERT_EQ(got, want.substr(0, size - 1));
                    ASSERT_EQ(rec.Reports(), before + 1);
                }
            }
        }
    }
    // A decimal record's text fits the same way.
    rec.Clear();
    DecRec r;
    char buf[32];
    ExtToDecRec(-1e-4000L, 17, &r);
    EXPECT_EQ(DecRecToText(&r, 12, buf, 20, '.'), 19);
    EXPECT_STREQ(buf, "-1.0000000000E-4000");
    EXPECT_EQ(DecRecToText(&r, -63, buf, 20, '.'), 19);
    EXPECT_STREQ(buf, "-1.0000000000E-4000");
    ExtToDecRec(0.005L, -63, &r);
    EXPECT_EQ(DecRecToText(&r, -63, buf, 32, '.'), 28);  // 24 digits fit
    EXPECT_STREQ(buf, ("5." + std::string(23, '0') + "E-3").c_str());
    EXPECT_EQ(rec.Reports(), 0);
}

// ---- the decimal record ----

TEST(NumText, DecRecLayout) {
    DecRec r;
    ExtToDecRec(1234.5678L, 7, &r);  // 1234568 x 10^-3
    const uint8_t digits[9] = {0x68, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.digits, digits, 9), 0);
    EXPECT_EQ(r.sign, 0);
    EXPECT_EQ(r.exponent, -3);
    EXPECT_EQ(r.digitIndex, 6);

    struct Case {
        long double x;
        int32_t d;
        uint64_t digits;
        int32_t sign, exponent, index;
    } cases[] = {
        {-0.0L, 5, 0, 0, -4, 4},
        {0.0L, -3, 0, 0, -3, 3},  // exponent minus the index
        {9.99L, -1, 10, 0, 0, 1},  // the carry: leading digit 1, exponent up by one
        {0.06L, -1, 1, 0, -1, 0},
        {0.0004L, -2, 0, 0, -2, 2},
        {-0.004L, -2, 0, 0x80, -2, 0},  // the one digit at the last decimal, rounded to 0
        {-0.0004L, -2, 0, 0, -2, 2},
        {-2.5L, 1, 2, 0x80, 0, 0},
        {1e25, -3, 100000000000000009ULL, 0, 8, 17},  // 18 digits at most
        {kInf, 3, 0, 0, kDecRecInf, 0},
        {-kInf, 3, 0, 0x80, kDecRecInf, 0},
        {-kNaN, 3, 0, 0, kDecRecNaN, 0},
    };
    for (const Case& c : cases) {
        ExtToDecRec(c.x, c.d, &r);
        uint64_t v = 0;
        for (int32_t i = 17; i >= 0; --i) v = v * 10 + (r.digits[i / 2] >> (i % 2 * 4) & 15);
        EXPECT_EQ(v, c.digits) << static_cast<double>(c.x);
        EXPECT_EQ(r.sign, c.sign) << static_cast<double>(c.x);
        EXPECT_EQ(r.exponent, c.exponent) << static_cast<double>(c.x);
        if (std::isfinite(c.x)) {
            EXPECT_EQ(r.digitIndex, c.index) << static_cast<double>(c.x);
        }
    }

    char buf[64];
    ExtToDecRec(1234.5678L, 17, &r);
    EXPECT_EQ(DecRecToText(&r, 3, buf, sizeof buf, '.'), 7);  // rounded from the record's digits
    EXPECT_STREQ(buf, "1.23E+3");
    EXPECT_EQ(DecRecToText(&r, -1, buf, sizeof buf, '.'), 6);
    EXPECT_STREQ(buf, "1234.6");
    // Fewer digits than the record holds round the record's digits, ties to even.
    ExtToDecRec(0.125L, 17, &r);
    DecRecToText(&r, -2, buf, sizeof buf, '.');
    EXPECT_STREQ(buf, "0.12");
    ExtToDecRec(-135.0L, 17, &r);
    DecRecToText(&r, 2, buf, sizeof buf, '.');
    EXPECT_STREQ(buf, "-1.4E+2");
    ExtToDecRec(9.5L, 5, &r);
    DecRecToText(&r, 1, buf, sizeof buf, '.');
    EXPECT_STREQ(buf, "1E+1");
}

// Random doubles of every magnitude: the digits of every digit count are
// the exact value's rounded to nearest with ties to even, and the 17-digit
// text reads back as the same double.
TEST(NumText, RandomDoublesAgainstExactDigits) {
    std::mt19937_64 rng(20240611);
    for (int32_t i = 0; i < 10000; ++i) {
        uint64_t bits = rng();
        if ((bits >> 52 & 0x7FF) == 0x7FF) continue;
        double x;
        std::memcpy(&x, &bits, 8);
        int32_t s = 1 + static_cast<int32_t>(rng() % 17);
        ASSERT_EQ(DblText(x, s), RefExpText(x, s)) << bits;
        std::string t = DblText(x, 17);
        ASSERT_EQ(t, RefExpText(x, 17)) << bits;
        double back = 0;
        ASSERT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kNumDbl, &back, 17, nullptr, 0, '.')) << t;
        ASSERT_EQ(std::memcmp(&back, &x, 8), 0) << t;
    }
    // Fixed forms for values where 18 digits reach the last decimal.
    for (int32_t i = 0; i < 3000; ++i) {
        int32_t f = static_cast<int32_t>(rng() % 21);
        double x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int32_t>(rng() % 110));
        if (rng() & 1) x = -x;
        if (x != 0 && std::floor(std::log10(std::fabs(x))) + f > 16) continue;
        ASSERT_EQ(DblText(x, -f), RefFixedText(x, f)) << x << " " << f;
    }
    float fl = 0;
    for (int32_t i = 0; i < 2000; ++i) {
        uint32_t bits = static_cast<uint32_t>(rng());
        if ((bits >> 23 & 0xFF) == 0xFF) continue;
        std::memcpy(&fl, &bits, 4);
        std::string t = Text(&fl, kNumSgl, 9);
        float back = 0;
        ASSERT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kNumSgl, &back, 9, nullptr, 0, '.')) << t;
        ASSERT_EQ(std::memcmp(&back, &fl, 4), 0) << t;
    }
}

// Values that lie exactly on a tie at the position shown, and their
// neighbours on either side.
TEST(NumText, TiesAndNeighbours) {
    std::mt19937_64 rng(77);
    for (int32_t i = 0; i < 2000; ++i) {
        int32_t t = 1 + static_cast<int32_t>(rng() % 20);
        uint64_t odd = (rng() >> (11 + rng() % 40)) | 1;
        double x = std::ldexp(static_cast<double>(odd), -t);  // exactly t decimals, the last a 5
        Dec v = Exact(BigOf(PartsOf(x).m), PartsOf(x).e);
        Strip(v);
        int32_t sig = Lead(v) + t;  // digits from the leading one to 10^-(t-1)
        for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) {
            if (sig <= 18) {
                ASSERT_EQ(DblText(y, -(t - 1)), RefFixedText(y, t - 1)) << y;
            }
            if (sig >= 1 && sig <= 17) {
                ASSERT_EQ(DblText(y, sig), RefExpText(y, sig)) << y;
            }
        }
    }
    EXPECT_EQ(DblText(0.0009765625, -9), "0.000976562");
    EXPECT_EQ(DblText(std::nextafter(0.0009765625, 1.0), -9), "0.000976563");
    EXPECT_EQ(DblText(1000000.5, 0), "1000000");
    EXPECT_EQ(DblText(std::nextafter(2.5, 0.0), 0), "2");
    EXPECT_EQ(DblText(std::nextafter(2.5, 3.0), 0), "3");
    EXPECT_EQ(DblText(125, 2), "1.2E+2");
    EXPECT_EQ(DblText(135, 2), "1.4E+2");
}

// Extended values across the whole range, subnormals included, at 18
// digits; and decimal records read back to the nearest extended value.
TEST(NumText, ExtendedRange) {
    std::mt19937_64 rng(5);
    auto check = [](long double x) {
        DecRec r;
        ExtToDecRec(x, 18, &r);
        Parts p = PartsOf(x);
        Dec v = Exact(BigOf(p.m), p.e);
        Strip(v);
        std::string want = RoundAt(v, Lead(v) - 17);
        int32_t exp = Lead(v) - 17;
        if (want.size() > 18) {
            want.pop_back();
            ++exp;
        }
        std::string got;
        for (int32_t i = 17; i >= 0; --i) got += static_cast<char>('0' + (r.digits[i / 2] >> (i % 2 * 4) & 15));
        ASSERT_EQ(got, want) << static_cast<double>(x);
        ASSERT_EQ(r.exponent, exp);
    };
    const long double extremes[] = {std::numeric_limits<long double>::max(),
                                    std::numeric_limits<long double>::min(),
                                    std::numeric_limits<long double>::denorm_min(),
                                    std::numeric_limits<long double>::denorm_min() * 12345,
                                    1e-4930L, 3.3e4000L, 0x1p-16000L};
    for (long double x : extremes) check(x);
    for (int32_t i = 0; i < 300; ++i) {
        uint8_t raw[12] = {};
        uint64_t m = rng() | 0x8000000000000000ULL;
        uint16_t se = static_cast<uint16_t>(16383 - 1200 + rng() % 2400);
        std::memcpy(raw, &m, 8);
        std::memcpy(raw + 8, &se, 2);
        long double x;
        std::memcpy(&x, raw, sizeof x);
        check(x);
    }

    // DecRecToExt: the result r has the decimal value within half a unit
    // of it, a value on the half going to the even significand.
    auto nearest = [](uint64_t digits, int32_t q) {
        DecRec r{};
        for (int32_t i = 0; i < 18; ++i, digits /= 10)
            r.digits[i / 2] |= static_cast<uint8_t>(digits % 10 << (i % 2 * 4));
        r.exponent = static_cast<int16_t>(q);
        return DecRecToExt(&r);
    };
    auto verify = [&](uint64_t digits, int32_t q) {
        long double x = nearest(digits, q);
        ASSERT_TRUE(std::isfinite(x)) << digits << "e" << q;
        Dec v{std::to_string(digits), q};
        Parts p = PartsOf(x);
        if (p.m == 0) {  // at most half the smallest subnormal
            Big h = BigOf(1);
            ASSERT_LE(CmpDec(v, Exact(h, -16446)), 0) << digits << "e" << q;
            return;
        }
        Big up = BigOf(p.m);
        BigMul(up, 2);
        BigAdd(up, 1);
        Big down = BigOf(p.m);
        int32_t downExp = p.e - 1;
        bool binadeFloor = p.m == 0x8000000000000000ULL && p.e > 1 - 16383 - 63;
        BigMul(down, binadeFloor ? 4 : 2);
        BigAdd(down, -1);
        if (binadeFloor) --downExp;
        int32_t hi = CmpDec(v, Exact(up, p.e - 1)), lo = CmpDec(v, Exact(down, downExp));
        bool even = (p.m & 1) == 0;
        ASSERT_TRUE(hi < 0 || (hi == 0 && even)) << digits << "e" << q;
        ASSERT_TRUE(lo > 0 || (lo == 0 && even)) << digits << "e" << q;
    };
    for (int32_t i = 0; i < 600; ++i) {
        uint64_t digits = rng() % 1000000000000000000ULL;
        if (!digits) continue;
        int32_t q = i < 580 ? static_cast<int32_t>(rng() % 801) - 400 : static_cast<int32_t>(rng() % 9800) - 4950;
        if (static_cast<int32_t>(std::to_string(digits).size()) + q > 4931) continue;
        verify(digits, q);
    }
    verify(1, -4951);  // near the smallest subnormal, 3.6E-4951
    verify(18, -4952);
    verify(5, -4951);
    verify(118973149535723176, 4915);  // near the largest value
    // Exact halves between two extended values: odd x 25 (x 4) has 65 bits.
    for (uint64_t odd = 737869762948382065ULL; odd < 737869762948382065ULL + 40; odd += 2) verify(odd, 2);
    EXPECT_EQ(nearest(1, 5000), kInf);
    EXPECT_EQ(nearest(1, -5000), 0.0L);
    DecRec r{};
    r.exponent = kDecRecNaN;
    EXPECT_TRUE(std::isnan(DecRecToExt(&r)));
    r.exponent = kDecRecInf;
    r.sign = kDecRecNegative;
    EXPECT_EQ(DecRecToExt(&r), -kInf);
}

// ---- parsing ----

TEST(NumText, TextToNumExamples) {
    double d = 0;
    auto dbl = [&](const char* s, int32_t code = 0) {
        d = 0;
        return TextToNumDecPt(U(s), L(s), kNumDbl, &d, code, nullptr, 0, '.');
    };
    EXPECT_TRUE(dbl("1.5k"));
    EXPECT_EQ(d, 1500);
    EXPECT_TRUE(dbl("1.5 k "));
    EXPECT_EQ(d, 1500);
    EXPECT_TRUE(dbl(" -25u"));
    EXPECT_EQ(d, -25e-6);
    EXPECT_FALSE(dbl("1.5K"));  // no SI letter
    EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(dbl(" -inf"));
    EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(dbl("NaN "));
    EXPECT_TRUE(std::isnan(d));
    EXPECT_FALSE(dbl("-nan"));
    EXPECT_FALSE(dbl("1.5e"));
    EXPECT_FALSE(dbl("."));
    EXPECT_FALSE(dbl(""));
    EXPECT_TRUE(dbl("  0.1  "));
    EXPECT_EQ(d, 0.1);
    EXPECT_TRUE(dbl("1e 5"));
    EXPECT_EQ(d, 1e5);
    EXPECT_TRUE(dbl("- 2.5E-3"));
    EXPECT_EQ(d, -2.5e-3);
    EXPECT_TRUE(dbl("3000000000", 64));  // integer code, full width
    EXPECT_EQ(d, 3e9);
    EXPECT_TRUE(dbl("FFFFFFFF", 66));
    EXPECT_EQ(d, 4294967295.0);
    EXPECT_TRUE(dbl("-12", 64));
    EXPECT_EQ(d, -12);
    d = 7;
    EXPECT_FALSE(TextToNumDecPt(U("-12"), 3, kNumDbl, &d, 65, nullptr, 0, '.'));  // no digit read: nothing stored
    EXPECT_EQ(d, 7);
    EXPECT_TRUE(TextToNumDecPt(U("1,5"), 3, kNumDbl, &d, 0, nullptr, 0, ','));
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(TextToNumDecPt(nullptr, 3, kNumDbl, &d, 0, nullptr, 0, '.'));

    // Extended: the nearest value, not a double's.
    long double x = 0;
    EXPECT_TRUE(TextToNumDecPt(U("0.1"), 3, kNumExt, &x, 0, nullptr, 0, '.'));
    EXPECT_EQ(x, 0.1L);

    int8_t i8 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    EXPECT_TRUE(TextToNumDecPt(U("300"), 3, kNumI8, &i8, 64, nullptr, 0, '.'));
    EXPECT_EQ(i8, 127);
    EXPECT_TRUE(TextToNumDecPt(U("-300"), 4, kNumI8, &i8, 64, nullptr, 0, '.'));
    EXPECT_EQ(i8, -128);
    EXPECT_TRUE(TextToNumDecPt(U("FF"), 2, kNumU8, &u8, 66, nullptr, 0, '.'));
    EXPECT_EQ(u8, 255);
    EXPECT_FALSE(TextToNumDecPt(U("12abc"), 5, kNumI32, &i32, 64, nullptr, 0, '.'));
    EXPECT_EQ(i32, 12);
    EXPECT_TRUE(TextToNumDecPt(U(" 42 "), 4, kNumI32, &i32, 0, nullptr, 0, '.'));
    EXPECT_EQ(i32, 42);

    double z[2] = {0, 0};
    auto cplx = [&](const char* s) {
        z[0] = z[1] = -1;
        return TextToNumDecPt(U(s), L(s), kNumCDbl, z, 0, nullptr, 0, '.');
    };
    struct Cx {
        const char* text;
        double re, im;
    } good[] = {{"3 + 4i", 3, 4},      {"2i", 0, 2},        {"3", 3, 0},          {"3 - 4i", 3, -4},
                {"3 -4 i ", 3, -4},    {"-1e3+-2i", -1000, -2}, {"1k + 2mi", 1000, 0.002}, {"5 ARG 0", 5, 0},
                {"2 arg -0", 2, 0},    {" 1.5E+2 +2.5E-1 i", 150, 0.25}};
    for (const Cx& c : good) {
        EXPECT_TRUE(cplx(c.text)) << c.text;
        EXPECT_EQ(z[0], c.re) << c.text;
        EXPECT_EQ(z[1], c.im) << c.text;
    }
    const char* bad[] = {"3 + 4", "3 + i", "i", "3 + 4j", "5 arg 1 i", "1 2 3i"};
    for (const char* s : bad) {
        EXPECT_FALSE(cplx(s)) << s;
        EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1])) << s;
    }
    EXPECT_TRUE(cplx("2 arg 1.5707963267948966"));
    EXPECT_NEAR(z[0], 0, 1e-15);
    EXPECT_NEAR(z[1], 2, 1e-15);
}

// The C library's readings in the C locale, whatever locale the process has.
locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// The decimal text of the exact value n x 2^e.
std::string ExactText(uint64_t n, int32_t e) {
    Dec d = Exact(BigOf(n), e);
    return d.digits + "e" + std::to_string(d.exp);
}

// The text one unit of its last digit below (digits "...e..." with a last
// digit that is not 0), or with a 1 appended after that digit.
std::string LastDigitDown(std::string t) {
    size_t e = t.find('e');
    size_t i = e - 1;
    while (t[i] == '0') t[i--] = '9';
    --t[i];
    return t;
}
std::string DigitAppended(const std::string& t) {
    size_t e = t.find('e');
    return t.substr(0, e) + "1e" + std::to_string(std::stol(t.substr(e + 1)) - 1);
}

// Single and double values read from text round once, from the text's
// decimal value, as strtof and strtod in the C locale do: random texts of
// every length and magnitude, and texts on the midpoint between two
// neighbouring values (the tie goes to the even one), just below it and
// just above it, hundreds of digits long. Extended values read the decimal
// record's 18 digits, rounded once, which is strtold of those digits.
// Short texts (up to 19 digits, a power of ten up to 27) take a quicker
// way, which must give strtod's double all the same, the midpoints between
// two doubles and their neighbours included.
TEST(NumText, ShortFloatTextsRoundOnce) {
    auto same = [](const std::string& t) {
        double want = strtod_l(t.c_str(), nullptr, CLocale()), got = 0;
        EXPECT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kNumDbl, &got, 0, nullptr, 0, '.')) << t;
        return std::memcmp(&want, &got, 8) == 0;
    };
    std::mt19937_64 rng(1263);
    for (int32_t i = 0; i < 200000; ++i) {
        int32_t n = 1 + static_cast<int32_t>(rng() % 19);
        std::string t = (rng() & 1) ? "-" : "";
        t += static_cast<char>('1' + rng() % 9);
        for (int32_t j = 1; j < n; ++j) t += static_cast<char>('0' + rng() % 10);
        t += 'e';
        t += std::to_string(static_cast<int32_t>(rng() % 55) - 27);
        ASSERT_TRUE(same(t)) << t;
    }
    // Doubles with few enough digits on their midpoints: 2m + 1 halves.
    for (int32_t i = 0; i < 20000; ++i) {
        uint64_t m = (rng() >> 11) | (1ULL << 52);
        int32_t e = static_cast<int32_t>(rng() % 12);
        std::string mid = ExactText(2 * m + 1, e - 1);
        for (const std::string& t : {mid, LastDigitDown(mid), DigitAppended(mid)}) ASSERT_TRUE(same(t)) << t;
    }
}

TEST(NumText, FloatTextsRoundOnce) {
    auto readDbl = [](const std::string& t, NumKind kind = kNumDbl) {
        double d = 0;
        EXPECT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kind, &d, 0, nullptr, 0, '.')) << t;
        return d;
    };
    auto readSgl = [](const std::string& t) {
        float f = 0;
        EXPECT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kNumSgl, &f, 0, nullptr, 0, '.')) << t;
        return f;
    };
    auto sameDbl = [&](const std::string& t) {
        double want = strtod_l(t.c_str(), nullptr, CLocale()), got = readDbl(t);
        return std::memcmp(&want, &got, 8) == 0;
    };
    auto sameSgl = [&](const std::string& t) {
        float want = strtof_l(t.c_str(), nullptr, CLocale()), got = readSgl(t);
        return std::memcmp(&want, &got, 4) == 0;
    };
    EXPECT_TRUE(sameDbl("37.4274145017890838"));
    EXPECT_TRUE(sameDbl("-37.4274145017890838"));

    std::mt19937_64 rng(1162);
    for (int32_t i = 0; i < 20000; ++i) {
        std::string t = (rng() & 1) ? "-" : "";
        int32_t n = 1 + static_cast<int32_t>(rng() % (i % 8 == 0 ? 60 : 20));
        int32_t point = static_cast<int32_t>(rng() % (n + 1));
        for (int32_t j = 0; j < n; ++j) {
            if (j == point) t += '.';
            t += static_cast<char>('0' + rng() % 10);
        }
        bool sgl = i % 3 == 0;
        int32_t e = sgl ? static_cast<int32_t>(rng() % 100) - 55 : static_cast<int32_t>(rng() % 680) - 350;
        t += 'e';
        t += std::to_string(e);
        if (sgl) ASSERT_TRUE(sameSgl(t)) << t;
        else ASSERT_TRUE(sameDbl(t)) << t;
    }
    for (int32_t i = 0; i < 3000; ++i) {
        // A double or single below the largest, subnormals included.
        bool sgl = i % 4 == 0;
        uint64_t m;
        int32_t e;
        if (sgl) {
            uint32_t bits = static_cast<uint32_t>(rng()) & 0x7FFFFFFF;
            if (bits >= 0x7F7FFFFF) continue;
            float f;
            std::memcpy(&f, &bits, 4);
            int32_t be = static_cast<int32_t>(bits >> 23);
            m = (bits & 0x7FFFFF) | (be ? 0x800000 : 0);
            e = (be ? be : 1) - 127 - 23;
        } else {
            uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFULL;
            if (bits >= 0x7FEFFFFFFFFFFFFFULL) continue;
            int32_t be = static_cast<int32_t>(bits >> 52);
            m = (bits & 0xFFFFFFFFFFFFFULL) | (be ? 0x10000000000000ULL : 0);
            e = (be ? be : 1) - 1023 - 52;
        }
        std::string mid = ExactText(2 * m + 1, e - 1);
        for (const std::string& t : {mid, LastDigitDown(mid), DigitAppended(mid), "-" + mid}) {
            if (sgl) ASSERT_TRUE(sameSgl(t)) << t;
            else ASSERT_TRUE(sameDbl(t)) << t;
        }
    }
    // Far more digits than any midpoint has: only whether one is not 0 counts.
    std::string half = "0.5" + std::string(3000, '0');
    EXPECT_EQ(readDbl("1" + half.substr(1) + "e-323"), strtod_l(("1" + half.substr(1) + "e-323").c_str(), nullptr, CLocale()));
    std::string tie = ExactText(2 * 0x10000000000000ULL + 1, -53);  // halfway between 1 and its neighbour
    EXPECT_EQ(readDbl(tie), 1.0);
    size_t at = tie.find('e');
    std::string longTie = tie.substr(0, at) + std::string(2000, '0') + "e" + std::to_string(std::stol(tie.substr(at + 1)) - 2000);
    EXPECT_EQ(readDbl(longTie), 1.0);
    EXPECT_EQ(readDbl(DigitAppended(longTie)), std::nextafter(1.0, 2.0));
    EXPECT_EQ(readDbl("1e309"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(readDbl("-2e-325"), 0.0);
    EXPECT_TRUE(std::signbit(readDbl("-2e-325")));
    EXPECT_EQ(readSgl("3.4028236e38"), std::numeric_limits<float>::infinity());

    // Complex parts and the scanner take the same path.
    double z[2];
    ASSERT_TRUE(TextToNumDecPt(U("37.4274145017890838 -37.4274145017890838i"),
                               L("37.4274145017890838 -37.4274145017890838i"), kNumCDbl, z, 0, nullptr, 0, '.'));
    double want = strtod_l("37.4274145017890838", nullptr, CLocale());
    EXPECT_EQ(z[0], want);
    EXPECT_EQ(z[1], -want);
    float zs[2];
    ASSERT_TRUE(TextToNumDecPt(U("1.00000005960464477539 +1.5i"), L("1.00000005960464477539 +1.5i"), kNumCSgl, zs, 0,
                               nullptr, 0, '.'));
    EXPECT_EQ(zs[0], strtof_l("1.00000005960464477539", nullptr, CLocale()));
    const uint8_t* p = U("37.4274145017890838k");
    double d = 0;
    ASSERT_TRUE(ScanTextToNum(&p, 20, kNumDbl | kScanSIFlag, &d, '.'));
    EXPECT_EQ(d, strtod_l("37.4274145017890838e3", nullptr, CLocale()));

    // Extended: up to 18 digits, against strtold.
    for (int32_t i = 0; i < 3000; ++i) {
        std::string t = std::to_string(1 + rng() % 999999999999999999ULL) + "e" +
                        std::to_string(static_cast<int32_t>(rng() % 9700) - 4900);
        long double want = strtold_l(t.c_str(), nullptr, CLocale()), got = 0;
        ASSERT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), kNumExt, &got, 0, nullptr, 0, '.')) << t;
        ASSERT_EQ(std::memcmp(&want, &got, 10), 0) << t;
    }
}

TEST(NumText, IntegerParserClamps) {
    enum { D, UD, H, O, B };
    struct Case {
        int32_t parser;
        const char* text;
        NumKind kind;
        int32_t value;
        int32_t used;  // bytes the pointer moved
    } cases[] = {
        {D, "300", kNumI8, 127, 3},
        {D, "-300", kNumI8, -128, 4},
        {D, "70000", kNumI16, 32767, 5},
        {D, "-70000", kNumI16, -32768, 6},
        {D, "-5", kNumU8, 0, 2},  // negation before the clamp
        {D, "300", kNumU8, 255, 3},
        {D, "65536", kNumU16, 65535, 5},
        {D, "99999999999", kNumI32, 2147483647, 11},
        {D, "-99999999999", kNumI32, INT32_MIN, 12},
        {D, "-2147483648", kNumI32, INT32_MIN, 11},
        {D, "99999999999", kNumU32, -1, 11},  // 4294967295
        {D, "-1", kNumU32, -1, 2},
        {D, "99999999999", kNumI64, 2147483647, 11},  // 32-bit contract
        {D, "  +42x", kNumI32, 42, 5},
        {D, "x", kNumI32, 0, 0},
        {D, "- 5", kNumI32, 0, 0},
        {UD, "-5", kNumU8, 0, 0},  // no sign accepted
        {UD, "+5", kNumU8, 0, 0},
        {UD, "300", kNumU8, 255, 3},
        {UD, "300", kNumI8, 127, 3},
        {UD, "4294967296", kNumU32, -1, 10},
        {UD, "3000000000", kNumI32, 2147483647, 10},
        {H, "FF", kNumI8, 255, 2},  // no bit beyond the width
        {H, "1FF", kNumI8, 127, 3},
        {H, "-1FF", kNumI8, -127, 4},  // negation after the clamp
        {H, "10000", kNumI16, 32767, 5},
        {H, "FFFFFFFF", kNumI32, 2147483647, 8},
        {H, "FFFFFFFFF", kNumU32, -1, 9},
        {H, "100", kNumU8, 256, 3},  // stored as its low byte
        {H, "-a", kNumI32, -10, 2},
        {H, "fFg", kNumU32, 255, 2},
        {O, "777", kNumI8, 127, 3},
        {O, "178", kNumI32, 15, 2},
        {B, "101", kNumU8, 5, 3},
        {B, "111111111", kNumI8, 127, 9},
        {B, "2", kNumI8, 0, 0},
    };
    for (const Case& c : cases) {
        const uint8_t* p = U(c.text);
        int32_t v = 0;
        int32_t n = L(c.text);
        switch (c.parser) {
            case D: v = DecStrToNum(&p, n, c.kind); break;
            case UD: v = UDecStrToNum(&p, n, c.kind); break;
            case H: v = HexStrToNum(&p, n, c.kind); break;
            case O: v = OctStrToNum(&p, n, c.kind); break;
            case B: v = BinStrToNum(&p, n, c.kind); break;
        }
        EXPECT_EQ(v, c.value) << c.text << " kind " << c.kind;
        EXPECT_EQ(p - U(c.text), c.used) << c.text;
    }
    // The length bounds the text.
    const uint8_t* p = U("12345");
    EXPECT_EQ(DecStrToNum(&p, 3, kNumI32), 123);
}

TEST(NumText, IntTextToNumWidths) {
    struct Case {
        const char* text;
        NumKind kind;
        int32_t code;
        uint64_t bits;
        Bool32 ok;
    } cases[] = {
        {"9223372036854775807", kNumI64, 64, 0x7FFFFFFFFFFFFFFFULL, 1},
        {"9223372036854775808", kNumI64, 64, 0x7FFFFFFFFFFFFFFFULL, 1},
        {"-9223372036854775808", kNumI64, 64, 0x8000000000000000ULL, 1},
        {"-99999999999999999999", kNumI64, 64, 0x8000000000000000ULL, 1},
        {"18446744073709551615", kNumU64, 64, UINT64_MAX, 1},
        {"99999999999999999999", kNumU64, 65, UINT64_MAX, 1},
        {"-5", kNumU64, 64, 0 - 5ULL, 1},
        {"FFFFFFFFFFFFFFFF", kNumU64, 66, UINT64_MAX, 1},
        {"FFFFFFFFFFFFFFFF", kNumI64, 66, 0x7FFFFFFFFFFFFFFFULL, 1},
        {"-1777777777777777777777", kNumI64, 67, 0x8000000000000001ULL, 1},
        {nullptr, kNumU64, 68, 0x8000000000000001ULL, 1},  // 2^63 + 1 in binary
        {" 123 ", kNumI64, 64, 123, 1},
        {"12x", kNumI64, 64, 12, 0},
        {"300", kNumI8, 64, 127, 1},
        {"-5", kNumI16, 64, 0xFFFB, 1},
        {"ABCD", kNumU16, 66, 0xABCD, 1},
        {"5000000000", kNumU32, 64, 0xFFFFFFFF, 1},
    };
    std::string bin = "1" + std::string(62, '0') + "1";
    cases[10].text = bin.c_str();
    for (const Case& c : cases) {
        uint64_t out = 0;
        EXPECT_EQ(IntTextToNum(U(c.text), L(c.text), c.kind, &out, c.code), c.ok) << c.text;
        EXPECT_EQ(out, c.bits) << c.text;
    }
    uint64_t out = 0;
    EXPECT_FALSE(IntTextToNum(U("  "), 2, kNumI64, &out, 64));
    // Texts round-trip through the 64-bit codes.
    int64_t v = INT64_MIN + 12345;
    for (int32_t code : {64, 65, 66, 67, 68}) {
        std::string t = Text(&v, kNumI64, code, 80);
        int64_t back = 0;
        EXPECT_TRUE(TextToNumDecPt(U(t.c_str()), L(t.c_str()), code == 64 ? kNumI64 : kNumU64, &back, code, nullptr, 0,
                                   '.'))
            << t;
        EXPECT_EQ(back, v) << t;
    }
    ReportRecorder rec;
    int32_t none = 0;
    EXPECT_TRUE(IntTextToNum(U("5"), 1, kNumNone, &none, 64));
    EXPECT_EQ(none, 0);
    EXPECT_EQ(rec.Reports(), 1);
}

TEST(NumText, ScanningPieces) {
    struct Scan {
        const char* text;
        uint8_t dp;
        int32_t end;
    } scans[] = {
        {"1.5e", '.', 3},  {".", '.', 0},     {" -inf", '.', 5},   {"-nan", '.', 0}, {"nan", '.', 3},
        {"1e 5", '.', 4},  {"1.5e+", '.', 3}, {"5.", '.', 2},      {".5x", '.', 2},  {"1,5", ',', 3},
        {"1.5", ',', 1},   {"+ 7", '.', 3},   {"12E-3k", '.', 5},  {"", '.', 0},
    };
    for (const Scan& s : scans)
        EXPECT_EQ(ScanFloatText(U(s.text), L(s.text), s.dp) - U(s.text), s.end) << s.text;

    DecRec r;
    auto digitsOf = [&]() {
        uint64_t v = 0;
        for (int32_t i = 17; i >= 0; --i) v = v * 10 + (r.digits[i / 2] >> (i % 2 * 4) & 15);
        return v;
    };
    ASSERT_TRUE(DecTextToDecRec(U("-0.00123"), 8, &r, '.'));
    EXPECT_EQ(digitsOf(), 123u);
    EXPECT_EQ(r.exponent, -5);
    EXPECT_EQ(r.digitIndex, 3);  // the digit count
    EXPECT_EQ(r.sign, 0x80);
    ASSERT_TRUE(DecTextToDecRec(U("12345678901234567890.5"), 22, &r, '.'));
    EXPECT_EQ(digitsOf(), 123456789012345678u);
    EXPECT_EQ(r.exponent, 2);
    ASSERT_TRUE(DecTextToDecRec(U("0.1234567890123456789"), 21, &r, '.'));
    EXPECT_EQ(digitsOf(), 123456789012345678u);
    EXPECT_EQ(r.exponent, -18);
    ASSERT_TRUE(DecTextToDecRec(U("- 5e-0004"), 9, &r, '.'));
    EXPECT_EQ(r.exponent, -4);
    ASSERT_TRUE(DecTextToDecRec(U("INF"), 3, &r, '.'));
    EXPECT_EQ(r.exponent, kDecRecInf);
    for (const char* s : {"1e12345", "abc", "1.2.3", "1e", "--1", "infx", ""})
        EXPECT_FALSE(DecTextToDecRec(U(s), L(s), &r, '.')) << s;

    uint8_t out[64];
    struct SI {
        const char* text;
        const char* rewritten;
    } sis[] = {{"1.5k", "1.5e+3"},      {" -2 u ", "-2e-6"}, {"1Y", "1e+24"},  {"+.5m", "+.5e-3"},
               {"inf k", nullptr},      {"1.5K", nullptr},   {"1e3k", nullptr}, {"1.5", nullptr},
               {"k", nullptr},          {"1.5 k x", nullptr}};
    for (const SI& s : sis) {
        int32_t n = SISuffixToExp(U(s.text), L(s.text), out, sizeof out, '.');
        if (!s.rewritten) {
            EXPECT_EQ(n, 0) << s.text;
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), s.rewritten) << s.text;
    }
    EXPECT_EQ(SISuffixToExp(U("1.5k"), 4, out, 7, '.'), 0);  // less than the text + 4
    struct SICx {
        const char* text;
        const char* rewritten;
    } cxs[] = {{"1k + 2mi", "1e+3 + 2e-3i"}, {"3 arg 2m", "3 arg 2e-3"}, {"1.5 aarg 3", "1.5e-18arg 3"},
               {"1E+2i", nullptr},           {"3 + 4i", nullptr},        {"2n i", "2e-9 i"}};
    for (const SICx& s : cxs) {
        int32_t n = SISuffixToExpCplx(U(s.text), L(s.text), out, sizeof out, '.');
        if (!s.rewritten) {
            EXPECT_EQ(n, 0) << s.text;
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), s.rewritten) << s.text;
    }

    // The scanning pair and the one-number scanner advance past what they read.
    const uint8_t* p = U("2.5e1 rest");
    long double x = 0;
    EXPECT_TRUE(TextFloatToExt(&p, 10, '.', &x));
    EXPECT_EQ(x, 25);
    EXPECT_EQ(p - U("2.5e1 rest"), 0 + 5);
    p = U("rest");
    EXPECT_FALSE(TextFloatToExt(&p, 4, '.', &x));
    int32_t e = 0;
    EXPECT_EQ(SISuffixEnd(U("k,"), 2, &e), 1);
    EXPECT_EQ(e, 3);
    EXPECT_EQ(SISuffixEnd(U("ms"), 2, &e), 0);
    const char* scan = "4.5k;300.7";
    p = U(scan);
    uint8_t u8 = 0;
    double d = 0;
    EXPECT_TRUE(ScanTextToNum(&p, 10, kNumDbl | kScanSIFlag, &d, '.'));
    EXPECT_EQ(d, 4500);
    EXPECT_EQ(*p, ';');
    ++p;
    EXPECT_TRUE(ScanTextToNum(&p, 5, kNumU8, &u8, '.'));
    EXPECT_EQ(u8, 255);  // saturated as the numeric kinds store
    p = U("4.5k");
    EXPECT_TRUE(ScanTextToNum(&p, 4, kNumDbl, &d, '.'));
    EXPECT_EQ(d, 4.5);
    EXPECT_EQ(*p, 'k');
}

// Random values of every kind under every kind of code into buffers of
// every size, and random texts into every kind: texts stay inside their
// buffers and end with a NUL; nothing crashes.
TEST(NumText, RandomInputsStayInBounds) {
    ReportRecorder rec;  // cut texts are reported
    std::mt19937 rng(99);
    const int32_t codes[] = {64, 65, 66, 67, 68, 100, 115, 130, 131, 150, 162, 5, 17, 40, 0, -6, -63, -70, -99, -101};
    for (int32_t i = 0; i < 20000; ++i) {
        uint8_t value[20];
        for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
        NumKind kind = 1 + static_cast<int32_t>(rng() % 14);
        int32_t code = codes[rng() % (sizeof codes / sizeof codes[0])];
        int32_t size = 1 + static_cast<int32_t>(rng() % 48);
        std::vector<char> buf(size + 8, '#');
        int32_t e = (rng() & 1) ? kNoExponent : static_cast<int32_t>(rng() % 61) - 30;
        int32_t n = NumToTextDecPt(value, kind, code, buf.data(), size, '.', (rng() & 1) ? &e : nullptr);
        ASSERT_TRUE(n >= 0 && n < size);
        ASSERT_EQ(buf[n], 0);
        ASSERT_EQ(buf[size], '#');
    }
    const char alphabet[] = "0123456789+-.eEiIarg kmuMGYyna\t,";
    for (int32_t i = 0; i < 20000; ++i) {
        std::string t;
        for (int32_t j = static_cast<int32_t>(rng() % 24); j > 0; --j) t += alphabet[rng() % (sizeof alphabet - 1)];
        uint8_t out[24];
        NumKind kind = static_cast<int32_t>(rng() % 15);
        int32_t code = codes[rng() % (sizeof codes / sizeof codes[0])];
        TextToNumDecPt(U(t.c_str()), L(t.c_str()), kind, out, code, nullptr, 0, '.');
        uint8_t small[8];
        SISuffixToExpCplx(U(t.c_str()), L(t.c_str()), small, sizeof small, '.');
    }
}

// The time codes reach the time formatter and parser; complex kinds take
// the digit path instead (see Complex).
TEST(NumText, TimeCodes) {
    double secs = 3725.5;
    EXPECT_EQ(DblText(secs, 201), "1:02:05.5");
    double back = 0;
    EXPECT_TRUE(TextToNumDecPt(U("1:02:05.5"), 9, kNumDbl, &back, 201, nullptr, 0, '.'));
    EXPECT_EQ(back, 3725.5);
    double z[2] = {0, 0};
    EXPECT_FALSE(TextToNumDecPt(U("1:02"), 4, kNumCDbl, z, 201, nullptr, 0, '.'));
}

}  // namespace
