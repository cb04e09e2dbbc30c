// What the execution engine calls in the loader subsystem.
#include "qvsource/loader/loaderhooks.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/tdvalidate.h"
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

// ---- the TD-offset conversion ----

namespace {

void OffsetFault(int32_t line, const char* text) {
    DevAssertSite site("loaderhooks", line, kEmptyCtx, 0);
    DevAssert(&site, "TDOffsetToDataOffset: %s", text);
}

// The data offset of the element of the cluster at `at` (named wrappers
// skipped) whose TD starts at tdOffset, the cluster's data beginning at
// data; -1 when none does.
int32_t WalkCluster(const TD* base, int64_t limit, int32_t at, int32_t data, int32_t tdOffset, int32_t mode,
                    int32_t depth) {
    const TD* c = TDSkipNamed(base + at).Get();
    at = static_cast<int32_t>(c - base);
    if (depth > kTDMaxDepth || at + 6 > limit || TDCode(c) != tc::Cluster) return -1;
    int32_t n = TDGetU16(c, 4);
    int64_t e = at + 6;
    for (int32_t i = 0; i < n; ++i) {
        if (e + 4 > limit) return -1;
        const TD* et = base + e;
        int32_t size = TDSize(et);
        if (size < 4 || e + size > limit) return -1;
        data = TDAlignOffset(et, data, mode);
        if (e == tdOffset) return data;
        if (tdOffset > e && tdOffset < e + size)
            return WalkCluster(base, limit, static_cast<int32_t>(e), data, tdOffset, mode, depth + 1);
        data += DataSizeEx(et, mode);
        e += size;
    }
    return -1;
}

int32_t ConvertTDOffset(UHandle td, int32_t tdOffset, int32_t mode) {
    if (!td || !*td || tdOffset < 1) {
        OffsetFault(__LINE__, "no type or no offset");
        return 0;
    }
    int32_t r = WalkCluster(*td, DSGetHandleSize(td), 0, 0, tdOffset, mode, 0);
    if (r < 0) {
        OffsetFault(__LINE__, "the offset names no element");
        return 0;
    }
    return r;
}

TDOffsetProc gTDOffset = ConvertTDOffset;

}  // namespace

int32_t TDOffsetToDataOffset(UHandle td, int32_t tdOffset, int32_t mode) { return gTDOffset(td, tdOffset, mode); }
void LoaderHooksSetTDOffsetConverter(TDOffsetProc proc) { gTDOffset = proc ? proc : ConvertTDOffset; }

// ---- Stand-in until the settings block exists ----
// The debug switch keeps its default, off.

namespace {
Bool32 gDebugSwitch = 0;
}  // namespace

Bool32 EngineDebugSwitch() { return __atomic_load_n(&gDebugSwitch, __ATOMIC_RELAXED); }
void LoaderHooksSetDebugSwitch(Bool32 on) { __atomic_store_n(&gDebugSwitch, on ? 1 : 0, __ATOMIC_RELAXED); }
