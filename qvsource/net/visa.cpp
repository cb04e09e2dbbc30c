// Instrument I/O (see visa.h).
#include "qvsource/net/visa.h"

#include "qvsource/standincalls.h"

int32_t gVisaSelectionIndex = 1;

// ---- Stand-in until instrument I/O exists ----
// No session or board is ever opened.

void VisaInit() { StandInCall("VisaInit", static_cast<uint32_t>(gVisaSelectionIndex)); }
void VisaExit() { StandInCall("VisaExit"); }
void GPIBResetAllBoards() { StandInCall("GPIBResetAllBoards"); }
