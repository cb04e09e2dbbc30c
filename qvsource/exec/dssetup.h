// Setting a data space of a VI up and taking it down: what the linker's
// clones need (a clone is made from the VI's first data space, set up as a
// data space of the VI, given its execution state and told it was cloned;
// it is torn down and disposed when its slot lets it go).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// Sets the data space up as one of its VI's: a clone is chained after the
// VI's first data space and shares its procedure table.
void InitVIDataSpace(DSHandle ds);
// Sets up the data space's execution state: 0 or an error.
MgErr InitDSExec(DSHandle ds);
// The procedure-table calls: +36 after a clone was made, +48 (syncAllDCOs)
// with its argument, +16 the teardown.
void CallCProc36(DSHandle ds);
void CallCProc48(DSHandle ds, int32_t arg);
void CallCProc16(DSHandle ds);
// Frees the data space (unchained from its VI, its data's handles freed);
// unlink also removes the VI's data-space public.
void DisposeVIDataSpace(DSHandle ds, int32_t unlink);
