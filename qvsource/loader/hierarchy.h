// The VI hierarchy: each VI's caller list, subVI list and QVPR-caller list
// (handles of {i32 count, VI handles}, each VI at most once), kept by the
// patch and unpatch methods of the VI classes (InstPatchMethod,
// InstUnpatchMethod in linkmethods.h), which also decide whether a caller
// may run: a missing, mismatched, recursive, not executable or busy subVI
// marks the caller and makes it not executable. Main thread only.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

// A VI-class link from caller C to subVI S was made: the lists gain the
// pair unless the call is recursive, and C is marked for a recursive,
// mismatched (refType against S's connector-pane type), not executable or
// busy S. pubType is not consulted.
void InstLinkCaller(VIHandle sub, VIHandle caller, const TD* pubType, const TD* refType, Bool32 isQVPR);
// Enters the pair in the lists (C in S's QVPR-caller list too for a QVPR
// link), all or none: 0, or 2 when out of memory.
MgErr InstAddCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR);
// A VI-class link from C to S was taken out; stillLinked: another class's
// link between them remains, so only a QVPR entry goes.
void InstDetachCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR, Bool32 stillLinked);
// Takes the pair out of the lists and lets C run again when S was its
// only cause.
void InstDropCaller(VIHandle sub, VIHandle caller, Bool32 isQVPR);
// 1 when the reference's owner (a QVIN public) owns another reference of
// class QVIN, QVPR or POLY, of another class than it, to the same name,
// whose places hold value (-1: any place); else 0.
Bool32 LinkOtherClassRef(int32_t ref, int32_t value);
// 0 when the two type descriptors are equal for a link (same length, same
// bytes; both absent), else 1.
int32_t TDLinkCompare(const TD* a, const TD* b);
// 1 when name, ignoring case, is the VI's own or that of a direct or
// indirect caller of it, else 0.
Bool32 FindVIInHierarchy(VIHandle vi, ConstPStr name);
// Posts deferred request 5 (the hierarchy changed) unless one is pending.
MgErr PostHierarchyChanged();
