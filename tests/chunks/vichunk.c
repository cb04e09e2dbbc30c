/* The chunk of the VI-file tests' VI. qv_main weighs the five words its
 * data space holds at 0x210 with a table of the block's data, adds 1000 for
 * every run so far (a counter in the block) and 100 times its second
 * argument, makes a 16-byte handle through slot 486 (DSNewHClr), moves the
 * result into word 2 of it through slot 490 (MoveBlock, called through its
 * address) and stores at 0x200 the word read back from the handle, at
 * 0x204 the handle (the test frees it), at 0x208 and 0x20C the addresses of
 * the table and the counter. It returns 0, or 1 without a handle. */
#include "qvcb.h"

QVCB_DECLARE(486);

static const qv_u32 weights[5] = {2, 3, 5, 7, 11};
static qv_u32 runs;

static __attribute__((noinline)) qv_u32 weigh(const qv_u32 *w, const qv_u32 *x, int n) {
  qv_u32 s = 0;
  for (int i = 0; i < n; i++) s += w[i] * x[i];
  return s;
}

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)qe;
  qv_u32 *u = (qv_u32 *)((char *)ds + 0x200);
  qv_u32 s = weigh(weights, u + 4, 5) + ++runs * 1000 + (qv_u32)one * 100 + (qv_u32)zero;
  void **h = QVCB_CALL(486, void **, (qv_u32), 16);
  void (*move)(const void *, void *, qv_u32) = (void (*)(const void *, void *, qv_u32))QVCB_ADDR(490);
  if (!h) return 1;
  move(&s, (char *)*h + 8, 4);
  u[0] = ((qv_u32 *)*h)[2];
  u[1] = (qv_u32)h;
  u[2] = (qv_u32)weights;
  u[3] = (qv_u32)&runs;
  return 0;
}
