// The TCP VI server: its start, stop and disposal, its status and its
// access list.
#pragma once
#include "mgsource/mgtypes.h"

void TCPServerStartup();
void TSStopServer();
void TSDisposeServer();
// 1 while the server runs (a status text into text when given).
int32_t TSGetServerStatus(PStr text);
// Installs the access list (a short-string list; null: an empty one).
void QVSSpecifyTcpAccess(int32_t* record, UHandle list);
