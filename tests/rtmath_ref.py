#!/usr/bin/env python3
"""Reference results for the numeric primitives (rtmath_test), from Python's
own arithmetic: the floor remainder and quotient of random pairs against
float % and //, and the real functions against the math module.

Prints one case a line, as rtmath_test reads its tables:
    SLOT | ARGS | RESULTS | NOTE
values as float.hex(); a NOTE with ulp=N allows N ulps of the slot's
precision, otherwise the bits must be equal. Single-precision cases hold
binary32 values (exact as Python floats), rounded once from exact values
where Python has no binary32 arithmetic.

    rtmath_ref.py [--seed N]
    rtmath_ref.py --selftest    checks the binary32 rounding against struct's
"""
import math
import random
import struct
import sys
from decimal import Decimal, getcontext
from fractions import Fraction

SGL, DBL = 0, 1


def f32(v):
    """The binary32 value nearest to v (a Fraction or float), ties to even."""
    v = Fraction(v)
    if v == 0:
        return 0.0
    sign = -1 if v < 0 else 1
    a = abs(v)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    e = max(e, -126)
    scale = Fraction(2) ** (e - 23)
    n = a / scale
    whole = n.numerator // n.denominator
    rest = n - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2):
        whole += 1
    if whole * scale >= Fraction(2) ** 128:
        return sign * math.inf
    return sign * float(whole * scale)


def rounded(v, prec):
    if isinstance(v, float) and (v == 0 or not math.isfinite(v)):
        return v  # a signed zero or an infinity as it is
    return f32(v) if prec == SGL else float(Fraction(v))


def hexs(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v.hex()


def case(slot, args, results, note=""):
    print(f"{slot} | {' '.join(hexs(a) for a in args)} | {' '.join(hexs(r) for r in results)} | {note}")


# ---- floor remainder and quotient ----

def floor_div_mod(x, y, prec):
    """Python's x // y and x % y, checked against the exact floor quotient and
    the exact remainder rounded once. A zero remainder is +0: the formula
    x - y floor(x / y) gives +0 where Python gives the divisor's sign."""
    q_exact = math.floor(Fraction(x) / Fraction(y))
    r_exact = Fraction(x) - q_exact * Fraction(y)
    q = rounded(q_exact, prec)
    if q == 0:
        q = math.copysign(0.0, x) * math.copysign(1.0, y)
    r = rounded(r_exact, prec)
    if r == 0:
        r = 0.0
    if prec == DBL:
        pq, pr = x // y, x % y
        if pr == 0:
            pr = 0.0
        assert (pq, math.copysign(1, pq)) == (q, math.copysign(1, q)), (x, y, pq, q)
        assert (pr, math.copysign(1, pr)) == (r, math.copysign(1, r)), (x, y, pr, r)
    return q, r


def random_pair(rng, prec):
    cast = f32 if prec == SGL else float
    kind = rng.randrange(4)
    if kind == 0:  # quotients of any size below 2^53 (2^24 single)
        y = cast(rng.choice((-1, 1)) * math.ldexp(rng.random() + 0.5, rng.randint(-30, 30)))
        q = math.ldexp(rng.random(), rng.randint(0, 52 if prec == DBL else 23))
        x = cast(rng.choice((-1, 1)) * q * y)
    elif kind == 1:  # near-integer quotients above 2^11, where rounding to the processor's precision shows
        y = cast(rng.choice((-1, 1)) * (1 + rng.random()))
        n = rng.randint(2 ** 11, 2 ** 40 if prec == DBL else 2 ** 20)
        x = cast(rng.choice((-1, 1)) * (n * y + rng.choice((0, 1e-9, -1e-9)) * y))
    elif kind == 2:  # quotients below 1
        y = cast(rng.choice((-1, 1)) * math.ldexp(rng.random() + 0.5, rng.randint(-5, 5)))
        x = cast(y * rng.uniform(-1, 1))
    else:  # small integers and halves
        x = cast(rng.randint(-40, 40) / 2)
        y = cast(rng.choice((-1, 1)) * rng.randint(1, 12) / 2)
    if y == 0 or abs(Fraction(x) / Fraction(y)) >= 2 ** 53:
        return random_pair(rng, prec)
    return x, y


def remainders(rng):
    for prec, rem, rem2, quorem in ((SGL, 159, 162, 258), (DBL, 160, 163, 259)):
        for _ in range(400):
            x, y = random_pair(rng, prec)
            q, r = floor_div_mod(x, y, prec)
            case(rng.choice((rem, rem2)), (x, y), (r,))
            case(quorem, (x, y), (q, r))


# ---- real functions ----

def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def signed(rng, lo, hi):
    return rng.choice((-1, 1)) * log_uniform(rng, lo, hi)


def sec(x):
    return 1 / Fraction(math.cos(x))


def csc(x):
    return 1 / Fraction(math.sin(x))


def cot(x):
    return 1 / Fraction(math.tan(x))


def sinc(x):
    return Fraction(math.sin(x)) / Fraction(x)


def log_base(a, b):
    getcontext().prec = 40
    return Fraction(Decimal(b).ln() / Decimal(a).ln())


TRIG_ARGS = lambda rng: rng.choice((signed(rng, 1e-30, 1e-5), rng.uniform(-10, 10), signed(rng, 1, 1e22),
                                    1e-25, 1e22, 2.0 ** 63 + 2.0 ** 11))
# slot of the single variant, reference, argument generator
UNARY = [
    (60, math.sqrt, lambda rng: log_uniform(rng, 1e-300, 1e300)),
    (63, math.log, lambda rng: log_uniform(rng, 1e-300, 1e300)),
    (66, math.log10, lambda rng: log_uniform(rng, 1e-300, 1e300)),
    (69, math.log2, lambda rng: log_uniform(rng, 1e-300, 1e300)),
    (72, math.log1p, lambda rng: rng.choice((signed(rng, 1e-30, 0.5), log_uniform(rng, 0.5, 1e10), 1e-25))),
    (75, math.exp, lambda rng: rng.choice((rng.uniform(-700, 700), signed(rng, 1e-30, 1)))),
    (78, math.expm1, lambda rng: rng.choice((rng.uniform(-50, 700), signed(rng, 1e-30, 1), 1e-25))),
    (81, lambda x: 10.0 ** x, lambda rng: rng.uniform(-300, 300)),
    (84, math.exp2, lambda rng: rng.uniform(-1000, 1000)),
    (87, lambda x: 1 / Fraction(x), lambda rng: signed(rng, 1e-300, 1e300)),
    (90, lambda x: math.copysign(math.ceil(x), x), lambda rng: signed(rng, 1e-3, 1e17)),
    (93, lambda x: math.copysign(math.floor(x), x), lambda rng: signed(rng, 1e-3, 1e17)),
    (105, math.sin, TRIG_ARGS),
    (108, math.cos, TRIG_ARGS),
    (111, math.tan, TRIG_ARGS),
    (114, sec, TRIG_ARGS),
    (117, csc, TRIG_ARGS),
    (120, cot, TRIG_ARGS),
    (123, math.asin, lambda rng: rng.choice((rng.uniform(-1, 1), signed(rng, 1e-30, 1e-3)))),
    (126, math.acos, lambda rng: rng.uniform(-1, 1)),
    (129, math.atan, lambda rng: signed(rng, 1e-30, 1e30)),
    (132, math.sinh, lambda rng: rng.choice((rng.uniform(-700, 700), signed(rng, 1e-30, 1), 1e-25))),
    (135, math.cosh, lambda rng: rng.uniform(-700, 700)),
    (138, math.tanh, lambda rng: rng.choice((rng.uniform(-20, 20), signed(rng, 1e-30, 1), 1e-25))),
    (141, math.asinh, lambda rng: rng.choice((signed(rng, 1e-30, 1e300), 1e-25))),
    (144, math.acosh, lambda rng: rng.choice((1 + log_uniform(rng, 1e-15, 1e-3), log_uniform(rng, 1, 1e300)))),
    (147, math.atanh, lambda rng: rng.choice((rng.uniform(-0.999, 0.999), signed(rng, 1e-30, 1e-3), 1e-25))),
    (150, sinc, TRIG_ARGS),
]
BINARY = [
    (246, log_base, lambda rng: (log_uniform(rng, 1e-10, 1e10), log_uniform(rng, 1e-300, 1e300))),
    (249, math.pow, lambda rng: (log_uniform(rng, 1e-5, 1e5), rng.uniform(-25, 25))),
    (252, lambda a, b: math.atan2(b, a), lambda rng: (rng.uniform(-10, 10), rng.uniform(-10, 10))),
]
# Results that are exact: the others are allowed 1 ulp.
EXACT = {90, 93}


def in_range(v, prec):
    limit = 3.4e38 if prec == SGL else 1.7e308
    tiny = 1.2e-38 if prec == SGL else 2.3e-308
    return math.isfinite(v) and abs(v) < limit and (v == 0 or abs(v) > tiny)


def real_functions(rng):
    for prec in (SGL, DBL):
        cast = f32 if prec == SGL else float
        for slot, ref, gen in UNARY:
            for _ in range(60):
                x = cast(gen(rng))
                if not in_range(x, prec):
                    continue
                try:
                    expect = rounded(ref(x), prec)
                except (ValueError, OverflowError, ZeroDivisionError):
                    continue
                if not in_range(expect, prec):
                    continue
                case(slot + prec, (x,), (expect,), "" if slot in EXACT else "ulp=1")
        for slot, ref, gen in BINARY:
            for _ in range(60):
                a, b = (cast(v) for v in gen(rng))
                if a == 1:
                    continue
                try:
                    expect = rounded(ref(a, b), prec)
                except (ValueError, OverflowError, ZeroDivisionError):
                    continue
                if not in_range(expect, prec):
                    continue
                case(slot + prec, (a, b), (expect,), "ulp=1")


def selftest():
    """f32 against the C conversion of a double to float (one rounding),
    on doubles of every binary32 range, halfway cases and denormals included."""
    rng = random.Random(1)
    values = [0.5 + 2 ** -25, 0.5 + 3 * 2 ** -25, 2.0 ** -149 * 1.5, 2.0 ** -150, 2.0 ** -151, 3.4028235e38, 3.5e38]
    values += [rng.choice((-1, 1)) * math.ldexp(rng.random() + 0.5, rng.randint(-160, 130)) for _ in range(20000)]
    for v in values:
        try:
            want = struct.unpack("f", struct.pack("f", v))[0]
        except OverflowError:
            want = math.copysign(math.inf, v)
        assert f32(v) == want, (v.hex(), f32(v), want)
    print("rtmath_ref selftest: ok")


def main():
    if "--selftest" in sys.argv:
        selftest()
        return
    seed = 20240521
    if "--seed" in sys.argv:
        seed = int(sys.argv[sys.argv.index("--seed") + 1])
    rng = random.Random(seed)
    print(f"# rtmath_ref.py --seed {seed}")
    remainders(rng)
    real_functions(rng)


if __name__ == "__main__":
    main()
