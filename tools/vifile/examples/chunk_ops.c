/* A chunk of many instruction forms (a jump table, 64-bit arithmetic, x87
 * doubles, long doubles and floats, string compares, bit operations, two
 * entries calling a slot), for the self-test's check of the instruction
 * reader against objdump -d. */
#include "qvcb.h"
QVCB_DECLARE(486);
typedef unsigned long long u64;
static volatile double dv = 1.5;
static const char msg[] = "hello";
struct rec { short a; unsigned char b; int c[3]; double d; };
static int sel(int k, int x) {
  switch (k) { case 0: return x + 1; case 1: return x * 3; case 2: return x >> 2; case 3: return x ^ 0x55;
               case 4: return -x; case 5: return x / 7; case 6: return x % 13; default: return 0; }
}
static u64 mul64(u64 a, u64 b) { return a * b + (a >> 3) - (b << 5); }
static double fp(double a, int n) { double r = a; for (int i = 0; i < n; i++) r = r * 1.25 + (double)i / 3.0; return r > 100.0 ? r - 100.0 : r; }
static long double ld(long double a) { return a * a - 2.0L; }
static float fl(float f) { return f * 0.5f + 1.0f; }
qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  char *b = (char *)ds;
  struct rec *r = (struct rec *)(b + 0x200);
  qv_u32 s = 0;
  for (int i = 0; i < 8; i++) s += sel(i, b[0x210 + i]);
  u64 m = mul64(((u64 *)b)[70], 0x123456789ULL);
  r->a = (short)s; r->b = (unsigned char)(s >> 8); r->c[1] = (int)(m >> 32);
  r->d = fp(dv, r->c[2] & 15) + (double)ld((long double)r->d) + fl((float)r->c[0]);
  for (int i = 0; i < 5; i++) if (msg[i] == b[0x220 + i]) s++;
  unsigned short w = *(unsigned short *)(b + 0x230); s += __builtin_clz(s | 1) + __builtin_bswap32(s);
  if ((int)s < 0) return (qv_u32)QVCB_CALL(486, void *, (qv_u32), s & 0xFF);
  return s > 1000 ? 0 : s;
}
qv_u32 qv_alt(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  qv_u32 *p = (qv_u32 *)ds; qv_u32 t = 0;
  for (int i = 0; i < 64; i++) t = t * 31 + p[i];
  if (t & 1) goto odd;
  return t;
odd:
  return QVCB_CALL(486, qv_u32, (qv_u32), t);
}
