// Run-time menus: the record's release, the refnum test and the menus'
// exit step.
#pragma once
#include "qvsource/exec/execlayout.h"

// Releases the contents of the VI's run-time menu record.
void RTMenuDispose(VIHandle vi);
// 1 for a live run-time-menu refnum.
Bool32 RTMenuIsRefnum(uint32_t refnum);
// Disposes the menu data block and the menu refnum jar.
void RTMenuExit();
