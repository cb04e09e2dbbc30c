// VI libraries and archives (see archive.h).
#include "qvsource/loader/archive.h"

#include "mgsource/memory.h"
#include "qvsource/standincalls.h"

Bool32 gCachedArcExtreme = 1;

namespace {
UHandle EmptyList() { return AZNewHClr(static_cast<int32_t>(sizeof(int32_t))); }
}  // namespace

// ---- Stand-in until VI archives exist ----
// No archive is read: every archive lists no entries, the engine's own file
// carries none and the engine is never a built application.

MgErr ListArchive(RsrcRefnum archive, UHandle* names, UHandle* info, UHandle* types, int32_t sortMode,
                  int32_t options) {
    StandInCall("ListArchive", archive, static_cast<uint32_t>(sortMode), static_cast<uint32_t>(options));
    UHandle* outs[] = {names, info, types};
    for (UHandle* out : outs) {
        if (!out) continue;
        *out = EmptyList();
        if (!*out) {
            for (UHandle* o : outs)
                if (o && *o) {
                    AZDisposeHandle(*o);
                    *o = nullptr;
                }
            return mFullErr;
        }
    }
    return noErr;
}

MgErr CleanUpArchive() {
    StandInCall("CleanUpArchive");
    return noErr;
}

Bool32 EngineFileHasArchive() {
    StandInCall("EngineFileHasArchive");
    return 0;
}

Bool32 RunsAsBuiltApp() {
    StandInCall("RunsAsBuiltApp");
    return 0;
}
