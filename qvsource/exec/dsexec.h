// A data space's procedure table put in place and called: InstallDSProcs
// and InitDSExec, which the loader runs once per data space, and the
// dispatchers through which the rest of the engine calls the table's
// slots. A dispatcher answers 1 when the slot is empty (a data space
// without a table has every slot empty) and 2 for a VI that is not
// executable, without calling; where a slot may not be called for such a
// VI at all, that is an internal fault (source "exec").
#pragma once
#include "qvsource/exec/execlayout.h"

// The version range whose dcos InitDSExec gives the no-shrink flag.
constexpr uint32_t kNoShrinkFixFirst = 0x5008009;
constexpr uint32_t kNoShrinkFixLast = 0x5018000;

extern "C" {

// The table of the VI's kind: for a VI that is not executable its own
// table zeroed (a shared one is left; the data space's word is cleared);
// a remote-panel VI the remote-panel table, kind 8 DefaultCProcs, kind 9
// the proxy table; kinds 1, 2, 4, 6 and 7 a zeroed table of their own
// whose init entry, the code block's start plus its first word, is called
// with the data space to fill it. A missing code block is an internal
// fault ("exec" line 3054), an init entry outside the block breaks the VI
// (74). 2 when the table cannot be allocated.
MgErr InstallDSProcs(VIDataSpace* ds);
// Priorities, execution system and row from the VI, then the table's
// setup; 2 without a table or setup, and for a VI that is not executable
// (its own table zeroed first). A set-up first data space of a VI saved by
// the versions above gives every dco whose compare-kind byte is 0 the
// no-shrink flag of its type.
MgErr InitDSExec(VIDataSpace* ds);

// startRun: afterwards the paused-QE list is empty. Not executable: an
// internal fault ("exec" line 3279).
int32_t CallCProc12(VIDataSpace* ds, QElement* qe);
// teardown, only while the set-up byte is set, which it clears.
MgErr CallCProc16(VIDataSpace* ds);
MgErr CallCProc24(VIDataSpace* ds);
// nodeError: 0, 1 absent, 2 not executable.
MgErr CallCProc32(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi);
MgErr CallCProc36(VIDataSpace* ds);
MgErr CallCProc44(VIDataSpace* ds, int32_t index, int32_t flag);
// For a remote-panel VI with a live channel sent to its panel server.
MgErr CallCProc48(VIDataSpace* ds, int32_t flag);
MgErr CallCProc56(VIDataSpace* ds, int32_t index, void* value);
MgErr CallCProc60(VIDataSpace* ds, int32_t index, void* data);
// activate: 0, 2 not executable.
MgErr CallCProc72(VIDataSpace* ds);
// prepareTopQE. Not executable: an internal fault (line 3291).
void CallCProc76(VIDataSpace* ds);
// entryQE and altEntryQE: the QE or null. Not executable: an internal
// fault (lines 3303, 3315).
QElement* GetEntryQE(VIDataSpace* ds);
QElement* GetAltEntryQE(VIDataSpace* ds);
// The copy procedure of dco index's kind with (data space, dco, a, b). A
// kind of 16 or more (line 3354) and an index outside the table (line
// 3410) are internal faults.
MgErr CallDcoProc(VIDataSpace* ds, int32_t index, void* a, void* b);

}  // extern "C"

// Whether the data space's table is its own (zeroed, not shared, when the
// VI is not executable).
Bool32 DSOwnsProcTable(const VIDataSpace* ds);
