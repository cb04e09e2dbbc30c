// The application's deferred requests (see qvmain.h).
#include "qvsource/loader/qvmain.h"

// ---- Stand-in until the application's event handler exists ----
// Requests are posted; nothing takes them but a test.

MgErr PostDeferredRequest(int32_t window, int32_t subCode, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                          uint32_t a5, int32_t unique, int32_t mode) {
    WEventRec event = {};
    event.code = kEvDeferredRequest;
    event.window = window;
    event.data[0] = static_cast<uint32_t>(subCode);
    event.data[1] = a1;
    event.data[2] = a2;
    event.data[3] = a3;
    event.data[4] = a4;
    event.data[5] = a5;
    return WPostEvent(&event, unique, mode);
}
