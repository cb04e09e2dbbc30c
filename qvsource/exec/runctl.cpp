// VI run control (see runctl.h).
#include "qvsource/exec/runctl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/kernelhooks.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/exec/profvi.h"
#include "qvsource/exec/runninglist.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

// Starts, ends, aborts and resets the runs of VIs. A run command passes from DoRunCommand through
// StartTopLevelRun to LocalGoRights, which checks the hierarchy and reserves the subVIs, and
// PrepareTopLevelQE then schedules the data space's top QE. The end comes back to
// HandleTopLevelRunEnd, which either prepares another pass or undoes the reservations. A data
// space that belongs to a VI reference takes shorter paths, since the reference carries its active
// mark. The run flags of a data space are written under its rights mutex.
constexpr char kSrc[] = "exec";
constexpr int32_t kNoCallRecordLine = 1576;
constexpr int32_t kNoEntryQELine = 2293;
constexpr int32_t kNoAltEntryQELine = 2348;
constexpr int32_t kResetStateLine = 2743;

constexpr int16_t kKindProxyCaller = 8;
constexpr uint32_t kVI2PanelUpdate = 1u << 24;
constexpr uint32_t kVI2NoReset = 1u << 19;
constexpr int32_t kHighestLevel = kExeQMaxLevels - 1;
constexpr uint8_t kSameAsCaller = 255;
constexpr uint8_t kQEPrepared = 8;
constexpr int32_t kCallBusyMark = 44;  // in the call record
// A waiting reset reports once when the running list is not empty after
// this long.
constexpr uint32_t kResetReportMs = 3000;
// Limit on the steps of list and hierarchy walks, so that a chain leading back into itself still
// ends.
constexpr int64_t kMaxWalk = 1 << 16;

// Set while a waiting Reset is under way. Another Reset that finds it set does not wait.
int32_t gResetting = 0;  // atomic

Instrument* Rec(VIHandle vi) { return vi ? *vi : nullptr; }
VIDataSpace* FirstDS(VIHandle vi) { return Rec(vi) && (*vi)->dataSpace ? *(*vi)->dataSpace : nullptr; }

bool OneOf(uint32_t s, std::initializer_list<uint32_t> set) { return std::find(set.begin(), set.end(), s) != set.end(); }
// The states in which a new run is refused, both by DoRunCommand and by LocalGoRights.
// DoRunCommand treats state 10 or any other unlisted one separately.
bool RunningState(uint32_t s) { return OneOf(s, {2, 4, 6, 8, 9, 14}); }

// The VI's name as a short string, for DBPrintf's "%p".
struct Name {
    // The length comes first: the name "abc" gives the bytes 3, a, b, c.
    uint8_t text[256];
    explicit Name(VIHandle vi) {
        char c[256];
        VIReportName(vi, c, sizeof c);
        size_t n = strlen(c);
        text[0] = static_cast<uint8_t>(n);
        memcpy(text + 1, c, n);
    }
};

// The subVIs, last first.
template <typename Each>
void ForSubVIsLastFirst(VIHandle vi, Each each) {
    UHandle list = (*vi)->subVIs;
    for (int32_t i = VIListCount(list) - 1; i >= 0; --i)
        if (VIHandle s = VIListAt(list, i); s && *s) each(s);
}

// The link to the next data space is read after the call, so each must leave its data space on the
// chain.
template <typename Each>
void ForDataSpaces(VIHandle vi, Each each) {
    int64_t steps = 0;
    for (DSHandle h = (*vi)->dataSpace; h && *h && steps < kMaxWalk; h = (*h)->chain, ++steps) each(*h);
}

// A data space named by a request: only one of a loaded VI.
VIDataSpace* LiveDS(uint32_t word, bool isHandle) {
    // The word is only compared with addresses found on the lists and is not followed itself,
    // because a request may outlive its data space. The step limit is shared by both loops.
    int64_t steps = 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi && steps < kMaxWalk; vi = (*vi)->nextLoaded, ++steps)
        for (DSHandle h = (*vi)->dataSpace; h && *h && steps < kMaxWalk; h = (*h)->chain, ++steps) {
            uint32_t w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(isHandle ? static_cast<void*>(h) : *h));
            if (w == word) return *h;
        }
    return nullptr;
}

// The observer is handed back even when the answer is false. Only its states 2 to 4 count as
// taking commands.
bool ObserverTakesCommands(VIHandle vi, void** observer) {
    *observer = FPVIObserver(vi);
    int32_t s = *observer ? FPObserverState(*observer) : 0;
    return s >= 2 && s <= 4;
}

// A negative system number is kept as 255 in the data space's byte and turned back into -1 by
// RowSystem; 3 stays 3 both ways.
uint8_t SystemByte(int32_t system) { return system < 0 ? kSameAsCaller : static_cast<uint8_t>(system); }
int32_t RowSystem(uint8_t system) { return system == kSameAsCaller ? -1 : system; }

void ClearTopNodeFlags(VIDataSpace* ds) {
    if (auto* n = static_cast<NodeRecord*>(ds->firstClumpRecord)) __atomic_store_n(&n->flags, 0, __ATOMIC_RELAXED);
}

void CopyExecSettings(VIHandle vi, VIDataSpace* ds) {
    ds->execSystem = SystemByte((*vi)->execSystem);
    ds->priority = static_cast<uint8_t>((*vi)->priority);
}

// Walks the QEs by index until DSGetQE gives null, which marks the end. ClearRunFlags calls it
// with the rights mutex held.
bool AnyArmed(VIDataSpace* ds) {
    for (uint32_t i = kTopLevelQEIndex;; ++i) {
        QElement* qe = DSGetQE(ds, i);
        if (!qe) return false;
        if (qe->armed) return true;
    }
}

// Every end that does not restart: the run flags go, and the data space
// leaves the running list once none of its QEs is torn down.
void ClearRunFlags(VIDataSpace* ds) {
    ThMutexLock(ds->rights.rights);
    ds->running = 0;
    ds->runActive = 0;
    ds->finishing = 0;
    bool armed = AnyArmed(ds);
    ThMutexUnlock(ds->rights.rights);
    if (!armed) ResetDSRemove(ds->ownHandle);
}

// Undoes what LocalGoRights did. A reference's data space took no reservations there, so only its
// panel copies and active mark are reset and the VI's own state is left alone. For others the
// callers are cleared under the same reentrancy test that marked them.
void FinishTopLevelRun(VIHandle vi, VIDataSpace* ds) {
    if (void* ref = FindVIRefForDS(ds)) {
        FPResetPanelCopies(ds->ownHandle);
        VIRefClearActive(ref);
        RQVSendVIStateChanged(FirstDS(vi), 0);
        return;
    }
    DSActivate(ds, 0);
    MakeIdle(vi);
    ForSubVIsLastFirst(vi, UnreserveVIHierarchy);
    if (!((*vi)->flags & kVIReentrant)) ClearCallersRunning(vi);
}

}  // namespace

// ---- starting runs ----

MgErr DoRunCommand(VIDataSpace* ds, Bool32 restartAllowed, int32_t mode) {
    if (!ds || !Rec(ds->vi)) return mgArgErr;
    VIHandle vi = ds->vi;
    uint32_t s = EStateOf(vi);
    // For a reference's data space the active mark of the reference decides, not the state of the
    // VI.
    if (void* ref = FindVIRefForDS(ds)) {
        if (VIRefIsActive(ref)) {
            DBPrintf("DoRunCommand: \"%p\" can not be run. This target VI is already active", Name(vi).text);
            return kRunRefused;
        }
        VIRefSetActive(ref);
        if ((*vi)->kind != kVIKindPlain) return kRunNotAPlainVI;
        StartTopLevelRun(ds);
        return noErr;
    }
    if (RunningState(s)) {
        DBPrintf("DoRunCommand: \"%p\" can not be run. eState=0x%lx", Name(vi).text, static_cast<unsigned long>(s));
        return kRunRefused;
    }
    if ((*vi)->instrState & kVIKeepsCallerFlag) return kRunRefused;
    // A subroutine VI cannot run at top level. One that is not executable is let through to the
    // next test, so that the hook is called for it.
    if (((*vi)->flags & kVISubroutine) && s != kEStateNotExecutable) return kRunNotAPlainVI;
    if (s == kEStateNotExecutable) {
        NotExecutableHook(vi);
        return kRunNotExecutable;
    }
    // The startable states. For a remote panel the command is only passed on to the observer, and
    // nothing runs here.
    if (OneOf(s, {1, 5, 13})) {
        if (FPIsRemotePanelVI(vi)) {
            void* observer;
            if (ObserverTakesCommands(vi, &observer)) FPPSendRunCommand(observer);
            return noErr;
        }
        if (mode == 1) return kRunNotExecutable;
        if ((*vi)->kind == kVIKindPlain && FirstDS(vi)) StartTopLevelRun(FirstDS(vi));
        return noErr;
    }
    // The data space is already started, so its entry QE is scheduled instead of a whole new run.
    // The state changes before that, as the QE may run as soon as it is queued.
    if (s == kEStateWaitingAtPanel) {
        if (!restartAllowed) return kRunRefused;
        EnterState9(vi);
        if (FirstDS(vi)) RunDSEntryQE(FirstDS(vi));
        return noErr;
    }
    DBPrintf("DoRunCommand: \"%p\" unknown eState=0x%lx", Name(vi).text, static_cast<unsigned long>(s));
    return kRunRefused;
}

MgErr StartTopLevelRun(VIDataSpace* ds) {
    VIHandle vi = ds->vi;
    if (!FindVIRefForDS(ds)) {
        VIDataSpace* first = FirstDS(vi);
        // The debug attachment follows the data space that is about to run when that is not the
        // VI's first one.
        if ((*vi)->kind == kVIKindPlain && first != ds) MoveDebugAttachment(vi, first, ds);
        if ((*vi)->flags2 & kVI2PanelUpdate) PanelUpdateHook(vi);
    }
    ClearVisitedFlags();
    // Nothing is scheduled unless the rights were granted, so an error returns with no QE queued.
    if (MgErr err = LocalGoRights(vi, ds)) return err;
    StartDSRun(ds, (*vi)->priority);
    return noErr;
}

MgErr LocalGoRights(VIHandle vi, VIDataSpace* ds) {
    bool plain = (*vi)->kind == kVIKindPlain;
    // The short path for a reference's data space: the hierarchy is checked and the settings are
    // copied, but no state changes and no subVI is reserved here.
    if (FindVIRefForDS(ds)) {
        if (CheckHierarchy(vi, 0)) return kRunHierarchyFailed;
        if (plain) {
            ClearTopNodeFlags(ds);
            CopyExecSettings(vi, ds);
            UpdateDSExecSystem(vi);
        }
        return noErr;
    }
    uint32_t s = EStateOf(vi);
    if (plain && RunningState(s)) {
        DBPrintf("LocalGoRights: \"%p\" can not be run. eState=0x%lx", Name(vi).text, static_cast<unsigned long>(s));
        return kRunRefused;
    }
    // The check comes before EnterRunState, so a failure returns with the VI's state unchanged.
    if (CheckHierarchy(vi, 0)) return kRunHierarchyFailed;
    EnterRunState(vi);
    if (!plain) return noErr;
    ClearTopNodeFlags(ds);
    CopyExecSettings(vi, ds);
    UpdateDSExecSystem(vi);
    if (!((*vi)->flags & kVIReentrant)) MarkCallersRunning(vi);
    DSActivate(ds, 1);
    ForSubVIsLastFirst(vi, ReserveVIHierarchy);
    StartNeededExecThreads(kSubroutinePriority);
    return noErr;
}

void StartDSRun(VIDataSpace* ds, int32_t level) { PrepareTopLevelQE(ds, level, 1); }

// Rewinds the top QE to the first clump record and opens a new run. The counter tells runs apart,
// so that HandleStopVIRequest can drop a request meant for an earlier one. With schedule 0 the
// caller runs the QE itself, as RunDSSynchronously does.
void PrepareTopLevelQE(VIDataSpace* ds, int32_t level, Bool32 schedule) {
    QElement* top = &ds->topQE;
    // A level outside the queue's range is pulled to its nearest end: -1 becomes 0, and anything
    // above the highest level becomes that level.
    top->level = static_cast<uint8_t>(std::clamp(level, 0, kHighestLevel));
    top->next = nullptr;
    ThMutexLock(ds->rights.rights);
    top->state = kQEPrepared;
    top->armed = 0;
    ds->runActive = 1;
    ++ds->runCounter;
    ThMutexUnlock(ds->rights.rights);
    top->nodeRecord = ds->firstClumpRecord;
    top->inputCount = 0;
    CallCProc76(ds);
    // Scheduling comes last: once the QE is queued an execution thread may take it, so all its
    // fields must be set by now.
    if (schedule) ScheduleQE(top);
}

MgErr RunVITopLevel(VIDataSpace* ds) {
    VIHandle vi = ds->vi;
    // Replaces the run part of the state but keeps the reserved and subVI bits, so that
    // reservations held by callers survive the run.
    SetEState(vi, (EStateOf(vi) & (kEStateReservedBit | kEStateSubVIBit)) | kEStateTopLevelBit);
    PrepareTopLevelQE(ds, (*vi)->priority, 1);
    return noErr;
}

MgErr RunDSSynchronously(ExecContext* c, VIDataSpace* ds) {
    VIHandle vi = ds->vi;
    // The context is borrowed for a nested run. What the run overwrites is saved here and put back
    // at the end, so that an outer run on this thread can go on.
    QElement* savedCurrent = c->currentQE;
    QElement* savedSync = c->syncTopQE;
    int32_t savedKeep = __atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE);
    int32_t savedInKernel = c->inKernel;
    QElement* savedSubroutine = c->subroutineCaller;
    int32_t savedExternal = c->externalCall;
    c->subroutineCaller = nullptr;
    c->externalCall = 0;
    // Only step 6 ends the run on this thread: it needs the call record
    // whose busy mark it reads, and the linked data space it runs for.
    auto* call = static_cast<uint8_t*>(ds->waitingCallRecord);
    if (!call || !ds->linkedDS || !*ds->linkedDS) {
        DBAssert(kSrc, kNoCallRecordLine, "RunDSSynchronously: no call record", kEmptyCtx);
        c->subroutineCaller = savedSubroutine;
        c->externalCall = savedExternal;
        return noErr;
    }
    int32_t one = 1;
    memcpy(call + kCallBusyMark, &one, 4);
    SetEState(vi, (EStateOf(vi) & (kEStateReservedBit | kEStateSubVIBit)) | kEStateTopLevelBit);
    // The run is tied to the row of this thread's own context.
    ds->runQueueRow = static_cast<int32_t>(c->row);
    PrepareTopLevelQE(ds, (*vi)->priority, 0);
    c->syncTopQE = &ds->topQE;
    c->currentQE = &ds->topQE;
    c->inKernel = 1;
    // The UI mark is cleared afterwards only if it was set here. An outer run that already holds
    // it keeps it.
    bool clearUI = false;
    if (c->row == 0 && !ExecUIInKernel()) {
        ExecSetUIInKernel(1);
        clearUI = true;
    }
    // The flag must be up before the loop tests it. KernelRun may return before the run is over,
    // so it is called again until the flag drops.
    __atomic_store_n(&c->keepRunning, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&c->keepRunning, __ATOMIC_ACQUIRE)) KernelRun(c, 1);
    if (clearUI) ExecSetUIInKernel(0);
    c->currentQE = savedCurrent;
    c->syncTopQE = savedSync;
    c->inKernel = savedInKernel;
    c->subroutineCaller = savedSubroutine;
    c->externalCall = savedExternal;
    // An outer synchronous run may have ended while this one was being served. Its saved flag
    // would still say 1 and keep its loop going, so the present runActive of its data space is
    // used instead.
    int32_t keep = savedKeep;
    if (savedSync && savedSync->dataSpace) keep = savedSync->dataSpace->runActive;
    __atomic_store_n(&c->keepRunning, keep, __ATOMIC_RELEASE);
    int32_t zero = 0;
    memcpy(call + kCallBusyMark, &zero, 4);
    ThMutexLock(ds->rights.rights);
    ds->runActive = 0;
    ThMutexUnlock(ds->rights.rights);
    SetEState(vi, (EStateOf(vi) & (kEStateReservedBit | kEStateSubVIBit)) | kEStateIdleBit);
    return noErr;
}

namespace {
// Clears the link, state and input count left from an earlier use before the QE is queued again. A
// missing QE is reported and nothing is scheduled.
void RunEntry(QElement* qe, int32_t missingLine, const char* missing) {
    if (!qe) {
        DBAssert(kSrc, missingLine, missing, kEmptyCtx);
        return;
    }
    qe->next = nullptr;
    qe->state = 0;
    qe->inputCount = 0;
    ScheduleQE(qe);
}
}  // namespace

void RunDSEntryQE(VIDataSpace* ds) { RunEntry(GetEntryQE(ds), kNoEntryQELine, "RunDSEntryQE: no entry QE"); }

void RunDSAltEntryQE(VIDataSpace* ds) {
    // The panel copies are reset before the QE is queued, so the run does not start ahead of the
    // reset.
    FPResetPanelCopies(ds->ownHandle);
    RunEntry(GetAltEntryQE(ds), kNoAltEntryQELine, "RunDSAltEntryQE: no second entry QE");
}

void ToggleRunContinuously(VIHandle vi) {
    if (!Rec(vi)) return;
    uint32_t s = EStateOf(vi);
    if (s == 0 || s == 4) return;
    if (FPIsRemotePanelVI(vi)) {
        void* observer;
        if (ObserverTakesCommands(vi, &observer)) FPPSendRunContinuouslyCommand(observer);
        return;
    }
    // What the toggle does depends on the state. A startable VI gets the flag and starts; a
    // running one has only its flag flipped, which HandleTopLevelRunEnd reads when the pass ends.
    bool on = (*vi)->instrState & kVIRunContinuously;
    VIDataSpace* first = FirstDS(vi);
    if (OneOf(s, {1, 5, 13})) {
        SetRunContinuously(vi);
        if (first) StartTopLevelRun(first);
    } else if (OneOf(s, {2, 6, 14})) {
        if (on)
            ClearRunContinuously(vi);
        else
            SetRunContinuously(vi);
    } else if (s == kEStateWaitingAtPanel || s == kEStateRunningFromEntry) {
        if (on) ClearRunContinuously(vi);
        // A VI waiting at its panel is led out through state 12 and its second entry QE, while one
        // running from its entry is aborted.
        if (s == kEStateWaitingAtPanel) {
            EnterState12(vi);
            DSHandle panel = VIPanelDataSpace(vi);
            VIDataSpace* d = panel && *panel ? *panel : first;
            if (d) RunDSAltEntryQE(d);
        } else if (first) {
            AbortDS(first, 0);
        }
    } else if (on) {
        ClearRunContinuously(vi);
    }
}

// ---- priorities and reservations ----

void UpdateDSExecSystem(VIHandle root) {
    // Uses a stack of its own, so a deep hierarchy costs no call depth. SubVIs are visited only
    // below a VI where some effective priority changed.
    std::vector<VIHandle> stack{root};
    int64_t steps = 0;
    while (!stack.empty() && ++steps < kMaxWalk) {
        VIHandle vi = stack.back();
        stack.pop_back();
        if (!Rec(vi) || (*vi)->kind != kVIKindPlain) continue;
        bool changed = false;
        ForDataSpaces(vi, [&](VIDataSpace* d) {
            int32_t old = d->effectivePriority;
            CopyExecSettings(vi, d);
            // The row is first worked out with the old priority, so that a new execution system
            // takes effect even when the priority stays the same and the lambda returns early.
            d->runQueueRow = GetQueueRow(old, RowSystem(d->execSystem));
            // The effective priority is the highest of the VI's own and its callers'. With an own
            // priority of 1 and callers at 0 and 3 it becomes 3, and the subVIs are then visited
            // too. A reentrant data space looks at its one caller, others at all data spaces of
            // all listed callers.
            int32_t now = (*vi)->priority;
            if ((*vi)->flags & kVIReentrant) {
                if (VIDataSpace* caller = GetCallerDS(d, nullptr)) now = std::max<int32_t>(now, caller->effectivePriority);
            } else {
                UHandle callers = (*vi)->callers;
                for (int32_t i = 0; i < VIListCount(callers); ++i)
                    if (VIHandle c = VIListAt(callers, i); Rec(c))
                        ForDataSpaces(c, [&](VIDataSpace* cd) { now = std::max<int32_t>(now, cd->effectivePriority); });
            }
            if (now == kSubroutinePriority || now == old) return;
            // Threads for the new level are started before the data space is moved to its row.
            StartNeededExecThreads(now);
            d->effectivePriority = static_cast<uint8_t>(now);
            d->runQueueRow = GetQueueRow(now, RowSystem(d->execSystem));
            changed = true;
        });
        if (changed) {
            UHandle subs = (*vi)->subVIs;
            for (int32_t i = 0; i < VIListCount(subs); ++i) stack.push_back(VIListAt(subs, i));  // the last is taken first
        }
    }
}

namespace {
// Down a hierarchy with a stack of its own: step says whether to go on to
// the VI's subVIs (the last taken first).
template <typename Step>
void WalkDown(VIHandle vi, Step step) {
    std::vector<VIHandle> stack{vi};
    int64_t steps = 0;
    while (!stack.empty() && ++steps < kMaxWalk) {
        VIHandle v = stack.back();
        stack.pop_back();
        // A VI whose step answers false has still been handled itself; only the part below it is
        // left out.
        if (!Rec(v) || !step(v)) continue;
        UHandle subs = (*v)->subVIs;
        for (int32_t i = 0; i < VIListCount(subs); ++i) stack.push_back(VIListAt(subs, i));
    }
}
}  // namespace

// Every call counts on the VI itself, but only the step from 0 to 1 goes further down. A subVI
// going from 1 to 2 has its own subVIs reserved already.
void ReserveVIHierarchy(VIHandle vi) {
    WalkDown(vi, [](VIHandle v) {
        SetReservation(v, 0);
        return static_cast<uint16_t>((*v)->reservations) == 1;  // the first reservation reserves below
    });
}

// The mirror of ReserveVIHierarchy: going from 2 to 1 stops here, going from 1 to 0 also releases
// the subVIs. The two must be called in pairs or the counts drift.
void UnreserveVIHierarchy(VIHandle vi) {
    WalkDown(vi, [](VIHandle v) {
        Unreserve(v);
        return (*v)->reservations == 0;  // no other caller keeps it reserved
    });
}

// ---- abort and reset ----

MgErr AbortTopLevelOf(VIHandle vi) {
    if (!Rec(vi)) return noErr;
    // The data space shown in the panel is preferred to the first one, as it is the one the user
    // sees running.
    DSHandle panel = VIPanelDataSpace(vi);
    VIDataSpace* ds = panel && *panel ? *panel : FirstDS(vi);
    if (!ds) return noErr;
    if (FPIsRemotePanelVI(vi)) {
        void* observer;
        if (ObserverTakesCommands(vi, &observer)) {
            FPPSendDoResetCommand(observer);
            return noErr;
        }
    }
    // The abort is aimed at the top of the call chain, since a subVI's run belongs to the run of
    // its caller.
    DSHandle top = GetTopLevelDS(ds, 1);
    if (!top) {
        // A data space that runs at top level itself is not busy: it is
        // its own top level.
        bool continuous = ((*vi)->instrState & kVIRunContinuously) && ds == FirstDS(vi);
        // Between two passes of a continuous run runActive is 0 for a moment, so the continuous
        // flag counts as running too.
        if (!continuous && !ds->runActive) return noErr;
        top = ds->ownHandle;
    }
    return AbortDS(*top, 0);
}

MgErr AbortDS(VIDataSpace* ds, int32_t wait) {
    if (!ds || !Rec(ds->vi)) return mgArgErr;
    VIHandle vi = ds->vi;
    // Outside these states only the data space of an active reference can be aborted.
    if (!OneOf(EStateOf(vi), {2, 6, 9, 14})) {
        void* ref = FindVIRefForDS(ds);
        if (!ref || !VIRefIsActive(ref)) return kRunRefused;
    }
    if ((*vi)->kind == kKindProxyCaller)
        ResetPxCaller(ds);
    else
        Reset(ds, wait);
    return noErr;
}

Bool32 EngineResetting() { return __atomic_load_n(&gResetting, __ATOMIC_ACQUIRE) ? 1 : 0; }

MgErr Reset(VIDataSpace* ds, int32_t wait) {
    if (!ds || !Rec(ds->vi)) return mgArgErr;
    VIHandle vi = ds->vi;
    uint32_t s = EStateOf(vi);
    auto runActive = [ds] {
        ThMutexLock(ds->rights.rights);
        bool on = ds->runActive != 0;
        ThMutexUnlock(ds->rights.rights);
        return on;
    };
    // Cleared for a run that began at the entry QE, so that the top QE is not handed to
    // CallCProc12.
    bool withTopQE = true;
    if (void* ref = FindVIRefForDS(ds)) {
        if (!VIRefIsActive(ref)) return noErr;
        DBPrintf("Reset: \"%p\" wait=0x%lx ", Name(vi).text, static_cast<unsigned long>(wait));
        if (!runActive()) return noErr;
    } else if (s == kEStateRunningFromEntry) {
        withTopQE = false;
    } else if (OneOf(s, {2, 6, 14}) ||
               ((*vi)->kind == kVIKindPlain && VICallCount(vi) && !((*vi)->flags2 & kVI2NoReset))) {
        if (!runActive()) return noErr;
    } else if (s == kEStateIdle) {
        return noErr;
    } else {
        // A stale request may name a VI in any state: reported, not fatal.
        DevAssertSite site(kSrc, kResetStateLine, kEmptyCtx, 0);
        DevAssert(&site, "Reset: unexpected eState 0x%lx", static_cast<unsigned long>(s));
        return noErr;
    }
    int32_t expected = 0;
    // The waiting loop below steps the main loop, which can deliver another abort. That inner
    // Reset must not wait in turn, so it purges once and returns.
    bool nested = EngineResetting();
    bool marked = false;
    if (nested)
        wait = 0;
    else if (wait)
        marked = __atomic_compare_exchange_n(&gResetting, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // An aborted run that runs continuously must not start again.
    ThMutexLock(ds->rights.rights);
    ds->finishing = 1;
    ThMutexUnlock(ds->rights.rights);
    CallCProc12(ds, withTopQE ? &ds->topQE : nullptr);
    ExecRequestSliceReset();
    // A QE of D waiting on a queue or notifier is taken out of its waiter
    // set, so that the purge requeues it to its abort exit.
    MechWithdrawDataSpace(ds);
    bool empty = PurgeRunningList() != 0;
    uint32_t start = MilliSecs();
    bool reported = false;
    bool mainThread = ThIsRootThread() != 0;
    // Without wait the single purge above is all. With wait the list is purged again and again
    // until it is empty; the report after 3000 ms comes once and does not end the wait.
    while (!empty && wait) {
        // Only the main thread runs the main loop; another thread's reset
        // waits for it.
        if (mainThread) DlgBoxStep();
        empty = PurgeRunningList() != 0;
        if (empty) break;
        WSleep(1);
        if (!reported && MilliSecs() - start > kResetReportMs) {
            DevAssertSite site(kSrc, kResetStateLine, kEmptyCtx, 0);
            DevAssert(&site, "Reset: \"%s\" still running after %u ms", reinterpret_cast<const char*>(Name(vi).text + 1),
                      static_cast<unsigned>(kResetReportMs));
            reported = true;
        }
    }
    if (marked) __atomic_store_n(&gResetting, 0, __ATOMIC_RELEASE);
    RQVSendVIInfoTree(vi);
    return noErr;
}

// ---- paused QEs ----

void ResumePausedQEsOf(VIHandle vi, Bool32 rightsHeld) {
    VIDataSpace* ds = FirstDS(vi);
    if (!ds || !ds->pausedQueue) return;
    // What has to be told about a QE once the lock is released. Node and listed stay -1 when there
    // is nothing to tell.
    struct Resumed {
        QElement* qe;
        int32_t node;
        uint32_t flags;
        int32_t listed;  // index on the paused-QE list, or -1
    };
    std::vector<Resumed> resumed;
    bool debugged = (*vi)->instrState & kVIHostDebugged;
    // A caller that already holds the rights mutex says so, and it is then neither taken nor
    // released here.
    if (!rightsHeld) ThMutexLock(ds->rights.rights);
    while (QElement* qe = ExeQDequeue(ds->pausedQueue)) {
        Resumed r{qe, -1, 0, -1};
        auto* pr = static_cast<PauseRecord*>(qe->savedResume);
        if (pr) {
            int32_t node;
            memcpy(&node, reinterpret_cast<uint8_t*>(pr) + offsetof(PauseRecord, node), sizeof node);
            // The node index from the pause record is checked against the data space's node count
            // before it is used to reach the node.
            if (node >= 0 && node < ds->nodeCount) {
                uint8_t* e = DSNode(ds, node);
                if (e) {
                    e[kNodeResumeByte] = 2;
                    r.node = node;
                    r.flags = e[kNodeFlagByte];
                }
            }
        }
        if (debugged && RemovePausedQE(ds, qe)) r.listed = static_cast<int32_t>(qe->index);
        resumed.push_back(r);
    }
    if (!rightsHeld) ThMutexUnlock(ds->rights.rights);
    for (const Resumed& r : resumed) {
        // The entry leaves the paused list in the messages before the QE can run again.
        if (r.listed >= 0) RQVSendRemovePausedQE(ds->ownHandle, static_cast<uint32_t>(r.listed));
        // A QE bound to a context goes back to that context's own queue; others are scheduled as
        // usual.
        if (r.qe->boundContext && r.qe->boundContext->runQueue)
            PrEQEnqueue(r.qe->boundContext->runQueue, r.qe);
        else
            ScheduleQE(r.qe);
        RQVSendStepPausedQE(r.qe, r.node, r.flags);
    }
}

// ---- the main-thread handlers ----

void HandleTopLevelRunEnd(uint32_t dataSpaceHandle) {
    VIDataSpace* ds = LiveDS(dataSpaceHandle, true);
    if (!ds) return;
    VIHandle vi = ds->vi;
    ThMutexLock(ds->rights.rights);
    bool finishing = ds->finishing != 0;
    ThMutexUnlock(ds->rights.rights);
    // A proxy caller has no continuous run and no reservations to give back here: its callee's end
    // is passed on and the flags are cleared.
    if ((*vi)->kind == kKindProxyCaller) {
        PxCalleeRunEnd(ds, finishing ? 1 : 0);
        if (finishing) RunFinalCleanupProcs(ds->ownHandle);
        ThMutexLock(ds->rights.rights);
        ds->finishState = 0;
        ThMutexUnlock(ds->rights.rights);
        ClearRunFlags(ds);
        return;
    }
    bool plain = (*vi)->kind == kVIKindPlain;
    // A top-level run ends here, not through a rights release: its time is
    // charged now or it shows none.
    if (plain && ProfSwitchOn() && ds->profStats) ProfileVIExit(ds);
    if (plain)
        for (int32_t i = 0; i < ds->dcoCount; ++i)
            if (DCO* d = DSGetDCO(ds, i); d && DCORecord(ds, d)->newForDiagram) FPFetchControlValue(ds, i);
    // Another pass keeps the VI's state and its reservations. runActive drops while the cleanup
    // procs run, and PrepareTopLevelQE raises it again with a new run count.
    if (!finishing && ((*vi)->instrState & kVIRunContinuously)) {
        if (plain)
            for (int32_t i = 0; i < ds->dcoCount; ++i) FPUpdateDCO(ds, i, 0);
        ThMutexLock(ds->rights.rights);
        ds->runActive = 0;
        ThMutexUnlock(ds->rights.rights);
        RunCleanupProcs(ds->ownHandle);
        PrepareTopLevelQE(ds, (*vi)->priority, 1);
        return;
    }
    (*vi)->instrState &= ~kVIRunContinuously;
    // The final cleanup comes before the flags are cleared and the VI becomes idle.
    // RefreshRunningFlag is last, when the states have settled.
    RunFinalCleanupProcs(ds->ownHandle);
    ClearRunFlags(ds);
    FinishTopLevelRun(vi, ds);
    RunCleanupProcs(ds->ownHandle);
    RefreshRunningFlag();
}

void HandleDSFinishRequest(uint32_t dataSpace) {
    // This request carries the address of the data space itself, not its handle as the other
    // handlers' requests do.
    VIDataSpace* ds = LiveDS(dataSpace, false);
    if (!ds) return;
    ThMutexLock(ds->rights.rights);
    // Disarms the QEs from the callee index up to the first one missing.
    for (uint32_t i = kCalleeQEIndex;; ++i) {
        QElement* qe = DSGetQE(ds, i);
        if (!qe) break;
        qe->armed = 0;
    }
    // A data space still running through a QE is only marked and moved to state 12. Otherwise the
    // finish is completed here at once.
    bool stillActive = ds->running && !ds->startedWithoutQE;
    if (stillActive) {
        ds->finishState = 2;
    } else {
        if (ds->startedWithoutQE) ds->finishState = 0;
        ds->finishPending = 1;
    }
    ThMutexUnlock(ds->rights.rights);
    if (stillActive) {
        EnterState12(ds->vi);
        return;
    }
    // Called between the two locked stretches, so the mutex is not held during the state change.
    EnterFinishedState(ds->vi);
    ThMutexLock(ds->rights.rights);
    // The new count makes stop requests for the finished run stale.
    ++ds->runCounter;
    ds->running = 0;
    ThMutexUnlock(ds->rights.rights);
}

void HandleStopVIRequest(uint32_t dataSpaceHandle, uint32_t, uint32_t, uint32_t, uint32_t runCounter) {
    VIDataSpace* ds = LiveDS(dataSpaceHandle, true);
    // A stop request sent during run 7 is dropped when the counter already stands at 8, so it
    // cannot hit a later run.
    if (!ds || ds->runCounter != runCounter) return;
    PanelEventHook(ds);
    if ((*ds->vi)->kind != kKindProxyCaller) Reset(ds, 0);
}

void HandleAbortTopLevelRequest(uint32_t dataSpaceHandle) {
    // The data space only names the VI; AbortTopLevelOf itself chooses which run to abort.
    if (VIDataSpace* ds = LiveDS(dataSpaceHandle, true)) AbortTopLevelOf(ds->vi);
}
