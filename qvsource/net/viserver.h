// The VI server: its start and stop, its classes and class operators, the
// VI access list, VI references and whether any is open.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

MgErr InitVIServer(int32_t start);
void DisposeClassOperators();
void DisposeVIServerOMClasses();
// Installs the VI access list (a short-string list) into its record.
void QVSSpecifyViAccess(int32_t* record, UHandle list);
// 1 while any VI refnum or TCP VI-server connection exists.
Bool32 VIServerIsBusy();
// A VI refnum (into *ref) by name or by path; option 0x200 asks for one
// reserved for calls. Application refnum -1 is the local application.
MgErr OpenVIRefByName(int32_t appRef, ConstPStr name, int32_t options, uint32_t* ref);
MgErr OpenVIRefByPath(int32_t appRef, Path path, int32_t options, uint32_t* ref);
MgErr ReleaseVIRef(uint32_t ref);
// Main-thread request 22: the VI's own reference is released.
void ReleaseThisVIRef(uint32_t vi);
// The call data space of a refnum reserved for calls (into *ds, with its
// call record into *callRecord); 1027 when the refnum is not reserved for
// calls.
MgErr VIRefFinishCall(uint32_t ref, uint32_t* callRecord, VIDataSpace** ds, int32_t noFinish);
