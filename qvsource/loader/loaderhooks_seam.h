// Test access to the loader: the head of the loaded-VI list, set directly.
#pragma once
#include <cstdint>

#include "qvsource/exec/execlayout.h"

void LoaderHooksSetLoadedVIs(VIHandle head);
// The TD-offset conversion (null restores the loader's own) and the debug
// switch.
typedef int32_t (*TDOffsetProc)(UHandle td, int32_t tdOffset, int32_t mode);
void LoaderHooksSetTDOffsetConverter(TDOffsetProc proc);
void LoaderHooksSetDebugSwitch(Bool32 on);
