/* A chunk for the self-test and the engine's code tests: qv_main makes a
 * DS handle of 16 bytes through slot 486 (DSNewHClr), moves 4 bytes into it
 * through slot 490 (MoveBlock, called through its address), and returns 0
 * after storing at user-area word 0x200 the sum it computed. */
#include "qvcb.h"

QVCB_DECLARE(486);

static const qv_u32 table[4] = {3, 5, 7, 11};
static qv_u32 counter;

static qv_u32 sum(const qv_u32 *p, int n) {
  qv_u32 s = 0;
  for (int i = 0; i < n; i++) s += p[i] * (qv_u32)(i + 1);
  return s;
}

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)qe; (void)one; (void)zero;
  char *base = (char *)ds;
  qv_u32 s = sum(table, 4) + counter++;
  void **h = QVCB_CALL(486, void **, (qv_u32), 16);
  void (*move)(const void *, void *, qv_u32) = (void (*)(const void *, void *, qv_u32))QVCB_ADDR(490);
  if (h) move(&s, *h, 4);
  *(qv_u32 *)(base + 0x200) = h ? *(qv_u32 *)*h : 0xFFFFFFFF;
  return 0;
}
