// The class methods of VIs, code resources, generic resources, external
// code and script servers (see linkmethods.h).
#include "qvsource/loader/linkmethods.h"

// ---- Stand-in until the VI loader's links and the external code land ----
// Nothing is patched or unpatched, nothing is loaded (0), and an idle
// public has nothing to tear down before it is unlinked.

void InstPatchMethod(int32_t, int32_t, int32_t) {}
int32_t InstLoadMethod(ConstPStr, Path, Path, uint32_t, const TD*, int32_t) { return 0; }
int32_t CCLoadMethod(ConstPStr, Path, Path, uint32_t, const TD*, int32_t) { return 0; }
void InstUnpatchMethod(int32_t, int32_t) {}

