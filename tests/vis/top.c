/* The chunk of top.vi: adds the two I32s at the user area's words 0 and 1,
 * prints the sum through slot 461 (DBPrintf) and ends the run through the
 * data space's step procedure (step 5, the top-level end). */
#include "qvcb.h"

QVCB_DECLARE(461);

typedef qv_u32 (*step_proc)(VIDataSpace *, QElement *);

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)one;
  (void)zero;
  qv_i32 *u = (qv_i32 *)((char *)ds + 0x200);
  u[2] = u[0] + u[1];
  QVCB_CALL(461, qv_i32, (const char *, long), "top.vi: %ld", (long)u[2]);
  ((unsigned char *)qe)[39] = 5;
  step_proc step = **(step_proc **)ds;
  step(ds, qe);
  return 0;
}
