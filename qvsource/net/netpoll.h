// The network layer's part in manager start-up and shutdown, and the
// board's status display.
#pragma once
#include "mgsource/mgtypes.h"

constexpr int32_t kBoardStatusMax = 123;

extern "C" {

void NCPreInit(void);
MgErr NCInitPoll(void);
void NCShutdown(void);
// Shows the text (at most 123 characters) where the host can see it; a
// non-zero fatal also sets the failure mark.
void RTBoardShowStatus(int32_t fatal, const char* text);

}  // extern "C"

// The last status shown and whether the failure mark is set.
const char* RTBoardStatusText();
Bool32 RTBoardFailureMark();
