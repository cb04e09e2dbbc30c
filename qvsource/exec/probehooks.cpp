// What the probes call in later components (see probehooks.h).
#include "qvsource/exec/probehooks.h"

#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/probehooks_seam.h"

namespace {

// ---- Stand-ins until run control, the VI records and the notifier
// registry exist ----
// A run starts as the run control would start it: the top-level QE takes
// its first step (the probe run's, as the waiting QE is set) and is queued
// at the data space's priority.
MgErr StandInRunTopLevel(VIHandle probe) {
    DSHandle dsh = probe && *probe ? (*probe)->dataSpace : nullptr;
    VIDataSpace* ds = dsh ? *dsh : nullptr;
    if (!ds) return mgArgErr;
    PrepareTopQE(ds);
    ds->topQE.boundContext = nullptr;
    ScheduleQE(&ds->topQE);
    return noErr;
}
void StandInNothing(VIHandle) {}
// Closing a VI unhooks it.
void StandInClose(VIHandle probe) { UnhookProbe(probe); }
void StandInPurgeable(VIHandle, Bool32) {}
// A queue's name from its factory; until the notifier registry exists no
// notifier is one.
MgErr StandInRefnumName(int32_t kind, uint32_t refnum, LStrHandle* name) {
    if (kind == kQueueRefnumKind) return GetQueueStatus(refnum, name, nullptr, nullptr, nullptr, nullptr, 0);
    return mgArgErr;
}

const ProbeHookProcs kDefaults = {StandInRunTopLevel, StandInNothing,   StandInNothing,
                                  StandInClose,       StandInPurgeable, StandInRefnumName};
// Written only by tests while nothing probes.
ProbeHookProcs gProcs = kDefaults;

}  // namespace

MgErr ProbeRunTopLevel(VIHandle probe) { return gProcs.runTopLevel(probe); }
void ProbeResetVI(VIHandle probe) { gProcs.reset(probe); }
void ProbeUnreserveVI(VIHandle probe) { gProcs.unreserve(probe); }
void ProbeCloseVI(VIHandle probe) { gProcs.close(probe); }
void ProbeSetPurgeable(VIHandle probe, Bool32 purgeable) { gProcs.setPurgeable(probe, purgeable); }
MgErr ProbeRefnumName(int32_t kind, uint32_t refnum, LStrHandle* name) { return gProcs.refnumName(kind, refnum, name); }

void ProbeHooksSet(const ProbeHookProcs& p) {
    gProcs.runTopLevel = p.runTopLevel ? p.runTopLevel : kDefaults.runTopLevel;
    gProcs.reset = p.reset ? p.reset : kDefaults.reset;
    gProcs.unreserve = p.unreserve ? p.unreserve : kDefaults.unreserve;
    gProcs.close = p.close ? p.close : kDefaults.close;
    gProcs.setPurgeable = p.setPurgeable ? p.setPurgeable : kDefaults.setPurgeable;
    gProcs.refnumName = p.refnumName ? p.refnumName : kDefaults.refnumName;
}
