// Instrument I/O: VISA's start-up and exit, its selection value and the
// reset of the GPIB boards.
#pragma once
#include "mgsource/mgtypes.h"

// "VisaSelectionIndex" as the configuration read set it (default 1).
extern int32_t gVisaSelectionIndex;

void VisaInit();
void VisaExit();
void GPIBResetAllBoards();
