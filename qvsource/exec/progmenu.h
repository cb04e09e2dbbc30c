// Run-time menus: the record's release and the menus' exit step.
#pragma once
#include "qvsource/exec/execlayout.h"

// Releases the contents of the VI's run-time menu record.
void RTMenuDispose(VIHandle vi);
// Disposes the menu data block and the menu refnum jar.
void RTMenuExit();
