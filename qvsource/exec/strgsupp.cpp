// Format and scan, the grammar and the formatting side (strgsupp.h): the one
// specifier parser and format walker, the '[' sets, the argument classes,
// the checker, the size estimate, the default format, the formatting engine
// FormatToStream and the slots Format Into String (565), Format Into File
// (404) and the single-value formatter (571).
#include "qvsource/exec/strgsupp.h"

#include <cmath>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/support.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/units.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/strgsupp_int.h"

using namespace strgsupp;

namespace {

constexpr int32_t kNumberBufferSize = 1024;
constexpr int32_t kScratchText = 512;  // Format Into String's texts up to this are formatted on the stack
constexpr int32_t kMaxLabel = 255;
constexpr int64_t kMaxCount = 0x7FFFFFFF;

inline uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c | 0x20) : c; }

// Decimal digits at *p, saturated at 0x7FFFFFFF.
int32_t ReadCount(const uint8_t** p, const uint8_t* end) {
    int64_t v = 0;
    const uint8_t* q = *p;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
        if (v > kMaxCount) v = kMaxCount;
    }
    *p = q;
    return static_cast<int32_t>(v);
}

uint8_t ReadEscaped(const uint8_t** p, const uint8_t* end) {
    ConstCStr q = reinterpret_cast<ConstCStr>(*p);
    uint8_t c = ParseEscChar(&q, reinterpret_cast<ConstCStr>(end));
    *p = reinterpret_cast<const uint8_t*>(q);
    return c;
}

// The set after '[' (at p): an optional '^', an optional ']' that is a
// member, then members (bytes or escapes) up to the closing ']'.
void ParseSet(const uint8_t* p, const uint8_t* end, FmtSpec* specifier) {
    const uint8_t* q = p;
    if (q < end && *q == '^') ++q;
    if (q < end && *q == ']') ++q;
    while (q < end && *q != ']') {
        if (*q == '\\') ReadEscaped(&q, end);
        else ++q;
    }
    specifier->conv = '[';
    specifier->setText = p;
    specifier->setEnd = q;
    specifier->end = q < end ? q + 1 : end;
}

}  // namespace

// ---- the grammar ----

void ParseFmtSpec(const uint8_t* p, const uint8_t* end, FmtGrammar grammar, FmtSpec* specifier) {
    // Field by field: a whole-record clear costs more than the parse.
    specifier->width = 0;
    specifier->precision = -1;
    specifier->minus = specifier->plus = specifier->zero = specifier->caret = false;
    specifier->label = false;
    specifier->labelText = nullptr;
    specifier->labelLen = 0;
    specifier->length = 0;
    specifier->conv = 0;
    specifier->setText = specifier->setEnd = nullptr;
    if (grammar == FmtGrammar::format) {
        for (; p < end; ++p) {
            if (*p == '-') specifier->minus = true;
            else if (*p == '+') specifier->plus = true;
            else if (*p == '0') specifier->zero = true;
            else if (*p == '^') specifier->caret = true;
            else break;
        }
    } else if (p < end && *p == '-') {
        specifier->minus = true;
        ++p;
    }
    specifier->width = ReadCount(&p, end);
    if (p < end && *p == '.') {
        ++p;
        specifier->precision = ReadCount(&p, end);
    }
    if (grammar == FmtGrammar::format && p < end && *p == '{') {
        const uint8_t* q = ++p;
        while (q < end && *q != '}') ++q;
        specifier->label = true;
        specifier->labelText = p;
        specifier->labelLen = static_cast<int32_t>(q - p);
        p = q < end ? q + 1 : end;
    }
    if (p < end && (*p == 'l' || *p == 'L' || *p == 'h')) specifier->length = *p++;
    if (p == end) {
        specifier->end = end;  // cut off: conv stays 0
        return;
    }
    if (*p == '[') {
        ParseSet(p + 1, end, specifier);
        return;
    }
    specifier->conv = *p;
    specifier->end = p + 1;
}

void NextFmtItem(const uint8_t* p, const uint8_t* end, FmtGrammar grammar, bool valueLeft, FmtItem* item) {
    item->escaped = false;
    item->count = 1;
    item->bytes = p;
    item->byte = *p;
    // A two-byte character (never '%' or '\') begins with a byte of 128 or more.
    int32_t n = *p < 0x80 ? 1 : NextCharOffset(p, 0, 0);
    if (n >= 2) {
        if (n > end - p) n = static_cast<int32_t>(end - p);
        item->kind = kFmtLiteral;
        item->count = n;
        item->next = p + n;
        return;
    }
    if (*p == '\\') {
        const uint8_t* q = p;
        item->byte = ReadEscaped(&q, end);
        item->kind = kFmtLiteral;
        item->escaped = true;
        item->bytes = &item->byte;
        item->next = q;
        return;
    }
    if (*p != '%') {
        item->kind = kFmtLiteral;
        item->next = p + 1;
        return;
    }
    const uint8_t* q = p + 1;
    item->kind = kFmtPercent;
    item->byte = '%';
    if (q == end) {
        item->next = end;
        return;
    }
    if (*q == '%') {
        item->next = q + 1;
        return;
    }
    ConstCStr d = reinterpret_cast<ConstCStr>(q);
    uint8_t dp = 0;
    // A directive starts with ';' or a punctuation character (an escape's
    // backslash among them): no letter or digit needs the full reading.
    uint8_t c = *q;
    bool punct = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    if (punct && ParseDecPtSpec(&d, reinterpret_cast<ConstCStr>(end), &dp)) {
        item->kind = kFmtDirective;
        item->byte = dp;
        item->next = reinterpret_cast<const uint8_t*>(d);
        return;
    }
    if (!valueLeft) {
        item->next = q;
        return;
    }
    ParseFmtSpec(q, end, grammar, &item->specifier);
    item->kind = kFmtSpec;
    item->next = item->specifier.end;
}

void BuildScanCharSet(const FmtSpec& specifier, ScanCharSet* set) {
    bool in[256] = {};
    const uint8_t* q = specifier.setText;
    const uint8_t* e = specifier.setEnd;
    bool negate = q < e && *q == '^';
    if (negate) ++q;
    int32_t prev = -1;
    bool first = true;
    while (q < e) {
        // A '-' that is neither the first member nor the last is a range.
        if (!first && *q == '-' && prev >= 0 && q + 1 < e) {
            ++q;
            int32_t hi = *q == '\\' ? ReadEscaped(&q, e) : *q++;
            for (int32_t c = prev; c <= hi; ++c) in[c] = true;
            prev = hi;
            continue;
        }
        uint8_t c = *q == '\\' ? ReadEscaped(&q, e) : *q++;
        in[c] = true;
        prev = c;
        first = false;
    }
    for (int32_t c = 0; c < 256; ++c) set->accepts[c] = in[c] != negate;
}

// ---- arguments ----

namespace strgsupp {

TextView StringText(const ArgRef& a) {
    TextView t{nullptr, 0};
    if (a.cls == ArgClass::string) {
        LStrHandle h = LoadWord<LStrHandle>(a.data);
        if (h && *h && (*h)->cnt > 0) t = {(*h)->str, (*h)->cnt};
    } else if (a.cls == ArgClass::slice) {
        StrSlice s;
        memcpy(&s, a.data, sizeof s);
        if (s.bytes && s.length > 0) t = {s.bytes, s.length};
    }
    return t;
}

int32_t EnumCount(const ArgRef& a) { return TDGetU16(a.td, 4); }

uint32_t EnumIndex(const ArgRef& a) {
    uint32_t v = 0;
    ConvertNum(static_cast<NumKind>(a.code & 0x0F), a.data, kNumU32, &v);
    return v;
}

bool IsStringKindForCheck(ArgClass c) {
    return c == ArgClass::string || c == ArgClass::slice || c == ArgClass::path;
}

bool IsLetterConversion(uint8_t c, const char* letters) {
    c = Lower(c);
    for (; *letters; ++letters)
        if (c == static_cast<uint8_t>(*letters)) return true;
    return false;
}

}  // namespace strgsupp

// ---- the checker ----

namespace {

// 0 when the specifier fits the argument, else 81 or 82.
// The argument's type alone decides (its data is never read).
MgErr CheckSpec(const FmtSpec& sp, const ArgRef& a) {
    uint32_t code = a.code;
    ArgClass c = ClassOfCode(code);
    if (sp.label && !TDIsUnitCode(code)) return fmtTypeMismatch;
    if (sp.length == 'h') return fmtBadConversion;  // 'h' is no length letter here
    if (sp.conv == 0) return noErr;                 // cut off by the end: every engine takes it
    bool text = IsStringKindForCheck(c) || c == ArgClass::enumeration || c == ArgClass::boolean;
    if (sp.conv == '[') return text ? noErr : fmtTypeMismatch;
    if (IsLetterConversion(sp.conv, "bdefgopux"))
        return TDIsNumericCode(code) || code == tc::Boolean ? noErr : fmtTypeMismatch;
    if (Lower(sp.conv) == 's') return text ? noErr : fmtTypeMismatch;
    return fmtBadConversion;
}

// The argument a checked specifier takes, with a null block standing for
// an argument of no type.
ArgRef CheckedArg(FormatArgBlock* args, int32_t i) { return args ? PairArg(args->args, i) : ArgRef{}; }

void SetIndex(FormatArgBlock* args, int32_t v) {
    if (args) memcpy(&args->index, &v, sizeof v);
}

}  // namespace

namespace {

int64_t SpecEstimate(const FmtSpec& sp, const ArgRef& a);

// The checker's walk. With estimate, the size estimate of the same walk as
// well (a format that passes takes a value at every specifier), so that
// Format Into String reads its format once before formatting.
MgErr CheckWalk(const uint8_t* fmt, int32_t fmtLen, int32_t n, FormatArgBlock* args, int64_t* estimate) {
    SetIndex(args, 0);
    const uint8_t* p = fmt;
    const uint8_t* end = fmt ? fmt + (fmtLen > 0 ? fmtLen : 0) : nullptr;
    int32_t count = 0;
    int64_t total = 0;
    while (p < end) {
        FmtItem it;
        NextFmtItem(p, end, FmtGrammar::format, true, &it);
        p = it.next;
        if (it.kind != kFmtSpec) {
            total += it.kind == kFmtLiteral ? it.count : it.kind == kFmtPercent ? 1 : 0;
            continue;
        }
        if (++count > n) return fmtTooManySpecs;
        ArgRef a = CheckedArg(args, count - 1);
        MgErr err = CheckSpec(it.specifier, a);
        if (err) {
            SetIndex(args, count);
            return err;
        }
        if (estimate) total += SpecEstimate(it.specifier, a);
    }
    if (estimate) *estimate = total;
    return count < n ? fmtTooFewSpecs : noErr;
}

}  // namespace

MgErr FormatCheckSpecText(const uint8_t* fmt, int32_t fmtLen, int32_t n, FormatArgBlock* args) {
    return CheckWalk(fmt, fmtLen, n, args, nullptr);
}

MgErr FormatCheckSpecs(int32_t ignored, LStrHandle fmt, int32_t n, FormatArgBlock* args, int32_t continueFlag) {
    (void)ignored;
    (void)continueFlag;
    TextView t = HandleText(fmt);
    return FormatCheckSpecText(t.bytes, t.len, n, args);
}

// ---- numbers ----

namespace {

// A value as a DBL; *beyond: an extended value outside the DBL's range
// (infinite, or not zero but 0 as a DBL). An extended value is read from
// its bits as the number text reads it, so that encodings the x87 refuses
// (an integer bit of 0 under a non-zero exponent) give the value that is
// printed, not a NaN.
double ValueAsDbl(NumKind k, const void* data, bool* beyond) {
    double x = 0;
    *beyond = false;
    if (!data || NumKindClass(k) == kNumClassNone) return 0;
    if (k == kNumDbl || k == kNumCDbl) {
        memcpy(&x, data, sizeof x);
        return x;
    }
    if (k != kNumExt && k != kNumCExt) {
        ConvertNum(k, data, kNumDbl, &x);
        return x;
    }
    uint64_t m;
    uint16_t se;
    memcpy(&m, data, 8);
    memcpy(&se, static_cast<const uint8_t*>(data) + 8, 2);
    int32_t be = se & 0x7FFF;
    bool neg = (se & 0x8000) != 0;
    if (be == 0x7FFF) {
        *beyond = true;
        return (m << 1) ? NAN : neg ? -INFINITY : INFINITY;
    }
    long double v = std::ldexp(static_cast<long double>(m), (be ? be : 1) - 16383 - 63);
    // Stored, so that the value is a DBL wherever it is used: an x87
    // register would keep the extended range.
    volatile double d = static_cast<double>(neg ? -v : v);
    *beyond = std::isinf(d) || (d == 0 && m != 0);
    return d;
}

}  // namespace

// Powers of ten from 10^-kPow10Span to 10^kPow10Span, near enough to tell on
// which side of one a value lies away from it.
constexpr int32_t kPow10Span = 308;
struct Pow10Table {
    double v[2 * kPow10Span + 2];
};
constexpr Pow10Table MakePow10() {
    Pow10Table t{};
    double up = 1, down = 1;
    for (int32_t i = 0; i <= kPow10Span; ++i) {
        t.v[kPow10Span + i] = up;
        t.v[kPow10Span - i] = down;
        if (i < kPow10Span) up *= 10;
        down /= 10;
    }
    t.v[2 * kPow10Span + 1] = __builtin_huge_val();
    return t;
}
constexpr Pow10Table kPow10 = MakePow10();

// log10 a truncated toward zero, for a finite a > 0, as the library's
// log10 gives it: values near a power of ten are left to log10 itself.
int32_t TruncLog10(double a) {
    if (a >= 1e-300 && a <= 1e300) {
        uint64_t bits;
        memcpy(&bits, &a, sizeof bits);
        int32_t e2 = static_cast<int32_t>(bits >> 52 & 0x7FF) - 1023;  // a is normal here
        int32_t k = (e2 * 78913) >> 18;  // floor(e2 log10 2), within one
        while (k > -kPow10Span && a < kPow10.v[kPow10Span + k]) --k;
        while (k < kPow10Span && a >= kPow10.v[kPow10Span + k + 1]) ++k;
        constexpr double kBand = 1e-9;
        if (a > kPow10.v[kPow10Span + k] * (1 + kBand) && a < kPow10.v[kPow10Span + k + 1] * (1 - kBand))
            return a >= 1 ? k : k + 1;
    }
    // Stored first: x87 registers would carry log10's result in more bits.
    volatile double l = std::log10(a);
    return static_cast<int32_t>(l);
}

int32_t DecimalExponentEstimate(NumKind kind, const void* data) {
    int32_t k = kind & 15;
    bool beyond = false;
    double x = ValueAsDbl(k, data, &beyond);
    // An extended value beyond the DBL's range, large or small, is written
    // with an exponent of up to four digits.
    if (beyond) return 7;
    if (x == 0) return 1;
    if (std::isinf(x) || std::isnan(x)) return k == kNumExt || k == kNumCExt ? 7 : 3;
    int32_t t = TruncLog10(std::fabs(x));
    return t > 0 ? t : t - 1;
}

Bool32 FormatWantsExponent(NumKind kind, const void* data, int32_t precision) {
    int32_t p = precision < 0 ? 6 : precision > 63 ? 63 : precision;
    int32_t k = kind & 15;
    if (NumKindClass(k) == kNumClassComplex && data) {
        int32_t e = DecimalExponentEstimate(k - 3, static_cast<const uint8_t*>(data) + NumKindSize(k) / 2);
        if (e < -4 || e > p) return 1;
    }
    int32_t e = DecimalExponentEstimate(k, data);
    return e < -4 || e > p ? 1 : 0;
}

namespace strgsupp {

// The value a number specifier prints: the argument's own, or converted to
// the unit of an accepted label; and the text that follows it.
void PrepareNumber(const FmtSpec& sp, const ArgRef& a, NumArg* n) {
    n->kind = static_cast<NumKind>(a.code & 0x0F);
    n->value = a.data;
    n->units = a.cls == ArgClass::unitNumber;
    n->accepted = false;
    n->prefix = kNoExponent;
    n->tailLen = 0;
    if (a.cls == ArgClass::boolean) {
        uint32_t v = LoadWord<uint8_t>(a.data) ? 1 : 0;
        memcpy(n->scratch, &v, sizeof v);
        n->kind = kNumU32;
        n->value = n->scratch;
    }
    if (!n->units || !sp.label || sp.labelLen == 0) return;
    int32_t len = sp.labelLen > kMaxLabel ? kMaxLabel : sp.labelLen;
    char label[kMaxLabel + 1];
    memcpy(label, sp.labelText, static_cast<size_t>(len));
    label[len] = 0;
    double offset = 0, scale = 1;
    int32_t prefix = kUnitNoPrefixExponent;
    if (MatchUnitText(label, &offset, &scale, a.td, &prefix)) {
        bool complex = NumKindClass(n->kind) == kNumClassComplex;
        NumKind to = complex ? kNumCDbl : kNumDbl;
        double v[2] = {0, 0};
        ConvertNum(n->kind, a.data, to, v);
        v[0] = v[0] / scale - offset;
        v[1] = v[1] / scale;
        memcpy(n->scratch, v, sizeof v);
        n->kind = to;
        n->value = n->scratch;
        n->accepted = true;
        n->prefix = prefix;
        memcpy(n->tail, sp.labelText, static_cast<size_t>(len));
        n->tailLen = len;
    } else {
        n->tail[0] = '?';
        int32_t kept = len > kMaxLabel - 1 ? kMaxLabel - 1 : len;
        memcpy(n->tail + 1, sp.labelText, static_cast<size_t>(kept));
        n->tailLen = kept + 1;
    }
}

// The NumToTextDecPt code of a number specifier; *real: whether the code
// prints the value itself (not its integer conversion), so that units show.
int32_t NumberCode(const FmtSpec& sp, NumKind kind, const void* value, bool* real) {
    uint8_t conv = sp.conv ? Lower(sp.conv) : 'f';
    int64_t prec = sp.precision;
    *real = true;
    switch (conv) {
        case 'd': *real = false; return kDispDec;
        case 'u': *real = false; return kDispUDec;
        case 'x': *real = false; return kDispHex;
        case 'o': *real = false; return kDispOct;
        case 'b': *real = false; return kDispBin;
        case 'p': return static_cast<int32_t>((prec < 0 ? 7 : prec + 1 > 31 ? 31 : prec + 1) + 99);
        default: break;
    }
    bool exponent = conv == 'e' || (conv == 'g' && FormatWantsExponent(kind, value, sp.precision));
    if (!exponent) return static_cast<int32_t>(prec < 0 ? -6 : prec > 63 ? -63 : -prec);
    int32_t code = static_cast<int32_t>(prec < 0 ? 7 : prec + 1 > 63 ? 63 : prec + 1);
    if (sp.caret) code = code + 130 > kDispEngLast ? kDispEngLast : code + 130;
    return code;
}

}  // namespace strgsupp

// ---- the size estimate ----

namespace {

int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Bytes the unit text after a number may take.
int64_t UnitTailBound(const FmtSpec& sp, const ArgRef& a) {
    int64_t label = sp.label ? sp.labelLen : 0;
    int64_t own = UnitCodesToCStr(reinterpret_cast<const UnitCodeList*>(a.td + 4), nullptr);
    return Max64(label, own) + 3;
}

int64_t PathTextLength(const ArgRef& a) {
    Path p = LoadWord<Path>(a.data);
    if (!p) return 0;
    LStr probe;
    probe.cnt = -1;
    FPathToText(p, &probe);
    return probe.cnt > 0 ? probe.cnt : 0;
}

int64_t NumberEstimate(const FmtSpec& sp, const ArgRef& a, int64_t width, int64_t plus) {
    NumArg num;
    if (a.cls == ArgClass::number) {  // the common case: the value itself
        num.kind = static_cast<NumKind>(a.code);
        num.value = a.data;
        num.units = false;
    } else {
        PrepareNumber(sp, a, &num);
    }
    uint8_t conv = sp.conv ? Lower(sp.conv) : 'f';
    bool complex = num.kind >= kNumCSgl && num.kind <= kNumCExt;
    bool is64 = num.kind == kNumI64 || num.kind == kNumU64;
    int64_t prec = sp.precision;
    int64_t est;
    bool units = num.units;
    if (conv == 'b') {
        est = Max64(width, 64 + plus);
        units = false;
    } else if (conv == 'd' || conv == 'o' || conv == 'u' || conv == 'x') {
        est = Max64(width, (is64 ? 22 : 16) + plus);
        units = false;
    } else if (conv == 'e' || conv == 'p') {
        int64_t q = prec < 0 ? 7 : prec + 1;
        // Engineering and SI forms carry up to three digits before the point.
        est = Max64(width, q + (conv == 'p' || sp.caret ? 10 : 8) + plus);
    } else {
        int64_t digits = prec < 0 ? 6 : prec;
        int64_t k = digits + 3 + (sp.caret ? 2 : 0);
        if (complex) {
            const uint8_t* im = static_cast<const uint8_t*>(num.value) + NumKindSize(num.kind) / 2;
            k += 8 + std::abs(DecimalExponentEstimate(num.kind - 3, im)) + digits;
        }
        est = Max64(width, k + 1 + std::abs(DecimalExponentEstimate(num.kind, num.value)) + plus);
    }
    if (complex) est = 2 * est + 5;
    if (complex && num.accepted && num.prefix != kUnitNoPrefixExponent && conv != 'd' && conv != 'o' &&
        conv != 'u' && conv != 'x' && conv != 'b') {
        // Given the label's prefix, an SI or engineering complex value shows
        // both parts at the real part's exponent: the imaginary part's
        // digits are as many as the two magnitudes differ, up to the number
        // buffer.
        bool real = true;
        int32_t code = NumberCode(sp, num.kind, num.value, &real);
        if ((code >= kDispSIFirst && code <= kDispSILast) || (code >= kDispEngFirst && code <= kDispEngLast))
            est = Max64(width, kNumberBufferSize - 1 + plus);
    }
    if (units) est += UnitTailBound(sp, a);
    return est;
}

int64_t SpecEstimate(const FmtSpec& sp, const ArgRef& a) {
    int64_t width = sp.width, plus = sp.plus ? 1 : 0;
    bool textConv = sp.conv == '[' || Lower(sp.conv) == 's';
    switch (a.cls) {
        case ArgClass::none: return 0;
        case ArgClass::string:
        case ArgClass::slice: return Max64(width, StringText(a).len + plus);
        case ArgClass::path: return Max64(width, PathTextLength(a) + plus);
        case ArgClass::enumeration:
            if (textConv) return Max64(width, TDSize(a.td) + plus);
            break;
        default: break;
    }
    return NumberEstimate(sp, a, width, plus);
}

}  // namespace

namespace {

int64_t EstimateValues(const FmtValues& v, const uint8_t* fmt, int32_t fmtLen) {
    const uint8_t* p = fmt;
    const uint8_t* end = fmt ? fmt + (fmtLen > 0 ? fmtLen : 0) : nullptr;
    int64_t total = 0;
    int32_t taken = 0;
    while (p < end) {
        FmtItem it;
        NextFmtItem(p, end, FmtGrammar::format, v.ValueLeft(taken), &it);
        p = it.next;
        if (it.kind == kFmtLiteral) total += it.count;
        else if (it.kind == kFmtPercent) total += 1;
        else if (it.kind == kFmtSpec) total += SpecEstimate(it.specifier, v.Arg(taken++));
    }
    return total;
}

}  // namespace

int64_t FormatSizeEstimate(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, int32_t n) {
    FmtValues v = n > 0 ? FmtValues::Pairs(static_cast<const FormatArgPair*>(data), n) : FmtValues::Single(td, data);
    return EstimateValues(v, fmt, fmtLen);
}

// ---- the default format ----

int32_t FormatDefaultSpecs(uint8_t* out, const FormatArgPair* pairs, int32_t n) {
    int32_t len = 0;
    for (int32_t i = 0; i < n; ++i) {
        FormatArgPair p;
        memcpy(&p, pairs + i, sizeof p);
        uint32_t code = p.td ? TDCode(TDSkipNamed(p.td).Get()) : 0;
        ArgClass c = ClassOfCode(code);
        char conv;
        if (IsStringKindForCheck(c) || c == ArgClass::boolean || c == ArgClass::enumeration) {
            conv = 's';
        } else if (code >= tc::I8 && code <= tc::U64) {
            conv = 'd';
        } else if (c == ArgClass::number || c == ArgClass::unitNumber) {
            conv = 'f';
        } else {
            // No conversion of its own: it takes "%s", which prints nothing,
            // so that the arguments after it keep theirs.
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "FormatDefaultSpecs: no default format for type 0x%lx",
                      static_cast<unsigned long>(code));
            conv = 's';
        }
        out[len++] = '%';
        out[len++] = static_cast<uint8_t>(conv);
        if (i + 1 < n) out[len++] = ' ';
    }
    return len;
}

// ---- the formatting engine ----

namespace {

struct Writer {
    ByteStream* s;
    bool lineEnds;
    MgErr err = noErr;

    bool Bytes(const uint8_t* p, int32_t n) {
        if (!err && n > 0) err = s->WriteBytes(p, n);
        return !err;
    }
    bool Byte(uint8_t b) {
        if (!err) err = s->WriteByte(b);
        return !err;
    }
    bool Pad(uint8_t b, int64_t n) {
        if (!err && n > 0) err = s->Fill(b, static_cast<int32_t>(n > kMaxCount ? kMaxCount : n));
        return !err;
    }
    // A literal byte: a line end becomes the CR LF string with translation.
    bool Literal(uint8_t b) {
        if (lineEnds && b == 10) {
            if (gCRLFLStr && *gCRLFLStr) return Bytes((*gCRLFLStr)->str, (*gCRLFLStr)->cnt);
            return Bytes(reinterpret_cast<const uint8_t*>("\r\n"), 2);
        }
        return Byte(b);
    }
};

// One specifier's text of length L with the fill rules: the sign before
// zeros, '+' before every text that does not start with '-'.
void WriteField(Writer& w, const uint8_t* text, int32_t len, uint8_t pad, const FmtSpec& sp) {
    int64_t r = static_cast<int64_t>(sp.width) - len;
    bool neg = len > 0 && text[0] == '-';
    if (!sp.minus) {
        if (pad == '0' && neg) {
            w.Byte('-');
            ++text;
            --len;
        } else if (sp.plus && !neg) {
            if (pad == '0') w.Byte('+');
            --r;
        }
        w.Pad(pad, r);
        if (sp.plus && pad == ' ' && !neg) w.Byte('+');
    } else if (sp.plus && !neg) {
        w.Byte('+');
        --r;
    }
    w.Bytes(text, len);
    if (sp.minus) w.Pad(' ', r);
}

int32_t Limited(int32_t len, int32_t precision) { return precision > 0 && precision < len ? precision : len; }

// A string's text; with line-end translation a copy with CR LF line ends.
void WriteStringSpec(Writer& w, const FmtSpec& sp, const ArgRef& a) {
    TextView t = StringText(a);
    int32_t len = Limited(t.len, sp.precision);
    if (!w.lineEnds || len == 0) return WriteField(w, t.bytes, len, ' ', sp);
    UHandle h = DSNewHandle(len);
    if (!h) {
        w.err = mFullErr;
        return;
    }
    memcpy(*h, t.bytes, static_cast<size_t>(len));
    MgErr err = HLineEndsToCRLF(h, 0, 0, 0);
    if (err) w.err = err;
    else WriteField(w, *h, DSGetHandleSize(h), ' ', sp);
    DSDisposeHandle(h);
}

// A path's native text, with a fill of its own.
void WritePathSpec(Writer& w, const FmtSpec& sp, const ArgRef& a) {
    Path p = LoadWord<Path>(a.data);
    int32_t len = 0;
    LStr* text = nullptr;
    if (p) {
        LStr probe;
        probe.cnt = -1;
        FPathToText(p, &probe);
        text = reinterpret_cast<LStr*>(DSNewPtr(4 + (probe.cnt > 0 ? probe.cnt : 0)));
        if (!text) {
            w.err = mFullErr;
            return;
        }
        text->cnt = 0;
        FPathToText(p, text);
        len = Limited(text->cnt, sp.precision);
    }
    int64_t r = static_cast<int64_t>(sp.width) - len;
    if (!sp.minus) w.Pad(sp.zero ? '0' : ' ', r);
    if (text) w.Bytes(text->str, len);
    if (sp.minus) w.Pad(' ', r);
    if (text) DSDisposePtr(text);
}

ConstCStr PrefixName(int32_t exponent) {
    for (int32_t i = 0; i < kUnitPrefixCount; ++i)
        if (UnitPrefixExponents[i] == exponent) return UnitPrefixNames[i];
    return "";
}

// An SI or engineering number shown with a label's prefix leaves the prefix
// of the exponent it was shown in to the unit: the label's own prefix gives
// way to it, so that number and unit say the value ("1.5 V" for 1500 "mV").
void ReprefixLabel(NumArg* num, int32_t shown) {
    if (shown == num->prefix) return;
    uint8_t* t = num->tail;
    int32_t n = num->tailLen, lead = 0;
    while (lead < n && (t[lead] == ' ' || t[lead] == '\t')) ++lead;
    ConstCStr old = PrefixName(num->prefix);
    int32_t oldLen = static_cast<int32_t>(strlen(old));
    if (n - lead < oldLen || memcmp(t + lead, old, static_cast<size_t>(oldLen)) != 0) return;
    ConstCStr now = PrefixName(shown);
    int32_t nowLen = static_cast<int32_t>(strlen(now));
    int32_t rest = n - lead - oldLen;
    if (lead + nowLen + rest > static_cast<int32_t>(sizeof num->tail)) return;
    memmove(t + lead + nowLen, t + lead + oldLen, static_cast<size_t>(rest));
    memcpy(t + lead, now, static_cast<size_t>(nowLen));
    num->tailLen = lead + nowLen + rest;
}

void WriteNumberSpec(Writer& w, const FmtSpec& sp, const ArgRef& a, uint8_t dp) {
    NumArg num;
    PrepareNumber(sp, a, &num);
    bool real = true;
    int32_t code = NumberCode(sp, num.kind, num.value, &real);
    bool unitsShown = num.units && real;
    bool scaledForm = (code >= kDispSIFirst && code <= kDispSILast) || (code >= kDispEngFirst && code <= kDispEngLast);
    int32_t prefix = num.prefix;
    int32_t* prefixArg = scaledForm && unitsShown && num.accepted && prefix != kUnitNoPrefixExponent ? &prefix : nullptr;
    char buf[kNumberBufferSize];
    int32_t len = NumToTextDecPt(num.value, num.kind, code, buf, kNumberBufferSize, dp, prefixArg);
    if (prefixArg) ReprefixLabel(&num, prefix);
    WriteField(w, reinterpret_cast<const uint8_t*>(buf), len, sp.zero ? '0' : ' ', sp);
    if (!unitsShown) return;
    w.Byte(' ');
    if (num.tailLen > 0) {
        w.Bytes(num.tail, num.tailLen);
    } else if (!w.err) {
        MgErr err = noErr;
        UnitCodesToStream(reinterpret_cast<const UnitCodeList*>(a.td + 4), w.s, &err);
        w.err = err;
    }
}

void WriteSpec(Writer& w, const FmtSpec& sp, const ArgRef& a, uint8_t dp) {
    bool textConv = sp.conv == '[' || Lower(sp.conv) == 's';
    switch (a.cls) {
        case ArgClass::none: return;
        case ArgClass::string:
        case ArgClass::slice: return WriteStringSpec(w, sp, a);
        case ArgClass::path: return WritePathSpec(w, sp, a);
        case ArgClass::enumeration:
            if (textConv) {
                int32_t count = EnumCount(a);
                if (count == 0) return;  // no item to name
                uint32_t i = EnumIndex(a);
                ConstPStr name = TDEnumItem(a.td, i < static_cast<uint32_t>(count) ? static_cast<int32_t>(i) : count - 1);
                return WriteField(w, name + 1, Limited(name[0], sp.precision), ' ', sp);
            }
            break;
        case ArgClass::boolean:
            if (textConv) {
                bool on = LoadWord<uint8_t>(a.data) != 0;
                const char* word = on ? "TRUE" : "FALSE";
                int32_t len = Limited(on ? 4 : 5, sp.precision);
                return WriteField(w, reinterpret_cast<const uint8_t*>(word), len, ' ', sp);
            }
            break;
        default: break;
    }
    WriteNumberSpec(w, sp, a, dp);
}

// The checker and the estimate riding along with the engine: Format Into
// String reads its format once for the three of them.
struct CheckAlong {
    int32_t n;
    FormatArgBlock* args;
    MgErr err = noErr;
    int32_t count = 0;
    int64_t estimate = 0;
    // false when the check fails (err set).
    bool Take(const FmtSpec& sp) {
        if (++count > n) {
            err = fmtTooManySpecs;
            return false;
        }
        ArgRef a = CheckedArg(args, count - 1);
        if ((err = CheckSpec(sp, a)) != noErr) {
            SetIndex(args, count);
            return false;
        }
        estimate += SpecEstimate(sp, a);
        return true;
    }
};

// The engine. With chk the format is checked as the checker checks it, and
// its size estimated, to its end, also past a write that did not fit; a
// check that fails stops it (chk->err).
int32_t RunFormat(const FmtValues& v, const uint8_t* fmt, int32_t fmtLen, ByteStream* s, MgErr* error,
                  bool lineEnds, CheckAlong* chk = nullptr) {
    if (error) *error = noErr;
    if (!s) {
        if (error) *error = mgArgErr;
        return -1;
    }
    if (chk) SetIndex(chk->args, 0);
    Writer w{s, lineEnds};
    int32_t start = s->Position();
    uint8_t dp = gDecimalPoint;
    const uint8_t* p = fmt;
    const uint8_t* end = fmt ? fmt + (fmtLen > 0 ? fmtLen : 0) : nullptr;
    const uint8_t* run = p;  // plain bytes not yet written, up to p
    int32_t taken = 0;
    while (p < end && (!w.err || chk)) {
        FmtItem it;
        NextFmtItem(p, end, FmtGrammar::format, chk || v.ValueLeft(taken), &it);
        bool plain = it.kind == kFmtLiteral && !it.escaped && !(lineEnds && it.byte == 10);
        if (chk) chk->estimate += it.kind == kFmtLiteral ? it.count : it.kind == kFmtPercent ? 1 : 0;
        if (plain) {
            p = it.next;
            continue;
        }
        w.Bytes(run, static_cast<int32_t>(p - run));
        switch (it.kind) {
            case kFmtLiteral: w.Literal(it.byte); break;
            case kFmtPercent: w.Byte('%'); break;
            case kFmtDirective: dp = it.byte; break;
            case kFmtSpec:
                if (chk && !chk->Take(it.specifier)) return -1;
                if (!w.err) WriteSpec(w, it.specifier, v.Arg(taken), dp);
                ++taken;
                break;
        }
        p = run = it.next;
    }
    w.Bytes(run, static_cast<int32_t>(p - run));
    if (chk && chk->count < chk->n) {
        chk->err = fmtTooFewSpecs;
        return -1;
    }
    if (w.err) {
        if (error) *error = w.err;
        return -1;
    }
    return s->Position() - start;
}

}  // namespace

int32_t FormatToStream(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, ByteStream* stream,
                       int32_t n, MgErr* error, Bool32 lineEnds) {
    FmtValues v = n > 0 ? FmtValues::Pairs(static_cast<const FormatArgPair*>(data), n) : FmtValues::Single(td, data);
    return RunFormat(v, fmt, fmtLen, stream, error, lineEnds != 0);
}

uint8_t* FormatIntoBuffer(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, uint8_t* buffer,
                          int32_t capacity, int32_t n) {
    MemByteStream s(buffer, capacity);
    MgErr err = noErr;
    int32_t written = FormatToStream(td, data, fmt, fmtLen, &s, n, &err, 0);
    return written < 0 ? buffer : buffer + written;
}

// ---- the slots' shared steps ----

namespace strgsupp {

bool DefaultFormat::Make(const FormatArgPair* pairs, int32_t n) {
    if (n <= 0) return true;
    if (n > kMaxCount / 3) return false;
    uint8_t* out = local_;
    if (3 * n > static_cast<int32_t>(sizeof local_)) {
        out = heap_ = DSNewPtr(3 * n);
        if (!out) return false;
    }
    len = FormatDefaultSpecs(out, pairs, n);
    bytes = out;
    return true;
}

DefaultFormat::~DefaultFormat() {
    if (heap_) DSDisposePtr(heap_);
}

MgErr OpenSlotFile(uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t operation, int32_t access,
                   FileRefnum* fd, uint32_t* opened) {
    *fd = nullptr;
    *opened = 0;
    if (!pathFlag) return FRefNumToFD(refnumOrPath, fd);
    uint32_t refnum = 0;
    MgErr err =
        OpenCreateReplaceNode(reinterpret_cast<Path>(static_cast<uintptr_t>(refnumOrPath)), operation, access, &refnum);
    if (err) return err;
    FRefNumToFD(refnum, fd);
    if (refnumOut) StoreWord(refnumOut, refnum);
    else *opened = refnum;
    return noErr;
}

}  // namespace strgsupp

namespace {

// Text arguments and format bytes that lie in the result's block would
// move or be overwritten as the result is resized and written: they are
// read instead from a copy of the block made before (SafeSource), through
// substitute slices.
class ResultAliases {
  public:
    ResultAliases(LStrHandle* result, LStrHandle h) : result_(result), h_(h) {
        block_ = reinterpret_cast<UHandle>(h);
        size_ = block_ ? DSGetHandleSize(block_) : 0;
    }
    ~ResultAliases() {
        if (subs_) DSDisposePtr(subs_);
    }
    ResultAliases(const ResultAliases&) = delete;
    ResultAliases& operator=(const ResultAliases&) = delete;

    // Whether anything the call reads lies in the result.
    bool Needed(const FmtValues& v, const uint8_t* fmt, const uint8_t* prefix) const {
        if (InBlock(fmt) || InBlock(prefix)) return true;
        int32_t count = v.single ? 1 : v.n;
        for (int32_t i = 0; i < count; ++i) {
            // Without a result handle only the result's own variable can be one.
            if (!h_ && (v.single ? v.data : LoadWord<FormatArgPair>(v.pairs + i).data) != result_) continue;
            if (Aliased(v, i)) return true;
        }
        return false;
    }
    // Reads everything from the copy (the whole block at copy); false when
    // out of memory.
    bool Redirect(const uint8_t* copy, FmtValues* v, const uint8_t** fmt, const uint8_t** prefix) {
        copy_ = copy;
        *fmt = Remap(*fmt);
        if (prefix) *prefix = Remap(*prefix);
        int32_t count = v->single ? 1 : v->n;
        int64_t bytes = static_cast<int64_t>(count) * (sizeof(FormatArgPair) + sizeof(StrSlice));
        if (bytes > kMaxCount) return false;
        subs_ = DSNewPtr(static_cast<int32_t>(bytes));
        if (!subs_) return false;
        auto* pairs = reinterpret_cast<FormatArgPair*>(subs_);
        auto* slices = reinterpret_cast<StrSlice*>(subs_ + count * sizeof(FormatArgPair));
        for (int32_t i = 0; i < count; ++i) {
            FormatArgPair p = v->single ? FormatArgPair{v->td, const_cast<void*>(v->data)} : LoadWord<FormatArgPair>(v->pairs + i);
            if (Aliased(*v, i)) {
                TextView t = StringText(v->Arg(i));
                slices[i] = StrSlice{t.len ? Remap(t.bytes) : nullptr, t.len, 1};
                p = FormatArgPair{kSliceTD, &slices[i]};
            }
            pairs[i] = p;
        }
        *v = v->single ? FmtValues::Single(pairs[0].td, pairs[0].data) : FmtValues::Pairs(pairs, count);
        return true;
    }
    UHandle Block() const { return block_; }
    int32_t Size() const { return size_; }

  private:
    static constexpr TD kSliceTD[4] = {4, 0, tc::StrSlice, 0};

    bool InBlock(const uint8_t* p) const { return block_ && p && p >= *block_ && p < *block_ + size_; }
    const uint8_t* Remap(const uint8_t* p) const { return InBlock(p) ? copy_ + (p - *block_) : p; }
    // The result itself (by its variable or its handle), or a slice into it.
    bool Aliased(const FmtValues& v, int32_t i) const {
        ArgRef a = v.Arg(i);
        if (a.cls == ArgClass::string)
            return a.data == static_cast<const void*>(result_) || (h_ && LoadWord<LStrHandle>(a.data) == h_);
        if (a.cls == ArgClass::slice) return InBlock(StringText(a).bytes);
        return false;
    }

    LStrHandle* result_;
    LStrHandle h_;
    UHandle block_;
    int32_t size_;
    const uint8_t* copy_ = nullptr;
    UPtr subs_ = nullptr;
};

// A failed check leaves an empty result with room for its count.
int32_t EmptyResult(LStrHandle* result, MgErr check) {
    LStrHandle h = LoadWord<LStrHandle>(result);
    MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(&h), 4);
    StoreWord(result, h);
    if (err) return err;
    (*h)->cnt = 0;
    return -check;
}

int32_t FormatValuesIntoBuffer(const FmtValues& v, const uint8_t* fmt, int32_t fmtLen, uint8_t* buffer,
                               int32_t capacity) {
    MemByteStream s(buffer, capacity);
    MgErr err = noErr;
    int32_t written = RunFormat(v, fmt, fmtLen, &s, &err, false);
    return written < 0 ? 0 : written;
}

}  // namespace

// ---- Format Into String, the single-value formatter, Format Into File ----

int32_t FormatIntoString(int32_t context, LStrHandle fmt, LStrHandle initial, LStrHandle* result, int32_t n,
                         FormatArgBlock* args) {
    (void)context;
    if (!result) return mgArgErr;
    if (n < 0 || (n > 0 && !args)) return mgArgErr;
    const FormatArgPair* pairs = n > 0 ? args->args : nullptr;
    TextView f = HandleText(fmt);
    DefaultFormat def;
    FmtValues values = FmtValues::Pairs(pairs, n);
    int32_t prefixLen = HandleText(initial).len;
    // The text is formatted into a scratch buffer first, as the format is
    // checked and its size estimated; a text that fits is copied into a
    // result of exactly P + written + 4 bytes, the size the estimate would
    // shrink to. One that does not fit (or fails) is formatted again, into
    // a result sized by the estimate and shrunk to the text.
    uint8_t scratch[kScratchText];
    MemByteStream ss(scratch, kScratchText);
    MgErr ferr = noErr;
    int32_t written;
    int64_t estimate;
    if (f.len > 0) {
        CheckAlong chk{n, args};
        written = RunFormat(values, f.bytes, f.len, &ss, &ferr, false, &chk);
        if (chk.err) return EmptyResult(result, chk.err);
        estimate = chk.estimate;
    } else {
        if (!def.Make(pairs, n)) return mFullErr;
        f = TextView{def.bytes, def.len};
        estimate = EstimateValues(values, f.bytes, f.len);
        written = RunFormat(values, f.bytes, f.len, &ss, &ferr, false);
    }
    if (estimate + prefixLen > kMaxCount - 4) return mFullErr;
    LStrHandle h = LoadWord<LStrHandle>(result);
    if (written >= 0) {
        MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(&h), prefixLen + written + 4);
        StoreWord(result, h);
        if (err) return err;
        if (prefixLen) MoveBlock((*initial)->str, (*h)->str, prefixLen);  // initial may be the result itself
        memcpy((*h)->str + prefixLen, scratch, static_cast<size_t>(written));
        (*h)->cnt = prefixLen + written;
        return noErr;
    }
    ResultAliases aliases(result, h);
    bool alias = aliases.Needed(values, f.bytes, nullptr);
    SafeSource copy(aliases.Block(), aliases.Size(), h ? *aliases.Block() : nullptr, alias ? aliases.Size() : 0);
    if (copy.Failed()) return mFullErr;
    if (alias && !aliases.Redirect(copy.Bytes(), &values, &f.bytes, nullptr)) return mFullErr;

    int64_t size = estimate + prefixLen;
    MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(&h), static_cast<int32_t>(size) + 4);
    StoreWord(result, h);
    if (err) return err;
    (*h)->cnt = static_cast<int32_t>(size);
    if (prefixLen) MoveBlock((*initial)->str, (*h)->str, prefixLen);  // initial may be the result itself
    MemByteStream s(h);
    s.Seek(prefixLen);
    written = RunFormat(values, f.bytes, f.len, &s, &ferr, false);
    if (written < 0) {
        (*h)->cnt = 0;
        return ferr;
    }
    (*h)->cnt = prefixLen + written;
    if (prefixLen + written < size) DSSetHandleSize(reinterpret_cast<UHandle>(h), prefixLen + written + 4);
    return noErr;
}

MgErr FormatValueIntoString(int32_t prefixLen, const uint8_t* prefix, const TD* td, const void* data,
                            const uint8_t* fmt, int32_t fmtLen, LStrHandle* result) {
    if (!result || prefixLen < 0 || (prefixLen > 0 && !prefix)) return mgArgErr;
    if (!fmt || fmtLen <= 0) {
        uint32_t code = td ? TDCode(TDSkipNamed(td).Get()) : 0;
        fmt = reinterpret_cast<const uint8_t*>(code == tc::String || code == tc::DAQChannel ? "%s" : "%g");
        fmtLen = 2;
    }
    FmtValues values = FmtValues::Single(td, data);
    LStrHandle h = LoadWord<LStrHandle>(result);
    ResultAliases aliases(result, h);
    bool alias = aliases.Needed(values, fmt, prefixLen ? prefix : nullptr);
    SafeSource copy(aliases.Block(), aliases.Size(), h ? *aliases.Block() : nullptr, alias ? aliases.Size() : 0);
    if (copy.Failed()) return mFullErr;
    if (alias && !aliases.Redirect(copy.Bytes(), &values, &fmt, &prefix)) return mFullErr;

    int64_t size = EstimateValues(values, fmt, fmtLen) + prefixLen;
    if (size > kMaxCount - 4) return mFullErr;
    if (MgErr err = SetLStrLength(result, static_cast<int32_t>(size))) return err;
    h = LoadWord<LStrHandle>(result);
    if (!h) return noErr;  // nothing to write
    if (prefixLen) MoveBlock(prefix, (*h)->str, prefixLen);
    int32_t written = FormatValuesIntoBuffer(values, fmt, fmtLen, (*h)->str + prefixLen,
                                             static_cast<int32_t>(size) - prefixLen);
    SetLStrLength(result, prefixLen + written);  // shrinking: no new block
    return noErr;
}

namespace {

// Collects the engine's writes and hands them to the file stream a few
// kilobytes at a time: the file stream goes to the file for every window
// it fills, and a text of many short pieces would cost a round of file
// calls each kilobyte. Only the writing operations are served.
class WriteBuffer : public ByteStream {
  public:
    explicit WriteBuffer(ByteStream* to) : to_(to) {}
    WriteBuffer(const WriteBuffer&) = delete;
    WriteBuffer& operator=(const WriteBuffer&) = delete;
    MgErr Flush() {
        MgErr err = used_ ? to_->WriteBytes(buf_, used_) : noErr;
        base_ += used_;
        used_ = 0;
        return err;
    }
    int32_t Position() override { return base_ + used_; }
    Bool32 IsValid() override { return to_->IsValid(); }
    MgErr Seek(int32_t) override { return mgArgErr; }
    MgErr Peek(uint8_t*) override { return mgArgErr; }
    MgErr ReadByte(uint8_t*) override { return mgArgErr; }
    MgErr ReadBytes(int32_t, int32_t* got, void*) override {
        if (got) *got = 0;
        return mgArgErr;
    }
    MgErr WriteByte(uint8_t b) override {
        if (used_ == kSize) {
            if (MgErr err = Flush()) return err;
        }
        buf_[used_++] = b;
        return noErr;
    }
    MgErr WriteBytes(const void* bytes, int32_t count) override {
        if (count < 0 || (count > 0 && !bytes)) return mgArgErr;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        while (count > 0) {
            if (used_ == kSize) {
                if (MgErr err = Flush()) return err;
            }
            int32_t n = count < kSize - used_ ? count : kSize - used_;
            memcpy(buf_ + used_, p, static_cast<size_t>(n));
            used_ += n;
            p += n;
            count -= n;
        }
        return noErr;
    }
    MgErr Fill(uint8_t b, int32_t count) override {
        while (count > 0) {
            if (used_ == kSize) {
                if (MgErr err = Flush()) return err;
            }
            int32_t n = count < kSize - used_ ? count : kSize - used_;
            memset(buf_ + used_, b, static_cast<size_t>(n));
            used_ += n;
            count -= n;
        }
        return noErr;
    }
    int32_t Printf(ConstCStr, ...) override { return -1; }
    const uint8_t* Skip(int32_t) override { return nullptr; }
    void ReleaseSkipped() override {}

  private:
    static constexpr int32_t kSize = 4096;
    ByteStream* to_;
    int32_t base_ = 0;  // bytes handed on
    int32_t used_ = 0;
    uint8_t buf_[kSize];
};

// Format Into File once the file is open: check, format at the file's
// position with line-end translation, write back.
MgErr FormatIntoOpenFile(FileRefnum fd, LStrHandle fmt, int32_t n, FormatArgBlock* args) {
    if (n < 0 || (n > 0 && !args)) return mgArgErr;
    const FormatArgPair* pairs = n > 0 ? args->args : nullptr;
    TextView f = HandleText(fmt);
    DefaultFormat def;
    if (f.len > 0) {
        if (MgErr err = FormatCheckSpecText(f.bytes, f.len, n, args)) return err;
    } else {
        if (!def.Make(pairs, n)) return mFullErr;
        f = TextView{def.bytes, def.len};
    }
    FileByteStream s;
    if (MgErr err = s.AttachFile(fd)) return err;
    WriteBuffer buffered(&s);
    MgErr ferr = noErr;
    int32_t written = RunFormat(FmtValues::Pairs(pairs, n), f.bytes, f.len, &buffered, &ferr, true);
    // What was written before an error stays in the file.
    MgErr handed = buffered.Flush();
    MgErr flushed = s.Flush();
    if (written < 0) return ferr;
    return handed ? handed : flushed;
}

}  // namespace

int32_t FormatIntoFile(int32_t context, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut,
                       int32_t n, FormatArgBlock* args) {
    (void)context;
    FileRefnum fd = nullptr;
    uint32_t opened = 0;
    MgErr err = OpenSlotFile(refnumOrPath, pathFlag, refnumOut, kFileOpOpenOrCreate, openReadWrite, &fd, &opened);
    if (!err) err = FormatIntoOpenFile(fd, fmt, n, args);
    if (opened) {
        MgErr closed = CloseFileRefNum(opened);
        if (!err) err = closed;
    }
    return err == mFullErr ? mFullErr : -err;
}
