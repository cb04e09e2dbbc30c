// Formatted printing: directive tables in which every case is also measured
// (null buffer) and cut at every buffer size with guard bytes around it, the
// positional and error paths, the front ends into handles and files, the
// long-string sink and the manager exception, with a failing allocator for
// the out-of-memory paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/outputs.h"
#include "mgsource/printf.h"
#include "mgsource/printf_seam.h"
#include "mgsource/support.h"
#include "tests/testsupport.h"

namespace {

// ---- helpers ----

std::string LText(LStrHandle h) { return std::string(reinterpret_cast<const char*>((*h)->str), (*h)->cnt); }

// Builds a short string: one count byte, then the text with no NUL after it. P("n") gives the two
// bytes {1, 'n'}. The count is a single byte, so the text must not exceed 255 characters.
std::vector<uint8_t> P(const std::string& s) {
    std::vector<uint8_t> b(1 + s.size());
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

// Builds a long string in plain memory: a 4-byte count in the machine's byte order, then the text
// without a NUL. The count goes in by memcpy because a byte vector is filled here, not an int32_t
// object.
std::vector<uint8_t> L(const std::string& s) {
    std::vector<uint8_t> b(4 + s.size());
    int32_t n = static_cast<int32_t>(s.size());
    memcpy(b.data(), &n, 4);
    memcpy(b.data() + 4, s.data(), s.size());
    return b;
}

// Makes the same layout as L, but in a DS handle. The caller owns it and gives it back through
// Dispose.
LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(4 + s.size())));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}
// For DS handles only. The handles of NewPath come from AZNewHandle and go back through
// AZDisposeHandle.
void Dispose(LStrHandle h) { DSDisposeHandle(reinterpret_cast<UHandle>(h)); }

// A path record {i16 type, i16 count, names} in an AZ handle.
Path NewPath(int16_t type, const std::vector<std::string>& names) {
    // The first four bytes are reserved for type and count, and each name follows as a count byte
    // and its text. Names {"C", "dir", "f.txt"} make 4 + 2 + 4 + 6 = 16 bytes.
    std::vector<uint8_t> b(4);
    int16_t count = static_cast<int16_t>(names.size());
    memcpy(b.data(), &type, 2);
    memcpy(b.data() + 2, &count, 2);
    for (auto& n : names) {
        b.push_back(static_cast<uint8_t>(n.size()));
        b.insert(b.end(), n.begin(), n.end());
    }
    UHandle h = AZNewHandle(static_cast<int32_t>(b.size()));
    memcpy(*h, b.data(), b.size());
    return h;
}

// Takes the vertical coordinate first, while the printed forms put the horizontal one first: Pt(5,
// 7) prints as (7,5).
Point Pt(int16_t v, int16_t h) {
    Point p;
    p.v = v;
    p.h = h;
    return p;
}


// Formats with SPrintf and checks the text, the NUL after it, the measured
// length, and SNPrintf and SPrintfSized at every size from 0 to one past the
// length: the prefix that fits, and nothing written outside the buffer.
template <typename... A>
void Check(const std::string& want, const char* fmt, A... args) {
    // The same arguments go into every call below, so whatever a pointer or handle argument refers
    // to must stay valid and unchanged until Check returns.
    SCOPED_TRACE(std::string("format \"") + fmt + "\"");
    // The fill byte is not zero, so a NUL found at buf[n] must have been written by SPrintf.
    std::vector<char> buf(want.size() + 64, '\x55');
    int32_t n = SPrintf(buf.data(), fmt, args...);
    // Stops here on a wrong length, because n is used below as an index, as a text length and as
    // the bound of the size loop.
    ASSERT_EQ(n, static_cast<int32_t>(want.size()));
    EXPECT_EQ(std::string(buf.data(), n), want);
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(SPrintf(nullptr, fmt, args...), n);
    constexpr int kGuard = 8;
    // Output starts 8 bytes in. At the largest size, n + 1, another 9 bytes remain behind the
    // buffer, so a write past either end lands in fill bytes that are checked.
    std::vector<char> g(want.size() + 2 * kGuard + 2);
    for (int32_t size = 0; size <= n + 1; ++size) {
        std::fill(g.begin(), g.end(), '\x55');
        int32_t m = SNPrintf(g.data() + kGuard, size, fmt, args...);
        // SNPrintf spends the whole size on text and adds no NUL. For "42", size 1 returns 1 with
        // "4", and size 3 returns 2 with the third byte still holding the fill. The check of the
        // tail therefore starts right after the text.
        int32_t fits = std::min(size, n);
        ASSERT_EQ(m, fits) << "size " << size;
        EXPECT_EQ(std::string(g.data() + kGuard, fits), want.substr(0, fits));
        for (int i = 0; i < kGuard; ++i) ASSERT_EQ(g[i], '\x55');
        for (size_t i = kGuard + fits; i < g.size(); ++i) ASSERT_EQ(g[i], '\x55') << "size " << size;

        std::fill(g.begin(), g.end(), '\x55');
        m = SPrintfSized(g.data() + kGuard, size, fmt, args...);
        // SPrintfSized keeps one byte of the size for the NUL. For "42", size 2 returns 1 and
        // leaves "4" and a NUL, size 3 holds the whole text, and size 0 writes nothing, not even
        // the NUL.
        int32_t cut = size > 0 ? std::min(size - 1, n) : 0;
        ASSERT_EQ(m, cut);
        if (size > 0) {
            EXPECT_EQ(g[kGuard + cut], 0);
        }
        for (size_t i = kGuard + (size > 0 ? cut + 1 : 0); i < g.size(); ++i) ASSERT_EQ(g[i], '\x55');
    }
}

// ---- integers ----

TEST(Printf, Integers) {
    Check("42", "%d", 42);
    // Zero padding goes between the sign and the digits, and the sign counts towards the width:
    // -42 in width 5 is "-0042".
    Check("-0042", "%05d", -42);
    Check("  -42", "%5d", -42);
    Check("-42  |", "%-5d|", -42);
    Check("00042", "%05d", 42);
    Check("-42", "%2d", -42);
    Check("-2147483648", "%d", std::numeric_limits<int32_t>::min());
    Check("4294967295", "%u", -1);
    Check("FFFFFFFF", "%x", -1);
    Check("7FFFFFFF 17 101 0", "%lx %o %b %b", 0x7FFFFFFF, 15, 5, 0);
    Check("[      -7]", "[%8ld]", -7L);
    Check("12", "%.5d", 12);  // the precision does not pad numbers
}

TEST(Printf, KindPrefixesPassAddresses) {
    // With a kind in braces the argument is the address of the value, and the kind decides how
    // many bytes are read and whether they are signed. The int8_t -56 prints as -56 in decimal
    // and, from the same byte, as C8 in hexadecimal.
    uint8_t b = 200;
    int8_t sb = -56;
    int16_t w = -5;
    uint16_t uw = 65535;
    int32_t i = -123456;
    uint32_t u = 4000000000u;
    int64_t q = std::numeric_limits<int64_t>::min();
    uint64_t uq = std::numeric_limits<uint64_t>::max();
    Check("200", "%{uB}d", &b);
    Check("200", "%{uB}d", &b);
    Check("-56 C8", "%{iB}d %{iB}x", &sb, &sb);
    Check("-5 FFFB", "%{iW}d %{iW}x", &w, &w);
    Check("65535", "%{uW}d", &uw);
    Check("-123456", "%{iL}d", &i);
    Check("4000000000", "%{uL}d", &u);
    Check("  200", "%5{uB}d", &b);
    Check("200", "%{uBd", &b);  // the closing brace is optional
    // 64-bit integers print over their full width.
    Check("-9223372036854775808", "%{iQ}d", &q);
    Check("18446744073709551615 FFFFFFFFFFFFFFFF", "%{uQ}u %{uQ}x", &uq, &uq);
    // The kind from an argument: its low 16 bits.
    Check("200", "%{*}d", 0x10000 | kNumU8, &b);
}

// ---- floating point ----

TEST(Printf, Floats) {
    double inf = std::numeric_limits<double>::infinity();
    Check("1.500000", "%f", 1.5);
    // Ties round to the even digit, so 2.5 gives 2 and 3.5 gives 4.
    Check("2", "%.0f", 2.5);
    Check("4", "%.0f", 3.5);
    Check("1.000000E+20", "%f", 1e20);
    Check("0.000000E+0", "%e", 0.0);
    Check("1.234568E+3", "%e", 1234.5678);
    Check("1.234568E+3 1.234568E+3 1.234568E+3", "%E %g %G", 1234.5678, 1234.5678, 1234.5678);
    Check("1.23E+3", "%.2e", 1234.5678);
    Check("1E+3", "%.0e", 1234.5678);
    Check(" 1.234568E+3", "%12e", 1234.5678);  // width 12: 7 significant digits
    Check(" 1.235E+3", "%9e", 1234.5678);      // width 9: 4
    Check("Inf -Inf NaN", "%f %f %f", inf, -inf, std::nan(""));
    // A negative zero prints without its sign.
    Check("0.000000", "%f", -0.0);
    Check("     3.142", "%10.3f", 3.14159);
    Check("3.142     |", "%-10.3f|", 3.14159);
    Check("-000001.50", "%010.2f", -1.5);
    Check("-1.50", "%3.2f", -1.5);
    Check("1234.57", "%.2F", 1234.5678);
    // Without a width the fixed form holds up to about 1E+18.
    Check("1000000000000000000.000000", "%f", 1e18);
    Check("1.000000E+19", "%f", 1e19);
    // A width lets it hold longer.
    Check("10000000000000000000.0", "%22.1f", 1e19);
}

TEST(Printf, FloatKinds) {
    // A float passed by value would be promoted to double in a variable argument list. Passing its
    // address lets the S kind read the four-byte form itself.
    float s = 0.5f;
    double d = -2.25;
    uint8_t x[10];
    NumKindStoreExt(kNumExt, x, 1.25L, 0);
    // A complex value is two doubles in a row, real part first. The imaginary part always shows a
    // sign, which separates the two: -2.5 gives "1.5 -2.5 i" and 2.5 gives "1.5 +2.5 i". The
    // precision applies to both parts.
    double cd[2] = {1.5, -2.5};
    double cp[2] = {1.5, 2.5};
    Check("0.500000", "%{fS}f", &s);
    Check("-2.25", "%.2{fD}f", &d);
    Check("1.250", "%.3{fX}f", x);
    Check("1.5 -2.5 i", "%.1{cD}f", cd);
    Check("1.5 +2.5 i", "%.1{cD}f", cp);
    Check("1.50E+0", "%.2{fD}e", &cd[0]);
}

TEST(Printf, DecimalPointDirectives) {
    // The directive takes no argument. "%,;" sets the decimal character for the conversions after
    // it in the same format, and "%;" goes back to gDecimalPoint.
    Check("3,25", "%,;%.2f", 3.25);
    Check("1,5|1.5", "%,;%.1f|%;%.1f", 1.5, 1.5);
    Check("1,5", "%\\2C;%.1f", 1.5);  // the character may come from an escape
    // gDecimalPoint is shared by the whole process, so it must be put back or the later tests
    // would see '#' in their numbers.
    uint8_t saved = gDecimalPoint;
    gDecimalPoint = '#';
    Check("1#5 1,5 1#5", "%.1f %,;%.1f %;%.1f", 1.5, 1.5, 1.5);
    gDecimalPoint = saved;
}

// ---- texts ----

TEST(Printf, Texts) {
    const char* nul = nullptr;
    Check("abc", "%s", "abc");
    Check("ab", "%.2s", "abc");
    // The width pads first and the precision then cuts the padded text. "abc" padded on the left
    // to 10 begins with seven blanks, and the first 5 characters are all blank. Aligned left, the
    // same cut keeps "abc" and two blanks. "%6.4s" likewise turns "   abc" into "   a".
    Check("     ", "%10.5s", "abc");
    Check("abc  ", "%-10.5s", "abc");
    Check("", "%.0s", "abc");
    Check("  abc|abc  |", "%5s|%-5s|", "abc", "abc");
    Check("00abc", "%05s", "abc");
    Check("abcd", "%4.4s", "abcdef");
    Check("   a", "%6.4s", "abc");
    Check("abcdef", "%4s", "abcdef");
    Check("[]", "[%s]", nul);
    // A text without a NUL is not read past its budget.
    char raw[3] = {'x', 'y', 'z'};
    Check("xy", "%.2s", raw);
}

TEST(Printf, LongAndShortStrings) {
    // Each directive expects its own form of string: %H a handle, %P a pointer to a long string,
    // %p a pointer to a short string. An l or the kind {iL} makes %p read a long one. A null of
    // either form prints as nothing.
    LStrHandle h = NewLStr("handle");
    auto l = L("long");
    auto p = P("short");
    LStrHandle nullH = nullptr;
    Check("handle|  long|short|long|long", "%H|%6P|%p|%lp|%{iL}p", h, l.data(), p.data(), l.data(), l.data());
    Check("[]", "[%H]", nullH);
    Check("short |", "%-7.6p|", p.data());
    Check("[][]", "[%p][%P]", static_cast<void*>(nullptr), static_cast<void*>(nullptr));
    Dispose(h);
}

TEST(Printf, Characters) {
    Check("A", "%c", 'A');
    Check("A", "%5c", 0x41);  // single characters ignore width
    // Several characters come out of one integer from its low byte upwards: 0x41424344 gives 44,
    // 43, 42, 41, which is "DCBA". A width of 2, or a precision of 2, keeps the two lowest bytes.
    Check("DCBA", "%4c", 0x41424344);
    Check("DC", "%2c", 0x41424344);
    Check("DC", "%4.2c", 0x41424344);
    // The expected text is built with an explicit length because the printed NUL is part of it and
    // counts in the result.
    Check(std::string("a\0b", 3), "a%cb", 0);
}

TEST(Printf, PointsRectanglesPaths) {
    Rect r;
    r.top = 1;
    r.left = 2;
    r.bottom = 3;
    r.right = 4;
    Rect neg;
    neg.top = -1;
    neg.left = -32768;
    neg.bottom = 0;
    neg.right = 32767;
    Check("(7,5)", "%q", Pt(5, 7));
    Check("hv(7,5)", "%20Q", Pt(5, 7));  // width ignored
    Check("(-3,-4)", "%q", Pt(-4, -3));
    Check("(1, 2, 3, 4)", "%r", &r);
    Check("tlbr(-1, -32768, 0, 32767)", "%R", &neg);
    Check("[]", "[%r]", static_cast<Rect*>(nullptr));

    // Type 0 prints as a drive path and type 1 as a relative one, where an empty name becomes ".."
    // and no names at all give ".". Type 2 prints as nothing. A path whose text is too long also
    // prints as nothing and is not cut: 252 characters print, 254 do not.
    Path abs = NewPath(0, {"C", "dir", "f.txt"});
    Path vol = NewPath(0, {"C"});
    Path rel = NewPath(1, {"", "x"});
    Path dot = NewPath(1, {});
    Path notAPath = NewPath(2, {});
    Path longer = NewPath(0, {"C", std::string(200, 'a'), std::string(50, 'b')});  // 254 bytes
    Path limit = NewPath(0, {"C", std::string(200, 'a'), std::string(48, 'b')});   // 252 bytes
    Check("C:\\dir\\f.txt|C:\\|..\\x|.", "%z|%z|%z|%z", abs, vol, rel, dot);
    Check("[][][]", "[%z][%z][%z]", notAPath, static_cast<Path>(nullptr), longer);
    Check("C:\\" + std::string(200, 'a') + "\\" + std::string(48, 'b'), "%z", limit);
    for (Path p : {abs, vol, rel, dot, notAPath, longer, limit}) AZDisposeHandle(p);
}

// ---- format text ----

TEST(Printf, EscapesAndPercent) {
    // The doubled backslash leaves a backslash and an n for the formatter, which expands them to
    // CR and LF. A line feed already in the format passes through alone.
    Check("a\r\nb", "a\\nb");
    Check("A", "\\41");
    Check("q", "\\q");
    Check("\\", "\\\\");
    Check(" \t\r\b\f", "\\s\\t\\r\\b\\f");
    Check("\x04g", "\\4g");  // lower-case letters are no hex digits
    Check("\xAB", "\\AB");
    Check("x\\", "x\\");  // a backslash at the end stands for itself
    Check("a\nb", "a\nb");  // a raw line feed is an ordinary character
    Check("100%", "100%%");
    Check("100%", "100%");
    Check("5-", "5%-");
}

TEST(Printf, FormatWithNulAndLength) {
    // The format array has no terminating NUL and holds one in the middle, so only the length
    // passed to SPrintfv tells where it ends.
    char out[16];
    const char fmt[] = {'a', 0, 'b', '%', 'd'};
    auto run = [&](const char* f, int32_t n, ...) {
        va_list ap;
        va_start(ap, n);
        int32_t r = SPrintfv(out, sizeof out, f, n, ap);
        va_end(ap);
        return r;
    };
    ASSERT_EQ(run(fmt, 5, 7), 4);
    EXPECT_EQ(std::string(out, 4), std::string("a\0b7", 4));
    ASSERT_EQ(run("abcdef", 3), 3);  // only the given length is read
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(run(nullptr, 0), 0);
}

// ---- positional parameters ----

TEST(Printf, PositionalParameters) {
    Check("b a", "%2$s %1$s", "a", "b");
    Check("7 x 7", "%1$d %2$s %1$d", 7, "x");
    // Arguments can only be fetched in order, and the double is the second one. The type of
    // parameter 1 must therefore be known before %2$ can be printed, although it is named later in
    // the format. Using a parameter twice is allowed when both uses agree on its type.
    Check("2.5|  9|9", "%2$.1f|%1$3ld|%1$ld", 9L, 2.5);
    Check("hv(2,1) DCBA", "%1$Q %2$4c", Pt(1, 2), 0x41424344);
    uint8_t b = 77;
    Check("77 z", "%1${uB}d %2$s", &b, "z");
    Check("3,5 3.5", "%,;%1$.1f %;%1$.1f", 3.5);
}

struct ErrorCase {
    const char* fmt;
    const char* wrote;  // what the call returns text for
    const char* printed;  // a debug line that must appear, or null
};

// Calls SPrintfv directly, so a test can pass a format that fails, which Check cannot express.
// With a null buffer and size 0 it only measures.
int32_t Vfmt(char* out, int32_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = SPrintfv(out, size, fmt, static_cast<int32_t>(strlen(fmt)), ap);
    va_end(ap);
    return n;
}

TEST(Printf, FormatErrorsStopAndReport) {
    // Each format starts with "ab", so the result shows that text before the error is kept, and a
    // '|' in it would show that printing went on. In the positional cases literal text is kept but
    // the values are not: "ab%1$d %d|" leaves "ab " without the 1. The reported parameter numbers
    // count from 0, so %1$ is parameter 0.
    const ErrorCase cases[] = {
        {"ab%5", "ab", nullptr},
        {"ab%5.", "ab", nullptr},
        {"ab%{", "ab", nullptr},
        {"ab%{i", "ab", nullptr},
        {"ab%y|", "ab", nullptr},
        {"ab%i|", "ab", nullptr},
        {"ab%X|", "ab", nullptr},
        {"ab%{zz}d|", "ab", nullptr},
        {"ab%{uB}l|", "ab", nullptr},
        {"ab%11$d|", "ab", nullptr},
        {"ab%0$d|", "ab", nullptr},
        {"ab%1$d %d|", "ab ", "Can't mix ANSI and %n$ specifiers"},
        {"ab%d %1$d|", "ab1 ", nullptr},  // digits read as a width, '$' as the conversion
        {"ab%1$d %1$s|", "ab ", "Parameter 0 type info [-2] redefined (was [-1])"},
        {"ab%1${*}d|", "ab", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        ReportRecorder rec;
        char out[64];
        int32_t n = Vfmt(out, sizeof out, c.fmt, 1, 2, 3);
        EXPECT_EQ(std::string(out, n), c.wrote);
        // Measuring must stop at the same place as printing, so a length measured for a bad format
        // still matches what is written.
        EXPECT_EQ(Vfmt(nullptr, 0, c.fmt, 1, 2, 3), n);
        EXPECT_GE(rec.Reports(), 1);
        if (c.printed) {
            EXPECT_TRUE(rec.Saw(c.printed));
        }
    }
}

// Parameter 2 is never named, so its type is unknown and the arguments cannot be stepped through
// to the third. The call gives no text at all and prints a debug line, without the error report
// that the cases above raise.
TEST(Printf, PositionalGapPrintsAndReturnsZero) {
    ReportRecorder rec;
    char out[32];
    EXPECT_EQ(Vfmt(out, sizeof out, "%1$d %3$d", 1, 2, 3), 0);
    EXPECT_TRUE(rec.Saw("Not all parameters between 1 and 2 specified"));
    EXPECT_EQ(rec.Reports(), 0);
    EXPECT_EQ(SPrintf(out, "%1$d %3$d", 1, 2, 3), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(Printf, BadKindArgumentIsAnError) {
    ReportRecorder rec;
    uint8_t b = 1;
    char out[32];
    EXPECT_EQ(Vfmt(out, sizeof out, "x%{*}d", 15, &b), 1);
    EXPECT_EQ(Vfmt(out, sizeof out, "x%{*}d", 0, &b), 1);
    EXPECT_EQ(rec.Reports(), 2);
}

// ---- shared parsers ----

TEST(Printf, ParseEscCharAndDecPtSpec) {
    // The third field is how far the cursor moves. "\41z" takes the backslash and two hex digits,
    // 3 in all, while "\4z" stops at the z after 2. Here "\n" yields just 10; the carriage return
    // is added in printing.
    struct Esc {
        const char* text;
        uint8_t want;
        int32_t used;
    } escs[] = {{"x", 'x', 1}, {"\\n", 10, 2}, {"\\41z", 0x41, 3}, {"\\4z", 4, 2}, {"\\\\", '\\', 2},
                {"\\", '\\', 1}, {"\\s", ' ', 2},  {"\\a", 'a', 2},    {"\\FF", 0xFF, 3}};
    for (const auto& e : escs) {
        const char* p = e.text;
        EXPECT_EQ(ParseEscChar(&p, e.text + strlen(e.text)), e.want) << e.text;
        EXPECT_EQ(p - e.text, e.used) << e.text;
    }
    // A refused text leaves the cursor where it was, so used is 0. A semicolon must follow the
    // character, and '%', '[' and letters such as 'a' are refused as decimal characters.
    struct Dp {
        const char* text;
        int32_t ok;
        uint8_t ch;
        int32_t used;
    } dps[] = {{";x", 1, gDecimalPoint, 1}, {",;", 1, ',', 2},     {"\\2C;", 1, ',', 4}, {"a;", 0, 0, 0},
               {"[;", 0, 0, 0},            {"%;", 0, 0, 0},       {",", 0, 0, 0},       {".2f", 0, 0, 0},
               {"", 0, 0, 0}};
    for (const auto& d : dps) {
        const char* p = d.text;
        uint8_t ch = 0;
        EXPECT_EQ(ParseDecPtSpec(&p, d.text + strlen(d.text), &ch), d.ok) << d.text;
        EXPECT_EQ(p - d.text, d.used) << d.text;
        if (d.ok) {
            EXPECT_EQ(ch, d.ch) << d.text;
        }
    }
}

TEST(Printf, FixedFormatFits) {
    // The amount compared with max is the whole part of the base-10 logarithm, without its sign,
    // plus one for a negative value. -1e17 needs 17 + 1 = 18 and fits in 18, -1e18 needs 19 and
    // does not. Zero of either sign needs 1; infinity and NaN need 3.
    double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int32_t max;
        Bool32 want;
    } cases[] = {{1e18, 18, 1},  {1e19, 18, 0}, {-1e17, 18, 1}, {-1e18, 18, 0}, {1e-18, 18, 1}, {1e-20, 18, 0},
                 {0.0, 1, 1},    {0.0, 0, 0},   {-0.0, 1, 1},   {inf, 3, 1},    {inf, 2, 0},    {std::nan(""), 3, 1},
                 {12345, 4, 1},  {12345, 3, 0}};
    for (const auto& c : cases) EXPECT_EQ(FixedFormatFits(kNumDbl, &c.v, c.max), c.want) << c.v << " " << c.max;
    EXPECT_TRUE(FixedFormatFits(kNumDbl, nullptr, 0));
    // The quick test against powers of ten answers as the log10 rule does,
    // at every power of ten, its neighbours and random magnitudes.
    std::vector<double> values;
    // The neighbours on both sides of each power are where a comparison with a table and a rounded
    // logarithm are most likely to disagree. The range starts among the subnormal numbers; at the
    // top, 3.7 times 1e308 overflows to infinity and is skipped below.
    for (int e = -320; e <= 308; ++e) {
        double p = std::pow(10.0, e);
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), p * 3.7});
    }
    // A fixed seed gives the same values on each run, so a failure can be repeated. The mantissa
    // lies in [1, 2) and the exponent runs from -1000 to 999, so each value is finite and not
    // zero.
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        double mant = 1 + (seed >> 8) / double(1 << 24);
        values.push_back(std::ldexp(mant, static_cast<int>(seed % 2000) - 1000));
    }
    for (double v : values) {
        if (!std::isfinite(v) || v == 0) continue;
        for (int32_t max : {0, 1, 5, 18, 19, 40, 299, 300, 301, 400}) {
            for (double x : {v, -v}) {
                int32_t count = x < 0 ? 1 : 0;
                Bool32 want = count + std::fabs(std::trunc(std::log10(std::fabs(x)))) <= max;
                ASSERT_EQ(FixedFormatFits(kNumDbl, &x, max), want) << x << " " << max;
            }
        }
    }
    uint8_t x[10];
    NumKindStoreExt(kNumExt, x, std::numeric_limits<long double>::infinity(), 0);
    // An extended infinity does not fit even in 100, unlike a double infinity, which needs 3.
    EXPECT_FALSE(FixedFormatFits(kNumExt, x, 100));
    double c1[2] = {1, 0};     // 5 for a zero imaginary part, then the real part
    double c2[2] = {1, -100};  // 4 + 1 + 2
    EXPECT_TRUE(FixedFormatFits(kNumCDbl, c1, 5));
    EXPECT_FALSE(FixedFormatFits(kNumCDbl, c1, 4));
    EXPECT_TRUE(FixedFormatFits(kNumCDbl, c2, 7));
    EXPECT_FALSE(FixedFormatFits(kNumCDbl, c2, 6));
}

// ---- front ends ----

TEST(Printf, ShortStringFrontEnds) {
    // One count byte and at most 255 characters fill the array exactly, which is why a text of 300
    // is cut at 255.
    uint8_t s[256];
    std::string big(300, 'x');
    EXPECT_EQ(PPrintf(s, "%s", big.c_str()), 255);
    EXPECT_EQ(s[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), 255), big.substr(0, 255));
    auto fmt = P("%p=%d");
    auto name = P("n");
    EXPECT_EQ(PPrintfp(s, fmt.data(), name.data(), 5), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "n=5");
    char c[16];
    EXPECT_EQ(SPrintfp(c, fmt.data(), name.data(), 42), 4);
    EXPECT_STREQ(c, "n=42");
    EXPECT_EQ(SPrintfp(nullptr, fmt.data(), name.data(), 42), 4);
}

TEST(Printf, LStrPrintfSizesTheHandle) {
    LStrHandle h = NewLStr("old text that is longer");
    EXPECT_EQ(LStrPrintf(h, "%d-%s", 12, "ab"), noErr);
    EXPECT_EQ(LText(h), "12-ab");
    // The handle is resized to the 4-byte count and the 5 characters, so it shrinks as well as
    // grows.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 4 + 5);
    std::string big(5000, 'q');
    EXPECT_EQ(LStrPrintf(h, "%s!", big.c_str()), noErr);
    EXPECT_EQ(LText(h), big + "!");
    EXPECT_EQ(LStrPrintf(nullptr, "x"), mgArgErr);
    {
        // Allocations fail while nomem is in scope. The new text of 10000 characters is longer
        // than the 5001 held, so the handle would have to grow; on failure it keeps its old text.
        NoMemory nomem;
        EXPECT_EQ(LStrPrintf(h, "%s%s", big.c_str(), big.c_str()), mFullErr);
    }
    EXPECT_EQ(LText(h), big + "!");
    Dispose(h);
}

TEST(Printf, HPrintfHoldsACString) {
    UHandle h = HPrintf(nullptr, "v=%d", 7);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "v=7");
    // Three characters and the NUL. Unlike a long string, the block holds no count.
    EXPECT_EQ(AZGetHandleSize(h), 4);
    EXPECT_EQ(HPrintf(h, "%s", "longer text"), h);
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "longer text");
    {
        NoMemory nomem;
        EXPECT_EQ(HPrintf(nullptr, "x"), nullptr);
        std::string big(4000, 'b');
        EXPECT_EQ(HPrintf(h, "%s", big.c_str()), h);  // comes back untouched
    }
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "longer text");
    AZDisposeHandle(h);
}

std::string gFileBytes;
int32_t gFileLimit = -1;
MgErr CollectWrite(FileRefnum, int32_t count, int32_t* written, const void* buf) {
    // A negative limit means no limit. A short write still returns noErr, so only the written
    // count can tell FPrintf that bytes are missing.
    int32_t n = gFileLimit >= 0 && count > gFileLimit ? gFileLimit : count;
    gFileBytes.append(static_cast<const char*>(buf), n);
    if (written) *written = n;
    return noErr;
}

TEST(Printf, FPrintfWritesTheText) {
    // The writer stays installed after the call, so the test ends by setting it back to null.
    PrintfSetFileWriter(CollectWrite);
    FileRefnum f = reinterpret_cast<FileRefnum>(0x1234);
    gFileBytes.clear();
    gFileLimit = -1;
    EXPECT_EQ(FPrintf(f, "line %d\\n", 1), 8);
    EXPECT_EQ(gFileBytes, "line 1\r\n");
    gFileLimit = 3;
    EXPECT_EQ(FPrintf(f, "%s", "short write"), -1);
    gFileLimit = -1;
    {
        NoMemory nomem;
        EXPECT_EQ(FPrintf(f, "%s", "no block"), -1);
    }
    // The short write left its first three bytes, and the call that found no memory passed nothing
    // to the writer.
    EXPECT_EQ(gFileBytes, "line 1\r\nsho");
    PrintfSetFileWriter(nullptr);
}

// ---- the long-string sink ----

TEST(LStrOutputTest, CollectsOnlyWhileEnabled) {
    // A new sink is disabled: Printf then returns 0 and adds nothing. The return value is an error
    // code, not a length, so 0 also means success once the sink is enabled.
    LStrOutput out;
    EXPECT_EQ(out.Printf("ignored %d", 1), 0);
    EXPECT_EQ((*out.Text())->cnt, 0);
    out.SetEnabled(1);
    std::string want;
    for (int i = 0; i < 200; ++i) {  // grows well past the first 64 bytes
        ASSERT_EQ(out.Printf("%d,", i), 0);
        want += std::to_string(i) + ",";
    }
    EXPECT_EQ(LText(out.Text()), want);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out.Text())), static_cast<int32_t>(4 + want.size()));

    // A copy has its own handle and takes over the enabled flag. Resetting the original and
    // printing into it must leave the copy's text alone.
    LStrOutput copy(out);
    EXPECT_NE(copy.Text(), out.Text());
    EXPECT_EQ(LText(copy.Text()), want);
    EXPECT_EQ(copy.Enabled(), 1);
    out.Reset();
    EXPECT_EQ(out.Printf("a\\n"), 0);
    EXPECT_EQ(LText(out.Text()), "a\r\n");
    EXPECT_EQ(LText(copy.Text()), want);
}

TEST(LStrOutputTest, OutOfMemory) {
    // The sink must exist before memory runs out, because its constructor allocates. Printf
    // reports the failure by its return value, while the constructors, which have none, throw
    // QVExcept.
    LStrOutput out;
    out.SetEnabled(1);
    ASSERT_EQ(out.Printf("kept"), 0);
    {
        NoMemory nomem;
        std::string big(1000, 'z');
        EXPECT_EQ(out.Printf("%s", big.c_str()), mFullErr);
        bool threw = false;
        try {
            LStrOutput none;
        } catch (const QVExcept& e) {
            threw = true;
            EXPECT_EQ(e.ErrorCode(), mFullErr);
            EXPECT_STREQ(e.Detail(), "LStrOutput could not allocate LStr Handle");
        }
        EXPECT_TRUE(threw);
        threw = false;
        try {
            LStrOutput copy(out);
        } catch (const QVExcept& e) {
            threw = e.ErrorCode() == mFullErr;
        }
        EXPECT_TRUE(threw);
    }
    EXPECT_EQ(LText(out.Text()), "kept");
}

// ---- the manager exception ----

TEST(QVExceptTest, FieldsAndMessage) {
    QVExcept e(2, nullptr, nullptr, 0);
    EXPECT_STREQ(e.what(), "QVExcept. Err=2, File=, Line=0, Detail=''");
    EXPECT_STREQ(e.Detail(), "");
    EXPECT_STREQ(e.File(), "");
    EXPECT_EQ(e.DetailOutput().Capacity(), 8);

    std::string detail(200, 'd');
    std::string file(40, 'f');
    // The detail keeps 127 characters and the file name 31. With those cuts the message comes to
    // 202 characters, so the limit of 255 on the expected text does not shorten it here.
    QVExcept big(7, detail.c_str(), file.c_str(), 1234);
    EXPECT_EQ(std::string(big.Detail()), detail.substr(0, 127));
    EXPECT_EQ(std::string(big.File()), file.substr(0, 31));
    EXPECT_EQ(big.Line(), 1234);
    std::string msg = "QVExcept. Err=7, File=" + file.substr(0, 31) + ", Line=1234, Detail='" + detail.substr(0, 127) + "'";
    EXPECT_EQ(std::string(big.what()), msg.substr(0, 255));

    QVExcept copy(big);
    EXPECT_STREQ(copy.what(), big.what());
    EXPECT_EQ(copy.ErrorCode(), 7);
    // Text given as detail is never read as a format.
    QVExcept pct(1, "%s%d\\n", "f%z", 1);
    EXPECT_STREQ(pct.what(), "QVExcept. Err=1, File=f%z, Line=1, Detail='%s%d\\n'");
}

}  // namespace
