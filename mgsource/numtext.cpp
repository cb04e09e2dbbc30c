// Number text, the writing side: values of every numeric kind under a
// display code, and the decimal record between extended values and digits.
//
// Digits are exact. An extended value is m x 2^e, so its digits at any
// decimal position come from integer arithmetic on m, powers of five and
// shifts, rounded to nearest with ties to even; no floating arithmetic and
// no C library conversion decides a digit. The same arithmetic turns a
// decimal record back into the nearest extended value.
#include "mgsource/numtext.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/support.h"
#include "mgsource/timedate.h"

namespace {

const char kSource[] = "support";

constexpr uint64_t kPow10[20] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};
constexpr uint32_t kPow5[14] = {1,       5,        25,        125,        625,        3125,       15625,
                                78125,   390625,   1953125,   9765625,    48828125,   244140625,  1220703125};

// Extended range: the biggest value is below 10^4933, the smallest
// subnormal above 10^-4952.
constexpr int32_t kExtBias = 16383;
constexpr int32_t kExtMaxDecExp = 4933;
constexpr int32_t kExtMinDecExp = -4970;
// Exponent-form texts of values below 10^-4915 show zero.
constexpr int32_t kSmallestShownExp = -4915;

int32_t BitLen64(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// floor(k log10 2), exact for the binary exponents of the extended range
// give or take one, which the callers correct.
int32_t FloorLog10Pow2(int32_t k) { return static_cast<int32_t>((static_cast<int64_t>(k) * 1292913986LL) >> 32); }

int32_t DigitCount(uint64_t v) {
    int32_t n = 1;
    while (n < 20 && v >= kPow10[n]) ++n;
    return n;
}

// ---- big integers for exact decimal conversion ----
// Enough for 5^4970 shifted by 64 bits and every product the conversions
// form within the extended range.
constexpr int32_t kBigLimbs = 416;

struct BigNum {
    int32_t n;  // limbs in use; d[n - 1] != 0
    uint32_t d[kBigLimbs];

    void Set(uint64_t v) {
        d[0] = static_cast<uint32_t>(v);
        d[1] = static_cast<uint32_t>(v >> 32);
        n = d[1] ? 2 : d[0] ? 1 : 0;
    }
    uint32_t Word(int32_t i) const { return i < n ? d[i] : 0; }
    int32_t BitLen() const { return n ? 32 * (n - 1) + 32 - __builtin_clz(d[n - 1]) : 0; }
    void Grow(uint32_t top) {
        if (n < kBigLimbs) d[n++] = top;
        else DBAssert(kSource, __LINE__, "number text: big integer overflow", kEmptyCtx);
    }
    void MulSmall(uint32_t m) {
        uint32_t carry = 0;
        for (int32_t i = 0; i < n; ++i) {
            uint64_t t = static_cast<uint64_t>(d[i]) * m + carry;
            d[i] = static_cast<uint32_t>(t);
            carry = static_cast<uint32_t>(t >> 32);
        }
        if (carry) Grow(carry);
    }
    void Add(uint32_t v) {
        for (int32_t i = 0; v && i < n; ++i) {
            uint64_t t = static_cast<uint64_t>(d[i]) + v;
            d[i] = static_cast<uint32_t>(t);
            v = static_cast<uint32_t>(t >> 32);
        }
        if (v) Grow(v);
    }
    void MulPow5(int32_t k) {
        for (; k >= 13; k -= 13) MulSmall(kPow5[13]);
        if (k > 0) MulSmall(kPow5[k]);
    }
    void Shl(int32_t bits) {
        if (n == 0 || bits <= 0) return;
        int32_t w = bits >> 5, b = bits & 31;
        if (b) {
            uint32_t top = d[n - 1] >> (32 - b);
            for (int32_t i = n - 1; i > 0; --i) d[i] = d[i] << b | d[i - 1] >> (32 - b);
            d[0] <<= b;
            if (top) Grow(top);
        }
        if (w) {
            if (n + w > kBigLimbs) {
                DBAssert(kSource, __LINE__, "number text: big integer overflow", kEmptyCtx);
                w = kBigLimbs - n;
            }
            std::memmove(d + w, d, n * sizeof d[0]);
            std::memset(d, 0, w * sizeof d[0]);
            n += w;
        }
    }
    bool Bit(int32_t i) const { return i >= 0 && (Word(i >> 5) >> (i & 31) & 1); }
    // Whether any of the bits below bit i is set.
    bool AnyBelow(int32_t i) const {
        if (i <= 0) return false;
        int32_t w = i >> 5;
        for (int32_t j = 0; j < w && j < n; ++j)
            if (d[j]) return true;
        return (i & 31) && (Word(w) & ((1u << (i & 31)) - 1));
    }
    // Bits lo .. lo + 63.
    uint64_t Bits64(int32_t lo) const {
        int32_t w = lo >> 5, b = lo & 31;
        uint64_t low = static_cast<uint64_t>(Word(w + 1)) << 32 | Word(w);
        if (b == 0) return low;
        return low >> b | static_cast<uint64_t>(Word(w + 2)) << (64 - b);
    }
    void Trim() {
        while (n > 0 && d[n - 1] == 0) --n;
    }
    void CopyFrom(const BigNum& o) {
        n = o.n;
        std::memcpy(d, o.d, n * sizeof d[0]);
    }
};

int32_t Cmp(const BigNum& a, const BigNum& b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    for (int32_t i = a.n - 1; i >= 0; --i)
        if (a.d[i] != b.d[i]) return a.d[i] < b.d[i] ? -1 : 1;
    return 0;
}

// a -= b, for a >= b.
void Sub(BigNum& a, const BigNum& b) {
    int64_t borrow = 0;
    for (int32_t i = 0; i < a.n; ++i) {
        int64_t t = static_cast<int64_t>(a.d[i]) - b.Word(i) - borrow;
        borrow = t < 0;
        a.d[i] = static_cast<uint32_t>(t);
    }
    a.Trim();
}

// out = a x q.
void MulU64(BigNum& out, const BigNum& a, uint64_t q) {
    uint32_t q0 = static_cast<uint32_t>(q), q1 = static_cast<uint32_t>(q >> 32);
    out.n = 0;
    if (a.n == 0 || q == 0) return;
    int32_t limbs = a.n + 2 < kBigLimbs ? a.n + 2 : kBigLimbs;
    std::memset(out.d, 0, limbs * sizeof out.d[0]);
    for (int32_t i = 0; i < a.n; ++i) {
        uint64_t t0 = static_cast<uint64_t>(a.d[i]) * q0 + out.d[i];
        out.d[i] = static_cast<uint32_t>(t0);
        uint64_t t1 = static_cast<uint64_t>(a.d[i]) * q1 + out.d[i + 1] + (t0 >> 32);
        out.d[i + 1] = static_cast<uint32_t>(t1);
        for (int32_t j = i + 2; (t1 >>= 32) != 0 && j < limbs; ++j) {
            t1 += out.d[j];
            out.d[j] = static_cast<uint32_t>(t1);
        }
    }
    out.n = limbs;
    out.Trim();
}

// The quotient a / b estimated from the leading bits (clamped to 64 bits).
uint64_t EstimateQuotient(const BigNum& a, const BigNum& b) {
    int32_t ab = a.BitLen(), bb = b.BitLen();
    int32_t as = ab > 64 ? ab - 64 : 0, bs = bb > 64 ? bb - 64 : 0;
    long double q = static_cast<long double>(a.Bits64(as)) / static_cast<long double>(b.Bits64(bs));
    q = std::ldexp(q, as - bs);
    if (!(q >= 1)) return 0;
    if (q >= 18446744073709551615.0L) return UINT64_MAX;
    return static_cast<uint64_t>(q);
}

// num = q x den + r with r < den: *q gets the quotient, num the remainder.
// False when the quotient needs more than 64 bits.
bool DivSmall(BigNum& num, const BigNum& den, uint64_t* q) {
    *q = 0;
    if (Cmp(num, den) < 0) return true;
    if (num.BitLen() - den.BitLen() > 64) return false;
    BigNum t, diff;
    uint64_t est = EstimateQuotient(num, den);
    // Each round leaves an error at most a few units of the one before
    // times 2^-60, so two or three rounds end it.
    for (int32_t round = 0; round < 64; ++round) {
        MulU64(t, den, est);
        if (Cmp(t, num) > 0) {
            diff.CopyFrom(t);
            Sub(diff, num);
            uint64_t dq = EstimateQuotient(diff, den) + 1;
            est = dq > est ? 0 : est - dq;
            continue;
        }
        diff.CopyFrom(num);
        Sub(diff, t);
        if (Cmp(diff, den) < 0) {
            num.CopyFrom(diff);
            *q = est;
            return true;
        }
        uint64_t dq = EstimateQuotient(diff, den);
        if (dq == 0) dq = 1;
        if (est > UINT64_MAX - dq) return false;
        est += dq;
    }
    DBAssert(kSource, __LINE__, "number text: division does not converge", kEmptyCtx);
    return false;
}

// ---- the extended value as m x 2^e ----
struct ExtParts {
    uint64_t m;
    int32_t e;
    bool neg;
    bool inf;
    bool nan;
};

ExtParts SplitExt(long double x) {
    Ext80 raw;
    std::memcpy(&raw, &x, sizeof raw);
    ExtParts p{raw.significand, 0, (raw.signExp & 0x8000) != 0, false, false};
    int32_t be = raw.signExp & 0x7FFF;
    if (be == 0x7FFF) {
        if (p.m << 1) p.nan = true;
        else p.inf = true;
    }
    p.e = (be ? be : 1) - kExtBias - 63;
    return p;
}

long double MakeExt(bool neg, uint64_t significand, int32_t biased) {
    Ext80 raw{significand, static_cast<uint16_t>((neg ? 0x8000 : 0) | biased)};
    long double x = 0;
    std::memcpy(&x, &raw, sizeof raw);
    return x;
}

// ---- decimal to binary, rounded once ----

// A positive value num x 10^q as the 64 bits sig (the top one set) times
// 2^(lead - 63), and where the rest below sig's last bit lies: half -1
// below half a unit of it, 0 at, 1 above; exact when there is none.
struct WideBits {
    uint64_t sig;
    int32_t lead;
    int32_t half;
    bool exact;
};

WideBits DecimalToWide(const BigNum& digits, int32_t q) {
    WideBits w{0, 0, -1, true};
    BigNum num;
    num.CopyFrom(digits);
    if (q >= 0) {
        num.MulPow5(q);
        int32_t nb = num.BitLen();
        if (nb > 64) {
            w.sig = num.Bits64(nb - 64);
            bool halfBit = num.Bit(nb - 65), below = num.AnyBelow(nb - 65);
            w.half = halfBit ? (below ? 1 : 0) : -1;
            w.exact = !halfBit && !below;
        } else {
            w.sig = num.Bits64(0) << (64 - nb);
        }
        w.lead = nb - 1 + q;
        return w;
    }
    BigNum fives, den;
    fives.Set(1);
    fives.MulPow5(-q);
    // num x 2^shift / 5^-q has 64 bits, or 63 at first, then once more.
    int32_t shift = 63 + fives.BitLen() - digits.BitLen();
    for (int32_t round = 0; round < 2; ++round, ++shift) {
        num.CopyFrom(digits);
        den.CopyFrom(fives);
        if (shift >= 0) num.Shl(shift);
        else den.Shl(-shift);
        DivSmall(num, den, &w.sig);
        if (w.sig >= 0x8000000000000000ULL) break;
    }
    w.exact = num.n == 0;
    num.Shl(1);
    w.half = Cmp(num, den);
    w.lead = 63 - shift + q;
    return w;
}

// A binary floating format: significant bits, and the exponents of the
// smallest and largest normal values.
struct BinFormat {
    int32_t bits, minLead, maxLead;
};
constexpr BinFormat kSglFormat{24, -126, 127};
constexpr BinFormat kDblFormat{53, -1022, 1023};
constexpr BinFormat kExtFormat{64, -16382, 16383};

// w rounded to the format's bits (fewer below its smallest normal value),
// to nearest with ties to even: the value *sig x 2^*unit.
void RoundWide(const WideBits& w, const BinFormat& f, uint64_t* sig, int32_t* unit) {
    int32_t keep = f.bits - (w.lead < f.minLead ? f.minLead - w.lead : 0);
    int32_t drop = 64 - keep;
    *unit = w.lead - 63 + drop;
    if (drop > 64) {  // below half the smallest value
        *sig = 0;
        return;
    }
    uint64_t kept = drop == 64 ? 0 : w.sig >> drop;
    int32_t half = w.half;
    bool inexact = !w.exact;
    if (drop > 0) {
        uint64_t dropped = drop == 64 ? w.sig : w.sig & ((1ULL << drop) - 1), halfUnit = 1ULL << (drop - 1);
        half = dropped > halfUnit ? 1 : dropped < halfUnit ? -1 : (w.exact ? 0 : 1);
        inexact = dropped != 0 || !w.exact;
    }
    if (inexact && (half > 0 || (half == 0 && (kept & 1)))) {
        if (++kept == 0) {  // all 64 bits carried
            kept = 0x8000000000000000ULL;
            ++*unit;
        }
    }
    *sig = kept;
}

// The rounded value as the format stores it: sig shifted so that its top
// bit is the format's leading bit, and the biased exponent (0 for a
// subnormal value or zero). False when it is too large for the format.
bool Normalize(uint64_t* sig, int32_t* unit, const BinFormat& f, int32_t* biased) {
    *biased = 0;
    if (*sig == 0) return true;
    if (BitLen64(*sig) > f.bits) {  // rounding carried into one more bit
        *sig >>= 1;
        ++*unit;
    }
    int32_t top = BitLen64(*sig) - 1, lead = *unit + top;
    if (lead > f.maxLead) return false;
    if (lead < f.minLead) return true;  // subnormal: sig already counts units of the smallest
    *sig <<= f.bits - 1 - top;
    *biased = lead + f.maxLead;  // the bias equals the largest exponent
    return true;
}

// Rounds m x 2^e / 10^p to an integer, to nearest with ties to even. *up
// tells whether the result lies above the exact quotient. False when the
// result needs more than 64 bits.
bool RoundAt(uint64_t m, int32_t e, int32_t p, uint64_t* out, bool* up) {
    BigNum num, den;
    int32_t twos = e - p, fives = -p;
    num.Set(m);
    if (fives > 0) num.MulPow5(fives);
    uint64_t q;
    int32_t half;  // the remainder against half a unit: -1 below, 0 equal, 1 above
    bool inexact;
    if (fives >= 0) {
        if (twos >= 0) {
            if (num.BitLen() + twos > 64) return false;
            *out = num.Bits64(0) << twos;
            *up = false;
            return true;
        }
        int32_t k = -twos;
        if (num.BitLen() - k > 64) return false;
        q = num.Bits64(k);
        bool halfBit = num.Bit(k - 1), below = num.AnyBelow(k - 1);
        half = halfBit ? (below ? 1 : 0) : -1;
        inexact = halfBit || below;
    } else {
        den.Set(1);
        den.MulPow5(-fives);
        if (twos > 0) num.Shl(twos);
        else den.Shl(-twos);
        if (!DivSmall(num, den, &q)) return false;
        inexact = num.n != 0;
        num.Shl(1);
        half = Cmp(num, den);
    }
    bool inc = inexact && (half > 0 || (half == 0 && (q & 1)));
    if (inc) {
        if (q == UINT64_MAX) return false;
        ++q;
    }
    *out = q;
    *up = inc;
    return true;
}

// The value rounded to s significant digits (1..18): digits r and the power
// p of their last one.
void SigDigits(const ExtParts& x, int32_t s, uint64_t* r, int32_t* p) {
    int32_t lead = FloorLog10Pow2(BitLen64(x.m) - 1 + x.e);
    for (int32_t tries = 0; tries < 6; ++tries) {
        int32_t pos = lead - (s - 1);
        uint64_t v;
        bool up;
        if (!RoundAt(x.m, x.e, pos, &v, &up) || v > kPow10[s]) {
            ++lead;
            continue;
        }
        if (v < kPow10[s - 1]) {
            --lead;
            continue;
        }
        if (v == kPow10[s]) {  // carried into a new leading digit
            v = kPow10[s - 1];
            ++pos;
        }
        *r = v;
        *p = pos;
        return;
    }
    DBAssert(kSource, __LINE__, "number text: no leading digit", kEmptyCtx);
    *r = 0;
    *p = 0;
}

// Digits of a finite value: d the digit integer, exp the power of its last
// digit, index the position of its leading digit. keepSign: a negative
// value shows its sign although d is 0, having rounded to zero from the
// place just below the last one kept.
struct DecDigits {
    uint64_t d;
    int32_t exp;
    int32_t index;
    bool keepSign;
};

// The value rounded at the decimal position p (a multiple of 10^p), with at
// most 18 digits: a value with more keeps its 18 leading ones.
DecDigits DigitsAt(const ExtParts& x, int32_t p) {
    DecDigits r{0, p, p < 0 ? -p : 0, false};
    if (x.m == 0) return r;
    int32_t lead = FloorLog10Pow2(BitLen64(x.m) - 1 + x.e);
    uint64_t v = 0;
    bool up = false;
    bool capped = lead - p > 20;
    if (!capped && lead - p < -2) return r;  // below a tenth of a unit there
    if (!capped && (!RoundAt(x.m, x.e, p, &v, &up) || v >= kPow10[kDecRecDigits])) capped = true;
    if (capped) {
        SigDigits(x, kDecRecDigits, &r.d, &r.exp);
        r.index = kDecRecDigits - 1;
        return r;
    }
    if (v == 0) {
        // The value's leading digit stands at 10^(p - 1) when it is at least
        // that: the one digit at p is then the value rounded, a signed 0.
        uint64_t below;
        if (RoundAt(x.m, x.e, p - 1, &below, &up) && (below >= 2 || (below == 1 && !up))) {
            r.index = 0;
            r.keepSign = true;
        }
        return r;
    }
    int32_t n = DigitCount(v);
    if (up && v == kPow10[n - 1] && n >= 2) {  // rounding carried into a new leading digit
        r.d = v / 10;
        r.exp = p + 1;
        r.index = n - 2;
    } else {
        r.d = v;
        r.index = n - 1;
    }
    return r;
}

void PackDigits(DecRec* rec, uint64_t d) {
    uint32_t lo = static_cast<uint32_t>(d % 1000000000u), hi = static_cast<uint32_t>(d / 1000000000u);
    uint8_t nib[18];
    for (int32_t i = 0; i < 9; ++i, lo /= 10) nib[i] = static_cast<uint8_t>(lo % 10);
    for (int32_t i = 9; i < 18; ++i, hi /= 10) nib[i] = static_cast<uint8_t>(hi % 10);
    for (int32_t i = 0; i < 9; ++i) rec->digits[i] = static_cast<uint8_t>(nib[2 * i] | nib[2 * i + 1] << 4);
}

uint64_t UnpackDigits(const DecRec* rec) {
    uint32_t part[2] = {0, 0};
    for (int32_t i = 17; i >= 0; --i) {
        uint32_t nib = rec->digits[i >> 1] >> (i & 1 ? 4 : 0) & 15;
        if (nib > 9) nib = 9;  // not a decimal digit: read as the largest
        part[i >= 9] = part[i >= 9] * 10 + nib;
    }
    return static_cast<uint64_t>(part[1]) * 1000000000u + part[0];
}

void ZeroRec(DecRec* rec, int32_t digits) {
    int32_t index = digits > 0 ? (digits < kDecRecDigits ? digits : kDecRecDigits) - 1 : -digits;
    rec->digitIndex = static_cast<int16_t>(index);
    rec->exponent = static_cast<int16_t>(-index);
}

// ---- sized text output ----
struct TextOut {
    char* buf;
    int32_t size;  // at least 1
    int32_t len;
    bool cut;

    TextOut(char* b, int32_t s) : buf(b), size(s), len(0), cut(false) {}
    int32_t Room() const { return size - len; }
    void Put(char c) {
        if (len < size - 1) buf[len++] = c;
        else cut = true;
    }
    void Put(const char* s, int32_t n) {
        int32_t k = size - 1 - len;
        if (n > k) cut = true;
        else k = n;
        std::memcpy(buf + len, s, k);
        len += k;
    }
    void Put(const char* s) { Put(s, static_cast<int32_t>(std::strlen(s))); }
    void Insert(int32_t at, char c) {
        if (len >= size - 1) {
            cut = true;
            return;
        }
        std::memmove(buf + at + 1, buf + at, len - at);
        buf[at] = c;
        ++len;
    }
    int32_t Finish() {
        buf[len] = 0;
        if (cut) DBAssert(kSource, __LINE__, "number text does not fit its buffer", kEmptyCtx);
        return len;
    }
};

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of v written backwards ending at end; answers their count.
[[gnu::always_inline]] inline int32_t DecDigitsBack(uint32_t v, char* end) {
    char* p = end;
    while (v >= 10000) {  // four digits a round
        uint32_t q = v / 10000, r = v - q * 10000, hi = r / 100, lo = r - hi * 100;
        v = q;
        p -= 4;
        std::memcpy(p, kDigitPairs + 2 * hi, 2);
        std::memcpy(p + 2, kDigitPairs + 2 * lo, 2);
    }
    if (v >= 100) {
        uint32_t q = v / 100, r = v - q * 100;
        v = q;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * r, 2);
    }
    if (v >= 10) {
        *--p = kDigitPairs[2 * v + 1];
        *--p = kDigitPairs[2 * v];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return static_cast<int32_t>(end - p);
}

// v in the radix (10, 16, 8, 2), written backwards ending at end (which has
// room for 64 digits); answers the count.
int32_t RadixDigitsBack(uint64_t v, int32_t radix, char* end) {
    char* p = end;
    if (radix == 10) {
        while (v >> 32) {
            uint64_t q = v / 1000000000u;
            uint32_t r = static_cast<uint32_t>(v - q * 1000000000u);
            char* stop = p - 9;
            p -= DecDigitsBack(r, p);
            while (p > stop) *--p = '0';
            v = q;
        }
        p -= DecDigitsBack(static_cast<uint32_t>(v), p);
        return static_cast<int32_t>(end - p);
    }
    int32_t shift = radix == 16 ? 4 : radix == 8 ? 3 : 1;
    uint32_t mask = static_cast<uint32_t>(radix - 1);
    do {
        *--p = "0123456789ABCDEF"[v & mask];
        v >>= shift;
    } while (v);
    return static_cast<int32_t>(end - p);
}

int32_t DecCount32(uint32_t v) {
    static const uint32_t kPow10u32[10] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
    uint32_t w = v | 1;
    int32_t t = ((32 - __builtin_clz(w)) * 1233) >> 12;  // log10 of the bit length's power of two
    return t - (w < kPow10u32[t]) + 1;
}

// v's decimal digits and a NUL at buf, which holds at least 12 bytes.
[[gnu::always_inline]] inline int32_t I32Text(int32_t value, char* buf) {
    uint32_t bits = static_cast<uint32_t>(value);
    int32_t neg = value < 0;
    uint32_t u = neg ? 0u - bits : bits;
    int32_t n = DecCount32(u) + neg;
    buf[0] = '-';
    DecDigitsBack(u, buf + n);
    buf[n] = 0;
    return n;
}

void PutUnsigned(TextOut& out, uint64_t v, int32_t radix, bool neg) {
    if (radix == 10 && !(v >> 32)) {
        // The common case, straight into the buffer.
        uint32_t u = static_cast<uint32_t>(v);
        int32_t n = DecCount32(u) + neg;
        if (n <= out.size - 1 - out.len) {
            char* p = out.buf + out.len;
            if (neg) *p = '-';
            DecDigitsBack(u, p + n);
            out.len += n;
            return;
        }
    }
    char tmp[72];
    int32_t n = RadixDigitsBack(v, radix, tmp + sizeof tmp);
    if (neg) tmp[sizeof tmp - ++n] = '-';
    out.Put(tmp + sizeof tmp - n, n);
}

void PutExponent(TextOut& out, int32_t e) {
    out.Put('E');
    out.Put(e < 0 ? '-' : '+');
    PutUnsigned(out, static_cast<uint32_t>(e < 0 ? -e : e), 10, false);
}

// ---- writing digits ----

// d rounded at the decimal position p > exp (ties to even); exp becomes p.
void RoundDigits(uint64_t* d, int32_t* exp, int32_t p) {
    int32_t shift = p - *exp;
    *exp = p;
    if (shift > 19) {
        *d = 0;
        return;
    }
    uint64_t unit = kPow10[shift], q = *d / unit, r = *d - q * unit, half = unit / 2;
    if (r > half || (r == half && (q & 1))) ++q;
    *d = q;
}

// Writes the decimal digits of d (n of them) into ds.
int32_t DigitString(uint64_t d, char* ds) {
    char tmp[24];
    int32_t n = RadixDigitsBack(d, 10, tmp + sizeof tmp);
    std::memcpy(ds, tmp + sizeof tmp - n, n);
    return n;
}

// ---- fitting the room ----
// A form is taken only when its text fits, counted as the text is written:
// a sign (reserved whether or not the value has one), the digits, the point
// and, for the exponent form, 'E', the exponent's sign and its one to four
// digits. So a fixed form needs its integer digits (the one "0" of a value
// below 1) plus the decimals to fit within room - 4, and an exponent form
// gives up digits until it fits.

int32_t DecimalDigitCount(int32_t e) {
    int32_t a = e < 0 ? -e : e;
    return a >= 1000 ? 4 : a >= 100 ? 3 : a >= 10 ? 2 : 1;
}

// The exponent that the exponent form shows for d x 10^exp.
int32_t ShownExponent(uint64_t d, int32_t exp) {
    int32_t e = d ? DigitCount(d) - 1 + exp : 0;
    return e < kSmallestShownExp ? 0 : e;
}

// Whether the exponent form of s digits with the leading exponent e fits
// room bytes, its NUL included.
bool ExpFormFits(int32_t s, int32_t e, int32_t room) {
    return 1 + s + (s > 1) + 2 + DecimalDigitCount(e) <= room - 1;
}

// Whether the fixed form with f decimals of a value whose leading digit
// stands at 10^lead fits; from 10^308 on the exponent form is used.
bool FixedFormFits(int32_t lead, int32_t f, int32_t room) { return (lead > 0 ? lead : 0) + f <= room - 4 && lead < 308; }

// The most significant digits, up to s, that the exponent form can show in
// the room: leadAt(k) is the leading exponent that k digits show (rounding
// may carry into the next power of ten).
template <class LeadAt>
int32_t ExpDigitsThatFit(int32_t s, int32_t room, LeadAt leadAt) {
    if (s > room - 8) s = room - 8;  // sign, point, 'E', its sign, three digits, NUL
    if (s < 1) s = 1;
    // The exponent is worked out only where its digits decide the fit.
    while (s > 1 && !ExpFormFits(s, kExtMaxDecExp, room) && !ExpFormFits(s, leadAt(s), room)) --s;
    return s;
}

// d rounded to s significant digits (when it has more), with its exponent.
void RoundToDigits(uint64_t* d, int32_t* exp, int32_t s) {
    int32_t n = DigitCount(*d);
    if (*d == 0 || n <= s) return;
    RoundDigits(d, exp, *exp + n - s);
    if (*d == kPow10[s]) {
        *d /= 10;
        ++*exp;
    }
}

// Exponent form of d x 10^exp with up to s significant digits (as many as
// fit the room).
void PutExpForm(TextOut& out, uint64_t d, int32_t exp, bool neg, int32_t s, uint8_t dp) {
    s = ExpDigitsThatFit(s, out.Room(), [&](int32_t k) {
        uint64_t r = d;
        int32_t x = exp;
        RoundToDigits(&r, &x, k);
        return ShownExponent(r, x);
    });
    int32_t e = 0, n = 1;
    char ds[24] = "0";
    if (d) {
        RoundToDigits(&d, &exp, s);
        n = DigitCount(d);
        e = n - 1 + exp;
        if (e < kSmallestShownExp) {
            d = 0;
            e = 0;
            n = 1;
        }
    }
    if (d) n = DigitString(d, ds);
    else neg = false;
    if (neg) out.Put('-');
    out.Put(ds[0]);
    if (s > 1) out.Put(static_cast<char>(dp));
    for (int32_t j = 1; j < s; ++j) out.Put(j < n ? ds[j] : '0');
    PutExponent(out, e);
}

// The value d x 10^exp divided by 10^unit with f decimals; exp must not be
// below unit - f. neg: the sign is shown.
void PutFixed(TextOut& out, uint64_t d, int32_t exp, bool neg, int32_t unit, int32_t f, uint8_t dp) {
    char ds[24];
    int32_t n = d ? DigitString(d, ds) : 0;
    int32_t lead = n ? n - 1 + exp : unit - 1;  // position of the leading digit
    auto digitAt = [&](int32_t p) {
        int32_t j = lead - p;
        return j >= 0 && j < n ? ds[j] : '0';
    };
    if (neg) out.Put('-');
    if (lead < unit) out.Put('0');
    for (int32_t p = lead; p >= unit; --p) out.Put(digitAt(p));
    if (f > 0) {
        out.Put(static_cast<char>(dp));
        for (int32_t p = unit - 1; p >= unit - f; --p) out.Put(digitAt(p));
    }
}

bool PutSpecial(TextOut& out, const ExtParts& x) {
    if (x.nan) out.Put("NaN");
    else if (x.inf) out.Put(x.neg ? "-Inf" : "Inf");
    else return false;
    return true;
}

// The record's text with d digits (DecRecToText), sized by what room is left.
void PutRec(TextOut& out, const DecRec& rec, int32_t d, uint8_t dp) {
    if (rec.exponent == kDecRecNaN) {
        out.Put("NaN");
        return;
    }
    bool neg = (rec.sign & kDecRecNegative) != 0;
    if (rec.exponent == kDecRecInf) {
        out.Put(neg ? "-Inf" : "Inf");
        return;
    }
    uint64_t digits = UnpackDigits(&rec);
    int32_t exp = rec.exponent;
    if (d <= 0) {
        // The fixed form rounds at its last decimal; the exponent form that
        // replaces it shows the record's own digits.
        if (d < kDispMinFixed) d = kDispMinFixed;
        uint64_t fixed = digits;
        int32_t fixedExp = exp;
        if (fixedExp < d) RoundDigits(&fixed, &fixedExp, d);
        int32_t lead = fixed ? DigitCount(fixed) - 1 + fixedExp : 0;
        if (FixedFormFits(lead, -d, out.Room())) {
            PutFixed(out, fixed, fixedExp, neg, 0, -d, dp);
            return;
        }
        d = 1 - d;
    }
    PutExpForm(out, digits, exp, neg, d, dp);
}

void FillRec(DecRec* rec, const ExtParts& x, const DecDigits& dd) {
    PackDigits(rec, dd.d);
    rec->sign = x.neg && (dd.d || dd.keepSign) ? kDecRecNegative : 0;
    rec->exponent = static_cast<int16_t>(dd.exp);
    rec->digitIndex = static_cast<int16_t>(dd.index);
}

void ExtPartsToDecRec(const ExtParts& x, int32_t digits, DecRec* rec) {
    std::memset(rec, 0, sizeof *rec);
    if (x.nan || x.inf) {
        rec->exponent = x.nan ? kDecRecNaN : kDecRecInf;
        rec->sign = x.inf && x.neg ? kDecRecNegative : 0;
        return;
    }
    if (x.m == 0) {
        ZeroRec(rec, digits);
        return;
    }
    if (digits >= 1) {
        int32_t s = digits < kDecRecDigits ? digits : kDecRecDigits;
        DecDigits dd{0, 0, s - 1, false};
        SigDigits(x, s, &dd.d, &dd.exp);
        FillRec(rec, x, dd);
        return;
    }
    DecDigits dd = DigitsAt(x, digits);
    if (dd.d == 0 && !dd.keepSign) ZeroRec(rec, digits);
    else FillRec(rec, x, dd);
}

// A real value under a digit count d (display codes outside the named
// ranges). The form that DecRecToText would pick is decided first, so that
// the digits are rounded once, at the place where they are shown.
void PutDigitsForm(TextOut& out, const ExtParts& x, int32_t d, uint8_t dp) {
    if (PutSpecial(out, x)) return;
    DecRec rec;
    int32_t room = out.Room();
    if (d >= 1) {
        int32_t s = ExpDigitsThatFit(d < kDispMaxDigits ? d : kDispMaxDigits, room, [&](int32_t k) {
            ExtPartsToDecRec(x, k, &rec);
            return ShownExponent(UnpackDigits(&rec), rec.exponent);
        });
        ExtPartsToDecRec(x, s, &rec);
        PutRec(out, rec, s, dp);
        return;
    }
    if (d < kDispMinFixed) d = kDispMinFixed;
    ExtPartsToDecRec(x, d, &rec);
    if (!FixedFormFits(rec.digitIndex + rec.exponent, -d, room)) {
        // From 18 digits on the record made for the fixed form holds them all.
        DecRec fixed = rec;
        int32_t s = ExpDigitsThatFit(1 - d, room, [&](int32_t k) {
            if (k >= kDecRecDigits) rec = fixed;
            else ExtPartsToDecRec(x, k, &rec);
            return ShownExponent(UnpackDigits(&rec), rec.exponent);
        });
        if (s < kDecRecDigits) ExtPartsToDecRec(x, s, &rec);
        else rec = fixed;
        PutRec(out, rec, s, dp);
        return;
    }
    PutRec(out, rec, d, dp);
}

// ---- SI and engineering forms ----
const char* const kSILetters[17] = {"y", "z", "a", "f", "p", "n", "u", "m", "", "k", "M", "G", "T", "P", "E", "Z", "Y"};

bool InSIRange(int32_t e) { return e >= -24 && e <= 24; }

// s significant digits of a finite value (s up to 63; digits beyond the
// 17th are zeros): digit integer, its digit count and the leading digit's
// decimal exponent.
void ExpFormDigits(const ExtParts& x, int32_t s, uint64_t* d, int32_t* n, int32_t* lead) {
    *d = 0;
    *n = 1;
    *lead = 0;
    if (x.m == 0) return;
    int32_t p;
    SigDigits(x, s < kDispMaxDigits ? s : kDispMaxDigits, d, &p);
    *n = DigitCount(*d);
    *lead = *n - 1 + p;
    if (*lead < kSmallestShownExp) {
        *d = 0;
        *n = 1;
        *lead = 0;
    }
}

// The mantissa of the engineering form with f decimals; the exponent that
// goes with it comes back in *shown. incoming is an exponent already taken
// out of the value. False for an infinity or NaN, which is written as such.
bool PutEngMantissa(TextOut& out, const ExtParts& x, int32_t f, int32_t incoming, uint8_t dp, int32_t* shown) {
    if (PutSpecial(out, x)) return false;
    int32_t s = f + 3 < 63 ? f + 3 : 63;
    uint64_t d;
    int32_t n, lead;
    ExpFormDigits(x, s, &d, &n, &lead);
    int32_t e = lead + incoming, r = e % 3;
    if (r == 0 || r == 1 || r == -2) {
        // One or two integer digits: round again at the digit that is shown.
        s = r == 0 ? f + 1 : f + 2;
        if (s > 63) s = 63;
        ExpFormDigits(x, s, &d, &n, &lead);
        e = lead + incoming;
        r = e % 3;
    }
    if (r < 0) r += 3;
    *shown = e - r;
    char ds[24] = "0";
    if (d) DigitString(d, ds);
    int32_t avail = n < s ? n : s;
    auto digit = [&](int32_t j) { return j < avail ? ds[j] : '0'; };
    if (x.neg && d) out.Put('-');
    for (int32_t j = 0; j <= r; ++j) out.Put(digit(j));
    if (f > 0) {
        out.Put(static_cast<char>(dp));
        for (int32_t j = r + 1; j <= r + f; ++j) out.Put(digit(j));
    }
    return true;
}

// Engineering (si false) or SI form. incoming: see PutEngMantissa; outExp
// (may be null) receives the exponent shown instead of its text.
void PutEngForm(TextOut& out, const ExtParts& x, int32_t f, int32_t incoming, int32_t* outExp, bool si, uint8_t dp) {
    int32_t shown;
    if (!PutEngMantissa(out, x, f, incoming, dp, &shown)) return;
    bool inRange = InSIRange(shown);
    if (outExp && inRange) {
        *outExp = shown;
        return;
    }
    if (si && inRange) {
        out.Put(kSILetters[(shown + 24) / 3]);
        return;
    }
    if (outExp) *outExp = 0;
    PutExponent(out, shown);
}

int32_t PinDecimals(int32_t f) { return f < 0 ? 0 : f > 60 ? 60 : f; }

int32_t IncomingExponent(const int32_t* exponent) {
    return exponent && *exponent != kNoExponent ? *exponent : 0;
}

bool IsSICode(int32_t code) { return code >= kDispSIFirst && code <= kDispSILast; }
bool IsEngCode(int32_t code) { return code >= kDispEngFirst && code <= kDispEngLast; }
bool IsRelTimeCode(int32_t code) { return code >= kDispRelTimeFirst && code <= kDispRelTimeLast; }
bool IsAbsTimeCode(int32_t code) { return code >= kDispAbsTimeFirst && code <= kDispAbsTimeLast; }

// A real value under a code that is no integer code.
void PutReal(TextOut& out, long double v, int32_t code, uint8_t dp, int32_t* exponent) {
    ExtParts x = SplitExt(v);
    if (IsSICode(code) || IsEngCode(code)) {
        bool si = IsSICode(code);
        int32_t f = PinDecimals(code - (si ? kDispSIFirst : kDispEngFirst));
        PutEngForm(out, x, f, IncomingExponent(exponent), exponent, si, dp);
        return;
    }
    PutDigitsForm(out, x, code, dp);
}

// The imaginary part written by put, with its sign: '+' before a part that
// is not negative; a negative part brings its '-', or gets the '+' when it
// shows as the unsigned zero.
template <class Put>
void PutImaginarySign(TextOut& out, long double im, Put put) {
    if (!(im < 0)) {
        out.Put('+');
        put();
        return;
    }
    int32_t at = out.len;
    put();
    if (out.len == at || out.buf[at] != '-') out.Insert(at, '+');
}

// A complex value: real part, a blank, the imaginary part with its sign, a
// blank and 'i'; or magnitude, " arg " and angle.
void PutComplex(TextOut& out, long double re, long double im, int32_t code, uint8_t dp, int32_t* exponent) {
    if (IsAbsTimeCode(code)) code = -(code & 3);
    else if (IsRelTimeCode(code)) code = kDispRelTimeFirst - code;
    bool scaled = IsSICode(code) || IsEngCode(code);
    bool polar = !scaled && code < -64;
    if (polar) {
        ExtComplex z = CxRectToPolar(ExtComplex(re, im));
        re = z.real();
        im = z.imag();
        code += 100;
    }
    if (scaled && exponent) {
        // Both parts share the exponent that the real part shows.
        bool si = IsSICode(code);
        int32_t f = PinDecimals(code - (si ? kDispSIFirst : kDispEngFirst));
        int32_t incoming = IncomingExponent(exponent), shown = 0;
        ExtParts xr = SplitExt(re), xi = SplitExt(im);
        bool shared = PutEngMantissa(out, xr, f, incoming, dp, &shown) && InSIRange(shown);
        if (shared) *exponent = shown;
        else if (!xr.nan && !xr.inf) {
            *exponent = 0;
            PutExponent(out, shown);
        }
        out.Put(' ');
        PutImaginarySign(out, im, [&] {
            if (!shared) {
                PutEngForm(out, xi, f, incoming, nullptr, si, dp);
            } else if (!PutSpecial(out, xi)) {
                int32_t unit = shown - incoming;
                DecDigits dd = DigitsAt(xi, unit - f);
                PutFixed(out, dd.d, dd.exp, xi.neg && (dd.d || dd.keepSign), unit, f, dp);
            }
        });
    } else {
        PutReal(out, re, code, dp, nullptr);
        out.Put(' ');
        if (polar) {
            out.Put("arg ");
            PutReal(out, im, code, dp, nullptr);
        } else {
            PutImaginarySign(out, im, [&] { PutReal(out, im, code, dp, nullptr); });
        }
    }
    if (!polar && out.Room() >= 3) out.Put(" i");
}

bool Is64BitKind(int32_t k) { return k == kNumI64 || k == kNumU64; }

// Display codes 64 to 68.
void PutIntCode(TextOut& out, const void* value, int32_t k, int32_t code) {
    int32_t radix = code == kDispHex ? 16 : code == kDispOct ? 8 : code == kDispBin ? 2 : 10;
    if (Is64BitKind(k)) {
        // Full width: the low 32 bits alone would show a different number.
        uint64_t v = 0;
        if (value) std::memcpy(&v, value, sizeof v);
        bool neg = code == kDispDec && k == kNumI64 && static_cast<int64_t>(v) < 0;
        PutUnsigned(out, neg ? 0 - v : v, radix, neg);
        return;
    }
    bool asUnsigned = code == kDispUDec || (code == kDispDec && NumKindClass(k) == kNumClassUnsigned);
    if (asUnsigned) {
        PutUnsigned(out, NumKindToU32(k, value), radix, false);
        return;
    }
    uint32_t bits = static_cast<uint32_t>(NumKindToI32(k, value));
    if (code == kDispDec) {
        bool neg = static_cast<int32_t>(bits) < 0;
        PutUnsigned(out, neg ? 0u - bits : bits, 10, neg);
        return;
    }
    if (k == kNumI8 || k == kNumU8) bits &= 0xFF;
    else if (k == kNumI16 || k == kNumU16) bits &= 0xFFFF;
    PutUnsigned(out, bits, radix, false);
}

int32_t FixedIntText(uint64_t v, int32_t radix, bool neg, CStr buf, int32_t size) {
    TextOut out(buf, size);
    PutUnsigned(out, v, radix, neg);
    return out.Finish();
}

bool BadBuffer(CStr buf, int32_t size) {
    if (buf && size > 0) return false;
    DBAssert(kSource, __LINE__, "number text without a buffer", kEmptyCtx);
    return true;
}

int32_t NumToTextAny(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size, uint8_t decPt,
                     int32_t* exponent);

}  // namespace

extern "C" {

int32_t NumToText(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size) {
    return NumToTextDecPt(value, kind, code, buf, size, gDecimalPoint, nullptr);
}

int32_t NumToTextDecPt(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size, uint8_t decPt,
                       int32_t* exponent) {
    if (code == kDispDec && (kind & 15) == kNumI32 && value && buf && size >= kIntCStrSize) {
        int32_t v;  // the common case, where every text of it fits
        std::memcpy(&v, value, sizeof v);
        return I32Text(v, buf);
    }
    return NumToTextAny(value, kind, code, buf, size, decPt, exponent);
}

}  // extern "C"

namespace {

[[gnu::noinline]] int32_t NumToTextAny(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size,
                                       uint8_t decPt, int32_t* exponent) {
    if (BadBuffer(buf, size)) return 0;
    TextOut out(buf, size);
    int32_t k = kind & 15, cls = NumKindClass(k);
    if (code >= kDispDec && code <= kDispBin) {
        PutIntCode(out, value, k, code);
    } else if (!value) {
        out.Put(cls == kNumClassComplex ? "0 + 0i" : "0");
    } else if (cls == kNumClassNone) {
        DBAssert(kSource, __LINE__, "NumToText: not a numeric kind", kEmptyCtx);
        out.Put('0');
    } else if (cls == kNumClassComplex) {
        long double re = 0, im = 0;
        NumKindLoadExt(k, value, &re, &im);
        PutComplex(out, re, im, code, decPt, exponent);
    } else if (IsRelTimeCode(code) || IsAbsTimeCode(code)) {
        auto timeText = IsRelTimeCode(code) ? NumToRelTimeText : NumToAbsTimeText;
        int32_t n = timeText(value, k, code, buf, size, decPt);
        out.len = n < 0 ? 0 : n < size ? n : size - 1;
    } else {
        long double re = 0, im = 0;
        NumKindLoadExt(k, value, &re, &im);
        PutReal(out, re, code, decPt, exponent);
    }
    return out.Finish();
}

}  // namespace

extern "C" {

int32_t I32ToDecCStr(int32_t value, CStr buf) { return I32Text(value, buf); }
int32_t U32ToDecCStr(uint32_t value, CStr buf) { return FixedIntText(value, 10, false, buf, kIntCStrSize); }
int32_t U32ToHexCStr(uint32_t value, CStr buf) { return FixedIntText(value, 16, false, buf, kIntCStrSize); }
int32_t U32ToOctCStr(uint32_t value, CStr buf) { return FixedIntText(value, 8, false, buf, kIntCStrSize); }
int32_t U32ToBinCStr(uint32_t value, CStr buf) { return FixedIntText(value, 2, false, buf, kBinCStrSize); }

int32_t NumKindToI32(NumKind kind, const void* value) {
    if (!value) return 0;
    int32_t k = kind & 15;
    switch (k) {
        case kNumI8: return *static_cast<const int8_t*>(value);
        case kNumU8: return *static_cast<const uint8_t*>(value);
        case kNumI16: {
            int16_t v;
            std::memcpy(&v, value, sizeof v);
            return v;
        }
        case kNumU16: {
            uint16_t v;
            std::memcpy(&v, value, sizeof v);
            return v;
        }
        case kNumI32:
        case kNumU32:
        case kNumI64:
        case kNumU64: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);  // the low 32 bits
            return v;
        }
        case kNumNone:
        case 15: return 0;
        default: {
            int32_t v = 0;
            ConvertNum(k, value, kNumI32, &v);
            return v;
        }
    }
}

uint32_t NumKindToU32(NumKind kind, const void* value) {
    int32_t k = kind & 15;
    int32_t cls = NumKindClass(k);
    if (!value || (cls != kNumClassFloat && cls != kNumClassComplex))
        return static_cast<uint32_t>(NumKindToI32(k, value));
    uint32_t v = 0;
    ConvertNum(k, value, kNumU32, &v);
    return v;
}

int32_t NumToEngText(long double value, int32_t code, CStr buf, int32_t size, uint8_t decPt, int32_t* exponent) {
    if (BadBuffer(buf, size)) return 0;
    TextOut out(buf, size);
    PutEngForm(out, SplitExt(value), PinDecimals(code - kDispEngFirst), IncomingExponent(exponent), exponent, false,
               decPt);
    return out.Finish();
}

int32_t NumToSIText(long double value, int32_t code, CStr buf, int32_t size, uint8_t decPt, int32_t* exponent) {
    if (BadBuffer(buf, size)) return 0;
    TextOut out(buf, size);
    PutEngForm(out, SplitExt(value), PinDecimals(code - kDispSIFirst), IncomingExponent(exponent), exponent, true,
               decPt);
    return out.Finish();
}

int32_t DecRecToText(const DecRec* rec, int32_t digits, CStr buf, int32_t size, uint8_t decPt) {
    if (BadBuffer(buf, size)) return 0;
    TextOut out(buf, size);
    if (rec) PutRec(out, *rec, digits, decPt);
    else DBAssert(kSource, __LINE__, "DecRecToText: no record", kEmptyCtx);
    return out.Finish();
}

void ExtToDecRec(long double value, int32_t digits, DecRec* rec) {
    if (rec) ExtPartsToDecRec(SplitExt(value), digits, rec);
}

long double DecRecToExt(const DecRec* rec) {
    if (!rec || rec->exponent == kDecRecNaN) return MakeExt(false, 0xC000000000000000ULL, 0x7FFF);
    bool neg = (rec->sign & kDecRecNegative) != 0;
    if (rec->exponent == kDecRecInf) return MakeExt(neg, 0x8000000000000000ULL, 0x7FFF);
    uint64_t digits = UnpackDigits(rec);
    int32_t q = rec->exponent;
    if (digits == 0 || q < kExtMinDecExp) return MakeExt(neg, 0, 0);
    if (q > kExtMaxDecExp) return MakeExt(neg, 0x8000000000000000ULL, 0x7FFF);
    BigNum num;
    num.Set(digits);
    uint64_t sig;
    int32_t unit;
    RoundWide(DecimalToWide(num, q), kExtFormat, &sig, &unit);
    int32_t biased;
    if (!Normalize(&sig, &unit, kExtFormat, &biased)) return MakeExt(neg, 0x8000000000000000ULL, 0x7FFF);
    return MakeExt(neg, sig, biased);
}

}  // extern "C"

namespace {

// 10^0 .. 10^27, each exact in the extended format.
struct Pow10Ext {
    long double v[28];
};
constexpr Pow10Ext MakePow10Ext() {
    Pow10Ext t{};
    long double p = 1;
    for (int32_t i = 0; i < 28; ++i, p *= 10) t.v[i] = p;
    return t;
}
constexpr Pow10Ext kPow10Ext = MakePow10Ext();

}  // namespace

bool ShortDecimalToFloat(uint64_t d, int32_t n, int64_t exp10, bool neg, NumKind kind, void* out) {
    if (n > 19 || exp10 < -27 || exp10 > 27) return false;
    bool single = (kind & 15) == kNumSgl;
    long double v;
    if (exp10 >= 0) {
        if (n + exp10 > 19) return false;
        v = static_cast<long double>(d * kPow10[exp10]);  // below 10^19: exact, then rounded once
    } else {
        v = static_cast<long double>(d) / kPow10Ext.v[-exp10];
        Ext80 raw;
        std::memcpy(&raw, &v, sizeof raw);
        uint64_t below = single ? raw.significand & ((1ULL << 40) - 1) : raw.significand & 0x7FF;
        if (below == (single ? 1ULL << 39 : 0x400)) return false;  // on a midpoint: rounded twice
    }
    if (neg) v = -v;
    if (single) {
        volatile float f = static_cast<float>(v);
        float r = f;
        std::memcpy(out, &r, 4);
    } else {
        volatile double x = static_cast<double>(v);
        double r = x;
        std::memcpy(out, &r, 8);
    }
    return true;
}

void DecDigitsToFloat(const char* digits, int32_t n, bool more, int64_t exp10, bool neg, NumKind kind, void* out) {
    bool single = (kind & 15) == kNumSgl;
    if (!more && n <= 19) {
        uint64_t d = 0;
        for (int32_t i = 0; i < n; ++i) d = d * 10 + static_cast<uint64_t>(digits[i] - '0');
        if (ShortDecimalToFloat(d, n, exp10, neg, kind, out)) return;
    }
    const BinFormat& f = single ? kSglFormat : kDblFormat;
    // Beyond these the value is surely infinite or rounds surely to zero.
    const int32_t maxLead = single ? 40 : 310, minLead = single ? -50 : -330;
    uint64_t sig = 0;
    int32_t unit = 0, biased = 0;
    bool inf = false;
    for (; n > kExactDigits; --n, ++exp10) more = more || digits[n - 1] != '0';
    int64_t lead = exp10 + n - 1;
    if (n > 0 && lead > maxLead) {
        inf = true;
    } else if (n > 0 && lead >= minLead) {
        BigNum num;
        num.Set(0);
        for (int32_t i = 0; i < n;) {
            int32_t k = n - i < 9 ? n - i : 9;
            uint32_t chunk = 0;
            for (int32_t j = 0; j < k; ++j) chunk = chunk * 10 + static_cast<uint32_t>(digits[i + j] - '0');
            num.MulSmall(static_cast<uint32_t>(kPow10[k]));
            num.Add(chunk);
            i += k;
        }
        int32_t q = static_cast<int32_t>(exp10);
        if (more) {  // a 1 beyond every digit a midpoint can have: it only breaks a tie
            num.MulSmall(10);
            num.Add(1);
            --q;
        }
        RoundWide(DecimalToWide(num, q), f, &sig, &unit);
        inf = !Normalize(&sig, &unit, f, &biased);
    }
    if (single) {
        uint32_t bits = (neg ? 0x80000000u : 0) | (inf ? 0x7F800000u : static_cast<uint32_t>(biased) << 23 |
                                                                     (static_cast<uint32_t>(sig) & 0x7FFFFFu));
        std::memcpy(out, &bits, 4);
    } else {
        uint64_t bits = (neg ? 0x8000000000000000ULL : 0) |
                        (inf ? 0x7FF0000000000000ULL : static_cast<uint64_t>(biased) << 52 | (sig & 0xFFFFFFFFFFFFFULL));
        std::memcpy(out, &bits, 8);
    }
}

