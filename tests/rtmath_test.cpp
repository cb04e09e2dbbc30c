// The numeric primitives as compiled code calls them, through the callback
// table: the slot map, the NaN rule in all three precisions, rounding,
// mantissa and exponent, the floor remainder and the real functions against
// Python's arithmetic (rtmath_ref.py), the complex functions against the C
// library's C99 functions (rtmath_c99.c), the reports of the extended
// variants, a table of expected results written apart from this code
// (rtmath_cases.txt), and generated code calling one slot of every family.
//
// Cases are lines "SLOT | ARGS | RESULTS | NOTE": values as Python's
// float.hex() writes them (or nan, inf, -inf), decimal integers for the
// scale's exponent and for answers of predicates and comparisons; a complex
// value is two values; "-" leaves a result unchecked; "assert LINE ..." for
// an extended slot expects those reports and the results untouched, after
// values those values and then the reports (a case without it expects no
// report); a NOTE
// with "ulp=N" allows N ulps of the slot's precision, otherwise the bits
// must be equal (any NaN matches NaN, zeros by their sign). The tables of
// this file may also name several slots in one line ("63,64").
#include "qvsource/exec/rtmath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mgsource/cbslots.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/codegen/idioms.h"
#include "tests/rtmath_c99.h"
#include "tests/testsupport.h"

namespace {

// Carrier for operands, results and expected values of all three precisions. A float or a double
// converts to it exactly, so one set of parsing and comparing functions serves every slot;
// PutValue and GetValue convert at the edge of a call's memory. They copy 10 bytes, which is the
// x87 extended format, so the tests need a long double of that format.
typedef long double Ext;

// ---- the slots, as the numeric primitives' table lays them out ----

enum class Form : uint8_t {
    unary,              // (x, r)
    twoResults,         // (x, r1, r2)
    binary,             // (a, b, r)
    scale,              // (a, i32 b, r)
    binaryTwoResults,   // (x, y, r1, r2)
    complex,            // (z, r)
    complexTwoResults,  // (z, r1, r2)
    complexBinary,      // (a, b, r)
    predicate,          // (x) -> 1 or 0
    comparison,         // (a, b) -> 1 or 0
};

// Three consecutive slots that do the same operation: slot base + p is the variant of precision p,
// and routines[p] is the function it should be bound to. FamilyOfSlot and PrecisionOf undo that
// sum.
struct Family {
    int32_t base;  // the single variant; double and extended follow
    const char* name;
    Form form;
    // Indexed by Precision. EverySlotIsBoundToItsRoutine compares these addresses with the
    // callback table; the calls themselves go through the table, not through this array.
    const void* routines[3];
};

// One spelling of Name yields both the function addresses and the string that the slot map's
// routine name is checked against, so the two cannot drift apart. FAM(51, Abs, unary) becomes {51,
// "Abs", Form::unary, {RTMathAbsSgl, RTMathAbsDbl, RTMathAbsExt}}, each address passed through
// RoutineOf.
#define FAM(base, Name, form)                                                                           \
    {                                                                                                   \
        base, #Name, Form::form, {                                                                      \
            RoutineOf(&RTMath##Name##Sgl), RoutineOf(&RTMath##Name##Dbl), RoutineOf(&RTMath##Name##Ext) \
        }                                                                                               \
    }
// Rows stand in slot order, three slots apart and without gaps; EverySlotIsBoundToItsRoutine stops
// at the first row that breaks this. A row's index matters too: the generated code test derives
// the precision and the call form from it, so a row inserted in the middle changes which variants
// the later rows exercise there.
const Family kFamilies[] = {
    FAM(51, Abs, unary),
    FAM(54, Round, unary),
    FAM(57, Negate, unary),
    FAM(60, Sqrt, unary),
    FAM(63, Ln, unary),
    FAM(66, Log10, unary),
    FAM(69, Log2, unary),
    FAM(72, Ln1P, unary),
    FAM(75, Exp, unary),
    FAM(78, ExpM1, unary),
    FAM(81, Exp10, unary),
    FAM(84, Exp2, unary),
    FAM(87, Recip, unary),
    FAM(90, Ceil, unary),
    FAM(93, Floor, unary),
    FAM(96, Incr, unary),
    FAM(99, Decr, unary),
    FAM(102, Sign, unary),
    FAM(105, Sin, unary),
    FAM(108, Cos, unary),
    FAM(111, Tan, unary),
    FAM(114, Sec, unary),
    FAM(117, Csc, unary),
    FAM(120, Cot, unary),
    FAM(123, ASin, unary),
    FAM(126, ACos, unary),
    FAM(129, ATan, unary),
    FAM(132, Sinh, unary),
    FAM(135, Cosh, unary),
    FAM(138, Tanh, unary),
    FAM(141, ASinh, unary),
    FAM(144, ACosh, unary),
    FAM(147, ATanh, unary),
    FAM(150, Sinc, unary),
    FAM(153, MantExp, twoResults),
    FAM(156, SinCos, twoResults),
    FAM(159, Rem, binary),
    FAM(162, Rem2, binary),
    FAM(165, CxRecip, complex),
    FAM(168, CxSin, complex),
    FAM(171, CxCos, complex),
    FAM(174, CxTan, complex),
    FAM(177, CxCot, complex),
    FAM(180, CxASin, complex),
    FAM(183, CxACos, complex),
    FAM(186, CxATan, complex),
    FAM(189, CxSinh, complex),
    FAM(192, CxCosh, complex),
    FAM(195, CxTanh, complex),
    FAM(198, CxASinh, complex),
    FAM(201, CxACosh, complex),
    FAM(204, CxATanh, complex),
    FAM(207, CxSinc, complex),
    FAM(210, CxSinCos, complexTwoResults),
    FAM(213, IsNaN, predicate),
    FAM(216, IsZero, predicate),
    FAM(219, IsNotZero, predicate),
    FAM(222, IsGEZero, predicate),
    FAM(225, IsLEZero, predicate),
    FAM(228, IsGTZero, predicate),
    FAM(231, IsLTZero, predicate),
    FAM(234, Add, binary),
    FAM(237, Sub, binary),
    FAM(240, Mul, binary),
    FAM(243, Div, binary),
    FAM(246, LogBase, binary),
    FAM(249, Power, binary),
    FAM(252, ATan2, binary),
    FAM(255, Scale, scale),
    FAM(258, QuoRem, binaryTwoResults),
    FAM(261, CxAdd, complexBinary),
    FAM(264, CxMul, complexBinary),
    FAM(267, Eq, comparison),
    FAM(270, Ne, comparison),
    FAM(273, Ge, comparison),
    FAM(276, Le, comparison),
    FAM(279, Gt, comparison),
    FAM(282, Lt, comparison),
    FAM(285, MaxMin, binaryTwoResults),
};
#undef FAM

constexpr int32_t kFirstSlot = 51;
// Inclusive: 51 to 287 are 237 slots, which is 79 families of three.
constexpr int32_t kLastSlot = 287;
// The values are offsets within a family and also indexes into kSuffix, Family::routines and the
// tables in Ulp, so their order must match all of those.
enum Precision { kSgl = 0, kDbl = 1, kExt = 2 };
const char* const kSuffix[3] = {"Sgl", "Dbl", "Ext"};

// Finds the row by rounding the slot down to its family's base: for 154, (154 - 51) % 3 is 1, so
// the base is 153. It expects a slot of the tested range; RunCases checks that before a slot from
// a table gets here.
const Family& FamilyOfSlot(int32_t slot) {
    int32_t base = slot - (slot - kFirstSlot) % 3;
    for (const Family& f : kFamilies)
        if (f.base == base) return f;
    // Reached when no row has the computed base, for example for 288, which is its own base but
    // lies past the last family.
    throw std::runtime_error("no family for slot " + std::to_string(slot));
}
Precision PrecisionOf(int32_t slot) { return static_cast<Precision>((slot - kFirstSlot) % 3); }

// What a form takes and gives, so that the case reader and the generated code need no code per
// form. A case line must carry operands * parts values: complexBinary has 2 * 2 = 4, as in "2 1 3
// 0" for (2 + i)(3 + 0i).
struct Shape {
    int operands;  // operand addresses
    int parts;     // values per operand and result: 1 real, 2 complex
    int results;   // result addresses
    bool answers;  // 1 or 0 in EAX
};
Shape ShapeOf(Form f) {
    switch (f) {
        case Form::unary: return {1, 1, 1, false};
        case Form::twoResults: return {1, 1, 2, false};
        case Form::binary: return {2, 1, 1, false};
        // Same shape as binary, although the second operand is an int32 and not a value of the
        // slot's precision; SetOperands and Invoke tell the two apart by the form.
        case Form::scale: return {2, 1, 1, false};
        case Form::binaryTwoResults: return {2, 1, 2, false};
        case Form::complex: return {1, 2, 1, false};
        case Form::complexTwoResults: return {1, 2, 2, false};
        case Form::complexBinary: return {2, 2, 1, false};
        case Form::predicate: return {1, 1, 0, true};
        case Form::comparison: return {2, 1, 0, true};
    }
    // For a value that is none of the enumerators. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point here when a form is added.
    return {};
}

// ---- operands and results in memory ----

constexpr int kCell = 32;
// Not zero, so that a routine that stores zeros is noticed. A stored byte that happens to equal
// the guard is not.
constexpr uint8_t kGuard = 0xA5;
// Also the distance from the real to the imaginary part. An extended complex value is packed, with
// its imaginary part at byte 10 and its end at byte 20, which leaves 12 guard bytes in a cell.
int ValueSize(Precision p) { return p == kSgl ? 4 : p == kDbl ? 8 : 10; }

// The memory of one call: operand cells and result cells, the results
// filled with a guard pattern that shows what a routine leaves untouched.
struct Cells {
    alignas(16) uint8_t in[2][kCell];
    alignas(16) uint8_t out[2][kCell];
    // Neither of the two legal answers, so a predicate or comparison that was never called cannot
    // pass for one that answered 0 or 1.
    int32_t answer = -1;
    Cells() {
        std::memset(in, 0, sizeof in);
        std::memset(out, kGuard, sizeof out);
    }
};

// Writes just the value's own bytes and leaves the rest of the cell as it was. Narrowing rounds,
// so a table operand with more digits than a float holds reaches a single slot already rounded.
void PutValue(uint8_t* at, Precision p, Ext v) {
    if (p == kSgl) {
        float f = static_cast<float>(v);
        std::memcpy(at, &f, 4);
    } else if (p == kDbl) {
        double d = static_cast<double>(v);
        std::memcpy(at, &d, 8);
    } else {
        std::memcpy(at, &v, 10);
    }
}
// The inverse of PutValue. Widening to Ext is exact, so what the checks compare is precisely what
// the routine stored.
Ext GetValue(const uint8_t* at, Precision p) {
    if (p == kSgl) {
        float f;
        std::memcpy(&f, at, 4);
        return f;
    }
    if (p == kDbl) {
        double d;
        std::memcpy(&d, at, 8);
        return d;
    }
    Ext v = 0;
    std::memcpy(&v, at, 10);
    return v;
}
// Tests the half-open range from..to; an empty range counts as untouched.
bool Untouched(const uint8_t* from, const uint8_t* to) {
    for (const uint8_t* p = from; p < to; ++p)
        if (*p != kGuard) return false;
    return true;
}

// Calls the slot through the callback table; a result whose skip flag is
// set gets a null address.
void Invoke(int32_t slot, Cells& c, bool skipFirst = false, bool skipSecond = false) {
    // Taken from the table that generated code uses, so the cases test the binding as well as the
    // routine.
    const void* fn = gGenCodeCallbacks[slot];
    void* r1 = skipFirst ? nullptr : c.out[0];
    void* r2 = skipSecond ? nullptr : c.out[1];
    const void* a = c.in[0];
    const void* b = c.in[1];
    // Operands and results are passed by address, so one signature serves all three precisions,
    // real and complex alike. What varies is the number of addresses, their order (operands before
    // results) and whether an integer comes back.
    typedef void (*V2)(const void*, void*);
    typedef void (*V3)(const void*, void*, void*);
    typedef void (*B3)(const void*, const void*, void*);
    typedef void (*B4)(const void*, const void*, void*, void*);
    typedef int32_t (*A1)(const void*);
    typedef int32_t (*A2)(const void*, const void*);
    // The form has to be right for the slot: through the void pointer the compiler cannot check
    // the signature, and a routine called with too few addresses would take stray stack words for
    // them.
    switch (FamilyOfSlot(slot).form) {
        case Form::unary:
        case Form::complex: reinterpret_cast<V2>(fn)(a, r1); break;
        case Form::twoResults:
        case Form::complexTwoResults: reinterpret_cast<V3>(fn)(a, r1, r2); break;
        case Form::binary:
        case Form::scale:
        case Form::complexBinary: reinterpret_cast<B3>(fn)(a, b, r1); break;
        case Form::binaryTwoResults: reinterpret_cast<B4>(fn)(a, b, r1, r2); break;
        case Form::predicate: c.answer = reinterpret_cast<A1>(fn)(a); break;
        case Form::comparison: c.answer = reinterpret_cast<A2>(fn)(a, b); break;
    }
}

// Operands given as extended values (each part of a complex one in turn);
// the scale's exponent as an integer.
void SetOperands(int32_t slot, Cells& c, const std::vector<Ext>& values) {
    const Family& f = FamilyOfSlot(slot);
    Precision p = PrecisionOf(slot);
    Shape s = ShapeOf(f.form);
    // Runs through values across operands and parts. For slot 265 and {2, 1, 3, 0}, 2 goes to byte
    // 0 and 1 to byte 8 of the first cell, 3 and 0 to the same places in the second. Too few
    // values make at() throw; surplus ones are ignored, so RunCaseAt checks the count first.
    size_t k = 0;
    for (int o = 0; o < s.operands; ++o)
        for (int part = 0; part < s.parts; ++part, ++k) {
            // The exponent is an int32 in all three precisions. Stored as a float, 3 would have
            // the bits 0x40400000 and be read as a huge exponent.
            if (f.form == Form::scale && o == 1) {
                int32_t b = static_cast<int32_t>(values.at(k));
                std::memcpy(c.in[1], &b, 4);
            } else {
                PutValue(c.in[o] + part * ValueSize(p), p, values.at(k));
            }
        }
}
// Reads a part back from where the routine stored it. For a result the call left alone this
// decodes guard bytes, so callers check the guard or expect a written result.
Ext Result(int32_t slot, const Cells& c, int result, int part) {
    Precision p = PrecisionOf(slot);
    return GetValue(c.out[result] + part * ValueSize(p), p);
}

// ---- reading and checking cases ----

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    // A blank string has no first character to keep, and substr at npos would throw, so b is
    // tested before it is used.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}
// Pieces come back trimmed. Empty ones are kept, so that fields hold their positions and a stray
// comma in a slot list turns into slot 0, which RunCases reports.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(Trim(part));
    // getline gives no last piece when the text ends in the separator: "a|b|" yields "a" and "b",
    // and this adds the empty third.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string t;
    while (in >> t) w.push_back(t);
    return w;
}
// strtod reads the hexadecimal form, decimal integers, nan and inf; the whole word must be used
// up, and on failure *v is not written. Values pass through double, so tables cannot express an
// extended operand with more than 53 significant bits or beyond double's range; tests that need
// one build it themselves.
bool ParseValue(const std::string& t, Ext* v) {
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != 0) return false;
    *v = d;
    return true;
}
// Hexadecimal, so a difference in the last bit shows in the message, where rounded decimals could
// print two different values alike.
std::string Show(Ext v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%La", v);
    return buf;
}

// The distance between neighbours at v in precision p, for finite v. For 3 in single precision the
// exponent is 1 and the result is 2^(1 - 23) = 2^-22.
Ext Ulp(Ext v, Precision p) {
    // Significand bits, counting the leading one, and the exponent of the smallest normal number,
    // both indexed by Precision.
    static const int digits[3] = {24, 53, 64};
    static const int minExp[3] = {-126, -1022, -16382};
    // Denormals share the spacing of the smallest normal numbers, hence the lower limit: a single
    // denormal gives 2^(-126 - 23) = 2^-149. Zero has no exponent of its own, as ilogb returns a
    // special value for it, so it is given the minimum directly.
    int e = v == 0 ? minExp[p] : std::max(std::ilogb(v), minExp[p]);
    return std::ldexp(1.0L, e - (digits[p] - 1));
}
// The order of the tests matters. NaN goes first because it compares unequal to everything;
// infinities come before the subtraction because inf - inf is NaN, which would fail even where
// both sides agree.
bool Matches(Ext got, Ext want, Precision p, int ulps) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isnan(got)) return false;
    if (std::isinf(want) || std::isinf(got)) return got == want;
    // Zeros compare equal whatever their sign, so signbit is what separates -0 from +0.
    if (ulps == 0) return got == want && std::signbit(got) == std::signbit(want);
    // The unit is that of the expected value, not of the result. Signs of zero are not told apart
    // here: a case with "ulp=2" that wants +0 also accepts -0.
    return std::fabs(got - want) <= ulps * Ulp(want, p);
}

// The reports of the extended variants, in order, as their lines.
std::vector<int> ReportedLines(const ReportRecorder& rec) {
    std::vector<int> lines;
    // Just the reports that carry this text are counted; other recorded lines are passed over.
    // atoi then reads the digits after it and stops at the first character that is not one.
    const std::string mark = "DevAssert \"rtmath\" line ";
    for (const std::string& l : rec.Lines()) {
        size_t at = l.find(mark);
        if (at != std::string::npos) lines.push_back(std::atoi(l.c_str() + at + mark.size()));
    }
    return lines;
}

// Runs one case at one slot; "" when it holds, else what disagreed.
std::string RunCaseAt(int32_t slot, const std::string& args, const std::string& results, const std::string& note) {
    const Family& f = FamilyOfSlot(slot);
    Precision p = PrecisionOf(slot);
    Shape s = ShapeOf(f.form);
    std::vector<Ext> operands;
    for (const std::string& w : Words(args)) {
        Ext v;
        if (!ParseValue(w, &v)) return "bad operand '" + w + "'";
        operands.push_back(v);
    }
    // Checked before SetOperands, which would throw on too few values and silently drop extra
    // ones.
    if (operands.size() != static_cast<size_t>(s.operands * s.parts)) return "wrong operand count";
    int ulps = 0;
    // Without "ulp=" in the note the tolerance stays 0, which Matches takes as equality including
    // the sign of zero.
    size_t u = note.find("ulp=");
    if (u != std::string::npos) ulps = std::atoi(note.c_str() + u + 4);

    Cells c;
    SetOperands(slot, c, operands);
    // Set up before the call so that the call's own reports are recorded, and read right after it.
    ReportRecorder rec;
    Invoke(slot, c);
    std::vector<int> lines = ReportedLines(rec);
    std::vector<std::string> want = Words(results);
    // "0x1p+1 assert 114" leaves one wanted value and the line list {114}; "assert 637 656" leaves
    // no wanted values and two lines. Without the word the list stays empty, so an unexpected
    // report fails the case.
    std::vector<int> expectLines;
    for (auto a = std::find(want.begin(), want.end(), "assert"); a != want.end();) {
        for (auto l = a + 1; l != want.end(); ++l) expectLines.push_back(std::atoi(l->c_str()));
        want.erase(a, want.end());
    }
    std::ostringstream why;
    // Compared as sequences: a composite has to report its parts in the order it calls them. The
    // check goes on to the results, so one message can name both kinds of disagreement.
    if (lines != expectLines) {
        why << "reported lines";
        for (int l : lines) why << " " << l;
        why << "; ";
    }
    // Nothing left to compare is right only for a case that expects reports; otherwise the case
    // would pass without testing anything. The guard check covers both result cells in one run, 64
    // bytes, and a form that answers must have answered 0.
    if (want.empty()) {
        if (expectLines.empty()) return "no results";
        if (!Untouched(c.out[0], c.out[0] + sizeof c.out)) why << "results written; ";
        if (s.answers && c.answer != 0) why << "answer " << c.answer << "; ";
        return why.str();
    }
    if (s.answers) {
        if (want.size() != 1) return "wrong result count";
        if (c.answer != std::atoi(want[0].c_str())) why << "answer " << c.answer << "; ";
        return why.str();
    }
    // "-" stands for one value, or for a whole complex result when the
    // count says so.
    bool perValue = want.size() == static_cast<size_t>(s.results * s.parts);
    // The next wanted word, carried across results because a skipped result may use up one word or
    // several.
    size_t k = 0;
    for (int r = 0; r < s.results; ++r) {
        // With slot 210, two complex results, "- 0x1p+0 0x0p+0" has three words instead of four:
        // the dash passes over the whole first result and the other two are the second's parts.
        // The guard bytes behind a result skipped this way are not checked either.
        if (!perValue && k < want.size() && want[k] == "-") {
            ++k;
            continue;
        }
        for (int part = 0; part < s.parts; ++part, ++k) {
            if (k >= want.size()) return "wrong result count";
            if (want[k] == "-") continue;
            Ext expect;
            if (!ParseValue(want[k], &expect)) return "bad result '" + want[k] + "'";
            Ext got = Result(slot, c, r, part);
            if (!Matches(got, expect, p, ulps))
                why << "result " << r + 1 << "." << part + 1 << " " << Show(got) << "; ";
        }
        // Catches a routine that stores more than its precision: a single complex result takes 8
        // bytes, so bytes 8 to 31 must still be guard. An extended real must stop after 10,
        // although a long double object is larger.
        if (!Untouched(c.out[r] + s.parts * ValueSize(p), c.out[r] + kCell)) why << "bytes past result " << r + 1;
    }
    // Words left over mean that the line was written for another form; without this check they
    // would be ignored.
    if (k != want.size()) return "wrong result count";
    return why.str();
}

// Runs every case of a table; returns the disagreements, one a line.
std::string RunCases(const std::string& text, int* count) {
    // A broken line or a failing case is added to the text and the run goes on, so one run shows
    // all the disagreements of a table. *count rises once for each slot a case is run at, pass or
    // fail; "213,214,215" adds three.
    std::istringstream in(text);
    std::string line, failures;
    *count = 0;
    // Counts blank and comment lines too. The tables in this file open with a line break right
    // after the parenthesis, so their first written line is number 2.
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::vector<std::string> f = Split(t, '|');
        if (f.size() < 3) {
            failures += "line " + std::to_string(n) + ": not a case: " + t + "\n";
            continue;
        }
        std::string note = f.size() > 3 ? f[3] : "";
        for (const std::string& s : Split(f[0], ',')) {
            int32_t slot = std::atoi(s.c_str());
            // Must come before RunCaseAt, which looks the family up by slot. A word that is no
            // number reads as 0 and is reported here.
            if (slot < kFirstSlot || slot > kLastSlot) {
                failures += "line " + std::to_string(n) + ": no slot " + s + "\n";
                continue;
            }
            ++*count;
            std::string why = RunCaseAt(slot, f[1], f[2], note);
            if (!why.empty())
                failures += "line " + std::to_string(n) + " (slot " + s + "): " + t + "\n    " + why + "\n";
        }
    }
    return failures;
}

// The count is checked so that an empty table cannot pass. The do-while makes the macro one
// statement, usable without braces, and text is evaluated once.
#define EXPECT_CASES(text)                               \
    do {                                                 \
        int count_ = 0;                                  \
        std::string failures_ = RunCases(text, &count_); \
        EXPECT_GT(count_, 0);                            \
        EXPECT_EQ(failures_, "");                        \
    } while (0)

// ---- the slot map ----

TEST(RTMath, EverySlotIsBoundToItsRoutine) {
    // The map is turned around, from entry order to slot order; a slot without an entry stays
    // null.
    std::vector<const GenCodeSlot*> bySlot(kCallbackSlots, nullptr);
    for (int32_t i = 0; i < kGenCodeSlotMapCount; ++i) bySlot[kGenCodeSlotMap[i].slot] = &kGenCodeSlotMap[i];
    int32_t next = kFirstSlot;
    for (const Family& f : kFamilies) {
        // Fatal, because once a base is off the expected slot, the later rows would fail too and
        // hide the cause.
        ASSERT_EQ(f.base, next) << f.name;
        next += 3;
        for (int p = 0; p < 3; ++p) {
            int32_t slot = f.base + p;
            SCOPED_TRACE(slot);
            // Fatal, since the next checks read through the pointer.
            ASSERT_NE(bySlot[slot], nullptr);
            EXPECT_STREQ(bySlot[slot]->component, "rtmath");
            EXPECT_EQ(std::string(bySlot[slot]->routine), std::string("RTMath") + f.name + kSuffix[p]);
            EXPECT_EQ(gGenCodeCallbacks[slot], f.routines[p]);
        }
    }
    // Proves that the rows reach the end of the range: after the family at 285 the next base would
    // be 288.
    EXPECT_EQ(next, kLastSlot + 1);
}

// ---- the NaN rule: a comparison with NaN counts as equal and less ----

const char kNaNRule[] = R"(
# predicates, in all three precisions
213,214,215 | nan | 1
213,214,215 | inf | 0
213,214,215 | 0x1p+0 | 0
216,217,218 | nan | 1
216,217,218 | -0x0p+0 | 1
216,217,218 | 0x1p-149 | 0
219,220,221 | nan | 0
219,220,221 | -0x0p+0 | 0
219,220,221 | 0x1p-149 | 1
222,223,224 | nan | 0
222,223,224 | -0x0p+0 | 1
222,223,224 | -0x1p-149 | 0
222,223,224 | inf | 1
225,226,227 | nan | 1
225,226,227 | -0x0p+0 | 1
225,226,227 | 0x1p-149 | 0
228,229,230 | nan | 0
228,229,230 | 0x1p-149 | 1
228,229,230 | -0x0p+0 | 0
231,232,233 | nan | 1
231,232,233 | -0x0p+0 | 0
231,232,233 | -0x1p-149 | 1
231,232,233 | -inf | 1
217,226,232 | 0x1p-1074 | 0
220,223,229 | 0x1p-1074 | 1
# comparisons; the extended ordered ones report and answer 0
267,268,269 | nan 0x1p+0 | 1
267,268,269 | 0x1p+0 nan | 1
267,268,269 | -0x0p+0 0x0p+0 | 1
267,268,269 | 0x1p+0 0x1p+1 | 0
270,271,272 | nan nan | 0
270,271,272 | -0x0p+0 0x0p+0 | 0
270,271,272 | 0x1p+0 0x1p+1 | 1
273,274 | nan 0x1p+0 | 0
273,274 | 0x1p+1 0x1p+0 | 1
273,274 | -0x0p+0 0x0p+0 | 1
276,277 | 0x1p+0 nan | 1
276,277 | 0x1p+1 0x1p+0 | 0
279,280 | nan 0x1p+0 | 0
279,280 | 0x1p+1 0x1p+0 | 1
279,280 | 0x0p+0 -0x0p+0 | 0
282,283 | 0x1p+0 nan | 1
282,283 | -inf inf | 1
282,283 | -0x0p+0 0x0p+0 | 0
275 | nan 0x1p+0 | assert 1387
278 | 0x1p+0 0x1p+1 | assert 1420
281 | 0x1p+1 0x1p+0 | assert 1444
284 | 0x1p+0 0x1p+1 | assert 1464
# sign, maximum and minimum, logarithms, sinc
102,103 | nan | nan
102,103 | -0x0p+0 | 0x0p+0
102,103 | -0x1p-149 | -0x1p+0
102,103 | 0x1p-149 | 0x1p+0
102,103 | -inf | -0x1p+0
285,286 | nan 0x1p+0 | 0x1p+0 nan
285,286 | 0x1p+0 nan | nan 0x1p+0
285,286 | -0x0p+0 0x0p+0 | -0x0p+0 -0x0p+0
285,286 | 0x0p+0 -0x0p+0 | 0x0p+0 0x0p+0
285,286 | 0x1p+1 0x1p+0 | 0x1p+1 0x1p+0
63,64 | nan | -inf
63,64 | -0x0p+0 | -inf
63,64 | -0x1p+0 | nan
63,64 | -inf | nan
63,64 | inf | inf
63,64 | 0x1p+0 | 0x0p+0
66,67 | -0x1p+0 | nan
66,67 | 0x0p+0 | -inf
69,70 | nan | nan
69,70 | 0x0p+0 | -inf
69,70 | 0x1p+3 | 0x1.8p+1
246,247 | nan 0x1p+3 | nan
246,247 | 0x1p+1 nan | nan
246,247 | 0x1p+1 0x0p+0 | -inf
150,151 | nan | 0x1p+0
144,145 | -0x1p+40 | nan
144,145 | 0x1p-1 | nan
150,151 | -0x0p+0 | 0x1p+0
# complex: the multiply's imaginary test, sinc's zero test, the arctangent's +0
264,265 | nan 0x0p+0 0x1.8p+1 0x0p+0 | nan 0x0p+0
264,265 | 0x1p+1 nan 0x1.8p+1 0x0p+0 | 0x1.8p+2 0x0p+0
264,265 | 0x1p+1 -0x0p+0 0x1.8p+1 -0x0p+0 | 0x1.8p+2 0x0p+0
264,265 | 0x1p+1 0x1p+0 0x1.8p+1 0x0p+0 | 0x1.8p+2 0x1.8p+1
207,208 | nan nan | 0x1p+0 0x0p+0
207,208 | 0x0p+0 nan | 0x1p+0 0x0p+0
207,208 | -0x0p+0 -0x0p+0 | 0x1p+0 0x0p+0
209 | nan 0x0p+0 | 0x1p+0 0x0p+0
186 | -0x0p+0 0x1p-1 | 0x0p+0 0x1.193ea8p-1 | ulp=2
187 | -0x0p+0 0x1p-1 | 0x0p+0 0x1.193ea7aad030ap-1 | ulp=2
186 | nan 0x1p-1 | 0x0p+0 0x1.193ea8p-1 | ulp=2
187 | nan 0x1p-1 | 0x0p+0 0x1.193ea7aad030ap-1 | ulp=2
# the inverse functions of operands with NaN parts, by their formulas: the
# polar form of NaN parts is (0, 0) and the logarithm of its magnitude -Inf
204,205 | nan nan | nan 0x0p+0
180,181 | nan nan | 0x0p+0 inf
201,202 | nan nan | inf -0x0p+0
)";

// The rule reaches past the comparisons. Ln of NaN takes the path of zero and gives -inf (slots 63
// and 64), and sinc of NaN gives sinc of zero, 1. Maximum and minimum of NaN and 1, in either
// order, give the second operand as the maximum and the first as the minimum.
TEST(RTMath, NaNRule) { EXPECT_CASES(kNaNRule); }

// An extended zero, negative zero and denormal by value, not by their
// sign-exponent word.
TEST(RTMath, ExtendedPredicatesByValue) {
    // The significand comes first, the sign and exponent word second. {1, 0} is the smallest
    // positive denormal: its second word is that of zero while its value is not. It lies far below
    // double's range, so a case line could not express it.
    const Ext80 denormal = {1, 0};
    const Ext80 minusZero = {0, 0x8000};
    const Ext80 plusZero = {0, 0};
    EXPECT_EQ(RTMathIsZeroExt(&denormal), 0);
    EXPECT_EQ(RTMathIsGTZeroExt(&denormal), 1);
    EXPECT_EQ(RTMathIsZeroExt(&minusZero), 1);
    EXPECT_EQ(RTMathIsLTZeroExt(&minusZero), 0);
    EXPECT_EQ(RTMathEqExt(&minusZero, &plusZero), 1);
    EXPECT_EQ(RTMathNeExt(&denormal, &plusZero), 1);
    const Ext80 minusDenormal = {1, 0x8000};
    EXPECT_EQ(RTMathIsLTZeroExt(&minusDenormal), 1);
    EXPECT_EQ(RTMathIsNaNExt(&denormal), 0);
}

// ---- rounding, mantissa and exponent ----

const char kRounding[] = R"(
54,55 | 0x1p-1 | 0x0p+0
54,55 | -0x1p-1 | 0x0p+0
54,55 | -0x1.3333333333333p-2 | 0x0p+0
54 | -0x1.333334p-2 | 0x0p+0
54,55 | -0x0p+0 | 0x0p+0
54,55 | 0x1.8p+0 | 0x1p+1
54,55 | -0x1.8p+0 | -0x1p+1
54,55 | 0x1.4p+1 | 0x1p+1
54,55 | -0x1.4p+1 | -0x1p+1
54,55 | 0x1.cp+1 | 0x1p+2
55 | 0x1.fffffffffffffp-2 | 0x0p+0
55 | 0x1.fffffffffffffp+51 | 0x1p+52
55 | -0x1.fffffffffffffp+51 | -0x1p+52
55 | 0x1.0000000000001p+52 | 0x1.0000000000001p+52
54 | 0x1.000002p+23 | 0x1.000002p+23
54 | 0x1.fffffep+22 | 0x1p+23
55 | 0x1.7e43c8800759cp+996 | 0x1.7e43c8800759cp+996
54 | 0x1.93e594p+99 | 0x1.93e594p+99
54,55 | inf | inf
54,55 | nan | nan
56 | 0x1.4p+1 | 0x1p+1 assert 114
56 | -0x1.8p+0 | -0x1p+1 assert 114
)";

// Halves go to the even neighbour: 1.5 and 2.5 both give 2. The operand just below one half must
// give 0; adding 0.5 in double and taking the floor would give 1. Odd integers from 2^52 up must
// come back unchanged, and a negative operand that rounds to zero gives +0.
TEST(RTMath, Rounding) {
    EXPECT_CASES(kRounding);
    // The extended variant rounds through double, writes its result, then reports.
    ReportRecorder rec;
    Ext80 x, r;
    Ext v = 3.5L;
    std::memcpy(&x, &v, 10);
    RTMathRoundExt(&x, &r);
    Ext out = 0;
    std::memcpy(&out, &r, 10);
    // 3.5 lies halfway between 3 and 4, and 4 is the even one.
    EXPECT_EQ(out, 4.0L);
    EXPECT_EQ(ReportedLines(rec), std::vector<int>{114});
}

// 0x1.8p+3 is 12 = 1.5 * 2^3, so the results are 1.5 and 3, the exponent being returned as a value
// of the slot's precision. The four lines expected from slot 155 are those kExtended lists for
// slots 71, 95, 239 and 86, in that order; its zero, infinity and NaN cases expect no report.
const char kMantissaExponent[] = R"(
153,154 | 0x1.8p+3 | 0x1.8p+0 0x1.8p+1
153,154 | -0x1.8p-1 | -0x1.8p+0 -0x1p+0
153,154 | -inf | -inf inf
153,154 | inf | inf inf
153,154 | 0x0p+0 | 0x0p+0 0x0p+0
153,154 | -0x0p+0 | -0x0p+0 -0x0p+0
153,154 | nan | nan nan
153,154 | 0x1p+0 | 0x1p+0 0x0p+0
153 | 0x1.8p-148 | 0x1.8p+0 -0x1.28p+7
154 | 0x1p-1074 | 0x1p+0 -0x1.0c8p+10
155 | 0x0p+0 | 0x0p+0 0x0p+0
155 | -inf | -inf inf
155 | nan | nan nan
155 | 0x1.8p+3 | assert 272 540 2833 419
)";

TEST(RTMath, MantissaAndExponent) {
    EXPECT_CASES(kMantissaExponent);
    // m 2^e = x exactly, 1 <= |m| < 2, next to powers of two and among denormals.
    for (int32_t slot : {153, 154}) {
        Precision p = PrecisionOf(slot);
        // From the smallest denormal to the largest power of two of the precision. Steps of 7 keep
        // the loop short and still land in the denormal range.
        int lo = p == kSgl ? -149 : -1074, hi = p == kSgl ? 127 : 1023;
        for (int k = lo; k <= hi; k += 7) {
            Ext two = std::ldexp(1.0L, k), above, below;
            if (p == kSgl) {
                // The neighbour is taken in the slot's own type. One taken in Ext would lie so
                // close to the power of two that PutValue would round it back.
                above = std::nextafter(static_cast<float>(two), INFINITY);
                below = std::nextafter(static_cast<float>(two), 0.0f);
            } else {
                above = std::nextafter(static_cast<double>(two), INFINITY);
                below = std::nextafter(static_cast<double>(two), 0.0);
            }
            for (Ext x : {two, -two, above, -below, two * 1.75L}) {
                // The neighbour below the smallest denormal is zero, which has no mantissa of at
                // least 1.
                if (x == 0 || std::isinf(x)) continue;
                uint8_t exact[16];
                PutValue(exact, p, x);
                // Skips operands the precision cannot hold, since the routine would be given
                // another number than x: 1.75 * 2^-149 becomes 2^-148 as a float.
                if (GetValue(exact, p) != x) continue;
                Cells c;
                SetOperands(slot, c, {x});
                Invoke(slot, c);
                Ext m = Result(slot, c, 0, 0), e = Result(slot, c, 1, 0);
                EXPECT_GE(std::fabs(m), 1) << slot << " " << Show(x);
                EXPECT_LT(std::fabs(m), 2) << slot << " " << Show(x);
                EXPECT_EQ(e, std::floor(e));
                // An exact comparison is fair here: scaling by a power of two loses nothing in
                // Ext, whose exponent range covers the denormals of both precisions.
                EXPECT_EQ(std::ldexp(m, static_cast<int>(e)), x) << slot << " " << Show(x);
            }
        }
    }
}

// ---- the floor remainder and quotient ----

const char kRemainder[] = R"(
# the remainder takes the divisor's sign; a zero remainder is +0
159,160,162,163 | 0x1.cp+2 0x1.8p+1 | 0x1p+0
159,160,162,163 | -0x1.cp+2 0x1.8p+1 | 0x1p+1
159,160,162,163 | 0x1.cp+2 -0x1.8p+1 | -0x1p+1
159,160,162,163 | 0x1.8p+2 -0x1.8p+1 | 0x0p+0
159,160,162,163 | -0x1.8p+2 -0x1.8p+1 | 0x0p+0
258,259 | 0x1.cp+2 0x1.8p+1 | 0x1p+1 0x1p+0
258,259 | -0x1.cp+2 0x1.8p+1 | -0x1.8p+1 0x1p+1
258,259 | 0x1.cp+2 -0x1.8p+1 | -0x1.8p+1 -0x1p+1
258,259 | 0x1.8p+2 -0x1.8p+1 | -0x1p+1 0x0p+0
258,259 | -0x0p+0 0x1.8p+1 | -0x0p+0 0x0p+0
258,259 | 0x0p+0 -0x1.8p+1 | -0x0p+0 0x0p+0
# the remainder's sum rounded once: extended precision would round this one
# to the midpoint below 1 and then to 1
160,163 | -0x1.001p-54 0x1p+0 | 0x1.fffffffffffffp-1
259 | -0x1.001p-54 0x1p+0 | -0x1p+0 0x1.fffffffffffffp-1
159,162 | -0x1.001p-25 0x1p+0 | 0x1.fffffep-1
# infinite operands and zero divisors follow the formula: the remainder is NaN
159,160,162,163 | 0x1p+0 0x0p+0 | nan
159,160,162,163 | inf 0x1.8p+1 | nan
159,160,162,163 | 0x1.4p+2 inf | nan
159,160,162,163 | nan 0x1p+0 | nan
159,160,162,163 | 0x1p+0 nan | nan
258,259 | 0x1p+0 0x0p+0 | inf nan
258,259 | -0x1p+0 0x0p+0 | -inf nan
258,259 | 0x0p+0 0x0p+0 | nan nan
258,259 | inf 0x1.8p+1 | inf nan
258,259 | 0x1.4p+2 inf | 0x0p+0 nan
258,259 | -0x1.4p+2 inf | -0x0p+0 nan
161 | 0x1.cp+2 0x1.8p+1 | assert 3105
164 | 0x1.cp+2 0x1.8p+1 | assert 3140
260 | 0x1.cp+2 0x1.8p+1 | assert 3071
)";

// The quotient is rounded down, not toward zero: -7 by 3 gives floor(-2.33) = -3 and the remainder
// -7 + 9 = 2, while 7 by -3 gives -3 and -2. Slots 258 and 259 return both; 159 to 163 return the
// remainder.
TEST(RTMath, RemainderAndQuotient) { EXPECT_CASES(kRemainder); }

// Random pairs, and the real functions on random arguments, against
// Python's float % and // and its math module.
TEST(RTMath, AgainstPython) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not available";
    int status = 0;
    // The script prints case lines in the format of the tables here, so its output goes straight
    // into RunCases.
    std::string out = RunCommand(std::string("python3 ") + RTMATH_REF_PY, &status);
    ASSERT_EQ(status, 0);
    int count = 0;
    EXPECT_EQ(RunCases(out, &count), "");
    // A script that stops early but still ends with status 0 would otherwise pass on the few lines
    // it printed.
    EXPECT_GT(count, 3000);
    // q y + r = x for the quotient and remainder of random pairs.
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = Split(line, '|');
        // Goes through the same output again for the quotient lines, to check how the two results
        // fit together, which comparing each with its expected value does not do.
        if (f.size() < 3 || (f[0] != "258" && f[0] != "259")) continue;
        std::vector<std::string> a = Words(f[1]);
        Ext x, y, q, r;
        ASSERT_TRUE(ParseValue(a[0], &x) && ParseValue(a[1], &y));
        int32_t slot = std::atoi(f[0].c_str());
        Cells c;
        SetOperands(slot, c, {x, y});
        Invoke(slot, c);
        q = Result(slot, c, 0, 0);
        r = Result(slot, c, 1, 0);
        // The first term allows one unit of the remainder in the slot's precision. The second
        // covers the test's own arithmetic: q * y is rounded to 64 bits, an error that grows with
        // x and not with the remainder.
        EXPECT_LE(std::fabs(q * y + r - x), Ulp(r, PrecisionOf(slot)) + std::fabs(x) * 0x1p-62L) << line;
        // A zero remainder is exempt, as it is +0 even for a negative divisor.
        EXPECT_TRUE(r == 0 || std::signbit(r) == std::signbit(y)) << line;
    }
}

// ---- the complex functions against C99's ----

struct ComplexFunction {
    // The single slot; ComplexAgainstC99 adds the precision for the double one. Extended is left
    // out because those variants report instead of computing.
    int32_t base;
    int c99;
    // Whether z lies within 0.05 of a cut, pole or zero of the function.
    bool (*near)(double x, double y);
};
// The distance from v to the nearest offset + k * step, between 0 and step / 2. For v = 3.2, step
// pi and offset 0, k is 1 and the distance about 0.058, just outside the 0.05 the callers use.
double ToMultiple(double v, double step, double offset) {
    double k = std::nearbyint((v - offset) / step);
    return std::fabs(v - offset - k * step);
}
// Near one of the points offset + k pi on the real axis, where the trigonometric functions have
// their zeros and poles. The hyperbolic ones have theirs on the imaginary axis, so NearImag swaps
// the coordinates.
bool NearReal(double x, double y, double offset) { return std::fabs(y) < 0.05 && ToMultiple(x, M_PI, offset) < 0.05; }
bool NearImag(double x, double y, double offset) { return std::fabs(x) < 0.05 && ToMultiple(y, M_PI, offset) < 0.05; }
bool Near(double x, double y, double a, double b) { return std::hypot(x - a, y - b) < 0.05; }

// The excluded regions are where a relative bound means little: near a zero the allowed error
// shrinks to nothing, near a pole a tiny change of z moves the result far, and on two sides of a
// cut the values differ by a jump. Sinc is 1 at the origin, not 0, so its test lets points near
// the origin through.
const ComplexFunction kComplexFunctions[] = {
    {165, kC99Recip, [](double x, double y) { return Near(x, y, 0, 0); }},
    {168, kC99Sin, [](double x, double y) { return NearReal(x, y, 0); }},
    {171, kC99Cos, [](double x, double y) { return NearReal(x, y, M_PI / 2); }},
    {174, kC99Tan, [](double x, double y) { return NearReal(x, y, 0) || NearReal(x, y, M_PI / 2); }},
    {177, kC99Cot, [](double x, double y) { return NearReal(x, y, 0) || NearReal(x, y, M_PI / 2); }},
    {180, kC99ASin,
     [](double x, double y) { return (std::fabs(y) < 0.05 && std::fabs(x) > 0.95) || Near(x, y, 0, 0); }},
    {183, kC99ACos,
     [](double x, double y) { return (std::fabs(y) < 0.05 && std::fabs(x) > 0.95) || Near(x, y, 1, 0); }},
    {186, kC99ATan,
     [](double x, double y) { return (std::fabs(x) < 0.05 && std::fabs(y) > 0.95) || Near(x, y, 0, 0); }},
    {189, kC99Sinh, [](double x, double y) { return NearImag(x, y, 0); }},
    {192, kC99Cosh, [](double x, double y) { return NearImag(x, y, M_PI / 2); }},
    {195, kC99Tanh, [](double x, double y) { return NearImag(x, y, 0) || NearImag(x, y, M_PI / 2); }},
    {198, kC99ASinh,
     [](double x, double y) { return (std::fabs(x) < 0.05 && std::fabs(y) > 0.95) || Near(x, y, 0, 0); }},
    {201, kC99ACosh, [](double x, double y) { return (std::fabs(y) < 0.05 && x < 1.05) || Near(x, y, 1, 0); }},
    {204, kC99ATanh,
     [](double x, double y) { return (std::fabs(y) < 0.05 && std::fabs(x) > 0.95) || Near(x, y, 0, 0); }},
    {207, kC99Sinc, [](double x, double y) { return NearReal(x, y, 0) && !Near(x, y, 0, 0); }},
};

// Normwise: |r - ref| <= n ulps of 1 times |ref|.
bool Close(Ext re, Ext im, double refRe, double refIm, Precision p, int n) {
    // The error is measured on the complex number as a whole, so a part much smaller than the
    // other may be off by many of its own ulps. With n = 2 in single precision and a reference of
    // 3 + 4i, the distance may be up to 2 * 2^-23 * 5. A zero reference has to be met exactly.
    Ext eps = p == kSgl ? 0x1p-23L : 0x1p-52L;
    return std::hypot(re - refRe, im - refIm) <= n * eps * std::hypot(static_cast<Ext>(refRe), static_cast<Ext>(refIm));
}

TEST(RTMath, ComplexAgainstC99) {
    // A fixed seed, so a failure shows up again on the next run with the same library.
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> coord(-20, 20);
    for (const ComplexFunction& f : kComplexFunctions) {
        for (Precision p : {kSgl, kDbl}) {
            int32_t slot = f.base + p;
            int bound = p == kSgl ? 2 : 4, checked = 0;
            while (checked < 400) {
                double x = coord(rng), y = coord(rng);
                // checked moves on only for accepted points, so a rejected one near the origin is
                // drawn again near the origin. That keeps the share at exactly 100 of the 400.
                if (checked % 4 == 0) x /= 16, y /= 16;  // a quarter near the origin
                // Rounded before the exclusion test and the reference call, so that C99 is given
                // the same number as the slot. Rounding later would count the operand's rounding
                // as an error of the routine.
                if (p == kSgl) x = static_cast<float>(x), y = static_cast<float>(y);
                if (f.near(x, y)) continue;
                ++checked;
                double refRe, refIm;
                C99Complex(f.c99, x, y, &refRe, &refIm);
                Cells c;
                SetOperands(slot, c, {x, y});
                Invoke(slot, c);
                Ext re = Result(slot, c, 0, 0), im = Result(slot, c, 0, 1);
                EXPECT_TRUE(Close(re, im, refRe, refIm, p, bound))
                    << slot << " z = " << Show(x) << " " << Show(y) << ": " << Show(re) << " " << Show(im) << ", C99 "
                    << Show(refRe) << " " << Show(refIm);
            }
        }
    }
    // The sine and cosine together, the multiply and the add.
    for (Precision p : {kSgl, kDbl}) {
        // Single results are held to a tighter count of ulps because their reference, computed in
        // double, is exact enough to add almost nothing; in double the C library's own error is
        // part of the difference.
        int bound = p == kSgl ? 2 : 4;
        for (int i = 0; i < 400; ++i) {
            double a = coord(rng), b = coord(rng), c2 = coord(rng), d = coord(rng);
            if (p == kSgl)
                a = static_cast<float>(a), b = static_cast<float>(b), c2 = static_cast<float>(c2),
                d = static_cast<float>(d);
            double sRe, sIm, cRe, cIm, mRe, mIm;
            C99Complex(kC99Sin, a, b, &sRe, &sIm);
            C99Complex(kC99Cos, a, b, &cRe, &cIm);
            C99Multiply(a, b, c2, d, &mRe, &mIm);
            Cells c;
            SetOperands(210 + p, c, {a, b});
            Invoke(210 + p, c);
            EXPECT_TRUE(Close(Result(210 + p, c, 0, 0), Result(210 + p, c, 0, 1), sRe, sIm, p, bound)) << a << " " << b;
            EXPECT_TRUE(Close(Result(210 + p, c, 1, 0), Result(210 + p, c, 1, 1), cRe, cIm, p, bound)) << a << " " << b;
            Cells m;
            SetOperands(264 + p, m, {a, b, c2, d});
            Invoke(264 + p, m);
            EXPECT_TRUE(Close(Result(264 + p, m, 0, 0), Result(264 + p, m, 0, 1), mRe, mIm, p, bound)) << a << " " << b;
            Cells s;
            SetOperands(261 + p, s, {a, b, c2, d});
            Invoke(261 + p, s);
            // The reference is a plain double sum of each part, so one ulp of the whole is enough.
            EXPECT_TRUE(Close(Result(261 + p, s, 0, 0), Result(261 + p, s, 0, 1), a + c2, b + d, p, 1));
        }
    }
}

// ---- two results, either skipped ----

TEST(RTMath, NullResultAddressesAreSkipped) {
    // The single and double slots of the five families with two results, each with operands it
    // computes normally. Their extended variants are left out, as for such operands they report
    // and store nothing.
    const std::vector<std::pair<int32_t, std::vector<Ext>>> calls = {
        {153, {12}},    {154, {-0.75L}}, {156, {0.5}},  {157, {2}},      {258, {-7, 3}},
        {259, {7, -3}}, {285, {1, 2}},   {286, {2, 1}}, {210, {0.5, 1}}, {211, {-1, 0.25}},
    };
    for (const auto& [slot, operands] : calls) {
        Cells both, first, second;
        for (Cells* c : {&both, &first, &second}) SetOperands(slot, *c, operands);
        Invoke(slot, both);
        Invoke(slot, first, false, true);
        Invoke(slot, second, true, false);
        // Compares the whole cell, guard bytes included: asking for one result must neither change
        // its bits nor make the routine write more.
        EXPECT_EQ(std::memcmp(first.out[0], both.out[0], kCell), 0) << slot;
        EXPECT_TRUE(Untouched(first.out[1], first.out[1] + kCell)) << slot;
        EXPECT_EQ(std::memcmp(second.out[1], both.out[1], kCell), 0) << slot;
        EXPECT_TRUE(Untouched(second.out[0], second.out[0] + kCell)) << slot;
        // With both addresses null there is nothing to store, and the call still has to return.
        Cells none;
        SetOperands(slot, none, operands);
        Invoke(slot, none, true, true);
        EXPECT_TRUE(Untouched(none.out[0], none.out[0] + sizeof none.out)) << slot;
    }
}

// ---- the extended variants ----

const char kExtended[] = R"(
# the working ones: sign bit cleared or flipped
53 | -0x1.8p+1 | 0x1.8p+1
53 | -inf | inf
53 | nan | nan
59 | 0x0p+0 | -0x0p+0
59 | -0x1p-1074 | 0x1p-1074
# composites that need only a test and a copy
209 | 0x0p+0 -0x0p+0 | 0x1p+0 0x0p+0
209 | 0x1p+0 0x0p+0 | assert 2110 1569
# the others report their lines and leave their results alone
62 | 0x1p+2 | assert 171
65 | 0x1p+1 | assert 200
68 | 0x1p+1 | assert 241
71 | 0x1p+1 | assert 272
74 | 0x1p+1 | assert 319
77 | 0x1p+1 | assert 342
80 | 0x1p+1 | assert 361
83 | 0x1p+1 | assert 388
86 | 0x1p+1 | assert 419
89 | 0x1p+1 | assert 442
92 | 0x1p+1 | assert 485
95 | 0x1p+1 | assert 540
98 | 0x1p+1 | assert 571
101 | 0x1p+1 | assert 590
104 | 0x1p+1 | assert 615
107 | 0x1p+1 | assert 637
110 | 0x1p+1 | assert 656
113 | 0x1p+1 | assert 675
116 | 0x1p+1 | assert 694
119 | 0x1p+1 | assert 713
122 | 0x1p+1 | assert 732
125 | 0x1p-1 | assert 763
128 | 0x1p-1 | assert 794
131 | 0x1p+1 | assert 813
134 | 0x1p+1 | assert 832
137 | 0x1p+1 | assert 851
140 | 0x1p+1 | assert 870
143 | 0x1p+1 | assert 901
146 | 0x1p+1 | assert 933
149 | 0x1p-1 | assert 979
152 | 0x1p+1 | assert 999
158 | 0x1p+1 | assert 637 656
167 | 0x1p+0 0x1p+0 | assert 1598
170 | 0x1p+0 0x1p+0 | assert 2110
173 | 0x1p+0 0x1p+0 | assert 2143
176 | 0x1p+0 0x1p+0 | assert 2176
179 | 0x1p+0 0x1p+0 | assert 2176 1598
182 | 0x1p+0 0x1p+0 | assert 2293
185 | 0x1p+0 0x1p+0 | assert 2338
188 | 0x1p+0 0x1p+0 | assert 2384
191 | 0x1p+0 0x1p+0 | assert 2416
194 | 0x1p+0 0x1p+0 | assert 2442
197 | 0x1p+0 0x1p+0 | assert 2474
200 | 0x1p+0 0x1p+0 | assert 2514
203 | 0x1p+0 0x1p+0 | assert 2571
206 | 0x1p-1 0x1p+0 | assert 2623
212 | 0x1p+0 0x1p+0 | assert 2110 2143
236 | 0x1p+0 0x1p+1 | assert 2813
239 | 0x1p+0 0x1p+1 | assert 2833
242 | 0x1p+0 0x1p+1 | assert 2853
245 | 0x1p+0 0x1p+1 | assert 2873
248 | 0x1p+1 0x1p+3 | assert 2905
251 | 0x1p+1 0x1p+3 | assert 2938
254 | 0x1p+1 0x1p+3 | assert 3022
257 | 0x1.8p+1 -1 | assert 3042
263 | 0x1p+0 0x1p+1 0x1p+0 0x1p+1 | assert 2813 2813
266 | 0x1p+0 0x1p+1 0x1p+0 0x1p+1 | assert 1532
287 | 0x1p+0 0x1p+1 | assert 1491
)";

// The lines also show how composites are built. Slot 179 reports the line of 176 and then that of
// 167, tangent before reciprocal; 212 reports those of 170 and 173; the complex add, 263, reports
// the line of 236 twice, once for each part.
TEST(RTMath, ExtendedVariants) { EXPECT_CASES(kExtended); }

// ---- a table of expected results written apart from this code ----

TEST(RTMath, IndependentTable) {
    std::string text = ReadHostFile(RTMATH_CASES);
    // Fatal and with the path, so that a missing file is not taken for a table without cases; the
    // count below catches one that holds nothing but comments.
    ASSERT_FALSE(text.empty()) << "cannot read " << RTMATH_CASES;
    int count = 0;
    EXPECT_EQ(RunCases(text, &count), "");
    EXPECT_GT(count, 0);
}

// ---- generated code calling one slot of each family ----

// What a generated chunk keeps of each call: the registers the callee must
// keep, ESP before and after, EAX, and the x87 environment after the call.
struct AfterCall {
    // Generated code stores into these fields by absolute address, so the objects must stay where
    // they are until the chunk has run.
    uint32_t ebx, esi, edi, ebp, espBefore, espAfter, eax;
    // 28 bytes, the size of the x87 environment in 32-bit protected mode, with each 16-bit
    // register in the low half of its word. That is why the checks mask with 0xFFFF.
    uint32_t env[7];  // fnstenv: control word, status word, tag word, ...
};

TEST(RTMath, GeneratedCodeCallsOneSlotOfEachFamily) {
    using namespace codegen;
    constexpr size_t kCalls = sizeof kFamilies / sizeof kFamilies[0];
    // Sized once and not resized later: the addresses of their elements are built into the
    // generated code, and a reallocation would leave it writing to freed memory. cells is filled
    // by the chunk, expect by direct calls with the same operands.
    std::vector<Cells> cells(kCalls), expect(kCalls);
    std::vector<AfterCall> after(kCalls);
    std::vector<int32_t> slots(kCalls);
    // Addresses go into the code as 32-bit values, which keeps a pointer whole only in a 32-bit
    // process.
    auto addr = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };

    Emitter e;
    Label chunk = e.NewLabel();
    e.Bind(chunk);
    for (size_t i = 0; i < kCalls; ++i) {
        const Family& f = kFamilies[i];
        // Rotates the precision with the row: row 0 calls slot 51 (single), row 1 slot 55
        // (double), row 2 slot 59 (extended).
        int32_t slot = slots[i] = f.base + static_cast<int32_t>(i % 3);
        Shape s = ShapeOf(f.form);
        std::vector<Ext> operands;
        for (int k = 0; k < s.operands * s.parts; ++k) operands.push_back(k % 2 ? 0.25L : 0.75L);
        // The default 0.25 would be cut to the exponent 0, which scales by 1 and would not show
        // whether the exponent arrived.
        if (f.form == Form::scale) operands[1] = 3;
        SetOperands(slot, cells[i], operands);
        SetOperands(slot, expect[i], operands);

        // Operand addresses first, then result addresses, the order in which Invoke passes them.
        std::vector<Arg> args;
        for (int o = 0; o < s.operands; ++o) args.push_back(Arg::Imm(addr(cells[i].in[o])));
        for (int r = 0; r < s.results; ++r) args.push_back(Arg::Imm(addr(cells[i].out[r])));
        // Changes every three rows while the precision changes every row, so over nine rows each
        // of the three call forms meets each precision.
        SlotCall form = static_cast<SlotCall>((i / 3) % 3);
        // The row number is part of each value, so a register still holding what the previous call
        // left is not mistaken for one that was kept.
        e.MovImm(Reg::ebx, 0x0B0B0000u + static_cast<uint32_t>(i));
        e.MovImm(Reg::esi, 0x05150000u + static_cast<uint32_t>(i));
        e.MovImm(Reg::edi, 0x0D1D0000u + static_cast<uint32_t>(i));
        // Taken before the arguments go on the stack, so that equality with espAfter shows the
        // call removed exactly what it had put there.
        e.Store(Mem::Absolute(addr(&after[i].espBefore)), Reg::esp);
        // The argument list is a braced list, whose length is fixed at compile time, hence one
        // call for each count. The forms need from one address (a predicate) to four (two
        // operands, two results).
        switch (args.size()) {
            case 1: CallSlotCdecl(e, static_cast<uint32_t>(slot), {args[0]}, form); break;
            case 2: CallSlotCdecl(e, static_cast<uint32_t>(slot), {args[0], args[1]}, form); break;
            case 3: CallSlotCdecl(e, static_cast<uint32_t>(slot), {args[0], args[1], args[2]}, form); break;
            default: CallSlotCdecl(e, static_cast<uint32_t>(slot), {args[0], args[1], args[2], args[3]}, form); break;
        }
        // EAX is saved ahead of the rest, while it still holds the routine's answer.
        e.Store(Mem::Absolute(addr(&after[i].eax)), Reg::eax);
        e.Store(Mem::Absolute(addr(&after[i].espAfter)), Reg::esp);
        e.Store(Mem::Absolute(addr(&after[i].ebx)), Reg::ebx);
        e.Store(Mem::Absolute(addr(&after[i].esi)), Reg::esi);
        e.Store(Mem::Absolute(addr(&after[i].edi)), Reg::edi);
        e.Store(Mem::Absolute(addr(&after[i].ebp)), Reg::ebp);
        e.Fnstenv(Mem::Absolute(addr(after[i].env)));
    }
    ReturnZero(e, ChunkReturn::ret);

    ReportRecorder rec;
    // Filled with ones so that the zero expected in out[4] must have been written by the chunk's
    // return.
    uint32_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1}, dsAddress = 0;
    RunGeneratedChunk(e, chunk, out, &dsAddress);
    EXPECT_EQ(out[4], 0u);
    for (size_t i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(slots[i]);
        // The same slot called from C++ gives the reference, so this test checks the calling
        // sequence and leaves the arithmetic to the others. The recorder is still alive here and
        // takes in the reports of extended slots from both calls; they are not compared.
        Invoke(slots[i], expect[i]);
        EXPECT_EQ(after[i].ebx, 0x0B0B0000u + i);
        EXPECT_EQ(after[i].esi, 0x05150000u + i);
        EXPECT_EQ(after[i].edi, 0x0D1D0000u + i);
        // EBP holds the address RunGeneratedChunk handed back, and the generated code after the
        // call goes on relying on it.
        EXPECT_EQ(after[i].ebp, dsAddress);
        EXPECT_EQ(after[i].espAfter, after[i].espBefore);
        // The value FNINIT sets: exceptions masked, 64-bit precision, rounding to nearest. A
        // routine that changes rounding or precision for its own work has to restore it.
        EXPECT_EQ(after[i].env[0] & 0xFFFF, 0x37Fu);   // control word
        // Two bits for each of the eight registers, 11 meaning empty. A value left behind would
        // use up a place at each call until the x87 stack overflowed.
        EXPECT_EQ(after[i].env[2] & 0xFFFF, 0xFFFFu);  // tag word: the stack is empty
        // Byte for byte over both cells, so guard bytes and NaN bits count too, and a result an
        // extended slot leaves alone must be untouched on both sides.
        EXPECT_EQ(std::memcmp(cells[i].out, expect[i].out, sizeof cells[i].out), 0);
        // For the other forms the routine returns nothing, and EAX may hold anything.
        if (ShapeOf(FamilyOfSlot(slots[i]).form).answers) {
            EXPECT_EQ(static_cast<int32_t>(after[i].eax), expect[i].answer);
        }
    }
}

}  // namespace
