// What the execution engine calls in the host protocol, the remote panels,
// the front-panel update queue and the VI server's proxies: the host
// notices of debugging, the panel transfer copies of dcos and the
// procedure tables of remote-panel and proxy VIs. Until those components
// exist no host is attached and no panel is served: notices go nowhere,
// panel transfers do nothing and answer 0, a kind-3 update reschedules its
// QE at once, a transfer record's lock is made or freed here, remote-panel
// VIs get the remote-panel table and proxies none.
#pragma once
#include "qvsource/exec/execlayout.h"

struct DCOTransferRecord;

// Kinds of FPEnqueueUpdate.
constexpr int32_t kUQRescheduleQE = 3;  // value: the QE to run again once the updates before it are done
constexpr int32_t kUQSubVIEntry = 4;    // a panel update at a subVI's entry

extern "C" {

// Disposes the front-panel update queues still waiting to be drained
// (engine shutdown).
void FPDisposePendingUpdateQueues();
// Deletes the finished asynchronous requests of the remote-panel
// connections (the purge of running data spaces after a reset).
void RFPPurgeFinishedRequests();

// ---- host notices ----
// Opcode 27: the VI's run-state word and eState.
void RQVSendVIStateChanged(VIDataSpace* ds, int32_t zero);
// Opcode 40: no QE of the data space is paused.
void RQVSendNoQEPaused(VIDataSpace* ds);
// Opcode 1117; also the handler of main-thread request 21.
void RQVSendStepSuspended(VIHandle vi);
// Opcode 1151, for the VI's first data space.
void RQVSendBreakpointHit(VIDataSpace* firstDS, uint32_t reason, int32_t node, uint32_t flag);
// Opcode 1163.
void RQVSendSubVIEntered(VIDataSpace* caller, VIDataSpace* callee, int32_t node);
// Posts main-thread request 16 carrying opcode 1171: the QE paused at a node.
void RQVPostPausedAtNode(DSHandle dsh, uint32_t a, uint32_t b, QElement* qe, uint32_t breakpoint, uint32_t pause);

// ---- the front-panel update queue and the panel copies ----
MgErr FPEnqueueUpdate(VIDataSpace* ds, uint32_t value, int32_t index, int32_t kind);
// Modes 0 (to the panel), 1 (to the diagram), 2 (both), 3 (0 that always
// writes); the last two words are timing.
MgErr FPWriteDCOValue(VIDataSpace* ds, int32_t index, const void* value, int32_t mode, void* timingQE,
                      void* timing);
// Modes 0 (a new value), 1 (latched), 2 (always).
MgErr FPReadDCOValue(VIDataSpace* ds, int32_t index, void* dst, int32_t mode, void* timingQE, void* timing);
// 1 makes the record's lock (unnamed, only while multithreaded; otherwise
// the word is cleared), 0 frees it and clears the word.
MgErr FPDCOLockInit(DCOTransferRecord* record, int32_t create);
void FPResetPanelCopies(DSHandle dsh);

// ---- remote-panel VIs ----
Bool32 FPVIHasLiveChannel(VIHandle vi);
// Procedure slot +48 sent to the panel server in place of a local call.
MgErr FPPSendCallCProc48(VIDataSpace* ds, uint32_t word);
// Gives the data space the remote-panel procedure table (completed through
// FillServerCProcs the first time).
void FPPGetProcTable(VIDataSpace* ds);

// ---- proxies of remote calls ----
// Gives a callee-side proxy VI's data space the proxy procedure table.
void PxGetProcTable(VIDataSpace* ds);

}  // extern "C"

// Main-thread request 12: processes the queued panel updates of a data
// space.
void FPDrainUpdateQueue(uint32_t queue, uint32_t dataSpace, int32_t flag);
// Timer 17: drains the deferred update queues.
void FPRunDeferredQueues();
// Recomputes a VI's window title; a placeholder on the board.
void RefreshVIWindowTitle(uint32_t vi);
