// Format Into String, Format Into File and the single-value formatter: the
// format grammar's edge cases, one table of every conversion, flag, width
// and precision over every kind of argument (through memory and through a
// file), the checker, the size estimate against what is written, result
// handles shared with arguments, default formats, files, failing
// allocations, hostile formats in child processes, generated code calling
// the slots, and the independent reference script's cases.
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/strgsupp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mgsource/bytestream.h"
#include "mgsource/diag.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/support.h"
#include "platform/files_seam.h"
#include "qvsource/data/units.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/exec/gencodecallbacks.h"
// GCC 12 at -O3 sees a read from the empty label vector inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "tests/strgvalues.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/testsupport.h"

namespace {

using namespace tdb;

// What one call of slot 565 leaves behind: its return value, the text of the result handle, and
// the index word read back from the argument block after the call. The tests expect a failed check
// as a negative err, such as -fmtTypeMismatch, with the offending argument's number counted from 1
// in index.
struct Formatted {
    int32_t err;
    std::string text;
    int32_t index;
};

// Slot 565 through the callback table, with a fresh result handle.
Formatted Format(const std::string& fmt, StrgValues& v, const std::string& initial = "") {
    // The routine is fetched from the callback table by number, not called by name, so these cases
    // also fail if the table's entry is wrong. decltype takes the pointer type from the
    // declaration, which keeps the call in step with a changed signature.
    static const auto slot565 = reinterpret_cast<decltype(&FormatIntoString)>(gGenCodeCallbacks[565]);
    LStrHandle f = NewTestLStr(fmt);
    // An empty initial text is passed as a null handle, so callers that leave it out test the case
    // with no initial string, not one of length zero.
    LStrHandle init = initial.empty() ? nullptr : NewTestLStr(initial);
    // Starting from null makes the routine create the result itself. Results that already exist
    // are covered by IntoStringResultHandles.
    LStrHandle result = nullptr;
    FormatArgBlock* block = v.Block();
    Formatted r;
    r.err = slot565(0, f, init, &result, v.N(), block);
    // The text is copied out before the handle is disposed below; the returned struct owns no
    // handle.
    r.text = TestLStrText(result);
    r.index = v.Index();
    DSDisposeHandle(reinterpret_cast<UHandle>(result));
    DSDisposeHandle(reinterpret_cast<UHandle>(init));
    DSDisposeHandle(reinterpret_cast<UHandle>(f));
    return r;
}

// Turns bytes outside printable ASCII into \xHH, so a line feed shows as \x0A. Comparisons put
// both sides through it, which keeps control characters readable in a failure message.
std::string Show(const std::string& s) {
    std::string out;
    // The unsigned loop variable matters: as a signed char, byte 0xFF would be widened to -1 and
    // printed as FFFFFFFF, which the small buffer would cut short.
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) out += static_cast<char>(c);
        else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// Presets the index word at the start of an argument block, so that a test can tell an index
// written by the checker from one that was merely left there.
void StoreWordForTest(FormatArgBlock* b, int32_t v) { memcpy(&b->index, &v, 4); }

class FormatTest : public BoardFolderTest {
  protected:
    static void SetUpTestSuite() {
        InitUnits();
        InitFileIO();
    }
    static void TearDownTestSuite() { ExitFileIO(); }
};

// A value and the format it is printed with, and the text expected.
struct Case {
    // The value is a plain function pointer, so a lambda used here must capture nothing; a Row
    // takes a std::function for values that need captures.
    const char* fmt;
    void (*value)(StrgValues&);
    const char* want;
};

// Formats each case with a fresh value list through slot 565 and expects success. The expected
// text is a C string, so a case cannot hold a zero byte.
void RunCases(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        StrgValues v;
        c.value(v);
        Formatted r = Format(c.fmt, v);
        EXPECT_EQ(r.err, 0) << c.fmt;
        EXPECT_EQ(Show(r.text), Show(c.want)) << "format " << Show(c.fmt);
    }
}

// Width includes the sign, and zero padding goes between sign and digits: %05d of -42 is -0042. %g
// stays in fixed form for 1234567 but turns to an exponent for 2.5e7 and 0.00001. An enum value
// past its names prints the last one, so 7 among three names gives "two". A decimal comma set by
// %,; lasts until %; restores the point.
TEST_F(FormatTest, EdgeCasesOfTheGrammar) {
    const Case cases[] = {
        {"%5.2f", [](StrgValues& v) { v.Num<double>(tc::DBL, 3.14159); }, " 3.14"},
        {"%-5d|", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 42); }, "42   |"},
        {"%05d", [](StrgValues& v) { v.Num<int32_t>(tc::I32, -42); }, "-0042"},
        {"%+05d", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 42); }, "+0042"},
        {"%+5d", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 42); }, "  +42"},
        {"%g", [](StrgValues& v) { v.Num<double>(tc::DBL, 1234567.0); }, "1234567.000000"},
        {"%g", [](StrgValues& v) { v.Num<double>(tc::DBL, 2.5e7); }, "2.500000E+7"},
        {"%g", [](StrgValues& v) { v.Num<double>(tc::DBL, 0.00001); }, "1.000000E-5"},
        {"%x", [](StrgValues& v) { v.Num<int8_t>(tc::I8, -1); }, "FF"},
        {"%x", [](StrgValues& v) { v.Num<int32_t>(tc::I32, -1); }, "FFFFFFFF"},
        {"%b", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 5); }, "101"},
        {"%s", [](StrgValues& v) { v.Bool(true); }, "TRUE"},
        {"%.2s", [](StrgValues& v) { v.Bool(true); }, "TR"},
        {"%d", [](StrgValues& v) { v.Bool(true); }, "1"},
        {"%s", [](StrgValues& v) { v.Enum(tc::EW, {"zero", "one", "two"}, 7); }, "two"},
        {"%,;%.1f", [](StrgValues& v) { v.Num<double>(tc::DBL, 2.5); }, "2,5"},
        {"%,;%;%.1f", [](StrgValues& v) { v.Num<double>(tc::DBL, 2.5); }, "2.5"},
        {"100%%%d", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 1); }, "100%1"},
        {"%d%", [](StrgValues& v) { v.Num<int32_t>(tc::I32, 1); }, "1%"},
        {"%{}f", [](StrgValues& v) { v.UnitDbl(kVoltUnit, 1.5); }, "1.500000 V"},
        {"%{s}f", [](StrgValues& v) { v.UnitDbl(kVoltUnit, 1.5); }, "1.500000 ?s"},
        {"%+s", [](StrgValues& v) { v.Str("abc"); }, "+abc"},
    };
    RunCases(cases, std::size(cases));
}


// ---- every conversion, flag, width and precision over every kind ----

using Maker = std::function<void(StrgValues&)>;
// Builds a Maker for one number. Code and value are captured by copy, so the Maker stays usable
// after this call has returned. T must have the width that the type code stands for, because the
// formatter reads the data by the code.
template <class T>
Maker Num(uint8_t code, T x) {
    return [=](StrgValues& v) { v.Num<T>(code, x); };
}
Maker Ext(long double x) {
    return [=](StrgValues& v) { v.Ext(x); };
}
// The type code can be replaced to pass the same string data under another string-like type, as
// the DAQChannel row does.
Maker Text(const std::string& s, uint8_t code = tc::String) {
    return [=](StrgValues& v) { v.Str(s, code); };
}
Maker BoolOf(bool b) {
    return [=](StrgValues& v) { v.Bool(b); };
}
Maker Volts(double x) {
    return [=](StrgValues& v) { v.UnitDbl(kVoltUnit, x); };
}
// Adds no argument, for formats made only of literal text, escapes and percent signs; the argument
// count is then 0.
Maker Nothing() {
    return [](StrgValues&) {};
}

// One entry of the big tables. Unlike Case it holds a std::function, so the makers above can carry
// their value with them.
struct Row {
    const char* fmt;
    Maker value;
    const char* want;
    bool checks = true;  // false: the checker refuses it, the engine prints it all the same
};

// The engine into memory and into a file, and slot 565 when the checker
// takes the format: the same text, within the estimate.
void CheckRow(const Row& r, const std::string& dir) {
    SCOPED_TRACE(std::string("format ") + Show(r.fmt));
    StrgValues v;
    r.value(v);
    const uint8_t* fmt = reinterpret_cast<const uint8_t*>(r.fmt);
    // The length comes from strlen, so a table format ends at its first zero byte. The engine
    // itself gets pointer and length.
    int32_t len = static_cast<int32_t>(strlen(r.fmt));
    FormatArgBlock* block = v.Block();
    int32_t n = v.N();
    // The estimate is taken from the same block and format before anything is written, and is
    // compared below with the number of bytes produced. It may be too large but never too small.
    int64_t estimate = FormatSizeEstimate(nullptr, block->args, fmt, len, n);

    // A fixed buffer, well above the length of the table's texts, because this part tests the
    // engine and not the growth of a result.
    std::vector<uint8_t> buf(4096);
    MemByteStream mem(buf.data(), static_cast<int32_t>(buf.size()));
    // The error starts as -1, so the zero expected after the call must have been written by the
    // engine.
    MgErr err = -1;
    // The last argument 0 leaves line ends untranslated. The rows expect the same bytes from
    // memory, file and slot, so the file pass below uses 0 as well; translation has its own test.
    int32_t written = FormatToStream(nullptr, block->args, fmt, len, &mem, n, &err, 0);
    ASSERT_EQ(err, 0);
    ASSERT_GE(written, 0);
    // Only the bytes counted in written are compared; the rest of the buffer is still zero.
    EXPECT_EQ(Show(std::string(buf.begin(), buf.begin() + written)), Show(r.want));
    EXPECT_LE(written, estimate);

    Path path = nullptr;
    std::string name = "C:\\row.txt";
    FTextToPath(reinterpret_cast<const uint8_t*>(name.data()), static_cast<int32_t>(name.size()), &path);
    FileRefnum fd = nullptr;
    // The rows share one file name and the whole file is compared afterwards, so nothing of a
    // longer text from an earlier row may survive the creation.
    ASSERT_EQ(FCreateAlways(&fd, path, 0666, 0, 2, nullptr), noErr);
    {
        // The inner scope ends the stream's life before FMClose closes the descriptor beneath it.
        FileByteStream file;
        ASSERT_EQ(file.AttachFile(fd), noErr);
        // The file pass must report the same count as the memory pass.
        EXPECT_EQ(FormatToStream(nullptr, block->args, fmt, len, &file, n, &err, 0), written);
        // The flush has to succeed before the file is read back from the host, or the comparison
        // could see only part of the text.
        EXPECT_EQ(file.Flush(), noErr);
    }
    FMClose(fd);
    FDisposePath(path);
    EXPECT_EQ(Show(ReadHostFile(dir + "/row.txt")), Show(r.want));

    // A third run over the same values, this time through the slot, which checks the format before
    // it formats.
    Formatted slot = Format(r.fmt, v);
    // For a refused row the slot must answer one of the checker's codes, -81 to -84, even though
    // the engine printed the row above. Which code it is belongs to CheckerCodesAndIndex.
    if (!r.checks) {
        EXPECT_TRUE(slot.err <= -81 && slot.err >= -84) << slot.err;
        return;
    }
    EXPECT_EQ(slot.err, 0);
    EXPECT_EQ(Show(slot.text), Show(r.want));
}

TEST_F(FormatTest, EveryConversionOverEveryKind) {
    const std::vector<std::string> items = {"zero", "one", "two"};
    // Hex, octal and binary keep the argument's own width while %u widens to 32 bits: an I8 of -5
    // gives FB, 373 and 11111011, but 4294967291, which is 2^32 - 5. Floats printed as integers
    // round to nearest, ties to even: 3.7 gives 4 and -2.5 gives -2, shown as FFFFFFFE. With ^ the
    // exponent is a multiple of three, so 12345 prints as 12.345000E+3.
    const Row rows[] = {
        // integers of every width, in every radix
        {"%d|%u|%x|%o|%b", [](StrgValues& v) { for (int i = 0; i < 5; ++i) v.Num<int8_t>(tc::I8, -5); },
         "-5|4294967291|FB|373|11111011"},
        {"%d %x %o", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<int16_t>(tc::I16, -2); }, "-2 FFFE 177776"},
        {"%X %B %U", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<int32_t>(tc::I32, 10); }, "A 1010 10"},
        {"%d", Num<uint8_t>(tc::U8, 200), "200"},
        {"%x", Num<uint16_t>(tc::U16, 65535), "FFFF"},
        {"%d", Num<uint32_t>(tc::U32, 4294967295u), "4294967295"},
        {"%d", Num<int64_t>(tc::I64, INT64_MIN), "-9223372036854775808"},
        {"%x", Num<int64_t>(tc::I64, -1), "FFFFFFFFFFFFFFFF"},
        {"%+o", Num<uint64_t>(tc::U64, UINT64_MAX), "+1777777777777777777777"},
        {"%u", Num<uint64_t>(tc::U64, UINT64_MAX), "18446744073709551615"},
        // widths, flags and their order
        {"%8d|%-8d|%08d|%+8d|%-+8d|%+08d", [](StrgValues& v) { for (int i = 0; i < 6; ++i) v.Num<int32_t>(tc::I32, -77); },
         "     -77|-77     |-0000077|     -77|-77     |-0000077"},
        {"%8d|%-8d|%08d|%+8d|%-+8d|%0+8d|%+-08d", [](StrgValues& v) { for (int i = 0; i < 7; ++i) v.Num<int32_t>(tc::I32, 77); },
         "      77|77      |00000077|     +77|+77     |+0000077|+77     "},
        {"%1d", Num<int32_t>(tc::I32, 12345), "12345"},
        {"%ld %Ld %lx", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<int32_t>(tc::I32, 31); }, "31 31 1F"},
        // floating forms
        {"%f|%.0f|%.3f|%10.2f|%-10.2f|%010.2f", [](StrgValues& v) { for (int i = 0; i < 6; ++i) v.Num<double>(tc::DBL, -3.14159); },
         "-3.141590|-3|-3.142|     -3.14|-3.14     |-000003.14"},
        {"%e|%.2e|%.0e|%E", [](StrgValues& v) { for (int i = 0; i < 4; ++i) v.Num<double>(tc::DBL, 1234.5); },
         "1.234500E+3|1.23E+3|1E+3|1.234500E+3"},
        {"%^e|%^.1e", [](StrgValues& v) { for (int i = 0; i < 2; ++i) v.Num<double>(tc::DBL, 12345.0); },
         "12.345000E+3|12.3E+3"},
        {"%p|%.1p|%^p", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<double>(tc::DBL, 0.00012); },
         "120.000000u|120.0u|120.000000u"},
        {"%g|%.2g|%^g", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<double>(tc::DBL, 123456789.0); },
         "1.234568E+8|1.23E+8|123.456789E+6"},
        {"%g|%.2g", [](StrgValues& v) { for (int i = 0; i < 2; ++i) v.Num<double>(tc::DBL, 0.001); }, "0.001000|0.00"},
        {"%+.1f|%+.1f", [](StrgValues& v) { v.Num<double>(tc::DBL, 2.26); v.Num<double>(tc::DBL, -2.26); }, "+2.3|-2.3"},
        {"%.3f", Num<float>(tc::SGL, 0.5f), "0.500"},
        {"%f", Num<int32_t>(tc::I32, 3), "3.000000"},
        {"%d|%x", [](StrgValues& v) { v.Num<double>(tc::DBL, 3.7); v.Num<double>(tc::DBL, -2.5); }, "4|FFFFFFFE"},
        {"%6.1f|%06.1f|%+f|%-6f|", [](StrgValues& v) {
             // NaN and infinity obey width and flags but ignore precision. Zero padding works as
             // for digits, after the sign: -Inf in %06.1f is -00Inf. NaN takes a plus sign from
             // the + flag, and the - flag pads Inf on the right.
             v.Num<double>(tc::DBL, NAN); v.Num<double>(tc::DBL, -INFINITY); v.Num<double>(tc::DBL, NAN);
             v.Num<double>(tc::DBL, INFINITY); }, "   NaN|-00Inf|+NaN|Inf   |"},
        {"%f", Ext(1e4000L), "1.000000E+4000"},
        {"%f|%e", [](StrgValues& v) { double z[2] = {1.5, -2}; v.Add(LeafTD(tc::CDB), z, 16); v.Add(LeafTD(tc::CDB), z, 16); },
         "1.500000 -2.000000 i|1.500000E+0 -2.000000E+0 i"},
        {"%k|%[ab]|%s", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<double>(tc::DBL, 0.25); }, "0.250000|0.250000|0.250000", false},
        // texts
        {"%5s|%-5s|%05s|%.1s|%.0s|%+5s|%s", [](StrgValues& v) { for (int i = 0; i < 7; ++i) v.Str("ab"); },
         "   ab|ab   |   ab|a|ab|  +ab|ab"},
        {"%s|%3s|", [](StrgValues& v) { v.NullStr(); v.NullStr(); }, "|   |"},
        {"%s %.2s %d", [](StrgValues& v) { v.Slice("xyz"); v.Slice("xyz"); v.Slice("qq"); }, "xyz xy qq", false},
        {"%s", Text("dev1", tc::DAQChannel), "dev1"},
        {"%s|%10s|%010s|%-8s|%.4s|%+s", [](StrgValues& v) { for (int i = 0; i < 6; ++i) v.PathOf("C:\\a\\b"); },
         "C:\\a\\b|    C:\\a\\b|0000C:\\a\\b|C:\\a\\b  |C:\\a|C:\\a\\b"},
        {"%s|%3s|", [](StrgValues& v) { v.NullPath(); v.NullPath(); }, "|   |"},
        {"%s %s %d %x %.2s %[a]", [](StrgValues& v) {
             // A name beyond the list falls back to the last one, so 9 among three names prints
             // "two". The number itself is not limited: 300 with a single name prints 12C in hex.
             // Precision cuts a name like any string, so "zero" under %.2s is "ze", and a %[ ] set
             // is ignored and prints the whole name.
             v.Enum(tc::EB, {"zero", "one", "two"}, 1); v.Enum(tc::EW, {"zero", "one", "two"}, 9);
             v.Enum(tc::EL, {"zero", "one", "two"}, 1); v.Enum(tc::EL, {"a"}, 300); v.Enum(tc::EB, {"zero"}, 0);
             v.Enum(tc::EB, {"zero"}, 0); }, "one two 1 12C ze zero"},
        {"[%s|%5s|%d]", [](StrgValues& v) { v.Enum(tc::EB, {}, 0); v.Enum(tc::EB, {}, 3); v.Enum(tc::EB, {}, 3); }, "[||3]"},
        {"%s|%-6s|%5.3f|%x|%[x]", [](StrgValues& v) { v.Bool(false); v.Bool(false); v.Bool(true); v.Bool(false); v.Bool(true); },
         "FALSE|FALSE |1.000|0|TRUE"},
        // units
        {"%f|%{}f|%{mV}f|%{s}f|%d|%{mV}d|%e", [](StrgValues& v) { for (int i = 0; i < 7; ++i) v.UnitDbl(kVoltUnit, 1.5); },
         "1.500000 V|1.500000 V|1500.000000 mV|1.500000 ?s|2|1500|1.500000E+0 V"},
        {"%{mV}p|%{V}p|%^{kV}e|%p", [](StrgValues& v) { for (int i = 0; i < 4; ++i) v.UnitDbl(kVoltUnit, 1500.0); },
         "1.500000 kV|1.500000 kV|1.500000 kV|1.500000k V"},
        {"%{s}f", [](StrgValues& v) { v.UnitDbl(kSecondUnit, 90.0); }, "90.000000 s"},
        {"%.1{min}f", [](StrgValues& v) { v.UnitDbl(kSecondUnit, 90.0); }, "1.5 min"},
        // directives, escapes, percent signs, the ends of the text
        {"%,;%.1f %e%;%.1f", [](StrgValues& v) { for (int i = 0; i < 3; ++i) v.Num<double>(tc::DBL, 1.5); },
         "1,5 1,500000E+01.5"},
        {"%-;%.1f%\\#;%.1f", [](StrgValues& v) { for (int i = 0; i < 2; ++i) v.Num<double>(tc::DBL, 1.5); }, "1-51#5"},
        {"\\t\\s\\41\\4G\\\\\\%\\q\\n\\r\\b\\f\\4a\\", Nothing(), "\t A\x04G\\%q\n\r\b\f\x04" "a\\"},
        {"100%%|%", Nothing(), "100%|%"},
        {"%%d%", Nothing(), "%d%"},
        {"a%12", Num<double>(tc::DBL, 2.0), "a    2.000000"},
        {"%-", Num<int32_t>(tc::I32, 2), "2.000000"},
        {"%{mV", [](StrgValues& v) { v.UnitDbl(kVoltUnit, 1.5); }, "1500.000000 mV"},
        {"%s", [](StrgValues& v) { v.Raw(Clu({I32()}), {1, 0, 0, 0}); }, "", false},
        {"<%5d>", [](StrgValues& v) { v.Raw(LeafTD(0x10), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); }, "<>"},
    };
    (void)items;
    // root_ is the host folder in which C:\row.txt appears as row.txt.
    for (const Row& r : rows) CheckRow(r, root_);
}

// ---- line ends ----

// The engine with line-end translation into a file: literal and escaped LF
// and the line ends of string arguments become CR LF; paths, names and CR
// stay as they are.
TEST_F(FormatTest, LineEndTranslationIntoAFile) {
    StrgValues v;
    // This string holds the three kinds of line end, LF, CR LF and a lone CR, and each comes out
    // as a single CR LF. The existing pair must not be doubled, and the lone CR gains its LF,
    // unlike the CR at the end of the format, which stays alone.
    v.Str("x\ny\r\nz\r");
    v.Slice("p\nq");
    v.PathOf("C:\\d");
    // An enum name with a line feed inside keeps it as it is, in contrast to the string and the
    // slice before it.
    v.Enum(tc::EB, {"a\nb"}, 0);
    // Printed with %6s, this shows that the width counts translated bytes: u, CR, LF and v are
    // four, so two spaces are added. Counting the three source bytes would give three.
    v.Str("u\nv");
    FormatArgBlock* block = v.Block();
    const char* fmt = "a\nb\\n%s|%s|%s|%s|%6s|\r";
    Path path = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>("C:\\le.txt"), 9, &path);
    FileRefnum fd = nullptr;
    ASSERT_EQ(FCreateAlways(&fd, path, 0666, 0, 2, nullptr), noErr);
    MgErr err = -1;
    int32_t written;
    {
        FileByteStream file;
        ASSERT_EQ(file.AttachFile(fd), noErr);
        // The last argument 1 switches on line-end translation, the only difference in kind from
        // the calls in CheckRow.
        written = FormatToStream(nullptr, block->args, reinterpret_cast<const uint8_t*>(fmt),
                                 static_cast<int32_t>(strlen(fmt)), &file, v.N(), &err, 1);
        EXPECT_EQ(file.Flush(), noErr);
    }
    FMClose(fd);
    FDisposePath(path);
    const std::string want = "a\r\nb\r\nx\r\ny\r\nz\r\n|p\r\nq|C:\\d|a\nb|  u\r\nv|\r";
    EXPECT_EQ(err, 0);
    // The returned count includes the CR bytes that translation added, so it equals the size of
    // the file and not that of the untranslated text.
    EXPECT_EQ(written, static_cast<int32_t>(want.size()));
    EXPECT_EQ(Show(ReadHostFile(root_ + "/le.txt")), Show(want));
}

// ---- the checker ----

TEST_F(FormatTest, CheckerCodesAndIndex) {
    // want is the checker's own positive code; slot 565 hands the same code back negated. index is
    // the argument at fault counted from 1, and 0 when the check succeeds or when the number of
    // conversions is wrong, since no single argument is to blame.
    struct Check {
        const char* fmt;
        Maker values;
        MgErr want;
        int32_t index;
    };
    auto twoInts = [](StrgValues& v) { v.Num<int32_t>(tc::I32, 1); v.Num<int32_t>(tc::I32, 2); };
    auto oneInt = [](StrgValues& v) { v.Num<int32_t>(tc::I32, 1); };
    // The count of conversions is matched against the arguments in both directions: one %d for two
    // integers is too few, three are too many. A doubled percent sign takes no argument, but %5%
    // is a bad conversion because a width has already begun a specification. A unit in braces
    // needs a floating conversion and a value that has a unit, so %{V}f fails on a plain double
    // and %{V}s fails on a volt value.
    const Check checks[] = {
        {"%d", twoInts, fmtTooFewSpecs, 0},
        {"%d %d %d", twoInts, fmtTooManySpecs, 0},
        {"%d", Text("s"), fmtTypeMismatch, 1},
        {"%d %s", twoInts, fmtTypeMismatch, 2},
        {"%k", oneInt, fmtBadConversion, 1},
        {"%5%", oneInt, fmtBadConversion, 1},
        {"%hd", oneInt, fmtBadConversion, 1},
        {"%ld%Ld", twoInts, noErr, 0},
        {"%{V}f", Num<double>(tc::DBL, 1), fmtTypeMismatch, 1},
        {"%{V}s", Volts(1), fmtTypeMismatch, 1},
        {"%.2{V}f %x", [](StrgValues& v) { v.UnitDbl(kVoltUnit, 1); v.Num<int32_t>(tc::I32, 1); }, noErr, 0},
        {"%[a-z]", oneInt, fmtTypeMismatch, 1},
        {"%[a-z]%[^]]%s", [](StrgValues& v) { v.Str("a"); v.Enum(tc::EB, {"x"}, 0); v.Bool(true); }, noErr, 0},
        {"%s%s", [](StrgValues& v) { v.PathOf("C:\\a"); v.Slice("b"); }, noErr, 0},
        {"%d%f%e%g%p%u%x%o%b", [](StrgValues& v) { for (int i = 0; i < 9; ++i) v.Bool(true); }, noErr, 0},
        {"%s", Num<double>(tc::DBL, 1), fmtTypeMismatch, 1},
        {"%d", [](StrgValues& v) { v.Raw(LeafTD(0x10), {}); }, noErr, 0},
        {"%d", [](StrgValues& v) { v.Raw(LeafTD(0x1F), {0}); }, fmtTypeMismatch, 1},
        {"%-08.3", Text("cut"), noErr, 0},  // cut off: every type
        {"%{V", Volts(1), noErr, 0},
        {"a%", Nothing(), noErr, 0},
        {"\\%d%%%,;%;", Nothing(), noErr, 0},
        {"%d", Nothing(), fmtTooManySpecs, 0},
        {"", oneInt, fmtTooFewSpecs, 0},
        {"%d\\", oneInt, noErr, 0},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(Show(c.fmt));
        StrgValues v;
        c.values(v);
        FormatArgBlock* block = v.Block();
        // 77 is an index that no row expects. Rows that want 0 therefore prove that the checker
        // writes the index itself, on success too.
        StoreWordForTest(block, 77);
        // Called directly and not through the slot, so the code arrives without the change of sign
        // and no text is produced.
        EXPECT_EQ(FormatCheckSpecText(reinterpret_cast<const uint8_t*>(c.fmt), static_cast<int32_t>(strlen(c.fmt)),
                                      v.N(), block),
                  c.want);
        EXPECT_EQ(v.Index(), c.index);
    }
}

// A failed check through slot 565: an empty result that exists, the index.
TEST_F(FormatTest, FailedCheckEmptiesTheResult) {
    // Run once with a null result and once with one that holds text: both must end as a real
    // handle of length zero.
    for (bool existing : {false, true}) {
        StrgValues v;
        v.Str("s");
        LStrHandle f = NewTestLStr("x%d");
        LStrHandle result = existing ? NewTestLStr("old text") : nullptr;
        // The format wants an integer and gets a string. The code comes back negated, as with the
        // other checker failures seen through this routine.
        EXPECT_EQ(FormatIntoString(0, f, nullptr, &result, 1, v.Block()), -fmtTypeMismatch);
        EXPECT_EQ(v.Index(), 1);
        // Stops the test here if no handle was made, because the next line reads through it.
        ASSERT_NE(result, nullptr);
        EXPECT_EQ((*result)->cnt, 0);
        // Even an empty string needs its four-byte count, so the handle may not shrink below that.
        EXPECT_GE(DSGetHandleSize(reinterpret_cast<UHandle>(result)), 4);
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
    }
    StrgValues v;
    LStrHandle f = NewTestLStr("%d");
    EXPECT_EQ(FormatIntoString(0, f, nullptr, nullptr, 0, v.Block()), mgArgErr);  // no result address
    DSDisposeHandle(reinterpret_cast<UHandle>(f));
}

// Type code 0x10 passes the checker for '%d' and is never read (the data
// is an empty heap block, so a read is an ASan finding).
TEST_F(FormatTest, ACodeWithNoDataIsNeverRead) {
    std::unique_ptr<uint8_t[]> none(new uint8_t[0]);
    B td = LeafTD(0x10);
    // Twelve bytes: the four-byte index and one pair of two 32-bit pointers, type first and data
    // second. The layout depends on a 32-bit build.
    std::vector<uint8_t> block(12);
    FormatArgPair pair{td.data(), none.get()};
    memcpy(block.data() + 4, &pair, sizeof pair);
    LStrHandle f = NewTestLStr("[%5d]");
    LStrHandle result = nullptr;
    // The width of 5 pads nothing for this type: the result is [] and not brackets around five
    // spaces.
    EXPECT_EQ(FormatIntoString(0, f, nullptr, &result, 1, reinterpret_cast<FormatArgBlock*>(block.data())), 0);
    EXPECT_EQ(TestLStrText(result), "[]");
    // The result still holds [] from the call before, so the empty text expected next shows that
    // it was replaced. A null format asks for the type's default.
    EXPECT_EQ(FormatValueIntoString(0, nullptr, td.data(), none.get(), nullptr, 0, &result), 0);
    EXPECT_EQ(TestLStrText(result), "");
    DSDisposeHandle(reinterpret_cast<UHandle>(result));
    DSDisposeHandle(reinterpret_cast<UHandle>(f));
}

// ---- the size estimate ----

// The texts that formulas of digits alone would undercount: the estimate
// holds them, 565 formats them without running out, and its result ends
// exactly at the text.
TEST_F(FormatTest, EstimateHoldsTheLongestTexts) {
    // Signs, exponents and units add to the digits: %+o of the largest U64 needs 22 octal digits
    // and a plus, %+b needs 64 and a plus. A very small negative number rounds to zero and then
    // takes a plus sign. Precision 0 does not cut FALSE to nothing. A row with an empty want is
    // checked for its size alone.
    const Row rows[] = {
        {"%+o", Num<uint64_t>(tc::U64, UINT64_MAX), "+1777777777777777777777"},
        {"%+b", Num<uint64_t>(tc::U64, UINT64_MAX),
         "+1111111111111111111111111111111111111111111111111111111111111111"},
        {"%+d", Num<int64_t>(tc::I64, INT64_MIN), "-9223372036854775808"},
        {"%^e", Num<double>(tc::DBL, -1.23e308), "-123.000000E+306"},
        {"%+^e", Num<double>(tc::DBL, 1.23e308), "+123.000000E+306"},
        {"%+p", Num<double>(tc::DBL, 1.23e308), "+123.000000E+306"},
        {"%f", Ext(1e4000L), "1.000000E+4000"},
        {"%.63f", Ext(-1e4000L), "-1.000000000000000000000000000000000000000000000000000000000000000E+4000"},
        {"%+.10g", Ext(-1e4000L), "-1.0000000000E+4000"},
        {"%+f", Num<double>(tc::DBL, 1.5e308), "+1.500000E+308"},
        {"%+.63f", Num<double>(tc::DBL, -1.5e-300),
         "+0.000000000000000000000000000000000000000000000000000000000000000"},
        {"%+.10g", Num<double>(tc::DBL, 1.5e308), "+1.5000000000E+308"},
        {"%+.63f", [](StrgValues& v) { v.Cxt(-1e4000L, -1e4000L); },
         "-1.000000000000000000000000000000000000000000000000000000000000000E+4000 "
         "-1.000000000000000000000000000000000000000000000000000000000000000E+4000 i"},
        {"%+.10g", [](StrgValues& v) { v.Cxt(1.5e308L, -1e4000L); }, "+1.5000000000E+308 -1.0000000000E+4000 i"},
        {"%+.0s", BoolOf(false), "+FALSE"},
        {"%+^.2{mV}e", Volts(-1.5e300), "-1.50E+300 V"},
        {"%+.1{nV}f", Volts(5), "+5000000000.0 nV"},
        {"%+f", [](StrgValues& v) { v.UnitDbl(kVoltUnit, -1e300); }, ""},
        // Both parts at the real part's exponent: the imaginary part's digits
        // are as many as the magnitudes differ.
        {"%{s}p", [](StrgValues& v) {
             // The real part 16286 sets the scale at 10^3, so the imaginary part -1e136 is written
             // as -1e133 before the prefix, about 134 digits. An estimate that looked at each part
             // by itself would come out far too small.
             double z[2] = {16286.0, -1e136};
             v.Add(Unit(tc::CDBUnit, kSecondUnit), z, sizeof z); }, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Show(r.fmt));
        StrgValues v;
        r.value(v);
        LStrHandle f = NewTestLStr(r.fmt);
        // Two bytes of initial text, which the checks below take off again. The estimate covers
        // formatted output only, so they must not be counted against it.
        LStrHandle init = NewTestLStr("ab");
        LStrHandle result = nullptr;
        ASSERT_EQ(FormatIntoString(0, f, init, &result, v.N(), v.Block()), 0);
        std::string text = TestLStrText(result);
        // An empty want means that no exact text is compared; the limits that follow still apply.
        if (*r.want) {
            EXPECT_EQ(text.substr(2), r.want);
        }
        EXPECT_LE(static_cast<int64_t>(text.size()) - 2,
                  FormatSizeEstimate(nullptr, v.Block()->args, reinterpret_cast<const uint8_t*>(r.fmt),
                                     static_cast<int32_t>(strlen(r.fmt)), v.N()));
        // Four bytes of count plus the text and nothing more: whatever room was reserved from the
        // estimate has to be given back before the call returns.
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(result)), static_cast<int32_t>(text.size()) + 4);
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
        DSDisposeHandle(reinterpret_cast<UHandle>(init));
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
    }
}

// ---- result handles ----

TEST_F(FormatTest, IntoStringResultHandles) {
    // An existing result is replaced; the initial string comes first.
    {
        StrgValues v;
        v.Num<int32_t>(tc::I32, 5);
        EXPECT_EQ(Format("%d", v, "x=").text, "x=5");
        LStrHandle f = NewTestLStr("%d");
        // A long old text makes leftovers visible. Afterwards the handle must measure five bytes,
        // four for the count and one for the digit, so the block is shrunk as well as rewritten.
        LStrHandle result = NewTestLStr(std::string(300, 'r'));
        ASSERT_EQ(FormatIntoString(0, f, nullptr, &result, 1, v.Block()), 0);
        EXPECT_EQ(TestLStrText(result), "5");
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(result)), 5);
        // The initial string is the result itself.
        ASSERT_EQ(FormatIntoString(0, f, result, &result, 1, v.Block()), 0);
        // The old text "5" is kept as the initial string and the newly formatted 5 follows it, so
        // the input must survive until it has been copied.
        EXPECT_EQ(TestLStrText(result), "55");
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
    }
    // Arguments that are the result: its variable, its handle through
    // another variable, a slice into its block; and a format that is the
    // result. Each reads the result as it was before the call.
    {
        StrgValues v;
        v.Str("abcdefgh");
        // Data(0) is the address of the variable that holds the string's handle. Passing it as the
        // result address makes the first argument and the result the same variable.
        LStrHandle* result = reinterpret_cast<LStrHandle*>(v.Data(0));
        // A second variable with the same handle: comparing variable addresses would not reveal
        // that this argument is the result too, only the handle value does.
        LStrHandle h = *result;
        // Points straight into the string's block at offset 2 for three bytes, "cde". There is no
        // handle to follow here, so once the block moves or is overwritten the pointer no longer
        // leads to the old text.
        StrSlice slice{(*h)->str + 2, 3, 1};
        B strTD = Str(), sliceTD = LeafTD(tc::StrSlice);
        // Four bytes of index followed by three pairs of eight bytes, built by hand because the
        // arguments must point at chosen variables.
        std::vector<uint8_t> block(4 + 3 * 8);
        FormatArgPair pairs[3] = {{strTD.data(), result}, {strTD.data(), &h}, {sliceTD.data(), &slice}};
        memcpy(block.data() + 4, pairs, sizeof pairs);
        auto* args = reinterpret_cast<FormatArgBlock*>(block.data());
        // The literal tail makes the output much longer than the eight bytes held before, so
        // writing in place would have to enlarge the very block that the arguments still refer to.
        LStrHandle f2 = NewTestLStr("[%s|%s|%s] and a long tail that makes the block grow a great deal");
        // The same handle is the initial string as well, so its old text is expected at the front
        // and again in the arguments.
        ASSERT_EQ(FormatIntoString(0, f2, *result, result, 3, args), 0);
        EXPECT_EQ(TestLStrText(*result),
                  "abcdefgh[abcdefgh|abcdefgh|cde] and a long tail that makes the block grow a great deal");
        // The format is the result.
        LStrHandle fmtIsResult = NewTestLStr("%d<%d>");
        StrgValues two;
        two.Num<int32_t>(tc::I32, 1).Num<int32_t>(tc::I32, 2);
        // The format must be read to its end before the result overwrites it: "%d<%d>" with 1 and
        // 2 gives "1<2>".
        ASSERT_EQ(FormatIntoString(0, fmtIsResult, nullptr, &fmtIsResult, 2, two.Block()), 0);
        EXPECT_EQ(TestLStrText(fmtIsResult), "1<2>");
        DSDisposeHandle(reinterpret_cast<UHandle>(fmtIsResult));
        DSDisposeHandle(reinterpret_cast<UHandle>(f2));
    }
}

TEST_F(FormatTest, DefaultFormats) {
    StrgValues v;
    v.Num<double>(tc::DBL, 1.5).Num<int32_t>(tc::I32, -2).Str("str");
    // An empty format is replaced by one conversion for each argument, chosen by its type, with a
    // space between them.
    EXPECT_EQ(Format("", v).text, "1.500000 -2 str");
    // Every argument gets its conversion, however many there are.
    StrgValues many;
    std::string want;
    // A hundred arguments of five kinds in rotation, with the expected text built alongside. This
    // would show any fixed limit on the default format's length.
    for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
            case 0: many.Num<int16_t>(tc::I16, static_cast<int16_t>(i)); want += std::to_string(i); break;
            case 1: many.Num<float>(tc::SGL, 0.5f); want += "0.500000"; break;
            case 2: many.Enum(tc::EB, {"e0", "e1"}, 1); want += "e1"; break;
            case 3: many.Bool(i % 2); want += i % 2 ? "TRUE" : "FALSE"; break;
            case 4: many.PathOf("C:\\p"); want += "C:\\p"; break;
        }
        // The space separates arguments, so none follows the last one.
        if (i < 99) want += ' ';
    }
    EXPECT_EQ(Format("", many).text, want);
    // A type with no conversion of its own is reported, prints nothing, and
    // the arguments after it keep theirs.
    ReportRecorder rec;
    StrgValues mixed;
    // A cluster in the middle has no conversion of its own. It still takes its place in the
    // default format as %s and prints nothing, which leaves two spaces in a row between 5 and
    // 2.500000.
    mixed.Num<int32_t>(tc::I32, 5).Raw(Clu({I32()}), {1, 0, 0, 0}).Num<double>(tc::DBL, 2.5);
    EXPECT_EQ(Format("", mixed).text, "5  2.500000");
    EXPECT_TRUE(rec.Saw("DevAssert \"strgsupp\""));
    EXPECT_EQ(rec.Reports(), 0);  // not a fatal report
    // Nine bytes are three for each of the three arguments: a percent sign, a letter and a
    // separator. The returned length is 8, since no separator is counted after the last
    // conversion.
    uint8_t out[9];
    mixed.Block();
    EXPECT_EQ(FormatDefaultSpecs(out, mixed.Block()->args, 3), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "%d %s %f");
}

TEST_F(FormatTest, ValueIntoString) {
    // Formats the first value of v behind a prefix given as length and bytes. A null fmt is passed
    // on as null with length 0, because strlen may not be called on it; that asks for the default
    // format of the value's type.
    auto run = [](StrgValues& v, const char* fmt, const std::string& prefix) {
        LStrHandle result = nullptr;
        EXPECT_EQ(FormatValueIntoString(static_cast<int32_t>(prefix.size()),
                                        reinterpret_cast<const uint8_t*>(prefix.data()), v.Td(0), v.Data(0),
                                        reinterpret_cast<const uint8_t*>(fmt), fmt ? static_cast<int32_t>(strlen(fmt)) : 0,
                                        &result),
                  0);
        std::string text = TestLStrText(result);
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
        return text;
    };
    StrgValues s, d, i;
    s.Str("text");
    d.Num<double>(tc::DBL, 2.5e7);
    i.Num<int32_t>(tc::I32, 5);
    EXPECT_EQ(run(s, nullptr, "p:"), "p:text");
    EXPECT_EQ(run(d, nullptr, ""), "2.500000E+7");
    // There is just one value, so the first conversion uses it and the rest of the format is
    // copied as literal text, later conversions included.
    EXPECT_EQ(run(i, "%d and %d", ""), "5 and %d");
    EXPECT_EQ(run(i, "%hd|%k", ""), "5|%k");  // no checker here
    // An empty format is not the same as a null one: the integer comes out in %f form with six
    // decimals, as it does for the cut-off formats in the tables above.
    EXPECT_EQ(run(i, "", ""), "5.000000");
    // The prefix lies in the result itself.
    LStrHandle result = NewTestLStr("prefix:");
    // The prefix pointer leads into the block of the result that is being replaced, so its seven
    // bytes must be saved before that block is resized or written.
    ASSERT_EQ(FormatValueIntoString(7, (*result)->str, i.Td(0), i.Data(0), reinterpret_cast<const uint8_t*>("%05d"), 4,
                                    &result),
              0);
    EXPECT_EQ(TestLStrText(result), "prefix:00005");
    // The value is the result.
    StrgValues self;
    self.Str("me");
    // The same variable serves as value and as result, so "me" has to be read before the result
    // changes. As above, the second %s stays literal.
    LStrHandle* at = reinterpret_cast<LStrHandle*>(self.Data(0));
    ASSERT_EQ(FormatValueIntoString(2, reinterpret_cast<const uint8_t*>(">>"), self.Td(0), at,
                                    reinterpret_cast<const uint8_t*>("%s|%s"), 5, at),
              0);
    EXPECT_EQ(TestLStrText(*at), ">>me|%s");
    DSDisposeHandle(reinterpret_cast<UHandle>(result));
}

// ---- Format Into File ----

int OpenDescriptors() {
    // Counts the open descriptors among the first 4096 numbers; fcntl with F_GETFD answers -1 for
    // one that is not open. Comparing the count before and after a call shows whether that call
    // left a file open.
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST_F(FormatTest, IntoFileByPath) {
    Path path = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>("C:\\out.txt"), 10, &path);
    // Formats into the file by path. The path goes in as a 32-bit number and the 1 after it says
    // that it is a path; 0 there means an open refnum, as used further down. With a null refnumOut
    // the call closes the file itself.
    auto run = [&](const char* fmt, StrgValues& v, uint32_t* refnumOut = nullptr) {
        LStrHandle f = NewTestLStr(fmt);
        int32_t r = FormatIntoFile(0, f, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path)), 1, refnumOut, v.N(),
                                   v.Block());
        DSDisposeHandle(reinterpret_cast<UHandle>(f));
        return r;
    };
    StrgValues v;
    v.Num<int32_t>(tc::I32, 42).Str("s\nt");
    // A new file; then a longer one keeps its tail past what is written.
    EXPECT_EQ(run("a\\nb %5d %s", v), 0);
    EXPECT_EQ(Show(Get("out.txt")), Show("a\r\nb    42 s\r\nt"));
    Put("out.txt", "0123456789abcdefghijklmnopqrstuvwxyz");
    // The output is nine bytes: bracket, 42, bar, s, CR, LF, t, bracket. It replaces the
    // characters 0 to 8, and the old text from 9 onwards stays because the file is not cut to the
    // new length.
    EXPECT_EQ(run("[%d|%s]", v), 0);
    EXPECT_EQ(Show(Get("out.txt")), Show("[42|s\r\nt]9abcdefghijklmnopqrstuvwxyz"));
    StrgValues none;
    EXPECT_EQ(run("a\nb", none), 0);
    EXPECT_EQ(Show(Get("out.txt").substr(0, 4)), Show("a\r\nb"));
    // A failed check after the open closes the file again.
    int before = OpenDescriptors();
    // Three conversions for two arguments. The check fails only after the file has been opened, so
    // the routine must close it on this way out too.
    EXPECT_EQ(run("%d %s %d", v), -fmtTooManySpecs);
    EXPECT_EQ(run("%s %s", v), -fmtTypeMismatch);
    EXPECT_EQ(v.Index(), 1);
    EXPECT_EQ(OpenDescriptors(), before);
    // A write that fails.
    FilesInjectWriteFaults(0, 0, ENOSPC);
    v.Clear();
    v.Num<int32_t>(tc::I32, 1);
    EXPECT_EQ(run("%d", v), -fDiskFull);
    FilesClearFaults();
    EXPECT_EQ(OpenDescriptors(), before);
    // A refnum handed back keeps the file open; formatting through it goes
    // on at its position.
    uint32_t refnum = 0;
    // Giving an address for the refnum changes who closes the file: the routine leaves it open and
    // this test closes it with CloseFileNode.
    EXPECT_EQ(run("%d", v, &refnum), 0);
    EXPECT_TRUE(FIsARefNum(refnum));
    LStrHandle f = NewTestLStr("%d");
    // Writes at the position where the previous call stopped, so the file begins with "11";
    // starting again at the front would leave a single 1 there.
    EXPECT_EQ(FormatIntoFile(0, f, refnum, 0, nullptr, v.N(), v.Block()), 0);
    EXPECT_EQ(CloseFileNode(refnum), noErr);
    EXPECT_EQ(Show(Get("out.txt").substr(0, 2)), Show("11"));
    // The refnum was closed just above, so it must now be refused; the next call tries a number
    // that was not handed out here. Both are argument errors.
    EXPECT_EQ(FormatIntoFile(0, f, refnum, 0, nullptr, v.N(), v.Block()), -mgArgErr);
    EXPECT_EQ(FormatIntoFile(0, f, 0x12345, 0, nullptr, v.N(), v.Block()), -mgArgErr);
    // A bad path.
    Path notAPath = FNotAPath(nullptr);
    // A path handle that exists but holds no valid path is refused as an argument error as well,
    // and nothing may be left open.
    EXPECT_EQ(FormatIntoFile(0, f, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(notAPath)), 1, nullptr, v.N(),
                             v.Block()),
              -mgArgErr);
    FDisposePath(notAPath);
    DSDisposeHandle(reinterpret_cast<UHandle>(f));
    EXPECT_EQ(OpenDescriptors(), before);
    FDisposePath(path);
}

// ---- failing allocations ----

// Each allocation of a call fails in turn: the call answers 2, or succeeds
// once enough succeed; it leaves no block behind and its result can be
// disposed.
TEST_F(FormatTest, FailingEveryAllocation) {
    StrgValues plain;
    plain.PathOf("C:\\dir\\file").Str("abc").Num<int32_t>(tc::I32, 7);
    StrgValues many;
    // Seventy arguments with no format at all, so that building the default format has to go
    // through the failing allocations too.
    for (int i = 0; i < 70; ++i) many.Num<int32_t>(tc::I32, i);
    LStrHandle f = NewTestLStr("%s %s %d");
    LStrHandle init = NewTestLStr("x");
    LStrHandle two = NewTestLStr("%s%s");
    for (int scenario = 0; scenario < 4; ++scenario) {
        SCOPED_TRACE(scenario);
        // n is how far the allocations get in this round. It rises until the call succeeds, so
        // each point of failure is visited once; the limit of 50 keeps a call that never succeeds
        // from looping for ever.
        for (int n = 0;; ++n) {
            ASSERT_LT(n, 50);
            // Made anew in each round, because scenarios 2 and 3 write their result over the first
            // value.
            StrgValues self;
            self.Str("abcdef");
            // The address is kept while a second value is added, so adding a value must leave the
            // earlier ones where they are.
            LStrHandle* selfAt = reinterpret_cast<LStrHandle*>(self.Data(0));
            self.Str("tail");
            int32_t r;
            std::string text;
            {
                // Counting starts after the inputs exist and covers the call and the disposal of
                // its result, so a block still live at the end of this scope was left behind by
                // the call.
                CountedMemory mem(n);
                LStrHandle result = nullptr;
                switch (scenario) {
                    case 0: r = FormatIntoString(0, f, init, &result, 3, plain.Block()); break;
                    case 1: r = FormatIntoString(0, nullptr, nullptr, &result, many.N(), many.Block()); break;
                    case 2: r = FormatIntoString(0, two, nullptr, selfAt, 2, self.Block()); break;
                    default:
                        // The hardest sharing: the prefix is the first three bytes of the value,
                        // and the value is the result. "abc" followed by "abcdef" must give
                        // "abcabcdef".
                        r = FormatValueIntoString(3, (**selfAt)->str, self.Td(0), selfAt,
                                                  reinterpret_cast<const uint8_t*>("%s"), 2, selfAt);
                        break;
                }
                EXPECT_TRUE(r == 0 || r == mFullErr) << r;
                // Read before the disposal below. Scenarios 2 and 3 put their text into the first
                // argument's variable and leave result null.
                text = scenario >= 2 ? TestLStrText(*selfAt) : TestLStrText(result);
                DSDisposeHandle(reinterpret_cast<UHandle>(result));
                EXPECT_EQ(mem.Live(), 0);
            }
            // An allocation failed and the call said so correctly; try again and let one more
            // succeed.
            if (r != 0) continue;
            // Indexed by scenario. The null entry marks the long list, of which only the beginning
            // is compared.
            const char* want[] = {"xC:\\dir\\file abc 7", nullptr, "abcdeftail", "abcabcdef"};
            if (want[scenario]) {
                EXPECT_EQ(text, want[scenario]);
            } else {
                EXPECT_EQ(text.substr(0, 6), "0 1 2 ");
            }
            break;
        }
    }
    for (LStrHandle h : {f, init, two}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- hostile formats, each in a child process ----

// Ends within a second with the error, allocating no block beyond the
// input's size.
void Hostile(const std::string& fmt, int32_t n, int32_t want) {
    // Runs inside the child process and never returns. The exit status is all the parent sees: 0
    // when result, time and largest block are all as required, 1 otherwise with the measured
    // values on stderr.
    StrgValues v;
    for (int32_t i = 0; i < n; ++i) v.Num<double>(tc::DBL, 1.5);
    LStrHandle f = NewTestLStr(fmt);
    LStrHandle result = nullptr;
    auto start = std::chrono::steady_clock::now();
    int32_t r;
    size_t largest;
    {
        // Tracks blocks for the duration of the call alone, so the test's own copy of the format
        // is left out.
        LargestBlock track;
        r = FormatIntoString(0, f, nullptr, &result, n, v.Block());
        largest = track.Largest();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The allowance is the format's length plus 64 bytes. A routine that reserved memory from a
    // width in the format before judging it would break this limit at once.
    bool ok = r == want && secs < 1.0 && largest <= fmt.size() + 64;
    if (!ok) fprintf(stderr, "result %ld, %.3f s, largest block %lu\n", static_cast<long>(r), secs,
                     static_cast<unsigned long>(largest));
    // _exit ends the child at once, without the exit handlers and static destructors that belong
    // to the parent's test run.
    _exit(ok ? 0 : 1);
}

TEST_F(FormatTest, HostileFormatsEndAtOnce) {
    // The width is the largest 32-bit signed value, so adding anything to it overflows 32 bits.
    // The call must report a full memory without trying to allocate that much.
    EXPECT_EXIT(Hostile("%2147483647d", 1, mFullErr), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(Hostile("%.2147483647f", 1, mFullErr), testing::ExitedWithCode(0), "");
    // Each width of 2^30 fits by itself, but together they make 2^31, one more than a signed
    // 32-bit size can hold. It is the sum that has to be limited, not just the single width.
    EXPECT_EXIT(Hostile("%1073741824d%1073741824d", 2, mFullErr), testing::ExitedWithCode(0), "");
    std::string million;
    // Two million bytes of conversions for one argument. The answer has to be the checker's count
    // error, within the same second, so the cost may not grow steeply with the number of
    // conversions.
    for (int i = 0; i < 1000000; ++i) million += "%d";
    EXPECT_EXIT(Hostile(million, 1, -fmtTooManySpecs), testing::ExitedWithCode(0), "");
}

// ---- from generated code ----

// A chunk calls slot 565, then 564 on its result, with the argument blocks
// and handles in its data space; it keeps EBX, ESI and EDI across the calls
// and finds the x87 stack empty and DF clear after them.
TEST_F(FormatTest, GeneratedCodeCallsFormatAndScan) {
    using namespace codegen;
    // Offsets in the data space, used both by the emitted code relative to EBP and by the test to
    // fill in the inputs and read the answers.
    constexpr int32_t kFmt565 = ds::U(0), kResult = ds::U(1), kFmt564 = ds::U(2), kRemaining = ds::U(3),
                      kOffset = ds::U(4), kAnswer565 = ds::U(5), kAnswer564 = ds::U(6);
    // An argument block for one value takes 12 bytes, index, type pointer and data pointer, and
    // gets 16. The saved registers take 12 bytes, and the x87 environment comes last because
    // fnstenv writes 28 bytes there.
    constexpr int32_t kBlock565 = ds::kFree, kBlock564 = ds::kFree + 16, kValue = ds::kFree + 32,
                      kScanned = ds::kFree + 36, kRegs = ds::kFree + 40, kFlags = ds::kFree + 52,
                      kFpuEnv = ds::kFree + 56;
    Emitter e;
    Label chunk = e.NewLabel();
    e.Bind(chunk);
    // Recognisable values in the registers that a cdecl callee must preserve. They are set before
    // the first call and stored after the second, so either routine would be caught changing them.
    e.MovImm(Reg::ebx, 0xB0B0B0B0);
    e.MovImm(Reg::esi, 0x5151E5E5);
    e.MovImm(Reg::edi, 0xD1D1D1D1);
    // ECX carries the address of the result variable, since slot 565 creates the string and stores
    // its handle there.
    e.Lea(Reg::ecx, Mem::At(Reg::ebp, kResult));
    e.Lea(Reg::edx, Mem::At(Reg::ebp, kBlock565));
    CallSlotCdecl(e, 565, {Arg::Imm(0), Arg::M(Mem::At(Reg::ebp, kFmt565)), Arg::Imm(0), Arg::R(Reg::ecx),
                           Arg::Imm(1), Arg::R(Reg::edx)});
    // EAX holds the answer and is loaded with an address by the next instruction, so it is saved
    // first.
    e.Store(Mem::At(Reg::ebp, kAnswer565), Reg::eax);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kBlock564));
    e.Lea(Reg::ecx, Mem::At(Reg::ebp, kRemaining));
    e.Lea(Reg::edx, Mem::At(Reg::ebp, kOffset));
    // The string to scan is the handle that slot 565 has just stored, loaded by value from the
    // data space. The remaining text, the offset and the scanned number go back through addresses.
    CallSlotCdecl(e, 564, {Arg::Imm(0), Arg::M(Mem::At(Reg::ebp, kFmt564)), Arg::M(Mem::At(Reg::ebp, kResult)),
                           Arg::R(Reg::ecx), Arg::Imm(0), Arg::R(Reg::edx), Arg::Imm(1), Arg::Imm(0),
                           Arg::R(Reg::eax)},
                  SlotCall::table);
    e.Store(Mem::At(Reg::ebp, kAnswer564), Reg::eax);
    e.Store(Mem::At(Reg::ebp, kRegs), Reg::ebx);
    e.Store(Mem::At(Reg::ebp, kRegs + 4), Reg::esi);
    e.Store(Mem::At(Reg::ebp, kRegs + 8), Reg::edi);
    // EFLAGS can be read only by way of the stack; the pop restores ESP before the chunk returns.
    e.Pushfd();
    e.Pop(Reg::eax);
    e.Store(Mem::At(Reg::ebp, kFlags), Reg::eax);
    // The opcode is written as raw bytes and the displacement that follows completes it, so
    // nothing may be emitted between the two.
    e.Bytes({0xD9, 0xB5});  // fnstenv [ebp + disp32]
    e.Dword(kFpuEnv);
    ReturnZero(e, ChunkReturn::ret);
    Block b = BuildBlock(e, Label());
    UHandle code = DSHNewHandle(static_cast<int32_t>(b.size));
    memcpy(*code, b.bytes.data(), b.size);

    std::vector<uint8_t> viRecord(vi::kSize);
    BuildInstrument(viRecord.data(), {});
    Instrument* viPtr = reinterpret_cast<Instrument*>(viRecord.data());
    UHandle dsHandle = DSHNewHandle(ds::kFixtureSize);
    uint8_t* dsMem = *dsHandle;
    // The data space is given the address of viPtr, a pointer to a pointer, so that variable and
    // the record behind it must outlive the call of the chunk.
    BuildDataSpace(dsMem, ds::kFixtureSize,
                   {0, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&viPtr)), 0, 0, 0});
    // Stores an address as a 32-bit word in the data space, the form in which the generated code
    // loads its pointers.
    auto put = [&](int32_t at, const void* p) { Put32(dsMem, at, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); };
    B i32 = I32();
    LStrHandle fmt565 = NewTestLStr("v=%d;"), fmt564 = NewTestLStr("v=%d");
    put(kFmt565, fmt565);
    put(kFmt564, fmt564);
    Put32(dsMem, kValue, 77);
    // In a block the type pointer lies at offset 4 and the data pointer at 8, behind the index
    // word. The formatted value and the scanned one get separate cells, so finding 77 in the
    // second proves that it came through the text.
    put(kBlock565 + 4, i32.data());
    put(kBlock565 + 8, dsMem + kValue);
    put(kBlock564 + 4, i32.data());
    put(kBlock564 + 8, dsMem + kScanned);
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(dsMem);
    BindCodeBlock(code, ds);
    ASSERT_EQ(viPtr->flags, 0u);
    uint32_t out[8];
    // The chunk is entered at its label inside the copied code. The first four words of out are
    // compared with kChunkCallerMarks to see that the caller's own values survived.
    CallChunkKeeps(*code + b.LabelOffset(chunk), &ds->topQE, ds, out);
    EXPECT_EQ(out[4], 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], kChunkCallerMarks[i]);
    EXPECT_EQ(Get32(dsMem, kAnswer565), 0u);
    EXPECT_EQ(Get32(dsMem, kAnswer564), 0u);
    // Both handles were created by the slots while the chunk ran and are known only from the data
    // space, so the test reads them there and disposes of them at the end.
    LStrHandle result = reinterpret_cast<LStrHandle>(static_cast<uintptr_t>(Get32(dsMem, kResult)));
    LStrHandle remaining = reinterpret_cast<LStrHandle>(static_cast<uintptr_t>(Get32(dsMem, kRemaining)));
    EXPECT_EQ(TestLStrText(result), "v=77;");
    EXPECT_EQ(TestLStrText(remaining), ";");
    // Scanning "v=77;" with "v=%d" uses four characters, so the offset is 4 and the semicolon is
    // what remains.
    EXPECT_EQ(Get32(dsMem, kOffset), 4u);
    EXPECT_EQ(Get32(dsMem, kScanned), 77u);
    EXPECT_EQ(Get32(dsMem, kRegs), 0xB0B0B0B0u);
    EXPECT_EQ(Get32(dsMem, kRegs + 4), 0x5151E5E5u);
    EXPECT_EQ(Get32(dsMem, kRegs + 8), 0xD1D1D1D1u);
    EXPECT_EQ(Get32(dsMem, kFlags) & 0x400, 0u);          // DF
    // The environment gives control, status and tag word four bytes each, of which the low 16 bits
    // count, hence the masks. 0x37F is the state after fninit; in the tag word two bits of ones
    // mark a register as empty.
    EXPECT_EQ(Get32(dsMem, kFpuEnv) & 0xFFFF, 0x37Fu);    // control word
    EXPECT_EQ(Get32(dsMem, kFpuEnv + 8) & 0xFFFF, 0xFFFFu);  // tag word: the stack is empty
    for (LStrHandle h : {result, remaining, fmt565, fmt564}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSHDisposeHandle(dsHandle);
    DSHDisposeHandle(code);
}

// ---- the independent reference ----

std::vector<uint8_t> FromHex(const std::string& hex) {
    // Reads two digits at a time, so an empty field gives no bytes and a single digit at the end
    // would be dropped.
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// One case line: FMT_HEX, KIND, VALUE, EXPECTED_HEX; whether 565 writes the
// expected text, and what it wrote when not.
bool ReferenceCase(const std::string& line, std::string* detail) {
    std::vector<std::string> f;
    size_t at = 0;
    // Cuts at each tab and keeps empty fields; what follows the last tab is added after the loop.
    // A line with an empty value or an empty expected text therefore still has four fields.
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() != 4) {
        *detail = "not four fields: " + Show(line);
        return false;
    }
    std::vector<uint8_t> fmtBytes = FromHex(f[0]), want = FromHex(f[3]);
    std::string fmt(fmtBytes.begin(), fmtBytes.end());
    const std::string& kind = f[1];
    const std::string& value = f[2];
    StrgValues v;
    struct IntKind {
        const char* name;
        uint8_t code;
        int size;
    };
    static const IntKind ints[] = {{"I8", tc::I8, 1},  {"I16", tc::I16, 2}, {"I32", tc::I32, 4}, {"I64", tc::I64, 8},
                                   {"U8", tc::U8, 1},  {"U16", tc::U16, 2}, {"U32", tc::U32, 4}, {"U64", tc::U64, 8},
                                   {"Boolean", tc::Boolean, 1}};
    bool done = false;
    for (const IntKind& k : ints) {
        if (kind != k.name) continue;
        // Negative numbers go through the signed parser and the others through the unsigned one,
        // so the lowest I64 and the highest U64 both fit in 64 bits.
        uint64_t bits = value[0] == '-' ? static_cast<uint64_t>(std::stoll(value)) : std::stoull(value);
        // Copies the low bytes of the little-endian word, as many as the type is wide: -5 as an I8
        // is the single byte FB.
        v.Add(LeafTD(k.code), &bits, static_cast<size_t>(k.size));
        done = true;
    }
    if (kind == "SGL") {
        v.Num<float>(tc::SGL, static_cast<float>(strtod(value.c_str(), nullptr)));
    } else if (kind == "DBL") {
        v.Num<double>(tc::DBL, strtod(value.c_str(), nullptr));
    } else if (kind == "String") {
        // String values are given in hex, so tabs, line feeds and zero bytes can occur in them
        // without disturbing the line's fields.
        std::vector<uint8_t> bytes = FromHex(value);
        v.Str(std::string(bytes.begin(), bytes.end()));
    } else if (!done) {
        *detail = "unknown kind " + kind;
        return false;
    }
    Formatted r = Format(fmt, v);
    std::string wanted(want.begin(), want.end());
    *detail = "format " + Show(fmt) + " of " + kind + " " + value + ": got " +
              (r.err ? "error " + std::to_string(r.err) : Show(r.text)) + ", expected " + Show(wanted);
    // Compares the raw bytes; Show is used only for the message, which is filled in for passing
    // cases too and read by the caller after a failure.
    return r.err == 0 && r.text == wanted;
}

// Every case of the independent script through 565: no case may differ.
TEST_F(FormatTest, AgainstTheIndependentReference) {
    std::string script = std::string(RTCORE_TESTS_DIR) + "/fmtref.py";
    // Without Python or a readable script the test counts as skipped, not as passed.
    if (!HavePython() || access(script.c_str(), R_OK) != 0) GTEST_SKIP() << "no reference script";
    // The script is run twice, for its ordinary cases and with --special for a separate list.
    for (bool special : {false, true}) {
        std::string out = tmp_.Path() + (special ? "/special.txt" : "/cases.txt");
        int status = -1;
        RunCommand("python3 '" + script + "' " + (special ? "--special '" + out + "'" : "'" + out + "'"), &status);
        ASSERT_EQ(status, 0);
        std::ifstream in(out);
        std::string line;
        int cases = 0, differ = 0;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            ++cases;
            std::string detail;
            if (ReferenceCase(line, &detail)) continue;
            // All differences are counted but only the first 40 are printed, so one broken rule
            // does not flood the log.
            if (++differ <= 40) ADD_FAILURE() << detail;
        }
        EXPECT_EQ(differ, 0) << "of " << cases << (special ? " special" : "") << " cases";
        // A script that stopped early or wrote almost nothing would otherwise pass with no
        // differences, so the ordinary list must have at least 100000 cases.
        if (!special) EXPECT_GE(cases, 100000);
        else EXPECT_GT(cases, 0);
    }
}

// The six slots hold these routines.
TEST(FormatSlots, InTheCallbackTable) {
    // Compared as plain addresses because the routines have different signatures. Generated code
    // reaches them by these numbers, so moving an entry would send a call to the wrong routine.
    const std::pair<uint32_t, const void*> slots[] = {
        {403, reinterpret_cast<const void*>(&ScanFromFile)},          {404, reinterpret_cast<const void*>(&FormatIntoFile)},
        {564, reinterpret_cast<const void*>(&ScanFromString)},        {565, reinterpret_cast<const void*>(&FormatIntoString)},
        {571, reinterpret_cast<const void*>(&FormatValueIntoString)}, {572, reinterpret_cast<const void*>(&ScanValueFromString)},
    };
    for (const auto& [slot, routine] : slots) EXPECT_EQ(gGenCodeCallbacks[slot], routine) << slot;
}
}  // namespace
