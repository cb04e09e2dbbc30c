// The C library's complex functions, as C99 defines them, for rtmath_test to
// hold the complex primitives against: compiled as C so that they are
// <complex.h>'s and not another implementation's.
#include "tests/rtmath_c99.h"

#include <complex.h>

static double complex Apply(int fn, double complex z) {
    switch (fn) {
        case kC99Recip: return 1.0 / z;
        case kC99Sin: return csin(z);
        case kC99Cos: return ccos(z);
        case kC99Tan: return ctan(z);
        case kC99Cot: return 1.0 / ctan(z);
        case kC99ASin: return casin(z);
        case kC99ACos: return cacos(z);
        case kC99ATan: return catan(z);
        case kC99Sinh: return csinh(z);
        case kC99Cosh: return ccosh(z);
        case kC99Tanh: return ctanh(z);
        case kC99ASinh: return casinh(z);
        case kC99ACosh: return cacosh(z);
        case kC99ATanh: return catanh(z);
        case kC99Sinc: return csin(z) / z;
        default: return CMPLX(0.0, 0.0);
    }
}

void C99Complex(int fn, double re, double im, double* outRe, double* outIm) {
    double complex r = Apply(fn, CMPLX(re, im));
    *outRe = creal(r);
    *outIm = cimag(r);
}

void C99Multiply(double ar, double ai, double br, double bi, double* outRe, double* outIm) {
    double complex r = CMPLX(ar, ai) * CMPLX(br, bi);
    *outRe = creal(r);
    *outIm = cimag(r);
}
