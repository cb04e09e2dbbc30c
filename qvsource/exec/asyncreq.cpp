// Asynchronous requests (see asyncreq.h).
#include "qvsource/exec/asyncreq.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until asynchronous requests exist ----
// No request is ever started.

void CompleteAsyncRequest(uint32_t request) { StandInCall("CompleteAsyncRequest", request); }
