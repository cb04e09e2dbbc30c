// The C library's complex functions for rtmath_test (rtmath_c99.c).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kC99Recip,
    kC99Sin,
    kC99Cos,
    kC99Tan,
    kC99Cot,
    kC99ASin,
    kC99ACos,
    kC99ATan,
    kC99Sinh,
    kC99Cosh,
    kC99Tanh,
    kC99ASinh,
    kC99ACosh,
    kC99ATanh,
    kC99Sinc,
};

// fn(re + i im) as <complex.h> computes it in double.
void C99Complex(int fn, double re, double im, double* outRe, double* outIm);
// (ar + i ai)(br + i bi).
void C99Multiply(double ar, double ai, double br, double bi, double* outRe, double* outIm);

#ifdef __cplusplus
}
#endif
