// VI run control (see runctl.h).
#include "qvsource/exec/runctl.h"

#include "mgsource/threads.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/standincalls.h"

// ---- Stand-in until run control exists ----
// No VI runs, so there is nothing to end, stop or abort.

void HandleTopLevelRunEnd(uint32_t dataSpace) { StandInCall("HandleTopLevelRunEnd", dataSpace); }
void HandleDSFinishRequest(uint32_t dataSpace) { StandInCall("HandleDSFinishRequest", dataSpace); }
void HandleStopVIRequest(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
    StandInCall("HandleStopVIRequest", a1, a2, a3, a4, a5);
}
void AbortTopLevelOf(DSHandle dataSpace) { StandInCall("AbortTopLevelOf", StandInWord(dataSpace)); }
MgErr AbortDS(VIDataSpace* dataSpace, int32_t mode) {
    StandInCall("AbortDS", StandInWord(dataSpace), static_cast<uint32_t>(mode));
    return noErr;
}

// ---- Stand-in until run control exists ----
// A VI whose state is idle (1, 5 or 13) and of kind 2 starts at once on its
// own execution system: no VI reference, hierarchy check, reservation or
// activation yet. Any other state answers as a running VI does (1000), a
// broken one 1003. A reset does nothing: no run is torn down.

int32_t DoRunCommand(VIDataSpace* dataSpace, int32_t restartAllowed, int32_t mode) {
    StandInCall("DoRunCommand", StandInWord(dataSpace), static_cast<uint32_t>(restartAllowed),
                static_cast<uint32_t>(mode));
    if (!dataSpace || !dataSpace->vi || !*dataSpace->vi) return 1003;
    Instrument* v = *dataSpace->vi;
    int32_t s = static_cast<int32_t>(v->execState & 15);
    if (s == 0) return 1003;
    if (s != 1 && s != 5 && s != 13) return 1000;
    if (mode == 1) return 1003;
    if (v->kind == 2 && v->dataSpace && *v->dataSpace == dataSpace) return StartTopLevelRun(dataSpace);
    return noErr;
}

MgErr StartTopLevelRun(VIDataSpace* dataSpace) {
    StandInCall("StartTopLevelRun", StandInWord(dataSpace));
    Instrument* v = *dataSpace->vi;
    SetEState(dataSpace->vi, static_cast<int32_t>((v->execState & 12) + 2));
    dataSpace->priority = dataSpace->effectivePriority = static_cast<uint8_t>(v->priority);
    StartNeededExecThreads(5);
    PrepareTopLevelQE(dataSpace, v->priority, 1);
    return noErr;
}

void PrepareTopLevelQE(VIDataSpace* dataSpace, int32_t level, Bool32 schedule) {
    QElement* top = &dataSpace->topQE;
    top->level = static_cast<uint8_t>(level);
    top->next = nullptr;
    ThMutexLock(dataSpace->rights.rights);
    top->state = 8;
    top->armed = 0;
    ThMutexUnlock(dataSpace->rights.rights);
    top->nodeRecord = dataSpace->firstClumpRecord;
    top->inputCount = 0;
    CallCProc76(dataSpace);
    if (schedule) ScheduleQE(top);
}

MgErr Reset(VIDataSpace* dataSpace, int32_t wait) {
    StandInCall("Reset", StandInWord(dataSpace), static_cast<uint32_t>(wait));
    return noErr;
}
