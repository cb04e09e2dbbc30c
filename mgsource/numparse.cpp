// Number text, the reading side: integer texts in four radixes with the
// clamping rule of each kind, floating texts through the decimal record,
// SI-suffixed numbers and complex numbers in rectangular and polar form.
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "mgsource/timedate.h"

namespace {

const char kSource[] = "support";

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

const uint8_t* SkipBlanks(const uint8_t* p, const uint8_t* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}

bool AllBlanks(const uint8_t* p, const uint8_t* end) { return SkipBlanks(p, end) == end; }

bool IsDecDigit(uint8_t c) { return c >= '0' && c <= '9'; }

bool IsAsciiLetter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The word (lower case) at p in any case.
bool MatchWord(const uint8_t* p, const uint8_t* end, const char* word) {
    for (; *word; ++word, ++p)
        if (p >= end || (*p | 0x20) != static_cast<uint8_t>(*word)) return false;
    return true;
}

int32_t DigitValue(uint8_t c, int32_t radix) {
    int32_t v = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 99;
    return v < radix ? v : -1;
}

// The exponent of an SI letter (case-sensitive, 'u' for micro), or 0.
int32_t SILetterExponent(uint8_t c) {
    static const char kLetters[] = "yzafpnum kMGTPEZY";
    for (int32_t i = 0; i < 17; ++i)
        if (i != 8 && c == static_cast<uint8_t>(kLetters[i])) return (i - 8) * 3;
    return 0;
}

// ---- integers ----
struct IntScan {
    uint64_t mag;
    bool neg;
    const uint8_t* end;  // after the last digit
};

// Leading blanks, an optional sign when allowed, then digits of the radix
// accumulated up to the limit of their sign, where accumulation stops.
// False when there is no digit.
bool ScanInt(const uint8_t* p, int32_t len, int32_t radix, bool signAllowed, uint64_t posLimit, uint64_t negLimit,
             IntScan* out) {
    if (!p || len <= 0) return false;
    const uint8_t* end = p + len;
    p = SkipBlanks(p, end);
    bool neg = false;
    if (signAllowed && p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
    uint64_t limit = neg ? negLimit : posLimit, mag = 0;
    const uint8_t* first = p;
    for (int32_t v; p < end && (v = DigitValue(*p, radix)) >= 0; ++p) {
        uint64_t u = static_cast<uint64_t>(v);
        mag = mag > (limit - u) / static_cast<uint64_t>(radix) ? limit : mag * radix + u;
    }
    if (p == first) return false;
    *out = IntScan{mag, neg, p};
    return true;
}

int32_t RadixOfCode(int32_t code) {
    return code == kDispHex ? 16 : code == kDispOct ? 8 : code == kDispBin ? 2 : 10;
}

// The 32-bit parsers: DecStrToNum and its siblings.
int32_t ParseInt32(const uint8_t** text, int32_t len, NumKind kind, int32_t radix, bool unsignedDec) {
    if (!text || !*text) return 0;
    int32_t k = kind & 15;
    bool signedKind = NumKindClass(k) == kNumClassSigned;
    uint64_t posLimit = signedKind ? 2147483647u : 4294967295u;
    uint64_t negLimit = radix == 10 && signedKind ? 2147483648u : posLimit;
    IntScan s;
    if (!ScanInt(*text, len, radix, !unsignedDec, posLimit, negLimit, &s)) return 0;
    *text = s.end;
    int64_t v = static_cast<int64_t>(s.mag);
    if (radix == 10) {
        if (s.neg) v = -v;
        switch (k) {
            case kNumI8: v = v < -128 ? -128 : v > 127 ? 127 : v; break;
            case kNumI16: v = v < -32768 ? -32768 : v > 32767 ? 32767 : v; break;
            case kNumU8: v = v < 0 ? 0 : v > 255 ? 255 : v; break;
            case kNumU16: v = v < 0 ? 0 : v > 65535 ? 65535 : v; break;
            default: break;
        }
    } else {
        if (k == kNumI8 && (s.mag & ~0xFFull)) v = 127;
        if (k == kNumI16 && (s.mag & ~0xFFFFull)) v = 32767;
        if (s.neg) v = -v;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v));  // 32-bit kinds wrap
}

// ---- floating texts ----

// One number of the ScanFloatText form as read: its decimal record (18
// digits at most) and its text, whose every digit a single or double
// value is read from.
struct FloatText {
    DecRec rec;
    const uint8_t* start;
    const uint8_t* end;
};

// One number at *p; *p is moved past it. *plain (when asked) gets whether
// the number text holds no letter (no exponent, no infinity or NaN), the
// form an SI letter may follow.
// needRecord false: the text's value is stored straight from its digits (a
// single or double), so its record is not made; the text is taken as the
// record would take it (at most four exponent digits), and only its sign
// and an infinity's or NaN's exponent are set in the record.
bool ReadFloatText(const uint8_t** p, const uint8_t* end, uint8_t dp, FloatText* ft, bool* plain,
                   bool needRecord = true) {
    const uint8_t* q = ScanFloatText(*p, static_cast<int32_t>(end - *p), dp);
    if (q == *p) return false;
    if (needRecord) {
        if (!DecTextToDecRec(*p, static_cast<int32_t>(q - *p), &ft->rec, dp)) return false;
    } else {
        std::memset(&ft->rec, 0, sizeof ft->rec);
        const uint8_t* r = SkipBlanks(*p, q);
        bool neg = r < q && *r == '-';
        if (r < q && (*r == '-' || *r == '+')) r = SkipBlanks(r + 1, q);
        if (r < q && ((*r | 0x20) == 'i' || (*r | 0x20) == 'n')) {
            bool inf = (*r | 0x20) == 'i';
            ft->rec.exponent = inf ? kDecRecInf : kDecRecNaN;
            ft->rec.sign = inf && neg ? kDecRecNegative : 0;
        } else {
            ft->rec.sign = neg ? kDecRecNegative : 0;
            // An exponent ends the text: its digits, then blanks, a sign and
            // blanks back to the 'e'.
            const uint8_t* t = q;
            int32_t expDigits = 0;
            while (t > r && IsDecDigit(t[-1])) --t, ++expDigits;
            while (t > r && IsBlank(t[-1])) --t;
            if (t > r && (t[-1] == '+' || t[-1] == '-')) --t;
            while (t > r && IsBlank(t[-1])) --t;
            if (expDigits > 4 && t > r && (t[-1] == 'e' || t[-1] == 'E')) return false;
        }
    }
    bool letters = false;
    for (const uint8_t* r = *p; r < q; ++r) letters |= IsAsciiLetter(*r) && *r != dp;
    if (plain) *plain = !letters;
    ft->start = *p;
    ft->end = q;
    *p = q;
    return true;
}

// The record's value with an SI letter's exponent added, as an extended
// value.
long double FloatTextExt(const FloatText& ft, int32_t extraExp) {
    DecRec rec = ft.rec;
    if (extraExp && rec.exponent != kDecRecInf && rec.exponent != kDecRecNaN) {
        int32_t e = rec.exponent + extraExp;
        rec.exponent = static_cast<int16_t>(e > kDecRecNaN - 1 ? kDecRecNaN - 1 : e < -32768 ? -32768 : e);
    }
    return DecRecToExt(&rec);
}

// The text's digits (up to kExactDigits of them, and whether any digit
// after those is not 0) and its exponent, rounded once into a single or
// double value: through the extended value the text would be rounded twice.
// The short way of StoreDigitsOf: up to 18 digits in two 32-bit halves and
// one extended operation; false when it cannot tell (the caller reads the
// digits in full).
bool StoreShortDigits(const FloatText& ft, int32_t extraExp, bool neg, NumKind kind, void* dst, uint8_t dp) {
    uint32_t high = 0, low = 0;  // the first 9 digits and the next 9
    int32_t n = 0;
    bool frac = false;
    int64_t exp10 = extraExp;
    const uint8_t *p = ft.start, *end = ft.end;
    while (p < end && (IsBlank(*p) || *p == '+' || *p == '-')) ++p;
    for (; p < end; ++p) {
        uint8_t c = *p == dp ? '.' : *p;
        if (c == '.') {
            frac = true;
            continue;
        }
        if (!IsDecDigit(c)) break;
        if (n == 0 && c == '0') {
            if (frac) --exp10;
            continue;
        }
        if (n == 18) return false;
        if (n < 9) high = high * 10 + (c - '0');
        else low = low * 10 + (c - '0');
        ++n;
        if (frac) --exp10;
    }
    if (p < end) {
        p = SkipBlanks(p + 1, end);
        bool expNeg = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) p = SkipBlanks(p + 1, end);
        int32_t e = 0;
        for (; p < end && IsDecDigit(*p); ++p) e = e * 10 + (*p - '0');
        exp10 += expNeg ? -e : e;
    }
    static constexpr uint32_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    uint64_t value = n <= 9 ? high : static_cast<uint64_t>(high) * kTens[n - 9] + low;
    return ShortDecimalToFloat(value, n, exp10, neg, kind, dst);
}

void StoreDigitsOf(const FloatText& ft, int32_t extraExp, bool neg, NumKind kind, void* dst, uint8_t dp) {
    if (StoreShortDigits(ft, extraExp, neg, kind, dst, dp)) return;
    char digits[kExactDigits];
    int32_t n = 0;
    bool more = false, frac = false;
    int64_t exp10 = extraExp;
    const uint8_t *p = ft.start, *end = ft.end;
    while (p < end && (IsBlank(*p) || *p == '+' || *p == '-')) ++p;
    for (; p < end; ++p) {
        uint8_t c = *p == dp ? '.' : *p;
        if (c == '.') {
            frac = true;
            continue;
        }
        if (!IsDecDigit(c)) break;
        if (n == 0 && c == '0') {
            if (frac) --exp10;  // zeros right after the point
        } else if (n < kExactDigits) {
            digits[n++] = static_cast<char>(c);
            if (frac) --exp10;
        } else {
            more = more || c != '0';
            if (!frac) ++exp10;
        }
    }
    if (p < end) {  // 'e', blanks, a sign, blanks and at most four digits
        p = SkipBlanks(p + 1, end);
        bool expNeg = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) p = SkipBlanks(p + 1, end);
        int32_t e = 0;
        for (; p < end && IsDecDigit(*p); ++p) e = e * 10 + (*p - '0');
        exp10 += expNeg ? -e : e;
    }
    DecDigitsToFloat(digits, n, more, exp10, neg, kind, dst);
}

// Stores the number into a real floating kind: single and double values
// straight from the text, extended ones from the record. negate: the
// complex form's '-' before its second number.
void StoreFloatText(const FloatText& ft, int32_t extraExp, bool negate, NumKind kind, void* dst, uint8_t dp) {
    bool special = ft.rec.exponent == kDecRecInf || ft.rec.exponent == kDecRecNaN;
    if (!special && (kind == kNumSgl || kind == kNumDbl)) {
        StoreDigitsOf(ft, extraExp, ((ft.rec.sign & kDecRecNegative) != 0) != negate, kind, dst, dp);
        return;
    }
    long double x = FloatTextExt(ft, extraExp);
    NumKindStoreExt(kind, dst, negate ? -x : x, 0);
}

// A real kind's text: one number and blanks.
bool ParseReal(const uint8_t* text, int32_t len, uint8_t dp, NumKind kind, void* out) {
    const uint8_t *p = text, *end = text + len;
    FloatText ft;
    if (!ReadFloatText(&p, end, dp, &ft, nullptr) || !AllBlanks(p, end)) return false;
    StoreFloatText(ft, 0, false, kind, out, dp);
    return true;
}

// A complex kind's text: rectangular ("3 + 4i", "2i", "3") or polar
// ("5 arg 0.9"), each rectangular part stored as its floating kind.
bool ParseComplex(const uint8_t* text, int32_t len, uint8_t dp, NumKind kind, void* out) {
    const uint8_t *p = text, *end = text + len;
    NumKind part = kind - 3;
    uint8_t* im = static_cast<uint8_t*>(out) + NumKindSize(kind) / 2;
    FloatText first, second;
    if (!ReadFloatText(&p, end, dp, &first, nullptr)) return false;
    p = SkipBlanks(p, end);
    if (p == end || (*p == 'i' && AllBlanks(p + 1, end))) {
        bool imaginary = p != end;
        StoreFloatText(first, 0, false, part, imaginary ? im : out, dp);
        NumKindStoreExt(part, imaginary ? out : im, 0, 0);
        return true;
    }
    bool polar = MatchWord(p, end, "arg");
    if (polar) p = SkipBlanks(p + 3, end);
    if (p < end && *p == '+') p = SkipBlanks(p + 1, end);
    bool negate = p < end && *p == '-';
    if (negate) ++p;
    if (!ReadFloatText(&p, end, dp, &second, nullptr)) return false;
    p = SkipBlanks(p, end);
    if (polar) {
        if (p != end) return false;
        long double angle = FloatTextExt(second, 0);
        ExtComplex z = CxPolarToRect(FloatTextExt(first, 0), negate ? -angle : angle);
        NumKindStoreExt(kind, out, z.real(), z.imag());
        return true;
    }
    if (p == end || *p != 'i' || !AllBlanks(p + 1, end)) return false;
    StoreFloatText(first, 0, false, part, out, dp);
    StoreFloatText(second, 0, negate, part, im, dp);
    return true;
}

// ---- SI letters ----

// Output of the SI rewrites; over is set when out has no room left.
struct ByteOut {
    uint8_t* buf;
    int32_t size;
    int32_t len;
    bool over;
    void Put(uint8_t c) {
        if (len < size) buf[len++] = c;
        else over = true;
    }
    void Put(const uint8_t* p, const uint8_t* end) {
        while (p < end) Put(*p++);
    }
    void PutExponent(int32_t e) {
        Put('e');
        Put(e < 0 ? '-' : '+');
        int32_t a = e < 0 ? -e : e;
        if (a >= 10) Put(static_cast<uint8_t>('0' + a / 10));
        Put(static_cast<uint8_t>('0' + a % 10));
    }
};

// Whether the SI letter at p is one: in a complex text it is followed by
// the end, a blank, a sign, "arg" or a last 'i'.
bool SILetterStands(const uint8_t* p, const uint8_t* end) {
    if (p >= end || !SILetterExponent(*p) || MatchWord(p, end, "arg")) return false;
    const uint8_t* q = p + 1;
    if (q == end || IsBlank(*q) || *q == '+' || *q == '-') return true;
    if (*q == 'i') return AllBlanks(q + 1, end);
    return MatchWord(q, end, "arg");
}

// Copies one number of a complex text at p, turning an SI letter after it
// into an exponent; null when there is no number.
const uint8_t* RewriteCplxNumber(const uint8_t* p, const uint8_t* end, uint8_t dp, ByteOut* out, bool* any) {
    const uint8_t* q = ScanFloatText(p, static_cast<int32_t>(end - p), dp);
    if (q == p) return nullptr;
    bool plain = true;
    for (const uint8_t* r = p; r < q; ++r) plain &= !IsAsciiLetter(*r) || *r == dp;
    out->Put(p, q);
    const uint8_t* s = SkipBlanks(q, end);
    if (!plain || !SILetterStands(s, end)) return q;
    out->PutExponent(SILetterExponent(*s));
    *any = true;
    return s + 1;
}

}  // namespace

extern "C" {

int32_t DecStrToNum(const uint8_t** text, int32_t len, NumKind kind) { return ParseInt32(text, len, kind, 10, false); }
int32_t UDecStrToNum(const uint8_t** text, int32_t len, NumKind kind) { return ParseInt32(text, len, kind, 10, true); }
int32_t HexStrToNum(const uint8_t** text, int32_t len, NumKind kind) { return ParseInt32(text, len, kind, 16, false); }
int32_t OctStrToNum(const uint8_t** text, int32_t len, NumKind kind) { return ParseInt32(text, len, kind, 8, false); }
int32_t BinStrToNum(const uint8_t** text, int32_t len, NumKind kind) { return ParseInt32(text, len, kind, 2, false); }

Bool32 IntTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code) {
    if (!text || !out || len <= 0) return 0;
    int32_t k = kind & 15, cls = NumKindClass(k);
    if (k == kNumNone || k >= kNumCSgl)
        DBAssert(kSource, __LINE__, "IntTextToNum: not an integer or real kind", kEmptyCtx);
    int32_t radix = RadixOfCode(code);
    bool unsignedDec = code == kDispUDec;
    const uint8_t* p = text;
    if (cls == kNumClassFloat || cls == kNumClassComplex) {
        // The whole 64-bit magnitude: through 32 bits a value of 2^31 and
        // above would come back with the wrong sign.
        IntScan s;
        if (!ScanInt(text, len, radix, !unsignedDec, UINT64_MAX, UINT64_MAX, &s)) return 0;
        long double v = static_cast<long double>(s.mag);
        NumKindStoreExt(k, out, s.neg ? -v : v, 0);
        p = s.end;
    } else if (k == kNumI64 || k == kNumU64) {
        // Full width for the 64-bit kinds, with the 32-bit rules widened.
        bool isSigned = k == kNumI64;
        uint64_t posLimit = isSigned ? INT64_MAX : UINT64_MAX;
        uint64_t negLimit = isSigned && radix == 10 ? 0x8000000000000000ULL : posLimit;
        IntScan s;
        if (!ScanInt(text, len, radix, !unsignedDec, posLimit, negLimit, &s)) return 0;
        uint64_t v = s.neg ? 0 - s.mag : s.mag;
        std::memcpy(out, &v, sizeof v);
        p = s.end;
    } else {
        int32_t v = ParseInt32(&p, len, k, radix, unsignedDec);
        if (p == text) return 0;
        int32_t size = NumKindSize(k);
        if (size > 0) std::memcpy(out, &v, size);  // the low bytes
    }
    return AllBlanks(p, text + len);
}

const uint8_t* ScanFloatText(const uint8_t* text, int32_t len, uint8_t decPt) {
    if (!text || len <= 0) return text;
    const uint8_t *end = text + len, *p = SkipBlanks(text, end);
    bool sign = p < end && (*p == '-' || *p == '+');
    if (sign) p = SkipBlanks(p + 1, end);
    if (MatchWord(p, end, "inf")) return p + 3;
    if (MatchWord(p, end, "nan")) return sign ? text : p + 3;
    int32_t digits = 0;
    for (; p < end && IsDecDigit(*p); ++p) ++digits;
    if (p < end && *p == decPt)
        for (++p; p < end && IsDecDigit(*p); ++p) ++digits;
    if (digits == 0) return text;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const uint8_t* q = SkipBlanks(p + 1, end);
        if (q < end && (*q == '-' || *q == '+')) q = SkipBlanks(q + 1, end);
        if (q < end && IsDecDigit(*q)) {
            while (q < end && IsDecDigit(*q)) ++q;
            p = q;
        }
    }
    return p;
}

Bool32 DecTextToDecRec(const uint8_t* text, int32_t len, DecRec* rec, uint8_t decPt) {
    if (!rec) return 0;
    std::memset(rec, 0, sizeof *rec);
    if (!text || len <= 0) return 0;
    enum { kStart, kAfterSign, kInt, kFrac, kAfterE, kAfterESign, kExpDigits } state = kStart;
    const uint8_t *p = text, *end = text + len;
    bool neg = false, anyDigit = false, expNeg = false;
    uint64_t digits = 0;
    int32_t count = 0, expValue = 0, expDigits = 0;
    int64_t exp = 0;
    while (p < end) {
        uint8_t c = *p == decPt ? '.' : *p;
        bool digit = IsDecDigit(c);
        switch (state) {
            case kStart:
            case kAfterSign:
                if (IsBlank(c)) break;
                if (state == kStart && (c == '+' || c == '-')) {
                    neg = c == '-';
                    state = kAfterSign;
                    break;
                }
                if (MatchWord(p, end, "inf") || MatchWord(p, end, "nan")) {
                    if (p + 3 != end) return 0;
                    bool inf = (c | 0x20) == 'i';
                    rec->exponent = inf ? kDecRecInf : kDecRecNaN;
                    rec->sign = inf && neg ? kDecRecNegative : 0;
                    return 1;
                }
                if (digit) {
                    state = kInt;
                    continue;  // read the digit there
                }
                if (c != '.') return 0;
                state = kFrac;
                break;
            case kInt:
            case kFrac:
                if (digit) {
                    anyDigit = true;
                    int32_t v = c - '0';
                    bool frac = state == kFrac;
                    if (count == 0 && v == 0) {
                        if (frac) --exp;  // zeros right after the point
                    } else if (count < kDecRecDigits) {
                        digits = digits * 10 + v;
                        ++count;
                        if (frac) --exp;
                    } else if (!frac) {
                        ++exp;  // integer digits beyond the 18 kept
                    }
                    break;
                }
                if (c == '.' && state == kInt) {
                    state = kFrac;
                    break;
                }
                if ((c == 'e' || c == 'E') && anyDigit) {
                    state = kAfterE;
                    break;
                }
                return 0;
            case kAfterE:
            case kAfterESign:
                if (IsBlank(c)) break;
                if (state == kAfterE && (c == '+' || c == '-')) {
                    expNeg = c == '-';
                    state = kAfterESign;
                    break;
                }
                if (!digit) return 0;
                state = kExpDigits;
                continue;
            case kExpDigits:
                if (!digit || expDigits == 4) return 0;
                expValue = expValue * 10 + (c - '0');
                ++expDigits;
                break;
        }
        ++p;
    }
    if (!anyDigit || state == kAfterE || state == kAfterESign) return 0;
    exp += expNeg ? -expValue : expValue;
    // Far beyond the extended range either way; the two top values are
    // the markers.
    if (exp > kDecRecNaN - 1) exp = kDecRecNaN - 1;
    if (exp < -32768) exp = -32768;
    {
        uint32_t lo = static_cast<uint32_t>(digits % 1000000000u), hi = static_cast<uint32_t>(digits / 1000000000u);
        for (int32_t i = 0; i < kDecRecDigits; ++i) {
            uint32_t& part = i < 9 ? lo : hi;
            uint8_t nib = static_cast<uint8_t>(part % 10);
            part /= 10;
            rec->digits[i >> 1] |= static_cast<uint8_t>(i & 1 ? nib << 4 : nib);
        }
    }
    rec->sign = neg ? kDecRecNegative : 0;
    rec->exponent = static_cast<int16_t>(exp);
    rec->digitIndex = static_cast<int16_t>(count);
    return 1;
}

int32_t SISuffixToExp(const uint8_t* text, int32_t len, uint8_t* out, int32_t outSize, uint8_t decPt) {
    if (!text || !out || len <= 0 || outSize < len + 4) return 0;
    const uint8_t *end = text + len, *p = SkipBlanks(text, end);
    ByteOut w{out, outSize, 0, false};
    if (p < end && (*p == '-' || *p == '+')) w.Put(*p++);
    p = SkipBlanks(p, end);
    const uint8_t* mantissa = p;
    int32_t digits = 0;
    for (; p < end && IsDecDigit(*p); ++p) ++digits;
    if (p < end && *p == decPt)
        for (++p; p < end && IsDecDigit(*p); ++p) ++digits;
    if (digits == 0) return 0;  // inf and nan stop here too
    const uint8_t* mantissaEnd = p;
    p = SkipBlanks(p, end);
    if (p == end || !SILetterExponent(*p) || !AllBlanks(p + 1, end)) return 0;
    w.Put(mantissa, mantissaEnd);
    w.PutExponent(SILetterExponent(*p));
    return w.over ? 0 : w.len;
}

int32_t SISuffixToExpCplx(const uint8_t* text, int32_t len, uint8_t* out, int32_t outSize, uint8_t decPt) {
    if (!text || !out || len <= 0 || outSize < len + 4) return 0;
    const uint8_t *end = text + len, *p = text;
    ByteOut w{out, outSize, 0, false};
    bool any = false;
    p = RewriteCplxNumber(p, end, decPt, &w, &any);
    if (!p) return 0;
    // The separator: blanks, "arg" or the signs.
    const uint8_t* q = SkipBlanks(p, end);
    if (MatchWord(q, end, "arg")) q = SkipBlanks(q + 3, end);
    if (q < end && *q == '+') q = SkipBlanks(q + 1, end);
    if (q < end && *q == '-') ++q;
    w.Put(p, q);
    p = q;
    if (const uint8_t* after = RewriteCplxNumber(p, end, decPt, &w, &any)) p = after;
    w.Put(p, end);
    return any && !w.over ? w.len : 0;
}

Bool32 TextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, const void* refValue,
                 NumKind refKind) {
    return TextToNumDecPt(text, len, kind, out, code, refValue, refKind, gDecimalPoint);
}

Bool32 TextToNumDecPt(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code,
                      const void* refValue, NumKind refKind, uint8_t decPt) {
    if (!text || !out) return 0;
    if (len < 0) len = 0;
    int32_t k = kind & 15, cls = NumKindClass(k);
    bool complex = cls == kNumClassComplex;
    if (!complex && code >= kDispRelTimeFirst && code <= kDispRelTimeLast)
        return RelTimeTextToNum(text, len, k, out, code, decPt);
    if (!complex && code >= kDispAbsTimeFirst && code <= kDispAbsTimeLast)
        return AbsTimeTextToNum(text, len, k, out, code, refValue, refKind, decPt);
    uint8_t scratch[256];
    if (code != kDispHex) {
        int32_t n = complex ? SISuffixToExpCplx(text, len, scratch, sizeof scratch, decPt)
                            : SISuffixToExp(text, len, scratch, sizeof scratch, decPt);
        if (n > 0) {
            text = scratch;
            len = n;
        }
    }
    bool intCode = code >= kDispDec && code <= kDispBin;
    bool integer = cls == kNumClassNone || cls == kNumClassSigned || cls == kNumClassUnsigned;
    if (integer || (cls == kNumClassFloat && intCode))
        return IntTextToNum(text, len, k, out, code);
    bool ok = complex ? ParseComplex(text, len, decPt, k, out) : ParseReal(text, len, decPt, k, out);
    if (!ok) {
        const long double nan = __builtin_nanl("");
        NumKindStoreExt(k, out, nan, nan);
    }
    return ok;
}

Bool32 TextFloatToExt(const uint8_t** text, int32_t len, uint8_t decPt, long double* value) {
    if (!text || !*text || !value || len <= 0) return 0;
    const uint8_t* p = *text;
    FloatText ft;
    if (!ReadFloatText(&p, *text + len, decPt, &ft, nullptr)) return 0;
    *value = FloatTextExt(ft, 0);
    *text = p;
    return 1;
}

int32_t SISuffixEnd(const uint8_t* text, int32_t len, int32_t* exponent) {
    if (!text || len <= 0) return 0;
    int32_t e = SILetterExponent(text[0]);
    // A letter that goes on into a word or a number is not a prefix.
    if (!e || (len > 1 && (IsAsciiLetter(text[1]) || IsDecDigit(text[1])))) return 0;
    if (exponent) *exponent = e;
    return 1;
}

namespace {

// ScanTextToNum of a single or double in one reading of the text, for the
// common number: ScanFloatText's form without an infinity or NaN, at most
// 18 significant digits and 4 exponent digits, whose value the short way
// settles. False for anything else (the caller reads it the full way).
bool ScanShortFloat(const uint8_t** text, const uint8_t* end, uint8_t dp, NumKind kind, void* out) {
    const uint8_t* p = SkipBlanks(*text, end);
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        p = SkipBlanks(p + 1, end);
    }
    uint32_t high = 0, low = 0;
    int32_t n = 0, exp10 = 0;
    const uint8_t* first = p;
    // Significant digits (leading zeros skipped): the first 9 in high, the
    // next 9 in low; a 19th is more than the short way holds.
    auto take = [&](uint8_t c) {
        if (n == 0 && c == '0') return true;
        if (n == 18) return false;
        if (n < 9) high = high * 10 + (c - '0');
        else low = low * 10 + (c - '0');
        ++n;
        return true;
    };
    for (; p < end && IsDecDigit(*p); ++p)
        if (!take(*p)) return false;
    int32_t digits = static_cast<int32_t>(p - first);
    if (p < end && *p == dp) {
        const uint8_t* point = ++p;
        for (; p < end && IsDecDigit(*p); ++p)
            if (!take(*p)) return false;
        exp10 = -static_cast<int32_t>(p - point);
        digits += static_cast<int32_t>(p - point);
    }
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const uint8_t* q = SkipBlanks(p + 1, end);
        bool expNeg = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) q = SkipBlanks(q + 1, end);
        if (q < end && IsDecDigit(*q)) {
            int32_t e = 0, count = 0;
            for (; q < end && IsDecDigit(*q); ++q, ++count) e = e * 10 + (*q - '0');
            if (count > 4) return false;
            exp10 += expNeg ? -e : e;
            p = q;
        }
    }
    static constexpr uint32_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    uint64_t value = n <= 9 ? high : static_cast<uint64_t>(high) * kTens[n - 9] + low;
    if (!ShortDecimalToFloat(value, n, exp10, neg, kind, out)) return false;
    *text = p;
    return true;
}

}  // namespace

Bool32 ScanTextToNum(const uint8_t** text, int32_t len, int32_t kindWord, void* out, uint8_t decPt) {
    int32_t k = kindWord & 15;
    if (!text || !*text || !out || len <= 0) return 0;
    if ((k == kNumSgl || k == kNumDbl) && !(kindWord & kScanSIFlag) && ScanShortFloat(text, *text + len, decPt, k, out))
        return 1;
    if (NumKindClass(k) == kNumClassNone) return 0;
    const uint8_t *p = *text, *end = p + len;
    FloatText ft;
    bool plain;
    int32_t part = NumKindClass(k) == kNumClassComplex ? k - 3 : k;
    if (!ReadFloatText(&p, end, decPt, &ft, &plain, part != kNumSgl && part != kNumDbl)) return 0;
    int32_t e = 0;
    if ((kindWord & kScanSIFlag) && plain && SISuffixEnd(p, static_cast<int32_t>(end - p), &e)) ++p;
    int32_t cls = NumKindClass(k);
    if (cls == kNumClassComplex) {
        StoreFloatText(ft, e, false, k - 3, out, decPt);
        NumKindStoreExt(k - 3, static_cast<uint8_t*>(out) + NumKindSize(k) / 2, 0, 0);
    } else if (cls == kNumClassFloat) {
        StoreFloatText(ft, e, false, k, out, decPt);
    } else {
        NumKindStoreExt(k, out, FloatTextExt(ft, e), 0);
    }
    *text = p;
    return 1;
}

}  // extern "C"
