// The application's deferred main-thread requests: events of code -1000
// addressed to the application, which its handler runs on the main thread.
#pragma once
#include "mgsource/eventq.h"
#include "mgsource/mgtypes.h"

// A deferred request (code -1000) with a1..a5 (a6, a7 zero); WPostEvent's
// result.
MgErr PostDeferredRequest(int32_t window, int32_t subCode, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                          uint32_t a5, int32_t unique, int32_t mode);
