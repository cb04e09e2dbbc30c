// The sixteen copy procedures of a dco's value (DCOCopyProcs, chosen by the
// dco's copy kind), the array-of-strings copy they use, and the copy of a
// subroutine VI's outputs into a caller's call record when the call is
// skipped. Each copy procedure takes (data space, dco, source, destination)
// and returns an error code; a source or destination is the address of the
// value (for handle kinds, of the handle word).
#pragma once
#include "qvsource/exec/execlayout.h"

typedef MgErr (*DCOCopyProc)(VIDataSpace* ds, DCO* dco, void* src, void* dst);

extern "C" {

extern const DCOCopyProc DCOCopyProcs[kDCOCopyKinds];

// Kind 0: a deep copy with the dco's value type; also the table's copyDCO.
MgErr CopyDCOData(VIDataSpace* ds, DCO* dco, void* src, void* dst);
// Kind 14: the strings of the source array (the address of its handle word)
// into the destination array (likewise), resized to the source's count
// (dropped strings freed, new ones cleared); a count of 0 frees the
// destination and clears its word. 1 (with a non-fatal report) when an
// array cannot be reached after the resize; a resize's error as it is.
MgErr CopyArrayOfLStrs(UHandle* src, UHandle* dst);
// For every list-4 dco of the callee: copy 1 into the caller's call record
// (the caller QE's node record, entries at +28 + 8i as in the parameter
// table) when that record's size word of its connector is 0. Destinations
// of 0, dcos off the connector pane and connectors at or past the
// callee's connector count are skipped. 0, or the first error.
MgErr CopyOutputsToCaller(VIDataSpace* callee, QElement* caller);

}  // extern "C"

// The dco's copy procedure from src to dst; a kind of 16 or more is an
// internal fault ("exec" line 3354) and copies nothing (1).
MgErr DCOCopyValue(VIDataSpace* ds, DCO* dco, void* src, void* dst);
