/* Refused: thread-local data, which a code block cannot hold. */
#include "qvcb.h"

static __thread qv_u32 runs;

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)qe; (void)one; (void)zero; (void)ds;
  return ++runs;
}
