// A data space's activation and debugging: the activation count of a VI
// hierarchy, the debug settings of a data space and its summary bytes, the
// node and clump flags the host sets, the caller chain, the hooks that
// the step procedure calls at a subVI's entry and exit and at a debugged
// node (highlighting, single steps, breakpoints, paused QEs), the main-
// thread requests that carry these events to the host, and the handlers
// of those requests.
//
// Locks: node flags and the paused lists change under the data space's
// rights mutex, which does not nest; every request is posted after it is
// released.
#pragma once
#include "qvsource/exec/execlayout.h"

// Debug flags of a node (byte 3 of its entry).
constexpr uint8_t kNodeStep = 0x01;
constexpr uint8_t kNodeBreakpoint = 0x02;
constexpr uint8_t kNodeLeft = 0x40;
// Bits of a node record's flag word the hooks change.
constexpr uint32_t kNodeDebugMark = 1u << 21;
// The VI's host-debugging and highlighting bits (instrState).
constexpr uint32_t kVIHighlighting = 0x80;
constexpr uint32_t kVIHostDebugged = 0x100;

// Deferred-request sub-codes of the data-space hooks.
constexpr int32_t kRequestOpenSubVIPanel = 1;
constexpr int32_t kRequestCloseSubVIPanel = 2;
constexpr int32_t kRequestSubVIRunState = 9;
constexpr int32_t kRequestSubVIEntered = 10;
constexpr int32_t kRequestDebugDisplay = 11;
constexpr int32_t kRequestBreakpointHit = 14;
constexpr int32_t kRequestStepSuspended = 21;

extern "C" {

// ---- activation ----
// For VIs of kinds 2 and 8: raises (on) or lowers (never below 0) the
// activation count; at 0 -> 1 or 1 -> 0 calls the activation hook and does
// the same to a kind-2 data space's subVI data spaces (those its links
// placed in its slots, a reentrant subVI's clone among them, and the first
// data space of any listed subVI no slot reaches), or to a proxy caller's
// target, each data space once. Called on the main thread, where the
// linker's tables are read; elsewhere only the VIs' subVI lists are.
void DSActivate(VIDataSpace* ds, Bool32 on);

// ---- debug settings (host opcodes 22, 28, 67) ----
void DSSetDebugging(VIDataSpace* ds, uint32_t mode, int32_t flag);
// The summary debug byte and bit 0 of the summary flag byte from the debug
// fields, the node table and the debug switch.
void DSUpdateDebugFlags(VIDataSpace* ds);
// The VI's debugging moves from one data space to the other.
void MoveDebugAttachment(VIHandle vi, VIDataSpace* oldDS, VIDataSpace* newDS);
// Ends the host's debugging of the VI: breakpoints cleared, paused QEs
// released (unless it highlights).
void DetachVIDebugging(VIHandle vi);
// first -1: nodes 1 to count - 1; else node first alone (node 0 and first
// below 1 never). Sets (set non-zero) or clears the bits of each node.
void DSSetNodeFlags(VIDataSpace* ds, int32_t first, uint32_t bits, int32_t set);
// ORs bits into the flag word of clump record n (0 is the first clump
// record, +196; the next through +8) when it exists.
void DSSetClumpFlags(VIDataSpace* ds, int32_t n, uint32_t bits);

// ---- the caller chain ----
// The data space that called this one and its VI into *vi (when given);
// null and 0 for a data space at top level (no owner, its own top-level
// QE as owner, or not busy while a top-level run of it is active).
VIDataSpace* GetCallerDS(VIDataSpace* ds, VIHandle* vi);
// While the data space is busy, the top-level data space of its caller
// chain (or the first whose VI waits at its entry, eState 9, when asked);
// 0 when it is not busy.
DSHandle GetTopLevelDS(VIDataSpace* ds, Bool32 stopAtEntryWaiting);

// Callback slot 429: the breakpoint hook; does nothing.
void DSBreakpointHook(void);

// ---- the hooks of a subVI's call and of a debugged node ----
// At a subVI's entry; 0.
int32_t SubVIDebugEnter(VIDataSpace* ds);
// At a subVI's exit: 1 to go on, 0 when the callee QE waits for the main
// thread (request 11).
int32_t SubVIDebugExit(VIDataSpace* ds);
// Mode 0, 1 (at a node) or 2 (leaving one): 1 when the QE was paused. Any
// other mode is an internal fault ("kernel" line 1499).
int32_t NodeCheck(QElement* qe, int32_t mode, uint32_t a, uint32_t b, int32_t node, int32_t previousNode);

// ---- requests ----
// Request 1 (VI, QE, data space, run counter, word): bit 1 of the summary
// flag byte; nothing posted and 0 when skip is set and the data space
// opens its panel on call. *posted, when given, tells which.
uint32_t PostOpenSubVIPanel(VIHandle vi, QElement* qe, uint32_t word, Bool32 skip, Bool32* posted);
// Request 2 (VI, QE, data space, run counter): 0; nothing posted and 1
// when the data space neither opens its panel on call nor has it open.
int32_t PostCloseSubVIPanel(VIHandle vi, QElement* qe);
// The data space runs (mode 8) or stopped running (4) under the caller:
// its running-as-subVI byte, and request 9 (unique), which on the main
// thread is handled at once.
void PostSubVIRunState(VIDataSpace* ds, QElement* caller, int32_t mode);

}  // extern "C"

// The main-thread handlers (argument words as the requests carry them).
// Libraries may post 10, 11 and 14 too: each acts only on a live data
// space of a loaded VI (11: and a QE of it), else does nothing.
void HandleSubVIEnterNotify(uint32_t dataSpace, uint32_t callingDS, uint32_t node);
void HandleDebugDisplayRequest(uint32_t dataSpace, uint32_t qe);
void HandleBreakpointHitRequest(uint32_t vi, uint32_t reason, uint32_t node, uint32_t flag);
void HandleStepSuspendedRequest(uint32_t vi);
// Request 9's handler, UpdateSubVIRunState, is the run states' (runstate.h).
