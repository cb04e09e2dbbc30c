// What the probes call in later components (see probehooks.h).
#include "qvsource/exec/probehooks.h"

#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/probe.h"
#include "qvsource/exec/probehooks_seam.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/instr.h"

namespace {

// A run starts as the run control would start it, but not through a
// fresh start (that clears +304 and would end the probe's wait at once):
// the top-level QE takes its first step (the probe run's, as the waiting QE
// is set) and is queued at the data space's priority.
MgErr RunTopLevel(VIHandle probe) {
    DSHandle dsh = probe && *probe ? (*probe)->dataSpace : nullptr;
    VIDataSpace* ds = dsh ? *dsh : nullptr;
    if (!ds) return mgArgErr;
    PrepareTopQE(ds);
    ds->topQE.boundContext = nullptr;
    ScheduleQE(&ds->topQE);
    return noErr;
}
void ResetVI(VIHandle probe) {
    if (probe && *probe && (*probe)->dataSpace) Reset(*(*probe)->dataSpace, 0);
}
void UnreserveVI(VIHandle probe) {
    if (probe && *probe) UnreserveVIHierarchy(probe);
}
void CloseVI(VIHandle probe) {
    if (IsLoadedVI(probe))
        CloseInstrument(probe, 0);
    else
        UnhookProbe(probe);
}
void SetPurgeable(VIHandle probe, Bool32 purgeable) { SetPurgeability(probe, purgeable); }
// A queue's or notifier's name from its factory.
MgErr RefnumName(int32_t kind, uint32_t refnum, LStrHandle* name) {
    if (kind == kQueueRefnumKind) return GetQueueStatus(refnum, name, nullptr, nullptr, nullptr, nullptr, 0);
    if (kind == kNotifierRefnumKind) return GetNotifierStatus(refnum, name, nullptr, nullptr);
    return mgArgErr;
}

const ProbeHookProcs kDefaults = {RunTopLevel, ResetVI, UnreserveVI, CloseVI, SetPurgeable, RefnumName};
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
