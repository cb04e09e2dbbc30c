// Units of measure: start-up and shut-down of the parsed table, the parser's
// results and stop positions, the printers into buffers and streams, every
// row against the independent exact model (tests/units.py), random texts
// against a plain map of exponents, and the time a long hostile text takes.
#include "qvsource/data/units.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/units_seam.h"
#include "tests/testsupport.h"

namespace {

// Code and exponent of one entry. Comparing two of these vectors checks the order as well as the
// contents, so the expected lists below are written in ascending code order, with the negative $
// codes first.
typedef std::vector<std::pair<int16_t, int16_t>> Entries;

// Copies the entries in stored order without sorting or merging, so a list that came out in the
// wrong order fails the comparison.
Entries ListEntries(const UnitCodeList* l) {
    Entries out;
    const UnitCodeEntry* e = l->entries;
    for (int i = 0; i < l->count; ++i) out.emplace_back(e[i].code, e[i].exponent);
    return out;
}

// A list in a block of its own, as a TD or a record holds one.
struct List {
    // A two-byte count, then four bytes an entry: entry i has its code at 2 + 4i and its exponent
    // at 4 + 4i. Two entries take 10 bytes.
    std::vector<uint8_t> bytes;
    explicit List(const Entries& e) : bytes(2 + 4 * e.size()) {
        uint16_t n = static_cast<uint16_t>(e.size());
        memcpy(bytes.data(), &n, 2);
        for (size_t i = 0; i < e.size(); ++i) {
            memcpy(&bytes[2 + 4 * i], &e[i].first, 2);
            memcpy(&bytes[4 + 4 * i], &e[i].second, 2);
        }
    }
    // The pointer is into this object's own bytes, so the List must outlive its use. A temporary
    // List inside a call's argument lives until that full expression ends, which is enough.
    const UnitCodeList* get() const { return reinterpret_cast<const UnitCodeList*>(bytes.data()); }
};

// Prints twice: the call with a null buffer measures, the second writes. The string is filled with
// '#' and has one byte more than the length, so the zero found at index n must have been written
// by the printer.
std::string CStrText(const Entries& e) {
    List l(e);
    int32_t n = UnitCodesToCStr(l.get(), nullptr);
    std::string s(static_cast<size_t>(n) + 1, '#');
    EXPECT_EQ(UnitCodesToCStr(l.get(), s.data()), n);
    EXPECT_EQ(s[static_cast<size_t>(n)], 0);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Takes the text by the returned length and asks for no terminator. The writing call and the
// measuring call must agree on the length. Texts have to fit the 256 bytes, as the printer is not
// told the buffer's size.
std::string FormatText(const Entries& e) {
    List l(e);
    char buf[256];
    int32_t n = FormatUnitCodes(l.get(), buf);
    EXPECT_EQ(FormatUnitCodes(l.get(), nullptr), n);
    return std::string(buf, static_cast<size_t>(n));
}

// The row sits in the low ten bits and the prefix index starts at bit 10; the shift binds before
// the or. Code(M, 13) is 3 + 13 x 1024 = 13315.
int16_t Code(int row, int prefix) { return static_cast<int16_t>(row | prefix << 10); }

// Starts the unit table before a test and shuts it down after. Some tests shut down themselves or
// end with a failed start-up, so ExitUnits must also accept being called when nothing is set up.
class UnitsTest : public ::testing::Test {
  protected:
    void SetUp() override { InitUnits(); }
    void TearDown() override { ExitUnits(); }

    struct Parsed {
        int16_t err;
        size_t stop;
        ParsedUnit r;
        int32_t prefix;
    };
    // Runs the parser on a copy of the text pointer and turns the place where it was left into an
    // index. The index counts from the start of the text, so a successful parse gives the text's
    // length.
    Parsed Parse(const std::string& text, bool numbers) {
        Parsed out{};
        ConstCStr p = text.c_str();
        out.err = ParseUnitText(&p, &out.r, numbers, &out.prefix);
        out.stop = static_cast<size_t>(p - text.c_str());
        return out;
    }
};

// Units in the printed symbols of rows: s is row 2, m row 3, kg row 4, K row 6.
const int16_t S = 2, M = 3, KG = 4, K = 6;

TEST_F(UnitsTest, StartUpParsesEveryDefinitionAndShutDownLeavesNothing) {
    EXPECT_EQ(gUnitCount, 104);
    EXPECT_EQ(gUnitBaseCount, 9);
    ASSERT_NE(gParsedUnits, nullptr);
    const uint8_t* block = reinterpret_cast<const uint8_t*>(gParsedUnits);
    // The expected position counts from 1: row 9 is at byte 54, row 10 at byte 108. The 54 bytes
    // are two doubles, a two-byte count and room for nine four-byte entries. EXPECT_EQ evaluates
    // its arguments once, so the increment inside it is sound.
    int record = 1;
    for (int row = 0; row < kUnitRows; ++row) {
        const UnitTableEntry& t = UnitTable[row];
        EXPECT_EQ(t.quantityName, nullptr);
        EXPECT_EQ(t.secondName, nullptr);
        if (row < 9) {
            EXPECT_EQ(t.definition, nullptr) << row;
            EXPECT_EQ(t.parsed, nullptr) << row;
        } else {
            // Record 0 of the block is not used; the rest follow row order.
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.parsed), block + 54 * record++) << row;
        }
    }
    // The table has one row past the counted ones, with a null symbol as its end mark. The small
    // tables of the next test end the same way, since start-up is given no row count.
    EXPECT_EQ(UnitTable[kUnitRows].symbol, nullptr);
    EXPECT_STREQ(UnitTable[34].symbol, "\"");
    ExitUnits();
    EXPECT_EQ(gParsedUnits, nullptr);
    EXPECT_EQ(gUnitCount, 0);
    for (int row = 0; row < kUnitRows; ++row) EXPECT_EQ(UnitTable[row].parsed, nullptr) << row;

    // Start-up again after shut-down, and shut-down frees what it made.
    // The records' pointer block lives in the C heap (the sanitizer's
    // allocator reports no figures: the count is then not checked).
    size_t before = mallinfo2().uordblks;
    InitUnits();
    size_t during = mallinfo2().uordblks;
    ExitUnits();
    if (during != before) {
        // 104 rows less the 9 base units leave 95 parsed records, 5130 bytes. This is a lower
        // bound: the unused record 0 and the heap's own overhead come on top.
        EXPECT_GE(during, before + 95 * 54);
        EXPECT_EQ(mallinfo2().uordblks, before);
    }
    // Without memory: reported, and nothing is left half made.
    {
        ReportRecorder rec;
        // Declared after the recorder, so it is destroyed first. The inner block ends the shortage
        // before the state checks that follow and before TearDown.
        NoMemory none;
        InitUnits();
        EXPECT_EQ(rec.Reports(), 1);
    }
    EXPECT_EQ(gParsedUnits, nullptr);
    EXPECT_EQ(gUnitCount, 0);
    EXPECT_EQ(UnitTable[10].parsed, nullptr);
}

TEST_F(UnitsTest, StartUpReportsABadTable) {
    // Nine base rows in the standard order, then three defined ones. Row 10 cannot be parsed
    // because of its double slash; row 11 refers back to row 9, which shows that a failure in
    // between does not spoil later definitions.
    UnitTableEntry bad[] = {
        {nullptr, nullptr, "rad", nullptr, nullptr}, {nullptr, nullptr, "sr", nullptr, nullptr},
        {nullptr, nullptr, "s", nullptr, nullptr},   {nullptr, nullptr, "m", nullptr, nullptr},
        {nullptr, nullptr, "kg", nullptr, nullptr},  {nullptr, nullptr, "A", nullptr, nullptr},
        {nullptr, nullptr, "K", nullptr, nullptr},   {nullptr, nullptr, "mol", nullptr, nullptr},
        {nullptr, nullptr, "cd", nullptr, nullptr},  {nullptr, nullptr, "Hz", "s^-1", nullptr},
        {nullptr, nullptr, "X", "m//s", nullptr},    {nullptr, nullptr, "Y", "Hz^2 m", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    {
        ReportRecorder rec;
        InitUnitsFromTable(bad);
        // The text after the # is what remained unread. Parsing "m//s" stops at index 3, which
        // leaves "s".
        EXPECT_TRUE(rec.Saw("error 5 on unit conversion:m//s at #s")) << rec.Lines().size();
        EXPECT_EQ(rec.Reports(), 1);
    }
    // Every row has its record, the failed one too; later rows use it.
    EXPECT_EQ(gUnitCount, 12);
    for (int row = 9; row < 12; ++row) EXPECT_NE(bad[row].parsed, nullptr);
    // Hz is s^-1, so Hz^2 m becomes s^-2 m.
    EXPECT_EQ(ListEntries(ParsedUnitList(bad[11].parsed)), (Entries{{S, -2}, {M, 1}}));
    // Shut-down clears the parsed pointers in the table that start-up was given. That table is a
    // local array here, so this has to happen before the test returns; TearDown would come too
    // late.
    ExitUnits();
    for (int row = 0; row < 12; ++row) EXPECT_EQ(bad[row].parsed, nullptr);

    // A base count other than the record's room is refused before anything
    // is allocated.
    UnitTableEntry few[] = {{nullptr, nullptr, "s", nullptr, nullptr}, {nullptr, nullptr, "Hz", "s^-1", nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};
    ReportRecorder rec;
    // This table has one base unit where the record has room for nine.
    InitUnitsFromTable(few);
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_EQ(gParsedUnits, nullptr);
    EXPECT_EQ(few[1].parsed, nullptr);
    ExitUnits();
}

// One text with its expected outcome. When err is not 0, just err and stop are compared, and the
// remaining fields are fillers.
struct ParseCase {
    const char* text;
    bool numbers;
    int16_t err;
    size_t stop;  // where the text pointer is left
    double offset, scale;
    Entries list;
};

// A value v converts to base units as (v + offset) x scale. For degF, 32 gives (32 + 459.67) x 5/9
// = 273.15 K. For "* 2 + 3 m", v x 2 + 3 is rewritten as (v + 1.5) x 2. A slash governs just the
// term after it, so in "J/kg K" the kg cancels while K stays in the numerator.
TEST_F(UnitsTest, ParsesToOffsetScaleAndBaseList) {
    const size_t kEnd = SIZE_MAX;  // the end of the text
    const ParseCase cases[] = {
        {"km/s^2", true, 0, kEnd, 0, 1000, {{S, -2}, {M, 1}}},
        {"N", true, 0, kEnd, 0, 1, {{S, -2}, {M, 1}, {KG, 1}}},
        {"degC", true, 0, kEnd, 273.15, 1, {{K, 1}}},
        {"degF", true, 0, kEnd, 459.67, 5.0 / 9, {{K, 1}}},
        {"mg", true, 0, kEnd, 0, 1e-6, {{KG, 1}}},
        {"CM", true, 0, kEnd, 0, 2e-4, {{KG, 1}}},
        {"-", true, 0, kEnd, 0, 1, {}},
        {"  -  ", false, 0, kEnd, 0, 1, {}},
        {"", true, 0, kEnd, 0, 1, {}},
        {"$3 m", false, 0, kEnd, 0, 1, {{-3, 1}, {M, 1}}},
        {"d", false, 0, kEnd, 0, 86400, {{S, 1}}},
        {"J/kg K", false, 0, kEnd, 0, 1, {{S, -2}, {M, 2}, {K, 1}}},
        {"m/", false, 0, kEnd, 0, 1, {{M, 1}}},  // a pending division at the end is dropped
        {"m m^-1", false, 0, kEnd, 0, 1, {}},
        {"min ms", false, 0, kEnd, 0, 0.06, {{S, 2}}},
        {"\" '", false, 0, kEnd, 0, (M_PI / 180 / 3600) * (M_PI / 180 / 60), {{0, 2}}},
        {"gal/pint", false, 0, kEnd, 0, 8, {}},  // "pi" of "pint" is no number
        {"kdegC", false, 0, kEnd, 0.27315, 1000, {{K, 1}}},  // v kdegC = (v + 0.27315) x 1000 K
        {"m^0 s", false, 0, kEnd, 0, 1, {{S, 1}}},
        {"m-s", false, 0, kEnd, 0, 1e-3, {{S, 1}}},  // a '-' after a prefix is skipped
        {"* 2 + 3 m", true, 0, kEnd, 1.5, 2, {{M, 1}}},
        {"/ 4 / pi m", true, 0, kEnd, 0, 0.25 / M_PI, {{M, 1}}},
        // Errors, with where the text pointer was left.
        {"degC^2", true, 1, 6, 0, 0, {}},
        {"m/degC", true, 1, 6, 0, 0, {}},
        {"* m", true, 2, 1, 0, 0, {}},
        {"da", true, 3, 2, 0, 0, {}},
        {"m^", true, 4, 1, 0, 0, {}},
        {"m^ s", true, 4, 1, 0, 0, {}},
        {"kkg", true, 5, 1, 0, 0, {}},
        {"m//s", true, 5, 3, 0, 0, {}},
        {"xyz", true, 5, 0, 0, 0, {}},
        {"$0", true, 6, 0, 0, 0, {}},
        {"$10", true, 6, 0, 0, 0, {}},
        {"$", true, 3, 0, 0, 0, {}},
        {"* 2 m", false, 7, 1, 0, 0, {}},
        {"m/2", false, 7, 2, 0, 0, {}},
        {"m / * 2", true, 7, 5, 0, 0, {}},
        {"- 1 m", false, 7, 1, 0, 0, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = Parse(c.text, c.numbers);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(p.stop, c.stop == kEnd ? strlen(c.text) : c.stop);
        if (c.err) continue;
        // The tolerance is relative to the expected value, so an expected offset of 0 must be met
        // exactly.
        EXPECT_NEAR(p.r.offset, c.offset, 1e-12 * std::fabs(c.offset));
        EXPECT_NEAR(p.r.scale, c.scale, 1e-14 * c.scale);
        EXPECT_EQ(ListEntries(ParsedUnitList(&p.r)), c.list);
    }
}

// After '/' a number spelt in letters followed by a letter is a unit name,
// as "pi" of "pint" is: "nAn" of "nAngstrom" is no NaN.
TEST_F(UnitsTest, NanAndInfBeforeALetterStartAUnitName) {
    for (bool numbers : {false, true}) {
        SCOPED_TRACE(numbers);
        // The same unit written with a slash and with a negative exponent. If "nAn" were taken for
        // a number, the first text would not agree with the second.
        Parsed a = Parse("m/nAngstrom", numbers), b = Parse("m nAngstrom^-1", numbers);
        ASSERT_EQ(a.err, 0);
        ASSERT_EQ(b.err, 0);
        EXPECT_EQ(a.stop, strlen("m/nAngstrom"));
        EXPECT_DOUBLE_EQ(a.r.scale, b.r.scale);
        // One over 1e-9 x 1e-10 is 1e19; the allowed 1e5 is one part in 1e14.
        EXPECT_NEAR(a.r.scale, 1e19, 1e5);
        EXPECT_EQ(ListEntries(ParsedUnitList(&a.r)), ListEntries(ParsedUnitList(&b.r)));
    }
    // Spelt out alone they are still numbers where numbers are allowed.
    EXPECT_EQ(Parse("m/nan", false).err, 7);
    // Error 7 is the refusal of a number, whereas an unknown unit name gives 5. The code therefore
    // shows that the word was recognised as a number.
    EXPECT_EQ(Parse("m/inf s", false).err, 7);
}

// 100 is the answer when there is no usable exponent: the first term has its own power, follows a
// slash, or does not parse. It differs from 0, which means a plain unit without prefix.
TEST_F(UnitsTest, OnlyTheFirstUnitTermStandingAloneGivesAPrefixExponent) {
    const std::pair<const char*, int32_t> cases[] = {
        {"km", 3}, {"m", 0}, {"km^2", 100}, {"km/s", 3}, {"/s", 100}, {"s km", 0}, {"ug", -6}, {"x", 100},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(Parse(text, false).prefix, want) << text;
    // With numbers allowed, even a text that qualifies otherwise gives 100.
    EXPECT_EQ(Parse("km", true).prefix, 100);
    ConstCStr p = "km";
    ParsedUnit r;
    EXPECT_EQ(ParseUnitText(&p, &r, 0, nullptr), 0);  // the output is optional
}

TEST_F(UnitsTest, TooManyEntriesOrTooLargeAnExponentIsRefusedWithinTheRecord) {
    // The guard bytes follow the record directly, so an entry written past the ninth would change
    // them.
    struct Guarded {
        ParsedUnit r;
        uint8_t guard[64];
    };
    // Exponents must fit 16 signed bits at each step. "m^32767 m" would reach 32768, and negating
    // -32768 would too. The first N^20000 already fails, since its s^-2 becomes -40000. The last
    // text stays in range: 32767, 32766, 32767.
    const std::pair<const char*, int16_t> cases[] = {
        {"m s kg A K mol cd rad sr $1", 8},
        {"$1 $2 $3 $4 $5 $6 $7 $8 $9 m", 8},
        {"m s kg A K mol cd rad sr $1 $1^-1", 8},  // refused at the tenth entry
        {"m s kg A K mol cd rad sr", 0},
        {"m^32767 m", 8},
        {"/m^-32768", 8},
        {"N^20000 N^20000", 8},
        {"m^32767 m^-1 m", 0},
    };
    for (const auto& [text, err] : cases) {
        SCOPED_TRACE(text);
        Guarded g;
        memset(&g, 0xA5, sizeof g);
        ConstCStr p = text;
        EXPECT_EQ(ParseUnitText(&p, &g.r, 1, nullptr), err);
        for (uint8_t b : g.guard) ASSERT_EQ(b, 0xA5);
        EXPECT_LE(g.r.count, 9);
    }
}

// A list equal to that of a table row prints as that row's symbol, and where several rows share a
// list the first one wins. This is why K alone prints as Cdeg and m^2 s^-2 as Gy. A list that
// equals no row is printed entry by entry.
TEST_F(UnitsTest, PrintsTheFirstRowOfAListElseItsEntries) {
    const std::pair<Entries, const char*> cases[] = {
        {{{S, -2}, {M, 1}}, "s^-2 m"},
        {{{S, -2}, {M, 1}, {KG, 1}}, "N"},
        {{{S, -1}}, "Hz"},
        {{{S, -2}, {M, 2}}, "Gy"},
        {{{K, 1}}, "Cdeg"},
        {{{M, -1}}, "dpt"},
        {{{-3, 1}, {M, 1}}, "$3 m"},
        {{{M, 1}}, "m"},
        {{{0, 2}}, "rad^2"},
        {{}, ""},
    };
    for (const auto& [list, text] : cases) EXPECT_EQ(CStrText(list), text);
    // The entry-by-entry text looks up no row.
    EXPECT_EQ(FormatText({{S, -1}}), "s^-1");
    EXPECT_EQ(FormatText({}), "");
}

// The prefix index applies to the kilogram, so the printed gram prefix is shifted by a thousand.
// Index 7 prints as u before s; a millionth of a kilogram is a milligram, hence "mg". Index 13
// prints as k before m, and a thousand kilograms are "Mg". Indexes 11, 12 and 20 keep the kg
// symbol with the prefix in front.
TEST_F(UnitsTest, PrintsAPrefixedKilogramAsTheGram) {
    const std::pair<int, const char*> cases[] = {
        {8, "g"},     {7, "mg"},    {1, "zg"},    {9, "dag"},   {10, "hg"},  {13, "Mg"},
        {19, "Yg"},   {11, "dakg"}, {12, "hkg"},  {20, "Ykg"},  {0, "kg"},
    };
    for (const auto& [prefix, text] : cases) EXPECT_EQ(FormatText({{Code(KG, prefix), 1}}), text) << prefix;
    EXPECT_EQ(FormatText({{Code(M, 13), 2}, {Code(S, 7), -1}}), "km^2 us^-1");
}

TEST_F(UnitsTest, PrintingAnEntryOutOfRangeIsReportedAndReadsNoTable) {
    const std::pair<int16_t, const char*> cases[] = {
        {Code(M, 21), "??"},   // prefix beyond the tables
        {Code(M, 31), "??"},
        {Code(11, 0), "??"},  // beyond the base units
    };
    for (const auto& [code, text] : cases) {
        ReportRecorder rec;
        EXPECT_EQ(FormatText({{code, 1}}), text) << code;
        EXPECT_EQ(rec.Reports(), 2);  // each printed twice: measured and written
    }
    ReportRecorder rec;
    EXPECT_EQ(FormatText({{Code(9, 0), 3}, {static_cast<int16_t>(0x8000 | M), 1}}), "??^3 m");  // bit 15 not read
    EXPECT_EQ(rec.Reports(), 0);
}

TEST_F(UnitsTest, StreamsTheSameTextAndReportsAFullStream) {
    const std::pair<Entries, const char*> cases[] = {
        {{{S, -2}, {M, 1}}, "s^-2 m"}, {{{S, -2}, {M, 2}}, "Gy"}, {{{-3, 1}, {Code(M, 13), 1}}, "$3 km"}, {{}, ""}};
    for (const auto& [list, text] : cases) {
        List l(list);
        char buf[64];
        memset(buf, '#', sizeof buf);
        MemByteStream s(buf, sizeof buf);
        // Starts at a value other than noErr, so the check below proves that the call stored a
        // result.
        MgErr err = -1;
        int32_t n = UnitCodesToStream(l.get(), &s, &err);
        EXPECT_EQ(err, noErr);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), text);
        EXPECT_EQ(s.Position(), n);  // the trailing space is given back
        memset(buf, '#', sizeof buf);
        MemByteStream f(buf, sizeof buf);
        // Leaving out the error output is allowed. This printer looks up no row, so for the second
        // case it writes "s^-2 m^2" where the one above wrote "Gy".
        n = FormatUnitCodesToStream(l.get(), &f, nullptr);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), FormatText(list));
    }
    // Too short for the text: the stream's error and nothing written counts.
    for (const Entries& list : {Entries{{S, -2}, {M, 2}}, Entries{{S, -2}, {M, 1}}}) {
        char buf[1];
        MemByteStream s(buf, sizeof buf);
        MgErr err = noErr;
        // The first list prints as a row symbol and the second entry by entry, so both ways of
        // printing meet the one-byte stream.
        EXPECT_EQ(UnitCodesToStream(List(list).get(), &s, &err), 0);
        EXPECT_EQ(err, fEOF);
    }
    MgErr err = noErr;
    EXPECT_EQ(UnitCodesToStream(List({{M, 1}}).get(), nullptr, &err), 0);
    EXPECT_EQ(err, mgArgErr);
}

// A unit numeric TD (DBL with units) of these entries.
std::vector<uint8_t> UnitTD(const Entries& e) {
    // The total size comes first in two bytes and counts itself; the unit list starts at byte 4.
    // The three entries of the joule make a list of 14 bytes and a TD of 18.
    List l(e);
    std::vector<uint8_t> td(4 + l.bytes.size());
    uint16_t size = static_cast<uint16_t>(td.size());
    memcpy(td.data(), &size, 2);
    td[2] = 0x1A;
    memcpy(td.data() + 4, l.bytes.data(), l.bytes.size());
    return td;
}

// A match needs the same base list; scale and offset may differ and are handed back, so eV matches
// J. Without a match both come back as 0. The prefix still tells two failures apart: W parses and
// keeps its 0, while "* 2 J" and "J^" do not parse and give 100.
TEST_F(UnitsTest, MatchesTextToTheUnitOfATD) {
    std::vector<uint8_t> joule = UnitTD({{S, -2}, {M, 2}, {KG, 1}});
    struct Case {
        const char* text;
        bool match;
        double offset, scale;
        int32_t prefix;
    };
    const Case cases[] = {
        {"J", true, 0, 1, 0},          {"kJ", true, 0, 1000, 3},     {"N m", true, 0, 1, 0},
        {"eV", true, 0, 1.602e-19, 0}, {"W", false, 0, 0, 0},        {"J m", false, 0, 0, 0},
        {"* 2 J", false, 0, 0, 100},   {"J^", false, 0, 0, 100},     {"kg m^2/s^2", true, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Values that no case expects, so an output left unwritten shows up as a failure, on a
        // mismatch too.
        double offset = -1, scale = -1;
        int32_t prefix = -1;
        EXPECT_EQ(MatchUnitText(c.text, &offset, &scale, joule.data(), &prefix) != 0, c.match);
        EXPECT_EQ(offset, c.offset);
        EXPECT_NEAR(scale, c.scale, 1e-15 * c.scale);
        EXPECT_EQ(prefix, c.prefix);
    }
    double offset = 0;
    EXPECT_TRUE(MatchUnitText("degF", &offset, nullptr, UnitTD({{K, 1}}).data(), nullptr));
    EXPECT_NEAR(offset, 459.67, 1e-12);
    // The built-in unit TD of slot 70 (kg m^2 / s), and a plain DBL.
    EXPECT_TRUE(MatchUnitText("J s", nullptr, nullptr, BuiltinTDs[70], nullptr));
    // "-" parses to an empty list. It does not match a TD that has no unit list, but it does match
    // one whose list is empty.
    EXPECT_FALSE(MatchUnitText("-", nullptr, nullptr, BuiltinTDs[10], nullptr));
    EXPECT_TRUE(MatchUnitText("-", nullptr, nullptr, UnitTD({}).data(), nullptr));
}

// ---- against the independent model ----

int64_t UlpsApart(double a, double b) {
    // Equal values are settled first, which also makes +0 and -0 zero steps apart although their
    // signs differ.
    if (a == b) return 0;
    if (std::signbit(a) != std::signbit(b)) return INT64_MAX;
    int64_t x, y;
    memcpy(&x, &a, 8);
    memcpy(&y, &b, 8);
    // For two finite doubles of the same sign, neighbouring values have neighbouring bit patterns,
    // so the integer difference counts the representable steps between them. Equal sign bits also
    // keep the subtraction from overflowing.
    return x > y ? x - y : y - x;
}

TEST_F(UnitsTest, EveryRowEqualsTheExactModelWithinFourUlps) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    int status = -1;
    std::string out = RunCommand(std::string("python3 ") + UNITS_PY + " table", &status);
    ASSERT_EQ(status, 0);
    std::istringstream in(out);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        // A line holds tab-separated fields: row, symbol, offset, scale, then one code:exponent
        // pair for each entry. A dimensionless unit has just the first four.
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
        ASSERT_GE(f.size(), 4u) << line;
        int row = std::stoi(f[0]);
        ++rows;
        ASSERT_LT(row, kUnitRows);
        EXPECT_EQ(f[1], UnitTable[row].symbol) << row;
        // Base rows have no parsed record to compare, so the symbol check is as far as they go.
        if (row < 9) continue;
        const ParsedUnit* r = UnitTable[row].parsed;
        double offset = strtod(f[2].c_str(), nullptr), scale = strtod(f[3].c_str(), nullptr);
        EXPECT_LE(UlpsApart(r->offset, offset), 4) << UnitTable[row].symbol << " offset " << r->offset;
        EXPECT_LE(UlpsApart(r->scale, scale), 4) << UnitTable[row].symbol << " scale " << r->scale;
        Entries want;
        for (size_t i = 4; i < f.size(); ++i) {
            int c, e;
            ASSERT_EQ(sscanf(f[i].c_str(), "%d:%d", &c, &e), 2) << f[i];
            want.emplace_back(static_cast<int16_t>(c), static_cast<int16_t>(e));
        }
        EXPECT_EQ(ListEntries(ParsedUnitList(r)), want) << UnitTable[row].symbol;
    }
    // Without this count, a model that printed too few lines, or none, would pass.
    EXPECT_EQ(rows, kUnitRows);
}

// ---- random texts against a map of exponents ----

TEST_F(UnitsTest, RandomTermsMergeAsAMapOfExponentsAndPrintBack) {
    const char* const names[] = {"rad", "sr", "s", "m", "kg", "A", "K", "mol", "cd"};
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(21);
    for (int round = 0; round < 2000; ++round) {
        // The map keeps its keys in ascending order, which is also the order of the parser's list,
        // so it can be copied out and compared directly.
        std::map<int, int> model;
        size_t most = 0;  // distinct entries at any point: more than 9 is refused there
        std::string text;
        bool pending = false;
        int terms = static_cast<int>(rng() % 12);
        for (int t = 0; t < terms; ++t) {
            int code = static_cast<int>(rng() % 18) - 9;  // $9 .. $1, then rows 0-8
            int k = static_cast<int>(rng() % 9) - 4;
            if (rng() % 4 == 0) {
                text += "/";
                pending = true;
            }
            if (code < 0) text.push_back('$');
            text.append(code < 0 ? std::to_string(-code) : names[code]);
            // An exponent of 1 is left out about half the time, so both spellings are covered. 0
            // is written out as ^0, a term that adds nothing.
            if (k != 1 || rng() % 2) text.append(1, '^').append(std::to_string(k));
            text += rng() % 2 ? " " : "\t";
            // A slash negates the exponent of this one term: "/m^-2" adds 2 to m. A sum of 0
            // removes the entry, as the parser drops cancelled units.
            if ((model[code] += pending ? -k : k) == 0) model.erase(code);
            most = std::max(most, model.size());
            pending = false;
        }
        Entries want;
        for (auto [c, e] : model) want.emplace_back(static_cast<int16_t>(c), static_cast<int16_t>(e));
        SCOPED_TRACE(text);
        Parsed p = Parse(text, false);
        if (most > 9) {
            EXPECT_EQ(p.err, 8);
            continue;
        }
        ASSERT_EQ(p.err, 0);
        EXPECT_EQ(ListEntries(ParsedUnitList(&p.r)), want);
        // The names are base units without prefixes, so no factor enters and the scale is exactly
        // 1.
        EXPECT_EQ(p.r.scale, 1.0);
        // Both texts of the list read back as the list itself.
        for (const std::string& printed : {CStrText(want), FormatText(want)}) {
            Parsed back = Parse(printed, false);
            ASSERT_EQ(back.err, 0) << printed;
            EXPECT_EQ(ListEntries(ParsedUnitList(&back.r)), want) << printed;
            // The first text may have become a row's symbol, such as Hz for s^-1. A scale of 1
            // here shows that the chosen row stands for the list without a conversion factor.
            EXPECT_EQ(back.r.scale, 1.0) << printed;
        }
    }
}

TEST_F(UnitsTest, LongHostileTextsTakeLinearTime) {
    // 262144 bytes. Work growing with the square of that would be about 7e10 steps.
    const size_t kSize = 1 << 18;  // a quadratic cost would take minutes here
    auto repeat = [&](const char* unit, const char* head = "", const char* tail = "") {
        std::string s(head);
        while (s.size() < kSize) s.append(unit);
        return s.append(tail);
    };
    // Each text keeps one part of the parser busy: cancelling units, chains of numbers, a very
    // long number or exponent, blanks, or names that start well and then fail. The outcome of the
    // parse does not matter here.
    const std::string texts[] = {
        repeat("m m^-1 "),
        repeat("*1"),
        repeat("-1e-1"),
        repeat("- 1"),
        repeat("1", "*"),
        repeat("fa", "*1"),
        repeat("9", "m^"),
        repeat("0", "$"),
        repeat("$1 /$1 "),
        repeat("/ 2 "),
        repeat(" ", "", "m"),
        repeat("k-"),
        repeat("Angstro"),
    };
    for (const std::string& t : texts) {
        // Processor time of this thread rather than elapsed time, so a busy machine does not make
        // the limit fail.
        double start = ThreadCpuSeconds();
        Parse(t, true);
        Parse(t, false);
        double seconds = ThreadCpuSeconds() - start;
        EXPECT_LT(seconds, 2.0) << t.substr(0, 16);
    }
}

}  // namespace
