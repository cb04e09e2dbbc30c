// The VI server (see viserver.h).
#include "qvsource/net/viserver.h"

#include "qvsource/exec/intcmds.h"
#include "qvsource/net/viserver_seam.h"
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
namespace {
const VIRefFake* gVIRefFake = nullptr;
}  // namespace

void VIRefSetFake(const VIRefFake* fake) { __atomic_store_n(&gVIRefFake, fake, __ATOMIC_RELEASE); }

MgErr OpenVIRefByName(int32_t appRef, ConstPStr name, int32_t options, uint32_t* ref) {
    if (const VIRefFake* f = __atomic_load_n(&gVIRefFake, __ATOMIC_ACQUIRE))
        return f->openByName(appRef, name, options, ref);
    StandInCall("OpenVIRefByName", static_cast<uint32_t>(appRef), StandInWord(name), static_cast<uint32_t>(options));
    if (ref) *ref = 0;
    return fNotFound;
}
MgErr OpenVIRefByPath(int32_t appRef, Path path, int32_t options, uint32_t* ref) {
    if (const VIRefFake* f = __atomic_load_n(&gVIRefFake, __ATOMIC_ACQUIRE))
        return f->openByPath(appRef, path, options, ref);
    StandInCall("OpenVIRefByPath", static_cast<uint32_t>(appRef), StandInWord(path), static_cast<uint32_t>(options));
    if (ref) *ref = 0;
    return fNotFound;
}
MgErr ReleaseVIRef(uint32_t ref) {
    if (const VIRefFake* f = __atomic_load_n(&gVIRefFake, __ATOMIC_ACQUIRE)) return f->release(ref);
    StandInCall("ReleaseVIRef", ref);
    return noErr;
}
void ReleaseThisVIRef(uint32_t vi) { StandInCall("ReleaseThisVIRef", vi); }
MgErr VIRefFinishCall(uint32_t ref, uint32_t* callRecord, VIDataSpace** ds, int32_t noFinish) {
    if (const VIRefFake* f = __atomic_load_n(&gVIRefFake, __ATOMIC_ACQUIRE))
        return f->finishCall(ref, callRecord, ds, noFinish);
    StandInCall("VIRefFinishCall", ref, StandInWord(callRecord), StandInWord(ds), static_cast<uint32_t>(noFinish));
    if (ds) *ds = nullptr;
    return 1027;
}
