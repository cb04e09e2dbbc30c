// Test access to the loader stand-ins: the head of the loaded-VI list.
#pragma once
#include <cstdint>

#include "qvsource/exec/execlayout.h"

void LoaderHooksSetLoadedVIs(VIHandle head);
// How many purges of unused VIs were posted.
int32_t LoaderHooksPurgePosts();
// The TD-offset conversion (null restores the stand-in's identity) and the
// debug switch.
typedef int32_t (*TDOffsetProc)(UHandle td, int32_t tdOffset, int32_t mode);
void LoaderHooksSetTDOffsetConverter(TDOffsetProc proc);
void LoaderHooksSetDebugSwitch(Bool32 on);
