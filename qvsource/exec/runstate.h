// Run states and their notices: the 4-bit eState of a VI record, the
// transitions the engine, the linker and the loader make, the notices each
// sends to the host and to remote panels, the any-VI-running flag (the
// engine's run flag the idle step reads), the caller marks that walk a VI
// hierarchy, and the 16-bit state word of a VI's front-panel heap.
//
// Every transition runs on the main thread or on the thread that owns the
// VI at that moment, and takes no lock. Hierarchy walks keep their own
// stack and visit each VI once, so caller lists with cycles end.
#pragma once
#include "qvsource/exec/execlayout.h"

// eState values and bits.
constexpr uint32_t kEStateMask = 0xF;
constexpr uint32_t kEStateIdleBit = 1;
constexpr uint32_t kEStateTopLevelBit = 2;
constexpr uint32_t kEStateReservedBit = 4;
constexpr uint32_t kEStateSubVIBit = 8;
constexpr uint32_t kEStateNotExecutable = 0;
constexpr uint32_t kEStateIdle = 1;
constexpr uint32_t kEStateRunning = 2;
constexpr uint32_t kEStateWaitingAtPanel = 7;
constexpr uint32_t kEStateRunningFromEntry = 9;
constexpr uint32_t kEStateFinishing = 12;

// VI flags the run states read and write.
constexpr uint32_t kVISubVIBroken = 0x8;      // caller mark: a subVI is not executable
constexpr uint32_t kVISubVIRunning = 0x10;    // caller mark: a subVI runs at top level
constexpr uint32_t kVINotRunnableMask = 0x8041000f;
constexpr uint32_t kVINotRunnableMaskCaller = 0x8041001f;
constexpr uint32_t kVI2Locked = 0x80000;      // flags2
constexpr uint32_t kVIHostWatch = 0x40;       // instrState
constexpr uint32_t kVIRunContinuously = 0x400;
constexpr uint32_t kVIEndMarkAsked = 0x40000;
constexpr uint32_t kVIEndMark = 0x2000;
constexpr uint32_t kVIKeepsCallerFlag = 0x400800;
constexpr uint32_t kVIVisited = 0x40000000;
// Bit 4 of the data space's host-watch byte (+42): the host asked to watch.
constexpr uint8_t kDSHostWatchAsked = 0x10;

// ---- the front-panel heap, as the run states read it ----
// The panel code owns the heap; these are the words the engine reads.
constexpr uint32_t kPanelHeapTag = MemTag("FPHP");
constexpr uint32_t kPanelShownBit = 0x800000;  // word 0
constexpr uint32_t kPanelStateWordFallback = 60;
struct PanelHeapHeader {
    uint32_t flags;        // +0
    uint32_t tag;          // +4 "FPHP"
    int32_t stateRecord;   // +8 offset of the record whose second word addresses the state block
    int32_t objectCount;   // +12
    int32_t objectList;    // +16 offset of the first panel object
};
static_assert(sizeof(PanelHeapHeader) == 20 && offsetof(PanelHeapHeader, tag) == 4 &&
              offsetof(PanelHeapHeader, stateRecord) == 8 && offsetof(PanelHeapHeader, objectCount) == 12 &&
              offsetof(PanelHeapHeader, objectList) == 16);
// One panel object: its flag word and, in its seventh word, the offset of
// its byte in the VI's first data space.
struct PanelObject {
    uint32_t flags;
    uint32_t words[5];
    int32_t dsOffset;
};
static_assert(sizeof(PanelObject) == 28 && offsetof(PanelObject, dsOffset) == 24);
constexpr uint32_t kPanelObjectMarks = 0x10001;  // both set: the object's byte is set when reserved
constexpr int32_t kPanelStateWordOffset = 20;    // in the state block

// A VI list {count, VI handles} (callers, subVIs): its count, bounded by
// the handle's size, and its items.
int32_t VIListCount(UHandle list);
VIHandle VIListAt(UHandle list, int32_t i);

// The execution state of a VI (0 for null).
uint32_t EStateOf(VIHandle vi);
// 1 when the running byte (+34) or the subVI-running byte (+48) of any of
// the VI's data spaces is set.
Bool32 VIHasActiveDS(VIHandle vi);

// ---- transitions ----
void SetEState(VIHandle vi, uint32_t value);
void EnterRunState(VIHandle vi);
void MakeIdle(VIHandle vi);
void EnterSubVIRunState(VIHandle vi);
void EnterReservedState(VIHandle vi);
void EnterFinishedState(VIHandle vi);
void EnterState9(VIHandle vi);
void EnterState12(VIHandle vi);
// Mode 0 reserves for a running caller, 1 re-evaluates.
void SetReservation(VIHandle vi, int32_t mode);
void Unreserve(VIHandle vi);
void SetStateBroken(VIHandle vi);
void SetRunContinuously(VIHandle vi);
void ClearRunContinuously(VIHandle vi);
void SetHighlighting(VIHandle vi, Bool32 on);
void EnableHostWatch(VIHandle vi);

// ---- notices, also sent for transitions the host echoed back ----
void AnnounceRunStart(VIHandle vi);
void AnnounceRunStop(VIHandle vi, uint32_t oldState);
void Announce1153(VIHandle vi);
void Announce1155(VIHandle vi);
void Announce1166(VIHandle vi);
void Announce1168(VIHandle vi);
void AnnounceBroken(VIHandle vi);
void StateHookWithMenu(VIHandle vi);

// ---- hierarchy walks ----
// After linking: bad makes the VI and its callers not executable, else the
// VI idle and its callers re-evaluated.
void PropagateBroken(VIHandle vi, Bool32 bad);
void ReevaluateCallers(VIHandle caller);
// Caller flag 16 up the caller chain when a VI that is not reentrant
// starts or stops running at top level.
void MarkCallersRunning(VIHandle vi);
void ClearCallersRunning(VIHandle vi);
void PropagateFlagClear(VIHandle caller);
// Marks the VI and its subVIs visited (a reserved VI's subVIs are not
// walked); always 0.
int32_t CheckHierarchy(VIHandle vi, int32_t argument);
void ClearVisitedFlags();
// Clears the any-VI-running flag when no loaded VI is at eState 2.
void RefreshRunningFlag();
Bool32 AnyVIRunning();
void SetAnyVIRunning(Bool32 on);

// Request 9's handler: the VI runs under a caller, or its reservation is
// re-evaluated. Only a loaded VI is looked at.
void UpdateSubVIRunState(uint32_t vi);

// ---- documents and panel words ----
// The engine keeps no modified state: a debug line only.
void NoteDocModified(VIHandle vi, UHandle h, uint32_t mask);
void NoteCallersModified(VIHandle vi, uint32_t mask);
// The panel state word in the low 16 bits, or 60 when the heap is not
// tagged "FPHP" (or its state record lies outside it).
uint32_t GetPanelStateWord(UHandle heap);
void SetPanelStateWord(UHandle heap, uint16_t word);
