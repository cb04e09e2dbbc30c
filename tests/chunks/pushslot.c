/* Refused: a slot's address pushed as an argument; the binder would write
 * a displacement into the push. */
#include "qvcb.h"

QVCB_DECLARE(490);

static __attribute__((noipa)) qv_u32 keep(void *p, VIDataSpace *ds) {
  *(void **)((char *)ds + 0x200) = p;
  return 0;
}

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)qe; (void)one; (void)zero;
  return keep((void *)qvcb_490, ds);
}
