// Opening a VI by its path (see openvi.h).
#include "qvsource/loader/openvi.h"

#include "mgsource/diag.h"
#include "mgsource/mgerrors.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/exec/runctl.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/load.h"
#include "qvsource/standincalls.h"

// ---- Stand-in until VI hierarchies exist ----
// A direct open: no search of the VI path, no library or archive entry, no
// template instance, no user to ask and no clean-up procedure; the file is
// opened where the path says.

MgErr OpenVIFromPath(Path path, VIHandle* out, int32_t flags) {
    StandInCall("OpenVIByPath", StandInWord(path), static_cast<uint32_t>(flags), static_cast<uint32_t>(TemplateMode()));
    if (path) DBPrintf("OpenVIByPath: %z flags %ld", path, static_cast<long>(flags));
    if (out) *out = nullptr;
    VIHandle vi = nullptr;
    ResType type = 0, creator = 0;
    if (path && FIsAnAbsPath(path) && RProbeFileType(path, &type, &creator) == noErr && type == MemTag("QVIN")) {
        uint8_t name[256] = {0};
        if (FNamePtr(path, name) == noErr) vi = FindLoadedVIByName(name);
        RsrcRefnum file = 0;
        Path own = path;
        if (!vi && name[0] && FPathToPath(&own) == noErr &&
            ROpenFile(path, kRsrcReadOnly, &file, &type, &creator) == noErr) {
            int32_t r = LoadInstrument(own, 0, name, file, &vi, 0);
            if (r != kFileFoundAtPath && r != 6) vi = nullptr;
        } else if (own != path) {
            FDisposePath(own);
        }
    }
    if (vi && !(flags & kOpenNoRun) &&
        ((flags & kOpenRun) || (!(flags & kOpenNoRunWhenOpened) && ((*vi)->flags & kVIRunWhenOpened)))) {
        if (flags & kOpenKeepLoaded) SetPurgeability(vi, 0);
        if ((*vi)->dataSpace) DoRunCommand(*(*vi)->dataSpace, 0, (flags & kOpenRunRestart) ? -1 : 0);
    }
    if (path) FDisposePath(path);
    if (out) *out = vi;
    return vi ? noErr : fNotFound;
}

MgErr OpenVIByPath(Path path, int32_t flags) {
    VIHandle vi;
    return OpenVIFromPath(path, &vi, flags);
}
