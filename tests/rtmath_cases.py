#!/usr/bin/env python3
# An independent table of the numeric slots' expected results, written from
# the rules of the numeric primitives alone (not from the engine's code).
# Transcendental values are computed in decimal at 600 digits and rounded
# once to the slot's precision, so the table does not depend on this
# machine's libm; exact results come from fractions.
#
#   python3 tests/rtmath_cases.py > tests/rtmath_cases.txt
#   python3 tests/rtmath_cases.py --check   the committed table is current
#
# The format is described in the table's own opening comment (HEADER below).

import math
import os
import sys
import cmath
from decimal import Decimal as D, getcontext
from fractions import Fraction as F

getcontext().prec = 600

HEADER = """\
# Expected results of the numeric callback slots, one case a line:
#
#   SLOT | ARGS | RESULTS | NOTE
#
# SLOT: decimal slot number (single, double, extended in consecutive slots).
# ARGS, RESULTS: values separated by single spaces. A value is a hex float
# (0x1.8p+1), nan, inf, -inf, 0x0p+0 or -0x0p+0, or a decimal integer (the
# i32 b of scale, and the 0/1 of predicates and comparisons). A complex value
# is two values, real part first. Two-result slots list both results in
# order; "-" is a result not checked (the caller may pass a null address
# for it). Single slots hold only binary32 values, extended slots only
# binary64 values (converted exactly to the 80-bit form).
# RESULTS "assert L1 L2 ..." : the slot reports those lines, in order, and
# leaves its results untouched. Values followed by "assert L ...": the slot
# writes (or, for a comparison, returns) those values and then reports.
# NOTE "ulp=N": each result may differ by N units in the last place of the
# slot's precision; otherwise bits must be equal (any NaN matches NaN, zeros
# are compared by their sign bit).
"""

# ---------------------------------------------------------------- formats

FMT = {'s': (24, -126, 127), 'd': (53, -1022, 1023), 'x': (64, -16382, 16383)}
INF = math.inf
NAN = math.nan


def rnd(q, fmt):
    """The binary value of fmt nearest the exact q (ties to even), with
    gradual underflow and overflow to infinity. 'x' gives a Fraction."""
    p, emin, emax = FMT[fmt]
    q = F(q)
    if q == 0:
        return F(0) if fmt == 'x' else 0.0
    neg = q < 0
    a = -q if neg else q
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if F(2) ** e > a:
        e -= 1
    e = max(e, emin)
    qe = e - p + 1
    s = a / F(2) ** qe
    n = s.numerator // s.denominator
    rem = s - n
    if rem > F(1, 2) or (rem == F(1, 2) and n % 2 == 1):
        n += 1
    val = F(n) * F(2) ** qe
    if val >= F(2) ** (emax + 1):
        if fmt == 'x':
            raise OverflowError
        return -INF if neg else INF
    if fmt == 'x':
        return -val if neg else val
    r = float(val)
    return -r if neg else r


def representable(v, fmt):
    if not math.isfinite(v) or v == 0:
        return True
    return rnd(F(v), fmt) == v


def hx(v):
    if isinstance(v, str):
        return v
    if isinstance(v, int) and not isinstance(v, bool):
        return str(v)
    if math.isnan(v):
        return 'nan'
    if math.isinf(v):
        return 'inf' if v > 0 else '-inf'
    if v == 0:
        return '-0x0p+0' if math.copysign(1, v) < 0 else '0x0p+0'
    m, e = math.frexp(abs(v))
    m, e = m * 2, e - 1
    f = int((m - 1) * 2 ** 52)
    digits = ('%013x' % f).rstrip('0')
    s = '0x1' + ('.' + digits if digits else '') + 'p%+d' % e
    s = ('-' if v < 0 else '') + s
    assert float.fromhex(s) == v
    return s


def ulp_of(v, fmt):
    p, emin, _ = FMT[fmt]
    a = abs(v)
    e = max(math.frexp(a)[1] - 1, emin) if a else emin
    return 2.0 ** (e - p + 1)


# ------------------------------------------------- high-precision functions

def _atan_inv(n):
    x = D(1) / n
    x2 = x * x
    term, s, k = x, x, 1
    while True:
        term *= -x2
        t = term / (2 * k + 1)
        if t == 0 or abs(t) < D('1e-650'):
            break
        s += t
        k += 1
    return s


PI = 16 * _atan_inv(5) - 4 * _atan_inv(239)
EPS = D('1e-650')


def dsin(x):
    k = (x / (2 * PI)).to_integral_value()
    r = x - k * 2 * PI
    r2 = r * r
    term, s, n = r, r, 1
    while abs(term) > EPS:
        term *= -r2 / ((n + 1) * (n + 2))
        s += term
        n += 2
    return s


def dcos(x):
    return dsin(x + PI / 2) if abs(x) < 10 else _dcos(x)


def _dcos(x):
    k = (x / (2 * PI)).to_integral_value()
    r = x - k * 2 * PI
    r2 = r * r
    term, s, n = D(1), D(1), 0
    while abs(term) > EPS:
        term *= -r2 / ((n + 1) * (n + 2))
        s += term
        n += 2
    return s


def datan(x):
    if x < 0:
        return -datan(-x)
    if x > 1:
        return PI / 2 - datan(1 / x)
    k = 0
    while x > D('0.01'):
        x = x / (1 + (1 + x * x).sqrt())
        k += 1
    x2 = x * x
    term, s, n = x, x, 1
    while abs(term) > EPS:
        term *= -x2
        s += term / (2 * n + 1)
        n += 1
    return s * 2 ** k


def datan2(y, x):
    if x > 0:
        return datan(y / x)
    if x < 0:
        return datan(y / x) + (PI if y >= 0 else -PI)
    if y > 0:
        return PI / 2
    if y < 0:
        return -PI / 2
    return D(0)


def dexp(x):
    return x.exp()


def dln(x):
    return x.ln()


def dsinh(x):
    return (x.exp() - (-x).exp()) / 2


def dcosh(x):
    return (x.exp() + (-x).exp()) / 2


def dtanh(x):
    return dsinh(x) / dcosh(x)


def dasin(x):
    return datan2(x, (1 - x * x).sqrt())


def dacos(x):
    return PI / 2 - dasin(x)


def dasinh(x):
    s = -1 if x < 0 else 1
    a = abs(x)
    return s * (a + (a * a + 1).sqrt()).ln()


def dacosh(x):
    return (x + (x * x - 1).sqrt()).ln()


def datanh(x):
    return ((1 + x) / (1 - x)).ln() / 2


def dpow(a, b):
    return (b * a.ln()).exp()


# complex numbers as (re, im) pairs of Decimals, following the rules'
# building blocks: principal square root by polar form, logarithm by
# (ln abs z, arg z)

def cadd(a, b):
    return (a[0] + b[0], a[1] + b[1])


def csub(a, b):
    return (a[0] - b[0], a[1] - b[1])


def cmul(a, b):
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def cdiv(a, b):
    d = b[0] * b[0] + b[1] * b[1]
    return ((a[0] * b[0] + a[1] * b[1]) / d, (a[1] * b[0] - a[0] * b[1]) / d)


def cabs(z):
    return (z[0] * z[0] + z[1] * z[1]).sqrt()


def csqrt(z):
    r = cabs(z).sqrt()
    t = datan2(z[1], z[0]) / 2
    return (r * dcos(t), r * dsin(t))


def cln(z):
    return (cabs(z).ln(), datan2(z[1], z[0]))


ONE = (D(1), D(0))
I = (D(0), D(1))


def csin(z):
    return (dsin(z[0]) * dcosh(z[1]), dcos(z[0]) * dsinh(z[1]))


def ccos(z):
    return (dcos(z[0]) * dcosh(z[1]), -dsin(z[0]) * dsinh(z[1]))


def ctan(z):
    d = dcos(2 * z[0]) + dcosh(2 * z[1])
    return (dsin(2 * z[0]) / d, dsinh(2 * z[1]) / d)


def ccot(z):
    return cdiv(ONE, ctan(z))


def crecip(z):
    return cdiv(ONE, z)


def casin(z):
    u = cadd(cmul(I, z), csqrt(csub(ONE, cmul(z, z))))
    return (datan2(u[1], u[0]), -cabs(u).ln())


def cacos(z):
    u = cadd(z, cmul(I, csqrt(csub(ONE, cmul(z, z)))))
    return (datan2(u[1], u[0]), -cabs(u).ln())


def catan(z):
    iz = cmul(I, z)
    w = csub(cln(csub(ONE, iz)), cln(cadd(ONE, iz)))
    return cmul((D(0), D('0.5')), w)


def csinh(z):
    return (dcos(z[1]) * dsinh(z[0]), dsin(z[1]) * dcosh(z[0]))


def ccosh(z):
    return (dcos(z[1]) * dcosh(z[0]), dsin(z[1]) * dsinh(z[0]))


def ctanh(z):
    d = dcosh(2 * z[0]) + dcos(2 * z[1])
    return (dsinh(2 * z[0]) / d, dsin(2 * z[1]) / d)


def casinh(z):
    return cmul(I, casin(cmul((D(0), D(-1)), z)))


def cacosh(z):
    p, q = cln(cadd(z, csqrt(csub(cmul(z, z), ONE))))
    if p < 0:
        p, q = -p, -q
    if q <= -PI or (p < D('2e-16') and q < 0):
        q = -q
    return (p, q)


def catanh(z):
    w = csub(cln(cadd(ONE, z)), cln(csub(ONE, z)))
    return (w[0] / 2, w[1] / 2)


def csinc(z):
    return cdiv(csin(z), z)


# ------------------------------------------------------------------ slots

SLOTS = {
    'abs': 51, 'round': 54, 'neg': 57, 'sqrt': 60, 'ln': 63, 'log10': 66,
    'log2': 69, 'log1p': 72, 'exp': 75, 'expm1': 78, 'exp10': 81,
    'exp2': 84, 'recip': 87, 'ceil': 90, 'floor': 93, 'inc': 96, 'dec': 99,
    'sign': 102, 'sin': 105, 'cos': 108, 'tan': 111, 'sec': 114,
    'csc': 117, 'cot': 120, 'asin': 123, 'acos': 126, 'atan': 129,
    'sinh': 132, 'cosh': 135, 'tanh': 138, 'asinh': 141, 'acosh': 144,
    'atanh': 147, 'sinc': 150,
    'frexp': 153, 'sincos': 156, 'rem': 159, 'rem2': 162, 'quorem': 258,
    'maxmin': 285, 'add': 234, 'sub': 237, 'mul': 240, 'div': 243,
    'logb': 246, 'pow': 249, 'atan2': 252, 'scale': 255,
    'isnan': 213, 'eq0': 216, 'ne0': 219, 'ge0': 222, 'le0': 225,
    'gt0': 228, 'lt0': 231,
    'eq': 267, 'ne': 270, 'ge': 273, 'le': 276, 'gt': 279, 'lt': 282,
    'crecip': 165, 'csin': 168, 'ccos': 171, 'ctan': 174, 'ccot': 177,
    'casin': 180, 'cacos': 183, 'catan': 186, 'csinh': 189, 'ccosh': 192,
    'ctanh': 195, 'casinh': 198, 'cacosh': 201, 'catanh': 204,
    'csinc': 207, 'csincos': 210, 'cadd': 261, 'cmul': 264,
}

# lines the extended variants report, in order
EXT_LINES = {
    'round': [114], 'sqrt': [171], 'ln': [200], 'log10': [241], 'log2': [272],
    'log1p': [319], 'exp': [342], 'expm1': [361], 'exp10': [388],
    'exp2': [419], 'recip': [442], 'ceil': [485], 'floor': [540],
    'inc': [571], 'dec': [590], 'sign': [615], 'sin': [637], 'cos': [656],
    'tan': [675], 'sec': [694], 'csc': [713], 'cot': [732], 'asin': [763],
    'acos': [794], 'atan': [813], 'sinh': [832], 'cosh': [851],
    'tanh': [870], 'asinh': [901], 'acosh': [933], 'atanh': [979],
    'sinc': [999], 'frexp': [272, 540, 2833, 419], 'sincos': [637, 656],
    'rem': [3105], 'rem2': [3140], 'quorem': [3071], 'maxmin': [1491],
    'add': [2813], 'sub': [2833], 'mul': [2853], 'div': [2873],
    'logb': [2905], 'pow': [2938], 'atan2': [3022], 'scale': [3042],
    'ge': [1387], 'le': [1420], 'gt': [1444], 'lt': [1464],
    'crecip': [1598], 'csin': [2110], 'ccos': [2143], 'ctan': [2176],
    'ccot': [2176, 1598], 'casin': [2293], 'cacos': [2338],
    'catan': [2384], 'csinh': [2416], 'ccosh': [2442], 'ctanh': [2474],
    'casinh': [2514], 'cacosh': [2571], 'catanh': [2623],
    'csinc': [2110, 1569], 'csincos': [2110, 2143], 'cadd': [2813, 2813],
    'cmul': [1532],
}

PREC_OFFSET = {'s': 0, 'd': 1, 'x': 2}

OUT = []
COUNT = {}


def section(title):
    OUT.append('')
    OUT.append('# ' + title)


def emit(fam, prec, args, results, note, ulp=0):
    slot = SLOTS[fam] + PREC_OFFSET[prec]
    for a in args:
        if isinstance(a, float):
            assert representable(a, 'd' if prec == 'x' else prec), (fam, a)
    for r in results:
        if isinstance(r, float):
            assert representable(r, 'd' if prec == 'x' else prec), (fam, r)
    if ulp:
        note = '%s ulp=%d' % (note, ulp)
    line = ' | '.join([str(slot), ' '.join(hx(a) for a in args),
                       ' '.join(hx(r) for r in results), note])
    OUT.append(line)
    COUNT[fam] = COUNT.get(fam, 0) + 1


def ext_assert(fam, args, note, values=()):
    res = list(values) + ['assert'] + [str(n) for n in EXT_LINES[fam]]
    emit(fam, 'x', args, res, note)


def f32(v):
    return rnd(F(v), 's') if math.isfinite(v) and v != 0 else v


# exact arithmetic as the slots do it: one rounding of the exact result to
# the extended intermediate, then one on store; a case is exact when that
# double rounding cannot differ from the single one
def arith(q, prec):
    one = rnd(q, prec)
    two = rnd(rnd(q, 'x'), prec)
    return one, (0 if one == two else 1)


def hp(fn, prec, *args):
    """fn on the exact arguments, rounded once to prec."""
    return rnd(F(fn(*[D(a) for a in args])), prec)


# ------------------------------------------------------------ real unary

def propagates(x, r):
    if x == 0 and r == 0:
        return math.copysign(1, x) == math.copysign(1, r)
    return (math.isnan(x) and math.isnan(r)) or (math.isinf(x) and r == x)


def unary_special(fam, cases, precs='sd'):
    """Cases whose result is given outright (same in single and double);
    the single slot skips plain propagation of NaN, infinities and
    zeros."""
    for x, r, note in cases:
        for p in precs:
            if p == 's' and len(precs) == 2 and propagates(x, r):
                continue
            emit(fam, p, [x], [r], note)


def unary_hp(fam, fn, args, precs='sd', note='', ulp=1):
    for x in args:
        for p in precs:
            xv = f32(x) if p == 's' else x
            assert math.isfinite(xv), (fam, x)
            r = hp(fn, p, xv)
            emit(fam, p, [xv], [r], note or 'value', ulp=ulp)


def ext_report(fam, args, note='reports, result untouched'):
    ext_assert(fam, args, note)


SGL_MAX = float(rnd(F(2) ** 128 - F(2) ** 104, 's'))
DBL_MAX = sys.float_info.max
DEN_D = 2.0 ** -1074
DEN_S = 2.0 ** -149
PI_D = math.pi
PI_S = f32(math.pi)


def gen_abs_neg_round():
    section('absolute value: sign cleared')
    unary_special('abs', [
        (-1.5, 1.5, 'negative'), (2.0, 2.0, 'positive'),
        (-0.0, 0.0, '-0 gives +0'), (0.0, 0.0, '+0'),
        (-INF, INF, '-inf'), (NAN, NAN, 'NaN'),
    ])
    emit('abs', 'd', [-DEN_D], [DEN_D], 'denormal')
    emit('abs', 's', [-DEN_S], [DEN_S], 'denormal')
    for x, r, note in [(-1.5, 1.5, 'bit 15 cleared'), (-0.0, 0.0, '-0'),
                       (-INF, INF, '-inf'), (3.0, 3.0, 'positive kept'),
                       (NAN, NAN, 'NaN'), (-DEN_D, DEN_D, 'small')]:
        emit('abs', 'x', [x], [r], note)

    section('negate: sign changed')
    unary_special('neg', [
        (1.5, -1.5, 'positive'), (-2.0, 2.0, 'negative'),
        (0.0, -0.0, '+0 gives -0'), (-0.0, 0.0, '-0 gives +0'),
        (INF, -INF, 'inf'), (NAN, NAN, 'NaN'),
    ])
    for x, r, note in [(1.5, -1.5, 'bit 15 flipped'), (0.0, -0.0, '+0'),
                       (-0.0, 0.0, '-0'), (-INF, INF, '-inf'),
                       (NAN, NAN, 'NaN')]:
        emit('neg', 'x', [x], [r], note)

    section('round to nearest, ties to even; a zero result is +0')
    both = [
        (0.5, 0.0, '0.5 tie to 0'), (-0.5, 0.0, '-0.5 tie to +0'),
        (1.5, 2.0, '1.5 tie to 2'), (-1.5, -2.0, '-1.5 tie to -2'),
        (2.5, 2.0, '2.5 tie to 2'), (-2.5, -2.0, '-2.5 tie to -2'),
        (3.5, 4.0, '3.5 tie to 4'), (-3.5, -4.0, '-3.5 tie to -4'),
        (-0.3, 0.0, '-0.3 gives +0'), (-0.0, 0.0, '-0 gives +0'),
        (0.0, 0.0, '+0'), (-0.7, -1.0, 'below minus half'),
        (2.4, 2.0, 'below half'),
        (INF, INF, 'inf'), (-INF, -INF, '-inf'), (NAN, NAN, 'NaN'),
    ]
    for i, (x, r, note) in enumerate(both):
        for p in ('sd' if i < 10 else 'd'):
            xv = f32(x) if p == 's' else x
            rv = r
            emit('round', p, [xv], [rv], note)
    dbl = [
        (0.49999999999999994, 0.0, 'largest below 0.5'),
        (-0.49999999999999994, 0.0, 'above -0.5 gives +0'),
        (2.0 ** 52 - 0.5, 2.0 ** 52, '2^52-0.5 tie to even 2^52'),
        (2.0 ** 52 - 1.5, 2.0 ** 52 - 2, '2^52-1.5 tie to even'),
        (2.0 ** 51 + 0.5, 2.0 ** 51, '2^51+0.5 tie to even'),
        (2.0 ** 51 + 1.5, 2.0 ** 51 + 2, '2^51+1.5 tie to even'),
        (2.0 ** 52 + 1, 2.0 ** 52 + 1, '2^52+1 unchanged'),
        (-(2.0 ** 52 + 1), -(2.0 ** 52 + 1), '-(2^52+1) unchanged'),
        (2.0 ** 53 + 2, 2.0 ** 53 + 2, '2^53+2 unchanged'),
        (1e300, 1e300, '1e300 unchanged'), (DBL_MAX, DBL_MAX, 'largest'),
        (DEN_D, 0.0, 'denormal'), (-DEN_D, 0.0, 'negative denormal gives +0'),
    ]
    for x, r, note in dbl:
        emit('round', 'd', [x], [r], note)
    sgl = [
        (f32(0.5 - 2.0 ** -25), 0.0, 'largest below 0.5'),
        (2.0 ** 23 - 0.5, 2.0 ** 23, '2^23-0.5 tie to even 2^23'),
        (2.0 ** 22 + 0.5, 2.0 ** 22, '2^22+0.5 tie to even'),
        (2.0 ** 22 + 1.5, 2.0 ** 22 + 2, '2^22+1.5 tie to even'),
        (2.0 ** 23 + 1, 2.0 ** 23 + 1, '2^23+1 unchanged'),
        (-(2.0 ** 23 + 1), -(2.0 ** 23 + 1), '-(2^23+1) unchanged'),
        (2.0 ** 24 + 2, 2.0 ** 24 + 2, '2^24+2 unchanged'),
        (SGL_MAX, SGL_MAX, 'largest'), (-DEN_S, 0.0, 'negative denormal'),
    ]
    for x, r, note in sgl:
        emit('round', 's', [x], [r], note)
    for x, r, note in [(2.5, 2.0, 'tie to even'), (-0.5, 0.0, '-0.5 +0'),
                       (0.49999999999999994, 0.0, 'largest below 0.5'),
                       (2.0 ** 52 + 1, 2.0 ** 52 + 1, '2^52+1'),
                       (1e300, 1e300, '1e300'), (NAN, NAN, 'NaN')]:
        ext_assert('round', [x], 'writes the rounded value, then reports',
                   [r])


def gen_roots_logs():
    section('square root: the processor\'s, rounded on store')
    unary_special('sqrt', [
        (4.0, 2.0, 'exact square'), (0.25, 0.5, 'exact square'),
        (0.0, 0.0, '+0'), (-0.0, -0.0, '-0 gives -0'),
        (-1.0, NAN, 'negative gives NaN'), (-INF, NAN, '-inf'),
        (INF, INF, 'inf'), (NAN, NAN, 'NaN'),
    ])
    emit('sqrt', 'd', [DEN_D], [2.0 ** -537], 'denormal, exact')
    emit('sqrt', 'd', [-DEN_D], [NAN], 'negative denormal')
    emit('sqrt', 's', [2.0 ** -148], [2.0 ** -74], 'denormal, exact')
    unary_hp('sqrt', lambda x: x.sqrt(), [2.0, 1e-300, 1e300], precs='d')
    unary_hp('sqrt', lambda x: x.sqrt(), [2.0, 1e-30], precs='s')
    ext_report('sqrt', [4.0])

    section('natural logarithm: 0 (and NaN, which counts as 0) gives -inf, '
            'x < 0 gives NaN')
    unary_special('ln', [
        (0.0, -INF, '0 gives -inf'), (-0.0, -INF, '-0 gives -inf'),
        (NAN, -INF, 'NaN counts as 0'), (-1.0, NAN, 'negative'),
        (-INF, NAN, '-inf'), (INF, INF, 'inf'), (1.0, 0.0, '1 gives +0'),
    ])
    emit('ln', 'd', [-DEN_D], [NAN], 'negative denormal')
    unary_hp('ln', dln, [2.0, 1e300], precs='d')
    unary_hp('ln', dln, [2.0, 0.5], precs='s')
    emit('ln', 'd', [DEN_D], [hp(dln, 'd', DEN_D)], 'denormal', ulp=1)
    emit('ln', 's', [DEN_S], [hp(dln, 's', DEN_S)], 'denormal', ulp=1)
    unary_hp('ln', dln, [math.e], precs='d', note='e')
    ext_report('ln', [0.0])
    ext_report('ln', [2.0])

    section('base-10 logarithm: no special cases (the processor\'s)')
    unary_special('log10', [
        (-1.0, NAN, '-1 gives NaN'), (0.0, -INF, '0 gives -inf'),
        (-0.0, -INF, '-0 gives -inf'), (NAN, NAN, 'NaN stays NaN'),
        (INF, INF, 'inf'), (1.0, 0.0, '1 gives +0'),
    ])
    unary_hp('log10', lambda x: x.log10(), [1000.0, 2.0, 1e300],
             precs='d')
    unary_hp('log10', lambda x: x.log10(), [2.0, 0.001],
             precs='s')
    emit('log10', 'd', [DEN_D], [hp(lambda x: x.log10(), 'd', DEN_D)],
         'denormal', ulp=1)
    ext_report('log10', [10.0])

    section('base-2 logarithm: ln x / ln 2 with the processor\'s ln '
            '(NaN gives NaN)')
    unary_special('log2', [
        (NAN, NAN, 'NaN gives NaN, not -inf'), (0.0, -INF, '0 gives -inf'),
        (-0.0, -INF, '-0'), (-1.0, NAN, 'negative'), (INF, INF, 'inf'),
        (1.0, 0.0, '1 gives +0'), (8.0, 3.0, '8 gives 3'),
        (0.125, -3.0, '1/8 gives -3'),
    ])
    emit('log2', 'd', [DEN_D], [-1074.0], 'denormal 2^-1074')
    emit('log2', 's', [DEN_S], [-149.0], 'denormal 2^-149')
    unary_hp('log2', lambda x: x.ln() / D(2).ln(), [3.0, 0.1, 1e300],
             precs='d')
    unary_hp('log2', lambda x: x.ln() / D(2).ln(), [3.0, 0.1],
             precs='s')
    ext_report('log2', [8.0])

    section('ln(1 + x)')
    unary_special('log1p', [
        (0.0, 0.0, '+0'), (-1.0, -INF, '-1 gives -inf'),
        (-2.0, NAN, 'below -1'), (INF, INF, 'inf'), (NAN, NAN, 'NaN'),
    ])
    unary_hp('log1p', lambda x: (1 + x).ln(),
             [1e-20, -1e-10, -0.5, 1.0, 1e300], precs='d')
    unary_hp('log1p', lambda x: (1 + x).ln(),
             [1e-20, -0.5, 1.0], precs='s')
    emit('log1p', 'd', [DEN_D], [DEN_D], 'denormal', ulp=1)
    ext_report('log1p', [0.5])


def gen_exps():
    section('e to the x')
    unary_special('exp', [
        (0.0, 1.0, '0 gives 1'), (-0.0, 1.0, '-0 gives 1'),
        (-INF, 0.0, '-inf gives +0'), (INF, INF, 'inf'), (NAN, NAN, 'NaN'),
    ])
    unary_special('exp', [(710.0, INF, 'overflow'),
                          (-746.0, 0.0, 'underflow to +0')], precs='d')
    unary_special('exp', [(89.0, INF, 'overflow'),
                          (-104.0, 0.0, 'underflow to +0')], precs='s')
    unary_hp('exp', dexp, [1.0, -1.0, 1e-10, 709.5, -740.0],
             precs='d')
    unary_hp('exp', dexp, [1.0, 88.5, -100.0],
             precs='s')
    ext_report('exp', [1.0])

    section('e to the x minus 1')
    unary_special('expm1', [
        (0.0, 0.0, '+0'), (-INF, -1.0, '-inf gives -1'), (INF, INF, 'inf'),
        (NAN, NAN, 'NaN'),
    ])
    unary_special('expm1', [(710.0, INF, 'overflow')], precs='d')
    unary_hp('expm1', lambda x: x.exp() - 1,
             [1e-20, -1e-10, 1.0, -1.0, 700.0],
             precs='d')
    unary_hp('expm1', lambda x: x.exp() - 1,
             [1e-20, 1.0, 88.0], precs='s')
    ext_report('expm1', [1.0])

    section('10 to the x')
    unary_special('exp10', [
        (0.0, 1.0, '0 gives 1'), (-0.0, 1.0, '-0 gives 1'),
        (-INF, 0.0, '-inf gives +0'), (INF, INF, 'inf'), (NAN, NAN, 'NaN'),
    ])
    unary_special('exp10', [(309.0, INF, 'overflow'),
                            (-400.0, 0.0, 'underflow')], precs='d')
    unary_special('exp10', [(39.0, INF, 'overflow'),
                            (-50.0, 0.0, 'underflow')], precs='s')
    unary_hp('exp10', lambda x: dpow(D(10), x),
             [2.0, -1.0, 0.5, 22.0, 308.25, -310.0], precs='d')
    unary_hp('exp10', lambda x: dpow(D(10), x),
             [2.0, 0.5, 38.25, -40.0], precs='s')
    ext_report('exp10', [2.0])

    section('2 to the x')
    unary_special('exp2', [
        (0.0, 1.0, '0 gives 1'), (-INF, 0.0, '-inf gives +0'),
        (INF, INF, 'inf'), (NAN, NAN, 'NaN'), (10.0, 1024.0, 'integer exact'),
        (-3.0, 0.125, 'negative integer exact'),
    ])
    unary_special('exp2', [
        (1024.0, INF, 'overflow'), (-1074.0, DEN_D, 'smallest denormal'),
        (-1075.0, 0.0, 'half the smallest: tie to +0'),
        (1023.0, 2.0 ** 1023, 'largest power'),
    ], precs='d')
    unary_special('exp2', [
        (128.0, INF, 'overflow'), (-149.0, DEN_S, 'smallest denormal'),
        (-150.0, 0.0, 'half the smallest: tie to +0'),
        (127.0, 2.0 ** 127, 'largest power'),
    ], precs='s')
    unary_hp('exp2', lambda x: dpow(D(2), x), [0.5, 1e-10, 1023.5,
                                                -1060.5], precs='d')
    unary_hp('exp2', lambda x: dpow(D(2), x), [0.5, 127.5,
                                                -140.5], precs='s')
    ext_report('exp2', [3.0])


def gen_simple():
    section('reciprocal 1 / x')
    unary_special('recip', [
        (0.0, INF, '+0 gives inf'), (-0.0, -INF, '-0 gives -inf'),
        (INF, 0.0, 'inf gives +0'), (-INF, -0.0, '-inf gives -0'),
        (NAN, NAN, 'NaN'), (4.0, 0.25, 'exact'), (-0.5, -2.0, 'exact'),
    ])
    for p, xs in (('d', [3.0, -7.0, DBL_MAX, DEN_D, 1e-308]),
                  ('s', [3.0, -7.0, SGL_MAX, DEN_S, 1e-38])):
        for x in xs:
            x = f32(x) if p == 's' else x
            r, u = arith(1 / F(x), p)
            emit('recip', p, [x], [r], 'value', ulp=u)
    ext_report('recip', [2.0])

    section('round toward plus infinity (ceil), toward minus infinity (floor)')
    unary_special('ceil', [
        (0.25, 1.0, 'up'), (-0.5, -0.0, '-0.5 gives -0'), (-0.0, -0.0, '-0'),
        (0.0, 0.0, '+0'), (-1.5, -1.0, 'negative'), (2.0, 2.0, 'integer'),
        (INF, INF, 'inf'), (-INF, -INF, '-inf'), (NAN, NAN, 'NaN'),
    ])
    emit('ceil', 'd', [DEN_D], [1.0], 'denormal gives 1')
    emit('ceil', 'd', [-DEN_D], [-0.0], 'negative denormal gives -0')
    emit('ceil', 'd', [2.0 ** 52 - 0.5], [2.0 ** 52], 'last fraction')
    emit('ceil', 'd', [1e300], [1e300], 'large unchanged')
    emit('ceil', 's', [2.0 ** 23 - 0.5], [2.0 ** 23], 'last fraction')
    emit('ceil', 's', [-DEN_S], [-0.0], 'negative denormal gives -0')
    ext_report('ceil', [0.5])
    unary_special('floor', [
        (0.75, 0.0, 'down'), (-0.5, -1.0, 'negative'), (-0.0, -0.0, '-0'),
        (0.0, 0.0, '+0'), (1.5, 1.0, 'positive'), (-2.0, -2.0, 'integer'),
        (INF, INF, 'inf'), (-INF, -INF, '-inf'), (NAN, NAN, 'NaN'),
    ])
    emit('floor', 'd', [DEN_D], [0.0], 'denormal gives +0')
    emit('floor', 'd', [-DEN_D], [-1.0], 'negative denormal gives -1')
    emit('floor', 'd', [-(2.0 ** 52 - 0.5)], [-(2.0 ** 52)],
         'last fraction')
    emit('floor', 's', [-(2.0 ** 23 - 0.5)], [-(2.0 ** 23)],
         'last fraction')
    ext_report('floor', [0.5])

    section('increment x + 1, decrement x - 1')
    unary_special('inc', [
        (0.0, 1.0, '+0'), (-1.0, 0.0, '-1 gives +0'), (-0.0, 1.0, '-0'),
        (0.5, 1.5, 'fraction'), (INF, INF, 'inf'), (-INF, -INF, '-inf'),
        (NAN, NAN, 'NaN'),
    ])
    emit('inc', 'd', [2.0 ** 53], [2.0 ** 53], '2^53+1 ties to even')
    emit('inc', 'd', [2.0 ** 53 + 2], [2.0 ** 53 + 4], 'tie to even up')
    emit('inc', 'd', [1e-300], [1.0], 'tiny')
    emit('inc', 's', [2.0 ** 24], [2.0 ** 24], '2^24+1 ties to even')
    emit('inc', 's', [2.0 ** 24 + 2], [2.0 ** 24 + 4], 'tie to even up')
    for p in 'sd':
        x = f32(0.1) if p == 's' else 0.1
        r, u = arith(F(x) + 1, p)
        emit('inc', p, [x], [r], 'rounded', ulp=u)
    ext_report('inc', [1.0])
    unary_special('dec', [
        (1.0, 0.0, '1 gives +0'), (0.0, -1.0, '+0'), (-0.0, -1.0, '-0'),
        (0.5, -0.5, 'fraction'), (INF, INF, 'inf'), (-INF, -INF, '-inf'),
        (NAN, NAN, 'NaN'),
    ])
    emit('dec', 'd', [-(2.0 ** 53)], [-(2.0 ** 53)], 'ties to even')
    emit('dec', 's', [-(2.0 ** 24)], [-(2.0 ** 24)], 'ties to even')
    ext_report('dec', [1.0])

    section('sign: NaN gives NaN, 0 (either sign) gives +0, x > 0 gives 1, '
            'otherwise -1')
    unary_special('sign', [
        (NAN, NAN, 'NaN gives NaN'), (0.0, 0.0, '+0 gives 0'),
        (-0.0, 0.0, '-0 gives 0'), (2.5, 1.0, 'positive'),
        (-2.5, -1.0, 'negative'), (INF, 1.0, 'inf'), (-INF, -1.0, '-inf'),
    ])
    emit('sign', 'd', [DEN_D], [1.0], 'denormal positive')
    emit('sign', 'd', [-DEN_D], [-1.0], 'denormal negative')
    emit('sign', 's', [DEN_S], [1.0], 'denormal positive')
    emit('sign', 's', [-DEN_S], [-1.0], 'denormal negative')
    ext_report('sign', [NAN])
    ext_report('sign', [2.0])


def gen_trig():
    big = [1e22, 2.0 ** 63 + 2.0 ** 11, 1e300, 2.0 ** 1023]
    big_s = [f32(1e22), 2.0 ** 63 + 2.0 ** 40]
    ord_ = [1.0, PI_D, PI_D / 2, 1e-10]
    ord_s = [-0.5, PI_S, f32(PI_D / 2)]

    section('sine (libm, correct for huge operands)')
    unary_special('sin', [
        (0.0, 0.0, '+0'), (-0.0, -0.0, '-0'), (INF, NAN, 'inf'),
        (-INF, NAN, '-inf'), (NAN, NAN, 'NaN'),
    ])
    emit('sin', 'd', [1e22], [-0.8522008497671888], 'sin 1e22', ulp=1)
    unary_hp('sin', dsin, ord_ + big[1:], precs='d')
    unary_hp('sin', dsin, ord_s + big_s, precs='s')
    emit('sin', 'd', [DEN_D], [DEN_D], 'denormal', ulp=1)
    ext_report('sin', [1.0])

    section('cosine')
    unary_special('cos', [
        (0.0, 1.0, '+0'), (-0.0, 1.0, '-0'), (INF, NAN, 'inf'),
        (NAN, NAN, 'NaN'),
    ])
    unary_hp('cos', dcos, ord_ + big, precs='d')
    unary_hp('cos', dcos, ord_s + big_s, precs='s')
    ext_report('cos', [1.0])

    section('tangent')
    unary_special('tan', [
        (0.0, 0.0, '+0'), (-0.0, -0.0, '-0'), (INF, NAN, 'inf'),
        (NAN, NAN, 'NaN'),
    ])
    unary_hp('tan', lambda x: dsin(x) / dcos(x),
             [-0.5, PI_D / 4, PI_D / 2] + big, precs='d')
    unary_hp('tan', lambda x: dsin(x) / dcos(x),
             [1.0, f32(PI_D / 2)] + big_s[:2],
             precs='s')
    ext_report('tan', [1.0])

    section('secant 1 / cos x, cosecant 1 / sin x, cotangent 1 / tan x')
    unary_special('sec', [(0.0, 1.0, '0 gives 1'), (NAN, NAN, 'NaN'),
                          (INF, NAN, 'inf')])
    unary_special('csc', [(0.0, INF, '+0 gives inf'),
                          (-0.0, -INF, '-0 gives -inf'), (NAN, NAN, 'NaN')])
    unary_special('cot', [(0.0, INF, '+0 gives inf'),
                          (-0.0, -INF, '-0 gives -inf'), (NAN, NAN, 'NaN')])
    for fam, fn in (('sec', lambda x: 1 / dcos(x)),
                    ('csc', lambda x: 1 / dsin(x)),
                    ('cot', lambda x: dcos(x) / dsin(x))):
        unary_hp(fam, fn, [1.0, PI_D / 2, 1e22], precs='d')
        unary_hp(fam, fn, [-2.0, f32(PI_D / 2)], precs='s')
        ext_report(fam, [1.0])

    section('arcsine, arccosine, arctangent')
    unary_special('asin', [
        (0.0, 0.0, '+0'), (-0.0, -0.0, '-0'), (2.0, NAN, 'above 1'),
        (-1.5, NAN, 'below -1'), (NAN, NAN, 'NaN'), (INF, NAN, 'inf'),
    ])
    emit('asin', 'd', [1.0], [PI_D / 2], '1 gives pi/2')
    emit('asin', 'd', [-1.0], [-PI_D / 2], '-1 gives -pi/2')
    emit('asin', 's', [1.0], [f32(PI_D / 2)], '1 gives pi/2')
    unary_hp('asin', dasin, [0.5, 1e-300, 0.9999999999999999],
             precs='d')
    unary_hp('asin', dasin, [-0.75, f32(0.99999994)],
             precs='s')
    ext_report('asin', [0.5])
    unary_special('acos', [
        (1.0, 0.0, '1 gives +0'), (2.0, NAN, 'above 1'),
        (-1.5, NAN, 'below -1'), (NAN, NAN, 'NaN'),
    ])
    emit('acos', 'd', [-1.0], [PI_D], '-1 gives pi')
    emit('acos', 's', [-1.0], [PI_S], '-1 gives pi')
    emit('acos', 'd', [0.0], [PI_D / 2], '0 gives pi/2')
    unary_hp('acos', dacos, [0.5, -0.75, 0.9999999999999999], precs='d')
    unary_hp('acos', dacos, [-0.75, f32(0.99999994)], precs='s')
    ext_report('acos', [0.5])
    unary_special('atan', [
        (0.0, 0.0, '+0'), (-0.0, -0.0, '-0'), (NAN, NAN, 'NaN'),
    ])
    emit('atan', 'd', [INF], [PI_D / 2], 'inf gives pi/2')
    emit('atan', 'd', [-INF], [-PI_D / 2], '-inf gives -pi/2')
    emit('atan', 'd', [1.0], [PI_D / 4], '1 gives pi/4')
    emit('atan', 's', [INF], [f32(PI_D / 2)], 'inf gives pi/2')
    unary_hp('atan', datan, [0.5, -3.0, 1e-300, 1e300], precs='d')
    unary_hp('atan', datan, [-3.0, 1e30], precs='s')
    ext_report('atan', [1.0])


def gen_hyper():
    section('hyperbolic sine, cosine, tangent')
    unary_special('sinh', [(0.0, 0.0, '+0'), (INF, INF, 'inf'),
                           (-INF, -INF, '-inf'), (NAN, NAN, 'NaN')])
    unary_special('sinh', [(711.0, INF, 'overflow'),
                           (-711.0, -INF, 'overflow')], precs='d')
    unary_special('sinh', [(90.0, INF, 'overflow')], precs='s')
    unary_hp('sinh', dsinh, [1.0, 1e-10, 710.0, -700.0],
             precs='d')
    unary_hp('sinh', dsinh, [-2.0, 1e-5, 89.0], precs='s')
    ext_report('sinh', [1.0])
    unary_special('cosh', [(0.0, 1.0, '+0 gives 1'), (-0.0, 1.0, '-0'),
                           (INF, INF, 'inf'), (-INF, INF, '-inf'),
                           (NAN, NAN, 'NaN')])
    unary_special('cosh', [(711.0, INF, 'overflow')], precs='d')
    unary_hp('cosh', dcosh, [1.0, 1e-5, 710.0], precs='d')
    unary_hp('cosh', dcosh, [-2.0, 89.0], precs='s')
    ext_report('cosh', [1.0])
    unary_special('tanh', [(0.0, 0.0, '+0'), (INF, 1.0, 'inf gives 1'),
                           (-INF, -1.0, '-inf gives -1'), (NAN, NAN, 'NaN'),
                           (50.0, 1.0, 'saturates')])
    unary_hp('tanh', dtanh, [0.5, -1.0, 1e-10], precs='d')
    unary_hp('tanh', dtanh, [0.5, 1e-5], precs='s')
    ext_report('tanh', [1.0])

    section('inverse hyperbolics (the processor\'s ln inside: NaN gives '
            'NaN; acosh below 1 is NaN)')
    unary_special('asinh', [(0.0, 0.0, '+0'), (INF, INF, 'inf'),
                            (-INF, -INF, '-inf'),
                            (NAN, NAN, 'NaN gives NaN, not -inf')])
    unary_hp('asinh', dasinh, [1.0, -2.0, 1e-20, -1e-10, 1e300,
                               -1e300], precs='d')
    unary_hp('asinh', dasinh, [-1.0, 1e-20, 1e30], precs='s')
    emit('asinh', 'd', [DEN_D], [DEN_D], 'denormal', ulp=1)
    ext_report('asinh', [1.0])
    unary_special('acosh', [(1.0, 0.0, '1 gives +0'),
                            (0.5, NAN, 'below 1 gives NaN'),
                            (0.0, NAN, '0 gives NaN'),
                            (-1.0, NAN, '-1 gives NaN'),
                            (-2.0 ** 40, NAN, 'far below 1 gives NaN'),
                            (INF, INF, 'inf'), (-INF, NAN, '-inf'),
                            (NAN, NAN, 'NaN gives NaN')])
    unary_hp('acosh', dacosh, [2.0, 1.0000000000000002, 1e300],
             precs='d')
    unary_hp('acosh', dacosh, [2.0, f32(1.0000001), 1e30], precs='s')
    ext_report('acosh', [2.0])
    unary_special('atanh', [(0.0, 0.0, '+0'), (1.0, INF, '1 gives inf'),
                            (-1.0, -INF, '-1 gives -inf'),
                            (2.0, NAN, 'above 1'), (-2.0, NAN, 'below -1'),
                            (INF, NAN, 'inf'), (NAN, NAN, 'NaN')])
    unary_hp('atanh', datanh, [0.5, 1e-20, -1e-10,
                               0.9999999999999999], precs='d')
    unary_hp('atanh', datanh, [-0.25, f32(0.99999994)],
             precs='s')
    ext_report('atanh', [0.5])

    section('sinc: 0 (and NaN, which counts as 0) gives 1')
    unary_special('sinc', [(0.0, 1.0, '+0 gives 1'), (-0.0, 1.0, '-0'),
                           (NAN, 1.0, 'NaN counts as 0'),
                           (INF, NAN, 'inf gives NaN')])
    unary_hp('sinc', lambda x: dsin(x) / x, [1.0, PI_D, 1e-200, 1e22],
             precs='d')
    unary_hp('sinc', lambda x: dsin(x) / x, [-2.0, PI_S],
             precs='s')
    ext_report('sinc', [0.0])
    ext_report('sinc', [1.0])


def gen_frexp_sincos():
    section('mantissa and exponent: x = m 2^e, 1 <= |m| < 2; 0 and NaN '
            'give x twice, infinities (x, +inf)')
    both = [
        (12.0, 1.5, 3.0, '12 gives 1.5 and 3'),
        (-0.75, -1.5, -1.0, '-0.75 gives -1.5 and -1'),
        (1.0, 1.0, 0.0, '1'), (2.0, 1.0, 1.0, 'power of 2'),
        (0.0, 0.0, 0.0, '+0 both +0'), (-0.0, -0.0, -0.0, '-0 both -0'),
        (NAN, NAN, NAN, 'NaN both NaN'), (INF, INF, INF, 'inf'),
        (-INF, -INF, INF, '-inf gives -inf and +inf'),
    ]
    for x, m, e, note in both:
        for p in 'sd':
            emit('frexp', p, [x], [m, e], note)
    dbl = [
        (2.0 - 2.0 ** -52, 2.0 - 2.0 ** -52, 0.0, 'just below 2'),
        (2.0 + 2.0 ** -51, 1.0 + 2.0 ** -52, 1.0, 'just above 2'),
        (1024.0 - 2.0 ** -43, 2.0 - 2.0 ** -52, 9.0, 'just below 2^10'),
        (0.5 - 2.0 ** -54, 2.0 - 2.0 ** -52, -2.0, 'just below 0.5'),
        (2.0 ** -1022, 1.0, -1022.0, 'smallest normal'),
        (2.0 ** -1022 - DEN_D, 2.0 - 2.0 ** -51, -1023.0,
         'largest denormal'),
        (3 * DEN_D, 1.5, -1073.0, 'denormal'),
        (-DEN_D, -1.0, -1074.0, 'smallest denormal, negative'),
        (DBL_MAX, 2.0 - 2.0 ** -52, 1023.0, 'largest'),
        (-1e300, -1e300 / 2.0 ** 996, 996.0, 'large negative'),
    ]
    for x, m, e, note in dbl:
        assert m * 2.0 ** e == x
        emit('frexp', 'd', [x], [m, e], note)
    sgl = [
        (2.0 - 2.0 ** -23, 2.0 - 2.0 ** -23, 0.0, 'just below 2'),
        (2.0 + 2.0 ** -22, 1.0 + 2.0 ** -23, 1.0, 'just above 2'),
        (2.0 ** -126 - DEN_S, 2.0 - 2.0 ** -22, -127.0, 'largest denormal'),
        (DEN_S, 1.0, -149.0, 'smallest denormal'),
        (SGL_MAX, 2.0 - 2.0 ** -23, 127.0, 'largest'),
    ]
    for x, m, e, note in sgl:
        emit('frexp', 's', [x], [m, e], note)
    for p in 'sd':
        emit('frexp', p, [12.0], [1.5, '-'], 'exponent skipped')
        emit('frexp', p, [12.0], ['-', 3.0], 'mantissa skipped')
    for x, m, e, note in [(0.0, 0.0, 0.0, '+0 copied'),
                          (-0.0, -0.0, -0.0, '-0 copied'),
                          (NAN, NAN, NAN, 'NaN copied'),
                          (-INF, -INF, INF, '-inf copied'),
                          (INF, INF, INF, 'inf copied')]:
        emit('frexp', 'x', [x], [m, e], note)
    ext_assert('frexp', [12.0], 'composite reports, results untouched')

    section('sine and cosine')
    for x in (0.0, -0.0):
        for p in 'sd':
            emit('sincos', p, [x], [x, 1.0], 'zero')
    for p in 'sd':
        emit('sincos', p, [NAN], [NAN, NAN], 'NaN')
        emit('sincos', p, [INF], [NAN, NAN], 'inf')
    for x in (1.0, -2.0, 2.0 ** 63 + 2.0 ** 11):
        emit('sincos', 'd', [x], [hp(dsin, 'd', x), hp(dcos, 'd', x)],
             'value', ulp=1)
    for x in (1.0, -2.0, f32(1e22)):
        emit('sincos', 's', [x], [hp(dsin, 's', x), hp(dcos, 's', x)],
             'value', ulp=1)
    emit('sincos', 'd', [1.0], [hp(dsin, 'd', 1.0), '-'], 'cosine skipped',
         ulp=1)
    emit('sincos', 'd', [1.0], ['-', hp(dcos, 'd', 1.0)], 'sine skipped',
         ulp=1)
    ext_assert('sincos', [1.0], 'composite reports, results untouched')


def floor_frac(q):
    return q.numerator // q.denominator


def quorem(x, y, p):
    """(q, r, r's tolerance) with q = floor(x / y) and the exact
    x - q y rounded once; a zero remainder is +0. Non-finite operands and
    a zero divisor follow the formula in IEEE arithmetic."""
    if not (math.isfinite(x) and math.isfinite(y)) or y == 0:
        with_inf = x / y if y != 0 else (
            NAN if (x == 0 or math.isnan(x)) else
            math.copysign(INF, x) * math.copysign(1, y))
        q = math.floor(with_inf) if math.isfinite(with_inf) else with_inf
        if math.isfinite(with_inf) and with_inf == 0:
            q = with_inf  # floor keeps the zero's sign
        return float(q), NAN
    qq = floor_frac(F(x) / F(y))
    r = F(x) - qq * F(y)
    rv = rnd(r, p) if r != 0 else 0.0
    qv = float(qq)
    assert rnd(F(qq), p) == qv, (x, y)
    if qq == 0 and (F(x) / F(y) < 0 or (x == 0 and
                                       math.copysign(1, x) *
                                       math.copysign(1, y) < 0)):
        qv = -0.0
    return qv, rv


def gen_rem():
    section('remainder x - y floor(x / y): exact, sign of the divisor, a '
            'zero remainder is +0; quotient floor(x / y), q y + r = x')
    # the last field: also through the remainder slots ('2': both entries,
    # '1': the first), not only through quotient and remainder
    fin = [
        (7.0, 3.0, '7, 3', '2'), (-7.0, 3.0, '-7, 3', '2'),
        (7.0, -3.0, '7, -3', '2'), (-7.0, -3.0, 'both negative', '1'),
        (6.0, -3.0, 'zero remainder is +0', '2'),
        (-6.0, 3.0, 'zero remainder is +0', '1'),
        (-0.0, 3.0, '-0 dividend: r +0, q -0', '1'),
        (0.0, -3.0, '+0 over negative: r +0, q -0', '1'),
        (-5.5, 2.0, 'fraction, signs differ', '1'),
        (1.0, 3.0, 'quotient 0', ''), (-1.0, 3.0, 'quotient -1', ''),
        (1.0, 0.1, 'inexact divisor', '1'),
        (-1.0, 0.1, 'signs differ, exact', '2'),
        (3000.0, 0.1, 'near-integer quotient above 2^11', '1'),
        (-3000.0, 0.1, 'near-integer quotient, signs differ', '1'),
        (9e14, 0.1, 'quotient near 2^53', ''),
        (-1e15, 0.3, 'large, signs differ', '1'),
        (2.0 ** 52 + 1, 3.0, 'quotient above 2^50', ''),
        (-(2.0 ** 52 + 1), 3.0, 'quotient above 2^50, signs differ', '1'),
        (-2.0 ** -60, 1.0, 'exact remainder rounds to y', '1'),
        (DEN_D, 1.0, 'denormal dividend', ''),
        (-DEN_D, -1.0, 'denormal', ''),
        (1e300, 3e299, 'large operands', ''),
    ]
    nonfin = [
        (5.0, 0.0, 'zero divisor', '2'), (-5.0, 0.0, 'zero divisor', ''),
        (5.0, -0.0, '-0 divisor', ''), (0.0, 0.0, '0 over 0', ''),
        (INF, 3.0, 'infinite dividend', '1'),
        (INF, -3.0, 'inf over negative', ''),
        (5.0, INF, 'infinite divisor', '1'),
        (-5.0, INF, 'infinite divisor, negative', ''),
        (INF, INF, 'both infinite', ''),
        (NAN, 3.0, 'NaN dividend', '1'), (3.0, NAN, 'NaN divisor', ''),
    ]
    sfin = [
        (7.0, 3.0, '7, 3', '2'), (-7.0, 3.0, '-7, 3', '2'),
        (7.0, -3.0, '7, -3', '2'),
        (6.0, -3.0, 'zero remainder is +0', '1'),
        (-0.0, 3.0, '-0 dividend: r +0, q -0', ''),
        (-5.5, 2.0, 'fraction, signs differ', '1'),
        (f32(1.0), f32(0.1), 'inexact divisor', ''),
        (-1.0, f32(0.1), 'signs differ', '1'),
        (3000.0, f32(0.1), 'near-integer quotient', '1'),
        (-2.0 ** -30, 1.0, 'exact remainder rounds to y', ''),
        (2.0 ** 23 + 1, 3.0, 'quotient above 2^21', ''),
        (f32(-1e6), f32(0.3), 'large, signs differ', '1'),
        (DEN_S, 1.0, 'denormal', ''),
    ]
    snonfin = [c for c in nonfin if c[3]] + [
        (5.0, -0.0, '-0 divisor', ''), (-5.0, INF, 'infinite divisor, '
                                                    'negative', '')]
    for p, cases in (('d', fin + nonfin), ('s', sfin + snonfin)):
        for x, y, note, also in cases:
            q, r = quorem(x, y, p)
            assert representable(r, p), (x, y, r)
            if math.isfinite(r) and r != 0:
                assert abs(r) <= abs(y)
            emit('quorem', p, [x, y], [q, r], note)
            if also:
                emit('rem', p, [x, y], [r], note)
            if also == '2':
                emit('rem2', p, [x, y], [r], note)
    for p in 'sd':
        emit('quorem', p, [-7.0, 3.0], [-3.0, '-'], 'remainder skipped')
        emit('quorem', p, [-7.0, 3.0], ['-', 2.0], 'quotient skipped')
    ext_assert('rem', [7.0, 3.0], 'reports, result untouched')
    ext_assert('rem2', [7.0, 3.0], 'reports, result untouched')
    ext_assert('quorem', [7.0, 3.0], 'reports, results untouched')


def gen_maxmin():
    section('maximum (y when x < y, else x) and minimum (x when x <= y, '
            'else y), under the NaN rule')
    cases = [
        (1.0, 2.0, 2.0, 1.0, 'ordered'), (2.0, 1.0, 2.0, 1.0, 'reversed'),
        (NAN, 1.0, 1.0, NAN, 'NaN first: max 1, min NaN'),
        (1.0, NAN, NAN, 1.0, 'NaN second: max NaN, min 1'),
        (NAN, NAN, NAN, NAN, 'both NaN'),
        (0.0, -0.0, 0.0, 0.0, '+0, -0: x both'),
        (-0.0, 0.0, -0.0, -0.0, '-0, +0: x both'),
        (-INF, INF, INF, -INF, 'infinities'),
        (INF, NAN, NAN, INF, 'inf, NaN'),
        (3.0, 3.0, 3.0, 3.0, 'equal'),
    ]
    for x, y, mx, mn, note in cases:
        for p in 'sd':
            emit('maxmin', p, [x, y], [mx, mn], note)
    emit('maxmin', 'd', [DEN_D, 0.0], [DEN_D, 0.0], 'denormal')
    emit('maxmin', 's', [-DEN_S, 0.0], [0.0, -DEN_S], 'denormal')
    for p in 'sd':
        emit('maxmin', p, [NAN, 1.0], [1.0, '-'], 'minimum skipped')
        emit('maxmin', p, [NAN, 1.0], ['-', NAN], 'maximum skipped')
    ext_assert('maxmin', [1.0, 2.0], 'reports, results untouched')


def gen_arith():
    section('add, subtract, multiply, divide')
    ops = {
        'add': lambda a, b: a + b, 'sub': lambda a, b: a - b,
        'mul': lambda a, b: a * b, 'div': lambda a, b: a / b,
    }
    specials = {
        'add': [(INF, -INF, NAN, 'inf + -inf'), (-0.0, -0.0, -0.0, '-0 + -0'),
                (0.0, -0.0, 0.0, '+0 + -0'), (1.5, -1.5, 0.0, 'x - x is +0'),
                (NAN, 1.0, NAN, 'NaN'), (INF, 1.0, INF, 'inf')],
        'sub': [(INF, INF, NAN, 'inf - inf'), (-0.0, 0.0, -0.0, '-0 - +0'),
                (0.0, 0.0, 0.0, '+0 - +0'), (2.5, 2.5, 0.0, 'x - x is +0'),
                (1.0, NAN, NAN, 'NaN'), (-INF, 1.0, -INF, '-inf')],
        'mul': [(0.0, INF, NAN, '0 inf'), (-0.0, 3.0, -0.0, '-0 times'),
                (-2.0, 0.0, -0.0, 'negative times +0'),
                (NAN, 0.0, NAN, 'NaN'), (INF, -2.0, -INF, 'inf')],
        'div': [(1.0, 0.0, INF, '1 / +0'), (-1.0, 0.0, -INF, '-1 / +0'),
                (1.0, -0.0, -INF, '1 / -0'), (0.0, 0.0, NAN, '0 / 0'),
                (INF, INF, NAN, 'inf / inf'), (1.0, INF, 0.0, '1 / inf'),
                (-1.0, INF, -0.0, '-1 / inf'), (NAN, 1.0, NAN, 'NaN')],
    }
    vals = {
        'd': {
            'add': [(1.5, 2.25), (DBL_MAX, DBL_MAX), (DEN_D, DEN_D),
                    (0.1, 0.2), (1e16, 1.0)],
            'sub': [(1.0, 0.75), (-DBL_MAX, DBL_MAX), (2.0 ** -1022, DEN_D),
                    (0.3, 0.1)],
            'mul': [(3.0, -7.0), (DEN_D, 0.5), (3 * DEN_D, 0.5),
                    (1e200, 1e200), (0.1, 0.3), (1e-200, 1e-200)],
            'div': [(1.0, 3.0), (-7.0, 2.0), (DEN_D, 2.0), (1e300, 1e-10),
                    (2.0 ** -1022, 3.0)],
        },
        's': {
            'add': [(1.5, 2.25), (SGL_MAX, SGL_MAX), (DEN_S, DEN_S),
                    (f32(0.1), f32(0.2))],
            'sub': [(1.0, 0.75), (f32(0.3), f32(0.1))],
            'mul': [(3.0, -7.0), (DEN_S, 0.5), (3 * DEN_S, 0.5),
                    (f32(1e30), f32(1e30)), (f32(0.1), f32(0.3))],
            'div': [(1.0, 3.0), (-7.0, 2.0), (DEN_S, 2.0), (f32(1e30),
                                                            f32(1e-10))],
        },
    }
    for fam in ('add', 'sub', 'mul', 'div'):
        for a, b, r, note in specials[fam]:
            for p in 'sd':
                if p == 's' and (math.isnan(a) or math.isnan(b)):
                    continue
                emit(fam, p, [a, b], [r], note)
        for p in 'sd':
            for a, b in vals[p][fam]:
                q = ops[fam](F(a), F(b))
                r, u = arith(q, p)
                emit(fam, p, [a, b], [r], 'value', ulp=u)
        ext_assert(fam, [1.0, 2.0], 'reports, result untouched')


def gen_logb_pow_atan2_scale():
    section('logarithm of b to the base a: ln b / ln a, the processor\'s ln '
            '(NaN gives NaN)')
    sp = [
        (2.0, 8.0, 3.0, 'base 2 of 8 is 3'),
        (2.0, 0.5, -1.0, 'base 2 of 0.5'),
        (1.0, 2.0, INF, 'base 1'), (1.0, 1.0, NAN, 'base 1 of 1'),
        (2.0, 0.0, -INF, 'of 0'), (0.5, 0.0, INF, 'of 0, base below 1'),
        (2.0, -1.0, NAN, 'of negative'), (-2.0, 8.0, NAN, 'negative base'),
        (NAN, 8.0, NAN, 'NaN base gives NaN'),
        (2.0, NAN, NAN, 'NaN operand gives NaN, not -inf'),
        (0.0, 2.0, -0.0, 'base 0'), (INF, 2.0, 0.0, 'base inf'),
        (2.0, INF, INF, 'of inf'), (0.0, 0.0, NAN, 'both 0'),
        (2.0, 1.0, 0.0, 'of 1'),
    ]
    for i, (a, b, r, note) in enumerate(sp):
        for p in ('sd' if i in (0, 2, 4, 8, 9, 10) else 'd'):
            emit('logb', p, [a, b], [r], note)
    for p in 'sd':
        for a, b in (((10.0, 1000.0), (3.0, 7.0), (0.5, 10.0), (7.0, 1e30))
                     if p == 'd' else ((3.0, 7.0), (0.5, 10.0))):
            a2, b2 = (f32(a), f32(b)) if p == 's' else (a, b)
            emit('logb', p, [a2, b2],
                 [hp(lambda u, v: v.ln() / u.ln(), p, a2, b2)], 'value',
                 ulp=1)
    ext_assert('logb', [2.0, 8.0], 'reports, result untouched')

    section('power a to the b, with libm pow\'s specials')
    sp = [
        (NAN, 0.0, 1.0, 'NaN to 0 gives 1'), (1.0, NAN, 1.0, '1 to NaN gives 1'),
        (NAN, 1.0, NAN, 'NaN base'), (2.0, NAN, NAN, 'NaN exponent'),
        (-0.0, -1.0, -INF, '-0 to -1 gives -inf'),
        (0.0, -1.0, INF, '+0 to -1 gives inf'),
        (-0.0, -2.0, INF, '-0 to -2 gives inf'),
        (-0.0, 3.0, -0.0, '-0 to odd gives -0'),
        (0.0, -INF, INF, '0 to -inf'),
        (-2.0, 0.5, NAN, 'negative to non-integer'),
        (-2.0, 3.0, -8.0, 'negative to odd integer'),
        (-2.0, -2.0, 0.25, 'negative to even integer'),
        (-1.0, INF, 1.0, '-1 to inf gives 1'),
        (0.5, INF, 0.0, 'below 1 to inf'), (2.0, INF, INF, 'above 1 to inf'),
        (0.5, -INF, INF, 'below 1 to -inf'),
        (-INF, 3.0, -INF, '-inf to odd'), (-INF, -3.0, -0.0, '-inf to -odd'),
        (INF, -1.0, 0.0, 'inf to -1'), (2.0, 3.0, 8.0, 'integer exact'),
        (4.0, 0.5, 2.0, 'square root exact'), (3.0, -0.0, 1.0, 'x to -0'),
    ]
    sgl = ('NaN to 0 gives 1', '1 to NaN gives 1', '-0 to -1 gives -inf',
           '-0 to odd gives -0', 'negative to non-integer',
           'negative to odd integer', '-1 to inf gives 1', '-inf to -odd',
           'integer exact')
    for a, b, r, note in sp:
        for p in ('sd' if note in sgl else 'd'):
            emit('pow', p, [a, b], [r], note)
    emit('pow', 'd', [2.0, 1024.0], [INF], 'overflow')
    emit('pow', 'd', [2.0, -1074.0], [DEN_D], 'smallest denormal')
    emit('pow', 'd', [10.0, -400.0], [0.0], 'underflow')
    emit('pow', 's', [2.0, 128.0], [INF], 'overflow')
    emit('pow', 's', [2.0, -149.0], [DEN_S], 'smallest denormal')
    for p in 'sd':
        for a, b in (((2.0, 0.5), (10.0, -2.0), (1.5, 100.0), (0.7, -3.5),
                      (100.0, 0.1)) if p == 'd' else
                     ((2.0, 0.5), (1.5, 100.0), (0.7, -3.5))):
            a2, b2 = (f32(a), f32(b)) if p == 's' else (a, b)
            emit('pow', p, [a2, b2], [hp(dpow, p, a2, b2)], 'value', ulp=1)
    emit('pow', 'd', [-3.0, 5.0], [-243.0], 'negative base, odd integer')
    ext_assert('pow', [2.0, 3.0], 'reports, result untouched')

    section('arctangent of two values: atan2(b, a), b the ordinate, a the '
            'abscissa (arguments a, b)')
    for p in 'sd':
        pi = PI_S if p == 's' else PI_D
        hpi = f32(PI_D / 2) if p == 's' else PI_D / 2
        qpi = f32(PI_D / 4) if p == 's' else PI_D / 4
        tqpi = rnd(F(3 * PI / 4), p)
        cases = [
                (-1.0, 0.0, pi, 'a -1, b 0 gives pi'),
                (-1.0, -0.0, -pi, 'a -1, b -0 gives -pi'),
                (1.0, 0.0, 0.0, 'positive abscissa'),
                (1.0, -0.0, -0.0, 'positive abscissa, -0'),
                (0.0, 0.0, 0.0, 'origin'), (-0.0, 0.0, pi, 'a -0, b +0'),
                (-0.0, -0.0, -pi, 'a -0, b -0'),
                (0.0, 1.0, hpi, 'b positive on the axis'),
                (0.0, -1.0, -hpi, 'b negative on the axis'),
                (1.0, 1.0, qpi, 'diagonal'), (INF, INF, qpi, 'both inf'),
                (-INF, INF, tqpi, 'a -inf, b inf'),
                (-INF, 1.0, pi, 'a -inf'), (1.0, INF, hpi, 'b inf'),
                (1.0, NAN, NAN, 'NaN ordinate'),
                (NAN, 1.0, NAN, 'NaN abscissa')]
        if p == 's':
            cases = [cases[i] for i in (0, 1, 5, 8, 11, 14)]
        for a, b, r, note in cases:
            emit('atan2', p, [a, b], [r], note)
        for a, b in (((2.0, 1.0), (-3.0, 0.5), (-0.5, -4.0), (1e300, 1.0))
                     if p == 'd' else ((-3.0, 0.5), (-0.5, -4.0))):
            emit('atan2', p, [a, b], [hp(lambda u, v: datan2(v, u), p, a, b)],
                 'value', ulp=1)
    ext_assert('atan2', [-1.0, 0.0], 'reports, result untouched')

    section('scale by a power of 2 (scalbn), b an i32')
    both = [
        (3.0, -1, 1.5, '3 by -1 gives 1.5'), (0.0, 2000, 0.0,
                                                   '0 by 2000 stays 0'),
        (-0.0, 5, -0.0, '-0 stays -0'), (INF, -5, INF, 'inf'),
        (-INF, 3, -INF, '-inf'), (NAN, 1, NAN, 'NaN'),
        (1.0, 2147483647, INF, 'largest b overflows'),
        (1.0, -2147483648, 0.0, 'smallest b underflows'),
        (-1.0, -2147483648, -0.0, 'underflow keeps the sign'),
        (1.5, 0, 1.5, 'b 0'),
    ]
    for a, b, r, note in both:
        for p in 'sd':
            emit('scale', p, [a, b], [r], note)
    for a, b, r, note in [
            (DEN_D, 1100, 2.0 ** 26, 'smallest denormal by 1100'),
            (1.0, 1024, INF, 'overflow'), (1.0, 1023, 2.0 ** 1023, 'largest'),
            (1.0, -1074, DEN_D, 'to the smallest denormal'),
            (1.0, -1075, 0.0, 'half the smallest: tie to +0'),
            (3.0, -1075, 2 * DEN_D, '1.5 denormals: tie to even 2'),
            (DEN_D, 2097, 2.0 ** 1023, 'denormal to the largest power')]:
        emit('scale', 'd', [a, b], [r], note)
    for a, b, r, note in [
            (DEN_S, 200, 2.0 ** 51, 'smallest denormal by 200'),
            (1.0, 128, INF, 'overflow'), (1.0, -149, DEN_S, 'smallest'),
            (1.0, -150, 0.0, 'half the smallest: tie to +0'),
            (3.0, -150, 2 * DEN_S, '1.5 denormals: tie to even 2')]:
        emit('scale', 's', [a, b], [r], note)
    ext_assert('scale', [3.0, -1], 'reports, result untouched')


def gen_predicates():
    section('predicates under the NaN rule (NaN counts as equal to and less '
            'than 0); extended ones by value too')
    tests = {
        'isnan': lambda x: math.isnan(x),
        'eq0': lambda x: math.isnan(x) or x == 0,
        'ne0': lambda x: not math.isnan(x) and x != 0,
        'ge0': lambda x: not math.isnan(x) and x >= 0,
        'le0': lambda x: math.isnan(x) or x <= 0,
        'gt0': lambda x: not math.isnan(x) and x > 0,
        'lt0': lambda x: math.isnan(x) or x < 0,
    }
    for fam, t in tests.items():
        for p in 'sdx':
            den = DEN_S if p == 's' else DEN_D
            xs = [(NAN, 'NaN'), (0.0, '+0'), (-0.0, '-0'), (1.0, '1'),
                  (-1.0, '-1'), (INF, 'inf'), (-INF, '-inf'),
                  (den, 'denormal'), (-den, 'negative denormal')]
            if p == 's':
                xs = [xs[0], xs[2], xs[4], xs[7]]
            elif p == 'd':
                xs = xs[:3] + xs[4:6] + xs[7:]
            else:
                xs = xs[:4] + [(-den, 'negative smallest double')]
            for x, note in xs:
                emit(fam, p, [x], [1 if t(x) else 0], note)


def gen_comparisons():
    section('comparisons under the NaN rule: a NaN operand counts as equal '
            'and less; extended = and != by value, ordered ones report and '
            'give 0')
    tests = {
        'eq': lambda a, b: a == b, 'ne': lambda a, b: a != b,
        'ge': lambda a, b: a >= b, 'le': lambda a, b: a <= b,
        'gt': lambda a, b: a > b, 'lt': lambda a, b: a < b,
    }
    nan_val = {'eq': 1, 'ne': 0, 'ge': 0, 'le': 1, 'gt': 0, 'lt': 1}
    for fam, t in tests.items():
        for p in 'sd':
            den = DEN_S if p == 's' else DEN_D
            pairs = [(NAN, 1.0, 'NaN first'), (1.0, NAN, 'NaN second'),
                     (NAN, NAN, 'both NaN'), (1.0, 2.0, 'less'),
                     (2.0, 1.0, 'greater'), (1.0, 1.0, 'equal'),
                     (0.0, -0.0, '+0 and -0'), (-INF, INF, 'infinities'),
                     (den, 0.0, 'denormal')]
            if p == 's':
                pairs = pairs[:2] + pairs[3:5] + pairs[6:7]
            for a, b, note in pairs:
                if math.isnan(a) or math.isnan(b):
                    r = nan_val[fam]
                else:
                    r = 1 if t(a, b) else 0
                emit(fam, p, [a, b], [r], note)
        if fam in ('eq', 'ne'):
            for a, b, note in [(0.0, -0.0, '+0 and -0 by value'),
                               (NAN, 1.0, 'NaN first'),
                               (NAN, NAN, 'both NaN'), (1.0, 2.0, 'less'),
                               (1.5, 1.5, 'equal'),
                               (DEN_D, 0.0, 'smallest double')]:
                if math.isnan(a) or math.isnan(b):
                    r = nan_val[fam]
                else:
                    r = 1 if t(a, b) else 0
                emit(fam, 'x', [a, b], [r], note)
        else:
            ext_assert(fam, [1.0, 2.0] if fam in ('le', 'lt') else [2.0, 1.0],
                       'reports and gives 0 though the test holds', [0])


# ------------------------------------------------------------ complex

def ctol(w, p, bound):
    """Per-part tolerance in the part's own ulps from a normwise bound of
    bound ulps of abs(w)."""
    norm = math.hypot(*w)
    e = bound * ulp_of(norm, p)
    n = 0
    for c in w:
        n = max(n, math.ceil(e / ulp_of(c, p)))
    return n


def complex_case(fam, fn, z, p, note, check):
    """One ordinary case of fn at z, if its result parts are of like size;
    check is the C99 form, to list where the rule's branch differs."""
    w = fn((D(z[0]), D(z[1])))
    wr = [rnd(F(w[0]), p), rnd(F(w[1]), p)]
    bound = 4 if p == 'd' else 2
    u = ctol(wr, p, bound)
    if u > 2 * bound:
        return False
    ref = check(complex(z[0], z[1]))
    got = complex(float(w[0]), float(w[1]))
    if abs(ref - got) > 1e-12 * abs(ref):
        note += ', branch of the rule, not C99\'s'
    emit(fam, p, list(z), wr, note, ulp=u)
    return True


# operands of the ordinary complex cases: binary32 values, every part at
# least 0.25 from the axes, so at least that far from every cut and pole;
# each function takes the first few whose result parts are of like size
# (a normwise bound then gives a usable bound on each part)
DZ = [(0.5, 0.75), (-1.25, 2.0), (2.0, -0.5), (-0.375, -1.5), (1.5, 1.5),
      (-0.75, 0.5), (0.25, -1.25), (-2.5, -1.0), (1.0, 1.0), (3.0, 0.25),
      (-0.5, -0.5), (1.25, -2.5)]


def gen_complex():
    c99 = {
        'csin': cmath.sin, 'ccos': cmath.cos, 'ctan': cmath.tan,
        'ccot': lambda z: 1 / cmath.tan(z), 'crecip': lambda z: 1 / z,
        'casin': cmath.asin, 'cacos': cmath.acos, 'catan': cmath.atan,
        'csinh': cmath.sinh, 'ccosh': cmath.cosh, 'ctanh': cmath.tanh,
        'casinh': cmath.asinh, 'cacosh': cmath.acosh, 'catanh': cmath.atanh,
        'csinc': lambda z: cmath.sin(z) / z,
    }
    fns = {
        'crecip': crecip, 'csin': csin, 'ccos': ccos, 'ctan': ctan,
        'ccot': ccot, 'casin': casin, 'cacos': cacos, 'catan': catan,
        'csinh': csinh, 'ccosh': ccosh, 'ctanh': ctanh, 'casinh': casinh,
        'cacosh': cacosh, 'catanh': catanh, 'csinc': csinc,
    }
    titles = {
        'crecip': 'complex reciprocal (x/(xx+yy), -y/(xx+yy))',
        'csin': 'complex sine', 'ccos': 'complex cosine',
        'ctan': 'complex tangent', 'ccot': 'complex cotangent',
        'casin': 'complex arcsine', 'cacos': 'complex arccosine',
        'catan': 'complex arctangent: a real part equal to 0 (NaN counts) '
                 'is +0',
        'csinh': 'complex hyperbolic sine', 'ccosh': 'complex hyperbolic '
                                                     'cosine',
        'ctanh': 'complex hyperbolic tangent',
        'casinh': 'complex inverse hyperbolic sine',
        'cacosh': 'complex inverse hyperbolic cosine: p >= 0, then q <= -pi '
                  'or (p < 2e-16 and q < 0) changes the sign of q',
        'catanh': 'complex inverse hyperbolic tangent',
        'csinc': 'complex sinc: z = 0 (NaN parts count as 0) gives (1, 0)',
    }
    for fam in ('crecip', 'csin', 'ccos', 'ctan', 'ccot', 'casin', 'cacos',
                'catan', 'csinh', 'ccosh', 'ctanh', 'casinh', 'cacosh',
                'catanh', 'csinc'):
        section(titles[fam])
        for p in 'sd':
            want = 3 if p == 'd' else 2
            n = 0
            for z in DZ:
                if n < want and complex_case(fam, fns[fam], z, p, 'value',
                                             c99[fam]):
                    n += 1
            assert n == want, (fam, p)
        specials(fam)
        ext_assert(fam, [0.5, 0.75], 'reports, result untouched')

    section('complex sine and cosine (two complex results)')
    for p in 'sd':
        bound = 4 if p == 'd' else 2
        picked = []
        for z in DZ:
            sv = [rnd(F(v), p) for v in csin((D(z[0]), D(z[1])))]
            cv = [rnd(F(v), p) for v in ccos((D(z[0]), D(z[1])))]
            u = max(ctol(sv, p, bound), ctol(cv, p, bound))
            if u <= 2 * bound and len(picked) < (3 if p == 'd' else 2):
                picked.append((z, sv, cv, u))
        for z, sv, cv, u in picked:
            emit('csincos', p, list(z), sv + cv, 'value', ulp=u)
        z, sv, cv, u = picked[0]
        emit('csincos', p, list(z), sv + ['-', '-'], 'cosine skipped', ulp=u)
        emit('csincos', p, list(z), ['-', '-'] + cv, 'sine skipped', ulp=u)
    ext_assert('csincos', [0.5, 0.75], 'composite reports, results '
                                       'untouched')

    section('complex add')
    for p in 'sd':
        emit('cadd', p, [1.0, 2.0, 3.0, 4.0], [4.0, 6.0], 'value')
        emit('cadd', p, [-0.0, -0.0, -0.0, -0.0], [-0.0, -0.0], '-0 parts')
        emit('cadd', p, [INF, 1.0, -INF, 1.0], [NAN, 2.0], 'inf + -inf')
        emit('cadd', p, [NAN, 1.0, 2.0, 3.0], [NAN, 4.0], 'NaN part')
        a = [f32(0.1), f32(0.2)] if p == 's' else [0.1, 0.2]
        b = [f32(0.2), f32(0.7)] if p == 's' else [0.2, 0.7]
        r0, u0 = arith(F(a[0]) + F(b[0]), p)
        r1, u1 = arith(F(a[1]) + F(b[1]), p)
        emit('cadd', p, a + b, [r0, r1], 'rounded', ulp=max(u0, u1))
    ext_assert('cadd', [1.0, 2.0, 3.0, 4.0], 'composite reports, result '
                                             'untouched')

    section('complex multiply: both imaginary parts 0 (NaN counts as 0) '
            'give (a.re b.re, +0)')
    for p in 'sd':
        for a, b, r, note in [
                ((2.0, 0.0), (3.0, 0.0), (6.0, 0.0), '(2,0)(3,0) is real'),
                ((-2.0, -0.0), (3.0, -0.0), (-6.0, 0.0),
                 '-0 imaginary parts give +0'),
                ((INF, 0.0), (2.0, 0.0), (INF, 0.0),
                 'real inf stays real'),
                ((INF, 0.0), (0.0, 0.0), (NAN, 0.0), 'inf times 0, real'),
                ((2.0, NAN), (3.0, 0.0), (6.0, 0.0),
                 'NaN imaginary counts as 0'),
                ((2.0, NAN), (3.0, NAN), (6.0, 0.0),
                 'both imaginary NaN count as 0'),
                ((NAN, 0.0), (3.0, 0.0), (NAN, 0.0), 'NaN real, real form'),
                ((1.0, 2.0), (3.0, 4.0), (-5.0, 10.0), 'general'),
                ((1.0, 2.0), (3.0, 0.0), (3.0, 6.0), 'one imaginary 0'),
                ((0.0, 1.0), (0.0, 1.0), (-1.0, 0.0), 'i times i'),
                ((NAN, 1.0), (2.0, 0.0), (NAN, NAN), 'NaN real, general'),
                ((INF, 1.0), (2.0, 0.0), (INF, NAN),
                 'inf real, general form')]:
            emit('cmul', p, list(a) + list(b), list(r), note)
        a = [f32(0.1), f32(0.2)] if p == 's' else [0.1, 0.2]
        b = [f32(0.3), f32(0.4)] if p == 's' else [0.3, 0.4]
        w = [F(a[0]) * F(b[0]) - F(a[1]) * F(b[1]),
             F(a[0]) * F(b[1]) + F(a[1]) * F(b[0])]
        wr = [rnd(w[0], p), rnd(w[1], p)]
        emit('cmul', p, a + b, wr, 'rounded',
             ulp=ctol(wr, p, 4 if p == 'd' else 2))
    ext_assert('cmul', [2.0, 0.0, 3.0, 0.0], 'reports, result untouched')


def specials(fam):
    """Complex cases the rules decide."""
    if fam == 'crecip':
        for p in 'sd':
            emit(fam, p, [2.0, 0.0], [0.5, -0.0], 'real: imaginary -0')
            emit(fam, p, [0.0, 2.0], [0.0, -0.5], 'imaginary')
            emit(fam, p, [3.0, 4.0], [rnd(F(3, 25), p), rnd(F(-4, 25), p)],
                 '(3, 4)', ulp=ctol([0.12, 0.16], p, 4 if p == 'd' else 2))
        emit(fam, 'd', [1e300, 1e300], [rnd(F(1, 2) / F(1e300), 'd'),
                                        rnd(-F(1, 2) / F(1e300), 'd')],
             'no overflow in x x + y y', ulp=4)
        emit(fam, 's', [f32(1e30), f32(1e30)],
             [rnd(F(1, 2) / F(f32(1e30)), 's'),
              rnd(-F(1, 2) / F(f32(1e30)), 's')],
             'no overflow in x x + y y', ulp=2)
    if fam == 'csin':
        for p in 'sd':
            emit(fam, p, [0.0, 0.0], [0.0, 0.0], 'zero')
    if fam == 'ccos':
        for p in 'sd':
            emit(fam, p, [0.0, 0.0], [1.0, -0.0], 'zero: (1, -0)')
    if fam == 'ctan':
        emit(fam, 'd', [1.0, 400.0], [0.0, 1.0],
             'large imaginary part: no overflow')
        emit(fam, 's', [1.0, 100.0], [0.0, 1.0],
             'large imaginary part: no overflow')
    if fam == 'catan':
        for p in 'sd':
            y = rnd(F(datanh(D('0.5'))), p)
            u = 4 if p == 'd' else 2
            emit(fam, p, [0.0, 0.5], [0.0, y], 'real part 0 is +0', ulp=u)
            emit(fam, p, [-0.0, 0.5], [0.0, y], 'real part -0 is +0', ulp=u)
            emit(fam, p, [0.0, -0.5], [0.0, -y], 'real part 0 is +0, below',
                 ulp=u)
            emit(fam, p, [0.0, 0.0], [0.0, '-'], 'zero: real part +0')
            emit(fam, p, [NAN, NAN], [0.0, NAN], 'NaN real part counts as 0')
    if fam == 'ctanh':
        emit(fam, 'd', [400.0, 1.0], [1.0, 0.0],
             'large real part: no overflow')
    if fam == 'cacosh':
        for p in 'sd':
            pi = PI_S if p == 's' else PI_D
            u = 4 if p == 'd' else 2
            a2 = rnd(F(dacosh(D(2))), p)
            q = rnd(F(PI / 3), p)
            emit(fam, p, [-2.0, 0.0], [a2, pi], 'cut: q -pi turned to pi',
                 ulp=u)
            emit(fam, p, [-2.0, -0.0], [a2, pi], 'cut from below: q pi',
                 ulp=u)
            emit(fam, p, [0.5, 0.0], ['-', q], 'p near 0: q positive', ulp=u)
            emit(fam, p, [0.5, -0.0], ['-', q], 'p near 0: q positive',
                 ulp=u)
            emit(fam, p, [1.0, 0.0], [0.0, '-'], 'one gives p +0')
    if fam == 'csinc':
        for p in 'sd':
            for z, note in [((0.0, 0.0), 'zero'), ((-0.0, -0.0), '-0 parts'),
                            ((NAN, NAN), 'NaN parts count as 0'),
                            ((NAN, 0.0), 'NaN real part counts as 0'),
                            ((0.0, NAN), 'NaN imaginary part counts as 0')]:
                emit(fam, p, list(z), [1.0, 0.0], note)
            emit(fam, p, [1.0, NAN], [NAN, NAN], 'not zero: NaN')
        for z, note in [((0.0, 0.0), 'zero writes (1, 0)'),
                        ((-0.0, 0.0), '-0 writes (1, 0)'),
                        ((NAN, NAN), 'NaN parts count as 0')]:
            emit(fam, 'x', list(z), [1.0, 0.0], note)


def main():
    gen_abs_neg_round()
    gen_roots_logs()
    gen_exps()
    gen_simple()
    gen_trig()
    gen_hyper()
    gen_frexp_sincos()
    gen_rem()
    gen_maxmin()
    gen_arith()
    gen_logb_pow_atan2_scale()
    gen_predicates()
    gen_comparisons()
    gen_complex()
    for line in OUT:
        if line and not line.startswith('#'):
            assert len(line.split(' | ')) == 4, line
    return HEADER + '\n'.join(OUT) + '\n'


if __name__ == '__main__':
    out = main()
    if '--counts' in sys.argv:
        for k, v in COUNT.items():
            print(k, v, file=sys.stderr)
    if '--check' in sys.argv:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            'rtmath_cases.txt')
        with open(path) as f:
            if f.read() != out:
                print('rtmath_cases.txt is not what rtmath_cases.py writes',
                      file=sys.stderr)
                sys.exit(1)
    else:
        sys.stdout.write(out)
