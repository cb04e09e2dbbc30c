// A plain reading of Match Pattern's compiled form for the tests and the
// fuzz target: plain recursion over the elements, every quantifier tried
// from its longest run down, nothing remembered. Exponential on patterns
// such as 'a*a*a*b', so only for short patterns and inputs, or with a
// budget of steps after which it gives up; the engine's matcher must give
// the same answer on every form.
#pragma once
#include <cstdint>
#include <vector>

namespace matchnaive {

inline int RangeKind(uint8_t c) {
    if (c >= '0' && c <= '9') return 1;
    if (c >= 'A' && c <= 'Z') return 2;
    if (c >= 'a' && c <= 'z') return 3;
    return 0;
}

// Member bytes [p, end): a leading '^' (no byte below 32 either) or '~'
// negates; x '-' y with x <= y in one of digits, upper or lower case is a
// range; any other byte stands for itself.
inline bool ClassHas(uint8_t c, const uint8_t* p, const uint8_t* end) {
    bool neg = false, noControl = false;
    if (p < end && (*p == '^' || *p == '~')) {
        neg = true;
        noControl = *p == '^';
        ++p;
    }
    bool in = false;
    while (p < end) {
        if (end - p >= 3 && p[1] == '-' && p[0] <= p[2] && RangeKind(p[0]) && RangeKind(p[0]) == RangeKind(p[2])) {
            in = in || (c >= p[0] && c <= p[2]);
            p += 3;
        } else {
            in = in || c == *p;
            ++p;
        }
    }
    if (noControl && c < 32) return false;
    return in != neg;
}

// The bytes of one element at e (form end fe), 0 when it is bad.
inline int ElemSize(const uint8_t* e, const uint8_t* fe, bool first) {
    if (e >= fe) return 0;
    uint8_t b = *e;
    if (b == 0 || b == 32 || (b == 88 && first)) return 1;
    int q = b & 7, base = b & ~7;
    if (q != 0 && q != 1 && q != 2 && q != 4) return 0;
    if (base == 40) return 1;
    if (base == 96) return fe - e >= 2 ? 2 : 0;
    if (base == 48) return fe - e >= 2 && e[1] != 0 && fe - e >= 1 + e[1] ? 1 + e[1] : 0;
    return 0;
}

// Whether the form [f, fe) is whole: known elements up to a 0.
inline bool FormOk(const uint8_t* f, const uint8_t* fe) {
    for (const uint8_t* e = f; e < fe;) {
        int n = ElemSize(e, fe, e == f);
        if (!n) return false;
        if (*e == 0) return true;
        e += n;
    }
    return false;
}

inline bool Fits(const uint8_t* e, uint8_t c) {
    int base = *e & ~7;
    if (base == 40) return true;
    if (base == 96) return c == e[1];
    return ClassHas(c, e + 2, e + 1 + e[1]);
}

// The end of the match of the elements from e when it starts at m, -1, or
// -2 when the budget (if any) ran out.
inline int At(const uint8_t* e, const uint8_t* fe, const uint8_t* in, int n, int m, long* budget = nullptr) {
    if (budget && --*budget < 0) return -2;
    uint8_t b = *e;
    if (b == 0) return m;
    int size = ElemSize(e, fe, false);
    if (b == 32) return m == n ? At(e + 1, fe, in, n, m, budget) : -1;
    int q = b & 7;
    if (q == 0) return m < n && Fits(e, in[m]) ? At(e + size, fe, in, n, m + 1, budget) : -1;
    int run = 0;
    while (m + run < n && Fits(e, in[m + run]) && !(q == 4 && run == 1)) ++run;
    int least = q == 2 ? m + 1 : m;
    for (int k = m + run; k >= least; --k) {
        int r = At(e + size, fe, in, n, k, budget);
        if (r >= 0 || r == -2) return r;
    }
    return -1;
}

// The search: *start and *end of the first match at or after offset, -1
// for none; false when the budget ran out first.
inline bool Find(const std::vector<uint8_t>& form, const uint8_t* in, int n, int offset, int* start, int* end,
                 long* budget = nullptr) {
    *start = *end = -1;
    if (offset < 0) offset = 0;
    if (offset > n) offset = n;
    const uint8_t* f = form.data();
    const uint8_t* fe = f + form.size();
    if (!FormOk(f, fe)) return true;
    if (*f == 88) {
        int r = At(f + 1, fe, in, n, offset, budget);
        if (r >= 0) *start = offset, *end = r;
        return r != -2;
    }
    for (int p = offset; p < n; ++p) {
        int r = At(f, fe, in, n, p, budget);
        if (r == -2) return false;
        if (r >= 0) {
            *start = p;
            *end = r;
            return true;
        }
    }
    return true;
}

}  // namespace matchnaive
