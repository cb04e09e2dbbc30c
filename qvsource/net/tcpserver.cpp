// The TCP VI server (see tcpserver.h).
#include "qvsource/net/tcpserver.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the TCP VI server exists ----
// It never runs.

void TCPServerStartup() { StandInCall("TCPServerStartup"); }
void TSStopServer() { StandInCall("TSStopServer"); }
void TSDisposeServer() { StandInCall("TSDisposeServer"); }
int32_t TSGetServerStatus(PStr text) {
    StandInCall("TSGetServerStatus");
    if (text) text[0] = 0;
    return 0;
}
void QVSSpecifyTcpAccess(int32_t* record, UHandle list) {
    StandInCall("QVSSpecifyTcpAccess", StandInWord(record), StandInWord(list));
}
