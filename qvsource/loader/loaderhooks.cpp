// What the execution engine calls in the loader subsystem.
#include "qvsource/loader/loaderhooks.h"

#include <cstring>

#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/loaderhooks_seam.h"

void VIReportName(VIHandle vi, char* out, size_t size) {
    if (!size) return;
    const LinkName* name = vi && *vi ? static_cast<const LinkName*>((*vi)->linkName) : nullptr;
    size_t n = name ? name->name[0] : 0;
    if (n >= size) n = size - 1;
    if (n) memcpy(out, name->name + 1, n);
    out[n] = 0;
}

// ---- Stand-in until the compatibility table exists ----
// There is no table to hand out.

void* CompatExportTable() { return nullptr; }

// ---- Stand-in until the VI records exist ----
// No VI is loaded, unless a test names some (loaderhooks_seam.h).

namespace {
VIHandle gLoadedVIs = nullptr;
}  // namespace

VIHandle LoadedVIListHead() { return gLoadedVIs; }
VIHandle* LoadedVIListHeadAddress() { return &gLoadedVIs; }

void LoaderHooksSetLoadedVIs(VIHandle head) { gLoadedVIs = head; }

namespace {
// A list or chain walk longer than this is taken as damaged.
constexpr int64_t kMaxWalk = 1 << 16;
int32_t gPurgePosts = 0;
}  // namespace

Bool32 IsLoadedVI(VIHandle vi) {
    int64_t steps = 0;
    for (VIHandle v = gLoadedVIs; v && *v && steps < kMaxWalk; v = (*v)->nextLoaded, ++steps)
        if (v == vi) return 1;
    return 0;
}

Bool32 VIHasDataSpace(VIHandle vi, DSHandle ds) {
    if (!vi || !*vi || !ds) return 0;
    int64_t steps = 0;
    for (DSHandle h = (*vi)->dataSpace; h && *h && steps < kMaxWalk; h = (*h)->chain, ++steps)
        if (h == ds) return 1;
    return 0;
}

// The purge count: raised while something keeps the VI loaded; 0 is
// purgeable. The result is the new count.
// Only loaded VIs are counted: a library may name anything.
int32_t SetPurgeability(VIHandle vi, Bool32 purgeable) {
    if (!IsLoadedVI(vi)) return 0;
    return __atomic_add_fetch(&(*vi)->purgeCount, purgeable ? -1 : 1, __ATOMIC_ACQ_REL);
}

Bool32 CanDisposeVI(VIHandle vi) {
    return IsLoadedVI(vi) && __atomic_load_n(&(*vi)->purgeCount, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
}

void PostPurgeUnusedVIs() { __atomic_add_fetch(&gPurgePosts, 1, __ATOMIC_RELAXED); }
int32_t LoaderHooksPurgePosts() { return __atomic_load_n(&gPurgePosts, __ATOMIC_RELAXED); }

int32_t VICallCount(VIHandle) { return 0; }
DSHandle VIPanelDataSpace(VIHandle) { return nullptr; }
uint32_t VIPanelRefWord(VIHandle) { return 0; }

// ---- Stand-in until the VI loader and the settings block exist ----
// A TD offset is its data offset (the tests' data spaces are laid out so),
// and the debug switch keeps its default, off.

namespace {
int32_t IdentityOffset(UHandle, int32_t tdOffset, int32_t) { return tdOffset; }
TDOffsetProc gTDOffset = IdentityOffset;
Bool32 gDebugSwitch = 0;
}  // namespace

int32_t TDOffsetToDataOffset(UHandle td, int32_t tdOffset, int32_t mode) { return gTDOffset(td, tdOffset, mode); }
Bool32 EngineDebugSwitch() { return __atomic_load_n(&gDebugSwitch, __ATOMIC_RELAXED); }

void LoaderHooksSetTDOffsetConverter(TDOffsetProc proc) { gTDOffset = proc ? proc : IdentityOffset; }
void LoaderHooksSetDebugSwitch(Bool32 on) { __atomic_store_n(&gDebugSwitch, on ? 1 : 0, __ATOMIC_RELAXED); }
