// VI run control: the run request of the VI server and of a diagram, the
// host's run command, the synchronous run of a VI on the calling thread,
// the run-continuously toggle, the reservation of a running VI's subVIs,
// the propagation of priority and execution system through a hierarchy,
// abort and reset, the main-thread handlers of the requests that end a run
// or stop a VI (6, 7, 8 and 18), and the release of paused QEs.
//
// Locks: the run flags of a data space (run active, finishing, running)
// change under its rights mutex, which is never held across a call out of
// this component. The handlers and the state transitions run on the main
// thread; Reset may run on a VI-server thread as well.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// Results of run control.
constexpr MgErr kRunRefused = 1000;        // not in this state
constexpr MgErr kRunNotExecutable = 1003;  // not executable, or mode 1 on an idle VI
constexpr MgErr kRunNotAPlainVI = 1035;    // a subroutine VI or a target that is no plain VI
constexpr MgErr kRunHierarchyFailed = 1;

// Mode 1 refuses to start an idle VI (1003).
MgErr DoRunCommand(VIDataSpace* ds, Bool32 restartAllowed, int32_t mode);
MgErr StartTopLevelRun(VIDataSpace* ds);
MgErr LocalGoRights(VIHandle vi, VIDataSpace* ds);
void StartDSRun(VIDataSpace* ds, int32_t level);
// The top-level QE made ready (state 8, not armed) under the rights mutex,
// which also marks the run active and raises the run counter; scheduled
// when asked.
void PrepareTopLevelQE(VIDataSpace* ds, int32_t level, Bool32 schedule);
MgErr RunVITopLevel(VIDataSpace* ds);
// Runs the call data space to its end on the calling thread's context c;
// 0.
MgErr RunDSSynchronously(ExecContext* c, VIDataSpace* ds);
void RunDSEntryQE(VIDataSpace* ds);
void RunDSAltEntryQE(VIDataSpace* ds);
void ToggleRunContinuously(VIHandle vi);
void UpdateDSExecSystem(VIHandle vi);
void ReserveVIHierarchy(VIHandle vi);
void UnreserveVIHierarchy(VIHandle vi);
MgErr AbortTopLevelOf(VIHandle vi);
MgErr AbortDS(VIDataSpace* ds, int32_t wait);
MgErr Reset(VIDataSpace* ds, int32_t wait);
// Host opcode 48: every QE paused in the VI's first data space is queued
// again, its node marked resumed, the host told (ResumePausedQEs of
// kernelhooks.h comes here).
void ResumePausedQEsOf(VIHandle vi, Bool32 rightsHeld);
// Whether a waiting reset is in progress.
Bool32 EngineResetting();

// The main-thread handlers, with the argument words the requests carry;
// each acts only on a loaded VI or a live data space of one.
void HandleTopLevelRunEnd(uint32_t dataSpaceHandle);
void HandleDSFinishRequest(uint32_t dataSpace);
void HandleStopVIRequest(uint32_t dataSpaceHandle, uint32_t vi, uint32_t node, uint32_t err, uint32_t runCounter);
// Request 18: the top level of the data space recorded in the handle.
void HandleAbortTopLevelRequest(uint32_t dataSpaceHandle);
