// The compiled-code callback table: 705 routine addresses by slot, then the
// self-check word holding the table's own address. Laid out by the linker
// from the slot map (gencodeslots.h), so it is complete before any code of
// the engine runs; every slot the map does not name holds the vacant-slot
// routine. Compiled code only reads it.
#include "qvsource/exec/gencodeslots.h"

        // Addresses fixed by the linker (or the loader, in a position-
        // independent build), then read-only.
        .section .data.rel.ro,"aw",@progbits
        .p2align 5
        .globl  gGenCodeCallbacks
        .type   gGenCodeCallbacks, @object
gGenCodeCallbacks:

        .set    gcb_next, 0
// Fills the slots up to n with the vacant-slot routine, then slot n with
// the routine. A map out of order or with a slot twice fails to assemble.
.macro SLOT n, routine
  .if \n < gcb_next
        .error "callback slots out of order"
  .endif
  .rept \n - gcb_next
        .long   VacantCallbackSlot
  .endr
        .long   \routine
        .set    gcb_next, \n + 1
.endm

#define RT_SLOT(n, routine, signature, component) SLOT n, routine ;
RT_GENCODE_SLOTS(RT_SLOT)
        SLOT    705, gGenCodeCallbacks
        .size   gGenCodeCallbacks, . - gGenCodeCallbacks

        .section .note.GNU-stack,"",@progbits
