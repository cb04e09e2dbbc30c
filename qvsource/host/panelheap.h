// What the linker asks of a front-panel heap: the VI that owns it and the
// heap's size, so that a panel object's link can be checked and flagged
// inside the heap. No panel is built on the board yet, so no heap is known.
#pragma once
#include "qvsource/exec/execlayout.h"

// The heap's VI and size in bytes (into *size), or null (and 0) when the
// heap is not one the panel code knows.
VIHandle FPPanelHeapVI(UHandle heap, int32_t* size);
