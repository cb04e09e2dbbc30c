// Stand-in until linkvi lands.
// Only the reference-path rule that the load methods of code resources and
// external functions share.
#include "qvsource/loader/linkvi.h"

#include "mgsource/diag.h"
#include "mgsource/pathmgr.h"
#include "qvsource/loader/path.h"

MgErr LinkRefPath(Path refPath, Path base, ConstPStr name, Path* path) {
    if (!path) return mFullErr;
    Path out = FEmptyPath(*path);
    if (!out) return mFullErr;
    *path = out;
    if (refPath) {
        if (FPathCpy(out, refPath) != noErr) return mFullErr;
        int32_t type = 0;
        if (FGetPathType(out, &type) == noErr && type == kRelPath && FDepth(out) > 1) {
            if (!base) {
                DBAssert("linker", __LINE__, "LinkRefPath: no base path", kEmptyCtx);
                return noErr;
            }
            if (FAddPath(base, out, out) != noErr) return mFullErr;
        } else {
            ResolveSymbolicPath(out);
        }
        return noErr;
    }
    return FMakePath(out, kRelPath, name, nullptr) ? noErr : mFullErr;
}
