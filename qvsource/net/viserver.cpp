// The VI server (see viserver.h).
#include "qvsource/net/viserver.h"

#include "qvsource/exec/intcmds.h"
#include "qvsource/standincalls.h"

// ---- Stand-in until the VI server exists ----
// It starts and stops without serving: no reference can be opened (7) and
// none is ever open.

MgErr InitVIServer(int32_t start) {
    StandInCall("InitVIServer", static_cast<uint32_t>(start));
    // The internal commands are the VI server's.
    if (start) return IntCmds().Initialize();
    IntCmds().Uninitialize();
    return noErr;
}
void DisposeClassOperators() { StandInCall("DisposeClassOperators"); }
void DisposeVIServerOMClasses() { StandInCall("DisposeVIServerOMClasses"); }
void QVSSpecifyViAccess(int32_t* record, UHandle list) {
    StandInCall("QVSSpecifyViAccess", StandInWord(record), StandInWord(list));
}
// Asked on every idle pass of the main loop: not recorded (as
// FPFlushConnections).
Bool32 VIServerIsBusy() { return 0; }
MgErr OpenVIRefByName(int32_t appRef, ConstPStr name, int32_t options, uint32_t* ref) {
    StandInCall("OpenVIRefByName", static_cast<uint32_t>(appRef), StandInWord(name), static_cast<uint32_t>(options));
    if (ref) *ref = 0;
    return fNotFound;
}
MgErr OpenVIRefByPath(int32_t appRef, Path path, int32_t options, uint32_t* ref) {
    StandInCall("OpenVIRefByPath", static_cast<uint32_t>(appRef), StandInWord(path), static_cast<uint32_t>(options));
    if (ref) *ref = 0;
    return fNotFound;
}
MgErr ReleaseVIRef(uint32_t ref) {
    StandInCall("ReleaseVIRef", ref);
    return noErr;
}
void ReleaseThisVIRef(uint32_t vi) { StandInCall("ReleaseThisVIRef", vi); }
