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

// ---- host notices of run states (the VI's first data space) ----
// 45: reserve (0) or caller check (1).
void RQVSendVIReservation(VIDataSpace* ds, int32_t mode);
// 46: VI flag 16 set or cleared up the caller chain.
void RQVSendVIFlagChange(VIDataSpace* ds, int32_t set, int32_t flag, int32_t zero);
void RQVSendVIRunStarted(VIDataSpace* ds);                 // 1159
void RQVSendVIRunStopped(VIDataSpace* ds, int32_t old);    // 1187
void RQVSendVIRunningAsSubVI(VIDataSpace* ds);             // 1164
void RQVSendVIReserveCount(VIDataSpace* ds);               // 1165, the VI's reservation count
void RQVSendVIUnreserved(VIDataSpace* ds);                 // 1166
void RQVSendVIState9(VIDataSpace* ds);                     // 1153
void RQVSendVIState12(VIDataSpace* ds);                    // 1155
void RQVSendVIState7(VIDataSpace* ds);                     // 1160
void RQVSendVIState7Sync(VIDataSpace* ds, int32_t one);    // 1167
void RQVSendVIFlag40Set(VIDataSpace* ds);                  // 1130
void RQVSendVIFlag40Notice(VIDataSpace* ds);               // 1168
void RQVSendVIBroken(VIDataSpace* ds);                     // 1170
// 32: a paused QE (by index) leaves the host's list.
void RQVSendRemovePausedQE(DSHandle dsh, uint32_t index);
// 47: a paused QE was stepped.
void RQVSendStepPausedQE(QElement* qe, int32_t node, uint32_t nodeFlags);
// 1 when the host link is up and the data space has a host channel.
Bool32 RQVIsVIAttached(VIDataSpace* ds);
// The VI information of a host-attached VI and its hierarchy (after a
// reset).
void RQVSendVIInfoTree(VIHandle vi);

// ---- remote-panel messages of run states ----
void FPPSendVIRunStarted(VIHandle vi);                    // 0x12
void FPPSendVIRunStopped(VIHandle vi, int32_t old);       // 0x13
void FPPSendVIStateChanged(VIHandle vi);                  // 0x16
void FPPSendVIBroken(VIHandle vi);                        // 0x21
void FPPSendVIReservation(VIHandle vi, int32_t mode);     // 0x22
// 1 when the VI stands locally for a panel served elsewhere (flags2 bit
// 0x40000000).
Bool32 FPIsRemotePanelVI(VIHandle vi);
// The VI's front-panel observer and its state word (null and 0: none).
void* FPVIObserver(VIHandle vi);
int32_t FPObserverState(void* observer);
// Remote-panel messages 4 (run), 5 (run continuously) and 6 (reset); the
// observer's state must be 2, 3 or 4.
void FPPSendRunCommand(void* observer);
void FPPSendRunContinuouslyCommand(void* observer);
void FPPSendDoResetCommand(void* observer);
// The panels-shown switch of the panel code (off on the board).
Bool32 FPPanelsShown();
// Pushes a value to its panel copy; reads a control's new panel value
// into the data space when there is one.
void FPUpdateDCO(VIDataSpace* ds, int32_t index, int32_t mode);
void FPFetchControlValue(VIDataSpace* ds, int32_t index);

// ---- the VI server's references, proxies and publishing bindings ----
// The VI-server reference whose call data space this is, or null.
void* FindVIRefForDS(VIDataSpace* ds);
Bool32 VIRefIsActive(void* ref);
void VIRefSetActive(void* ref);
void VIRefClearActive(void* ref);
void ResetPxCaller(VIDataSpace* ds);
void PxCalleeRunEnd(VIDataSpace* ds, int32_t aborted);
void ReleaseAutoObjRefs(VIHandle vi);
// The number of VI refnums held on the VI, its own excluded.
int32_t VIHasVIRefs(VIHandle vi, int32_t* count);
void EnableFPBindings(VIHandle vi, Bool32 on);
void PublishFPControl(void* bindings, int32_t control, const void* data, const void* td);

// ---- the window layer's hooks (nothing on the board) ----
void NotExecutableHook(VIHandle vi);
void PanelUpdateHook(VIHandle vi);
void PanelEventHook(VIDataSpace* ds);

}  // extern "C"

// Main-thread request 12: processes the queued panel updates of a data
// space.
void FPDrainUpdateQueue(uint32_t queue, uint32_t dataSpace, int32_t flag);
// Timer 17: drains the deferred update queues.
void FPRunDeferredQueues();
// Recomputes a VI's window title; a placeholder on the board.
void RefreshVIWindowTitle(uint32_t vi);
