// Asynchronous TCP sockets (see asyncsocket.h).
#include "qvsource/net/asyncsocket.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until asynchronous sockets exist ----

void* NewQvAsyncSocket() {
    StandInCall("NewQvAsyncSocket");
    return nullptr;
}
