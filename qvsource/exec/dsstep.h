// The data-space step procedure: DSStepStub, the code address of QEs that
// step (the top-level and entry QEs of a run, and QEs stopped at a node),
// and DSStepProc, the table's step slot, a state machine on the QE's step
// byte that does the engine's part of a run (run start, panel transfers
// before and after the code, panel open and close requests, node pauses,
// run end) and enters the code at the right place. Compiled code also
// calls step directly and reads its completion codes.
//
// Each step changes the data space's state under its rights mutex and
// releases the mutex before it enters code, posts a request or calls a
// debugging hook.
#pragma once
#include "qvsource/exec/execlayout.h"

// What step returns besides a code address.
constexpr uint32_t kStepYield = 0;  // the QE gives up the processor
constexpr uint32_t kStepDone1 = 1;
constexpr uint32_t kStepDone2 = 2;
constexpr uint32_t kStepDone3 = 3;
constexpr uint32_t kStepDone4 = 4;
constexpr uint8_t kLastStep = 24;

extern "C" {

// A chunk (entered with the compiled-code convention): the data space's
// step slot for the QE; 0 when the data space has none.
uint32_t DSStepStub(QElement* qe, int32_t one, int32_t zero, VIDataSpace* ds);
// The step slot of every table: the QE's step. A QE of another data space
// counts as step 1; steps 1, 3 and 4 are reported as non-fatal checks and
// return 0, as do steps above 24.
uint32_t DSStepProc(VIDataSpace* ds, QElement* qe);
// Steps 13 and 14: the controls read back from the panel (every flagged
// one when the notice byte's bit 2 asks for it, else the leading list-4
// entries), then list 3's indicators copied out. The first failure sets
// the QE's step 16, is reported at minus the dco index and returned.
MgErr TransferOutputDCOs(VIDataSpace* ds, QElement* qe);

}  // extern "C"
