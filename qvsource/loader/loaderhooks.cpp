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

// ---- Stand-in until the configuration's key list and the VI records exist ----
// No numbered key has a name and no VI is loaded, unless a test names some
// (loaderhooks_seam.h).


namespace {
constexpr int32_t kTestKeys = 300;
uint8_t gKeyNames[kTestKeys][256];
uint8_t gNoName[256];
VIHandle gLoadedVIs = nullptr;
}  // namespace

ConstPStr GetCfgKeyName(int32_t n) {
    if (n < 0 || n >= kTestKeys) return gNoName;
    return gKeyNames[n];
}

VIHandle LoadedVIListHead() { return gLoadedVIs; }

void LoaderHooksSetKeyName(int32_t n, const char* name) {
    if (n < 0 || n >= kTestKeys) return;
    size_t len = name ? strlen(name) : 0;
    if (len > 255) len = 255;
    gKeyNames[n][0] = static_cast<uint8_t>(len);
    if (len) memcpy(gKeyNames[n] + 1, name, len);
}

void LoaderHooksSetLoadedVIs(VIHandle head) { gLoadedVIs = head; }
