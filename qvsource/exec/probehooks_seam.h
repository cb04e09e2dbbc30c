// Test seam of the probes' hooks: a test puts its own routine in place of a
// default (null restores it).
#pragma once
#include "qvsource/exec/probehooks.h"

struct ProbeHookProcs {
    MgErr (*runTopLevel)(VIHandle probe);
    void (*reset)(VIHandle probe);
    void (*unreserve)(VIHandle probe);
    void (*close)(VIHandle probe);
    void (*setPurgeable)(VIHandle probe, Bool32 purgeable);
    MgErr (*refnumName)(int32_t kind, uint32_t refnum, LStrHandle* name);
};
// Every null member keeps (or restores) its default.
void ProbeHooksSet(const ProbeHookProcs& procs);
