// What the linker asks of a front-panel heap (see panelheap.h). Panels are
// not built on the board: no heap is known, so the linker refuses every
// panel link (its VI does not run) rather than write into an unknown block.
#include "qvsource/host/panelheap.h"

VIHandle FPPanelHeapVI(UHandle, int32_t* size) {
    if (size) *size = 0;
    return nullptr;
}
