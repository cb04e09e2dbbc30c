// Run states and their notices (see runstate.h).
#include "qvsource/exec/runstate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/diag.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/rtmenu.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

// Changes the run state of a VI and tells the host and the panel side about it. A transition
// writes the state bits through SetEState, sends its notices and does the side work of that state,
// such as bindings, the menu or a pending host watch. When a VI breaks, recovers, starts or stops,
// the walks climb the caller lists, change a flag on the callers and run the matching transition
// on them. Per-VI state sits in execState, flags and instrState; gAnyVIRunning is shared by the
// whole engine.
constexpr char kSrc[] = "runstate";
// Set by any thread that writes an eState with bit 2 (a synchronous run on
// a library's thread does), cleared on the main thread.
Bool32 gAnyVIRunning = 0;
constexpr int16_t kVIKindNoCallers = 1;  // may lack a caller list
constexpr uint8_t kNodeHighlight = 1;
// A list or chain walk longer than this is taken as damaged.
constexpr int64_t kMaxWalk = 1 << 16;

Instrument* Rec(VIHandle vi) { return vi ? *vi : nullptr; }

VIDataSpace* FirstDS(VIHandle vi) {
    Instrument* v = Rec(vi);
    return v && v->dataSpace ? *v->dataSpace : nullptr;
}

void HostStateChange(VIHandle vi) { RQVSendVIStateChanged(FirstDS(vi), 0); }

void FullStateChange(VIHandle vi) {
    HostStateChange(vi);
    FPPSendVIStateChanged(vi);
}

bool IsPanelHeap(UHandle heap) {
    if (!heap || !*heap || AnyHandleBytes(heap) < static_cast<int64_t>(sizeof(PanelHeapHeader))) return false;
    PanelHeapHeader h;
    memcpy(&h, *heap, sizeof h);
    return h.tag == kPanelHeapTag;
}

// The caller list, reported when missing on a VI that must have one.
UHandle CallersOf(VIHandle vi) {
    Instrument* v = Rec(vi);
    if (!v) return nullptr;
    if (!v->callers && v->kind != kVIKindNoCallers) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "VI 0x%lx has no caller list", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(vi)));
    }
    // After the report a missing list is still returned as null, which VIListCount counts as 0, so
    // a walk goes no higher than this VI.
    return v->callers;
}

// A depth-first walk up the callers, last caller first; visit answers
// whether to go on above the caller. Each VI is visited once.
template <typename Visit>
void WalkCallers(VIHandle vi, Visit visit) {
    // The starting VI counts as seen, so a recursive hierarchy that leads back to it ends there,
    // and visit is not called for it.
    std::vector<VIHandle> stack, seen{vi};
    auto pushCallers = [&](VIHandle of) {
        UHandle list = CallersOf(of);
        int32_t n = VIListCount(list);
        for (int32_t i = 0; i < n; ++i) stack.push_back(VIListAt(list, i));
    };
    pushCallers(vi);
    while (!stack.empty() && static_cast<int64_t>(seen.size()) < kMaxWalk) {
        VIHandle c = stack.back();
        stack.pop_back();
        // pushCallers does not filter, so a VI that calls two members of the hierarchy can be on
        // the stack twice; the second copy is dropped here.
        if (!c || !*c || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        if (visit(c)) pushCallers(c);
    }
}

bool AnySubVI(VIHandle vi, bool (*test)(const Instrument*)) {
    UHandle list = Rec(vi)->subVIs;
    int32_t n = VIListCount(list);
    for (int32_t i = 0; i < n; ++i)
        if (VIHandle s = VIListAt(list, i); s && *s && test(*s)) return true;
    return false;
}

template <typename Each>
void ForLoadedVIs(Each each) {
    int64_t steps = 0;
    // The link to the next VI is read after each returns, so each must not unload the VI it was
    // given.
    for (VIHandle vi = LoadedVIListHead(); vi && *vi && steps < kMaxWalk; vi = (*vi)->nextLoaded, ++steps) each(vi);
}

bool HasNotRunnableCondition(const Instrument* s) { return (s->flags & kVINotRunnableMask) != 0; }

// A caller of a VI that became executable: true when it became idle too
// (its own callers are looked at next).
bool ReevaluateOne(VIHandle c) {
    // One subVI that cannot run is enough to keep the caller broken: if two are bad and one is
    // repaired, the flag stays.
    if (AnySubVI(c, HasNotRunnableCondition)) return false;
    (*c)->flags &= ~kVISubVIBroken;
    // Another condition on the caller still keeps it from turning idle, so the walk does not go on
    // above it.
    if ((*c)->flags & kVINotRunnableMaskCaller) return false;
    MakeIdle(c);
    return true;
}

void PublishControls(VIHandle vi) {
    VIDataSpace* ds = FirstDS(vi);
    if (!ds) return;
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        // Both bits of 0x81 are needed: flags 0x83 pass, 0x80 alone does not.
        if (d && d->refreshAtAlt && (d->flags & 0x81) == 0x81)
            PublishFPControl((*vi)->fpBindings, i, DCOCopyAt(ds, d, 0), DCOValueTD(ds, d));
    }
}

// The byte of each marked panel object in the first data space, written
// only inside that data space's handle past its header.
void MarkPanelObjects(VIHandle vi) {
    UHandle heap = (*vi)->panelWindow;
    VIDataSpace* ds = FirstDS(vi);
    if (!ds || !IsPanelHeap(heap)) return;
    int64_t heapSize = AnyHandleBytes(heap);
    int64_t dsSize = DSHandleBytes(ds);
    PanelHeapHeader h;
    memcpy(&h, *heap, sizeof h);
    if (h.objectCount <= 0 || h.objectList < static_cast<int32_t>(sizeof h)) return;
    for (int64_t i = 0; i < h.objectCount; ++i) {
        int64_t at = h.objectList + i * static_cast<int64_t>(sizeof(PanelObject));
        // Later records lie further on, so the first one that crosses the end of the heap ends the
        // loop. The 64-bit offset keeps a huge count from wrapping past this test.
        if (at + static_cast<int64_t>(sizeof(PanelObject)) > heapSize) return;
        PanelObject o;
        memcpy(&o, *heap + at, sizeof o);
        if ((o.flags & kPanelObjectMarks) != kPanelObjectMarks) continue;
        if (o.dsOffset >= kDataSpaceHeaderSize && o.dsOffset < dsSize) DSBytes(ds)[o.dsOffset] = 1;
    }
}

// The state block's word, or null when the heap does not hold the record.
uint8_t* PanelStateWordAt(UHandle heap) {
    if (!IsPanelHeap(heap)) return nullptr;
    PanelHeapHeader h;
    memcpy(&h, *heap, sizeof h);
    // The block pointer is the second word of the record: with the record at 100 it is read from
    // bytes 104 to 107, so the heap needs at least 108 bytes.
    if (h.stateRecord < 0 || h.stateRecord + 8 > AnyHandleBytes(heap)) return nullptr;
    uint8_t* block;
    memcpy(&block, *heap + h.stateRecord + 4, sizeof block);
    return block ? block + kPanelStateWordOffset : nullptr;
}

}  // namespace

// The handle holds a count word and then 4-byte items. One of 12 bytes has room for (12 - 4) / 4 =
// 2 items, so a stored count of 5 is cut to 2; a negative count reads as an empty list.
int32_t VIListCount(UHandle list) {
    if (!list || !*list) return 0;
    int32_t n;
    memcpy(&n, *list, sizeof n);
    int64_t size = AnyHandleBytes(list);
    if (n < 0) return 0;
    // A list never reaches past its handle (when its size is known).
    if (size >= 4 && n > (size - 4) / 4) n = static_cast<int32_t>((size - 4) / 4);
    return n;
}

// Does no checking of its own: i must be at least 0 and below VIListCount(list), which also rules
// out a null list.
VIHandle VIListAt(UHandle list, int32_t i) {
    VIHandle vi;
    memcpy(&vi, *list + 4 + 4 * i, sizeof vi);
    return vi;
}

uint32_t EStateOf(VIHandle vi) { return Rec(vi) ? (*vi)->execState & kEStateMask : 0; }

// Looks at the whole chain of data spaces, not just the first, and counts a run as a subVI as well
// as a run of its own.
Bool32 VIHasActiveDS(VIHandle vi) {
    if (!Rec(vi)) return 0;
    int64_t steps = 0;
    for (DSHandle h = (*vi)->dataSpace; h && *h && steps < kMaxWalk; h = (*h)->chain, ++steps)
        if ((*h)->running || (*h)->runningAsSubVI) return 1;
    return 0;
}

// ---- transitions ----

void SetEState(VIHandle vi, uint32_t value) {
    (*vi)->execState = value & kEStateMask;
    // The flag is only raised here. Leaving the running state does not lower it, since another VI
    // may still run; RefreshRunningFlag decides that over all loaded VIs.
    if (value & kEStateTopLevelBit) SetAnyVIRunning(1);
}

void EnterRunState(VIHandle vi) {
    // Keeps bits 4 and 8 and replaces the low two with 2: state 1 becomes 2, state 5 becomes 6.
    SetEState(vi, (EStateOf(vi) & 12) + 2);
    FullStateChange(vi);
    if ((*vi)->kind != kVIKindPlain) return;
    if ((*vi)->instrState & kVIHostWatch) RQVSendVIFlag40Notice(FirstDS(vi));
    AnnounceRunStart(vi);
    EnableFPBindings(vi, 1);
    PublishControls(vi);
}

void MakeIdle(VIHandle vi) {
    // Saved before SetEState overwrites it, because the run-stopped notices at the end report the
    // state that was left.
    uint32_t old = EStateOf(vi);
    VIDataSpace* ds = FirstDS(vi);
    if (ds) FPResetPanelCopies(ds->ownHandle);
    if ((*vi)->instrState & kVIEndMarkAsked) (*vi)->instrState |= kVIEndMark;
    SetEState(vi, (old & ~kEStateTopLevelBit) | kEStateIdleBit);
    FullStateChange(vi);
    // A watch asked for earlier takes effect now. It must come before the next test, which then
    // sends the notice for the newly enabled watch too.
    if (ds && (ds->hostWatch & kDSHostWatchAsked)) EnableHostWatch(vi);
    if ((*vi)->instrState & kVIHostWatch) RQVSendVIFlag40Notice(ds);
    (*vi)->instrState &= ~kVIRunContinuously;
    ReleaseAutoObjRefs(vi);
    AnnounceRunStop(vi, old);
}

void EnterSubVIRunState(VIHandle vi) {
    if (!VIHasActiveDS(vi)) return;
    // Bit 8 is masked out before it is added, so a second call changes nothing: 5 becomes 13, and
    // 13 stays 13.
    SetEState(vi, (EStateOf(vi) & 7) + 8);
    HostStateChange(vi);
    if (RQVIsVIAttached(FirstDS(vi)))
        RQVSendVIRunningAsSubVI(FirstDS(vi));
    else
        Announce1168(vi);
}

void EnterReservedState(VIHandle vi) {
    VIDataSpace* ds = FirstDS(vi);
    // Replaces the whole state; unlike EnterRunState it keeps no earlier bits.
    SetEState(vi, kEStateWaitingAtPanel);
    HostStateChange(vi);
    if (ds && (ds->hostWatch & kDSHostWatchAsked)) EnableHostWatch(vi);
    if (!(*vi)->panelWindow) return;
    if ((*vi)->instrState & kVIHostWatch) RQVSendVIFlag40Notice(ds);
    MarkPanelObjects(vi);
}

void EnterFinishedState(VIHandle vi) {
    VIDataSpace* ds = FirstDS(vi);
    // Both notices go out before EnterReservedState writes the new state, so execState still holds
    // the old one while they are sent.
    if (RQVIsVIAttached(ds)) RQVSendVIState7(ds);
    RQVSendVIState7Sync(ds, 1);
    EnterReservedState(vi);
}

void EnterState9(VIHandle vi) {
    SetEState(vi, kEStateRunningFromEntry);
    HostStateChange(vi);
    if ((*vi)->instrState & kVIHostWatch) RQVSendVIFlag40Notice(FirstDS(vi));
    Announce1153(vi);
}

void EnterState12(VIHandle vi) {
    SetEState(vi, kEStateFinishing);
    HostStateChange(vi);
    Announce1155(vi);
}

// Mode 1 settles the state after a subVI run and leaves the reservation count alone. Other modes
// take one reservation, which one Unreserve gives back.
void SetReservation(VIHandle vi, int32_t mode) {
    Instrument* v = *vi;
    uint32_t old = EStateOf(vi), s = old;
    bool reentrant = v->flags & kVIReentrant;
    if (mode == 1 && (v->flags & kVISubroutine)) {
        // While a data space is still active, a subroutine VI keeps its subVI bit and no notice is
        // sent.
        if (VIHasActiveDS(vi)) return;
        SetEState(vi, old & ~kEStateSubVIBit);
        FullStateChange(vi);
        return;
    }
    if (mode == 1) {
        if (old == kEStateWaitingAtPanel && !reentrant) s = kEStateFinishing;
        // Tested after the finishing state is chosen, so the subVI bit is taken out of that value
        // too when no data space is active.
        if (!VIHasActiveDS(vi)) s &= ~kEStateSubVIBit;
    } else {
        if (old != kEStateWaitingAtPanel && old != kEStateRunningFromEntry && !reentrant) s &= ~kEStateIdleBit;
        s |= kEStateReservedBit;
        // The signed field is counted as unsigned: 32767 goes on to 32768 instead of overflowing.
        uint16_t count = static_cast<uint16_t>(v->reservations);
        if (count != 0xFFFF) v->reservations = static_cast<int16_t>(count + 1);  // saturates, never wraps to 0
        RQVSendVIReserveCount(FirstDS(vi));
    }
    SetEState(vi, s);
    if (s != old) FullStateChange(vi);
    EnableFPBindings(vi, 1);
    if (mode == 0) StateHookWithMenu(vi);
    RQVSendVIReservation(FirstDS(vi), mode);
    FPPSendVIReservation(vi, mode);
}

void Unreserve(VIHandle vi) {
    Instrument* v = *vi;
    uint16_t count = static_cast<uint16_t>(v->reservations);
    if (count) v->reservations = static_cast<int16_t>(--count);
    RQVSendVIReserveCount(FirstDS(vi));
    // Also reached when the count was 0 already. A VI running at top level is not made idle here;
    // it only loses its reservation bits below.
    if (count == 0) {
        if (!(EStateOf(vi) & kEStateTopLevelBit)) MakeIdle(vi);
        // Keeps bits 1 and 2 and drops 4 and 8, so 13 becomes 1.
        SetEState(vi, EStateOf(vi) & 3);
        FullStateChange(vi);
    }
    Announce1166(vi);
}

void SetStateBroken(VIHandle vi) {
    SetEState(vi, kEStateNotExecutable);
    FullStateChange(vi);
    // A locked VI keeps its run-continuously flag through the broken state.
    if (((*vi)->instrState & kVIRunContinuously) && !((*vi)->flags2 & kVI2Locked))
        (*vi)->instrState &= ~kVIRunContinuously;
    AnnounceBroken(vi);
}

void SetRunContinuously(VIHandle vi) {
    (*vi)->instrState |= kVIRunContinuously;
    FullStateChange(vi);
}

void ClearRunContinuously(VIHandle vi) {
    (*vi)->instrState &= ~kVIRunContinuously;
    FullStateChange(vi);
}

void SetHighlighting(VIHandle vi, Bool32 on) {
    if (on)
        (*vi)->instrState |= kVIHighlighting;
    else
        (*vi)->instrState &= ~kVIHighlighting;
    HostStateChange(vi);
    if (VIDataSpace* ds = FirstDS(vi)) DSSetNodeFlags(ds, -1, kNodeHighlight, on ? 1 : 0);
}

void EnableHostWatch(VIHandle vi) {
    (*vi)->instrState |= kVIHostWatch;
    HostStateChange(vi);
    VIDataSpace* ds = FirstDS(vi);
    // Clearing the asked bit uses the request up, so the next MakeIdle or EnterReservedState does
    // not enable the watch again.
    if (ds) ds->hostWatch &= static_cast<uint8_t>(~kDSHostWatchAsked);
    SetHighlighting(vi, 1);
    RQVSendVIFlag40Set(ds);
}

// ---- notices ----

void AnnounceRunStart(VIHandle vi) {
    RTMenuCreate(vi);
    RQVSendVIRunStarted(FirstDS(vi));
    FPPSendVIRunStarted(vi);
}

void AnnounceRunStop(VIHandle vi, uint32_t oldState) {
    RQVSendVIRunStopped(FirstDS(vi), static_cast<int32_t>(oldState));
    FPPSendVIRunStopped(vi, static_cast<int32_t>(oldState));
    // Undoes the enabling done by EnterRunState, after both stop notices have gone out.
    EnableFPBindings(vi, 0);
}

void Announce1153(VIHandle vi) { RQVSendVIState9(FirstDS(vi)); }
void Announce1155(VIHandle vi) { RQVSendVIState12(FirstDS(vi)); }
void Announce1166(VIHandle vi) { RQVSendVIUnreserved(FirstDS(vi)); }

void Announce1168(VIHandle vi) {
    if ((*vi)->panelWindow && FPPanelsShown() && ((*vi)->instrState & kVIHostWatch))
        RQVSendVIFlag40Notice(FirstDS(vi));
}

void AnnounceBroken(VIHandle vi) {
    RQVSendVIBroken(FirstDS(vi));
    FPPSendVIBroken(vi);
}

void StateHookWithMenu(VIHandle vi) { RTMenuCreate(vi); }

// ---- hierarchy walks ----

void PropagateBroken(VIHandle vi, Bool32 bad) {
    if (!Rec(vi)) return;
    if (bad) {
        SetStateBroken(vi);
        WalkCallers(vi, [](VIHandle c) {
            // A caller that already carries the flag was handled by an earlier walk, so the climb
            // stops there.
            if ((*c)->flags & kVISubVIBroken) return false;
            (*c)->flags |= kVISubVIBroken;
            // A caller broken for another reason gets the flag but no second announcement, and the
            // walk still goes on above it.
            if (EStateOf(c) != kEStateNotExecutable) SetStateBroken(c);
            return true;
        });
        return;
    }
    // The VI's own not-runnable flags must be cleared before this call: MakeIdle leaves them
    // alone, and ReevaluateOne would find them among the callers' subVIs and keep those callers
    // broken.
    MakeIdle(vi);
    WalkCallers(vi, ReevaluateOne);
}

void ReevaluateCallers(VIHandle caller) {
    // WalkCallers does not visit its starting VI, so the caller itself is evaluated first, and the
    // walk follows only if it became idle.
    if (Rec(caller) && ReevaluateOne(caller)) WalkCallers(caller, ReevaluateOne);
}

// Makes the callers not executable while vi runs; vi itself gets neither the flag nor a new state.
void MarkCallersRunning(VIHandle vi) {
    if (!Rec(vi)) return;
    WalkCallers(vi, [](VIHandle c) {
        if ((*c)->flags & kVISubVIRunning) return false;
        (*c)->flags |= kVISubVIRunning;
        RQVSendVIFlagChange(FirstDS(c), 1, static_cast<int32_t>(kVISubVIRunning), 0);
        if (EStateOf(c) != kEStateNotExecutable) SetStateBroken(c);
        return true;
    });
}

namespace {

// Tells whether a subVI still holds its callers' flag. The state must equal kEStateRunning
// exactly, and a reentrant VI does not hold its callers by running.
bool KeepsCallerFlag(const Instrument* s) {
    return (s->flags & kVISubVIRunning) ||
           ((s->execState & kEStateMask) == kEStateRunning && !(s->flags & kVIReentrant)) ||
           (s->instrState & kVIKeepsCallerFlag);
}

bool ClearOne(VIHandle c) {
    if (AnySubVI(c, KeepsCallerFlag)) return false;
    (*c)->flags &= ~kVISubVIRunning;
    RQVSendVIFlagChange(FirstDS(c), 0, static_cast<int32_t>(kVISubVIRunning), 0);
    if (!((*c)->flags & kVINotRunnableMaskCaller)) MakeIdle(c);
    // True even when the caller stays not executable, because the flag on the VIs above it must
    // still be cleared. ReevaluateOne stops in that case.
    return true;
}

}  // namespace

// A non-reentrant vi must have left the running state first, or KeepsCallerFlag finds it among its
// callers' subVIs and their flags stay.
void ClearCallersRunning(VIHandle vi) {
    if (Rec(vi)) WalkCallers(vi, ClearOne);
}

void PropagateFlagClear(VIHandle caller) {
    if (!Rec(caller) || !ClearOne(caller)) return;
    WalkCallers(caller, ClearOne);
}

// Marks vi and the subVIs below it as visited. ClearVisitedFlags has to run before the next check,
// or marked VIs are skipped along with what lies below them.
int32_t CheckHierarchy(VIHandle vi, int32_t) {
    std::vector<VIHandle> stack{vi};
    int64_t steps = 0;
    while (!stack.empty() && ++steps < kMaxWalk) {
        VIHandle v = stack.back();
        stack.pop_back();
        if (!v || !*v || ((*v)->instrState & kVIVisited)) continue;
        (*v)->instrState |= kVIVisited;
        // A reserved VI is marked, but its subVIs are not followed from here.
        if ((*v)->reservations) continue;
        UHandle list = (*v)->subVIs;
        for (int32_t i = VIListCount(list) - 1; i >= 0; --i) stack.push_back(VIListAt(list, i));
    }
    return 0;
}

void ClearVisitedFlags() {
    ForLoadedVIs([](VIHandle vi) { (*vi)->instrState &= ~kVIVisited; });
}

void RefreshRunningFlag() {
    bool running = false;
    ForLoadedVIs([&](VIHandle vi) { running = running || EStateOf(vi) == kEStateRunning; });
    if (running) return;
    SetAnyVIRunning(0);
    if (!FPPanelsShown()) return;
    ForLoadedVIs([](VIHandle vi) {
        UHandle heap = (*vi)->panelWindow;
        if (!IsPanelHeap(heap)) return;
        uint32_t w;
        memcpy(&w, *heap, sizeof w);
        // Reached only when no VI is running. A panel whose VI still has references keeps its
        // shown bit.
        if ((w & kPanelShownBit) && !VIHasVIRefs(vi, nullptr)) {
            w &= ~kPanelShownBit;
            memcpy(*heap, &w, sizeof w);
        }
    });
}

// Acquire pairs with the release in SetAnyVIRunning: a thread that sees the flag raised by
// SetEState also sees the execState stored just before it.
Bool32 AnyVIRunning() { return __atomic_load_n(&gAnyVIRunning, __ATOMIC_ACQUIRE); }
void SetAnyVIRunning(Bool32 on) { __atomic_store_n(&gAnyVIRunning, on ? 1 : 0, __ATOMIC_RELEASE); }

void UpdateSubVIRunState(uint32_t word) {
    VIHandle vi = nullptr;
    ForLoadedVIs([&](VIHandle v) {
        // The word is only compared with the handles of loaded VIs and never followed, so a
        // request for a VI unloaded since does nothing.
        if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)) == word) vi = v;
    });
    if (!vi) return;
    bool callerRunning = false;
    VIDataSpace* ds = FirstDS(vi);
    for (int32_t steps = 0; ds && steps < kMaxWalk && !callerRunning; ++steps) {
        VIHandle callerVI = nullptr;
        ds = GetCallerDS(ds, &callerVI);
        // One running caller at any height is enough, at top level or as a subVI; the climb stops
        // at the first one.
        if (callerVI && (EStateOf(callerVI) & (kEStateTopLevelBit | kEStateSubVIBit))) callerRunning = true;
    }
    if (callerRunning)
        EnterSubVIRunState(vi);
    else
        SetReservation(vi, 1);
}

// ---- documents and panel words ----

void NoteDocModified(VIHandle vi, UHandle h, uint32_t mask) {
    DBPrintf("Doc Mod in RT!!!!! vi %lx  h %lx  modMask %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(vi)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)), static_cast<unsigned long>(mask));
}

// Reports the direct callers only, one log line each; no flag is changed.
void NoteCallersModified(VIHandle vi, uint32_t mask) {
    if (!Rec(vi)) return;
    UHandle list = (*vi)->callers;
    int32_t n = VIListCount(list);
    for (int32_t i = 0; i < n; ++i) NoteDocModified(VIListAt(list, i), nullptr, mask);
}

uint32_t GetPanelStateWord(UHandle heap) {
    uint8_t* at = PanelStateWordAt(heap);
    if (!at) return kPanelStateWordFallback;
    uint16_t w;
    memcpy(&w, at, sizeof w);
    return w;
}

void SetPanelStateWord(UHandle heap, uint16_t word) {
    uint8_t* at = PanelStateWordAt(heap);
    // Unlike the read, which answers a fallback word, a write without a state block is reported
    // and dropped.
    if (!at) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "SetPanelStateWord: 0x%lx is no front-panel heap",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(heap)));
        return;
    }
    memcpy(at, &word, sizeof word);
}
