/* Refused: a copy of a length known only at run time becomes a call of
 * memcpy, which a code block cannot reach. */
#include "qvcb.h"

qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {
  (void)qe; (void)zero;
  char *b = (char *)ds;
  __builtin_memcpy(b + 0x200, b + 0x300, (unsigned)one);
  return 0;
}
