// For tests only: a hook told of every folder (or VI library) a VI file is
// tried in, before the try; and forgetting the built-application answer so
// that the next question computes it again. Null removes the hook.
#pragma once
#include "mgsource/mgtypes.h"

typedef void (*VIFindTryHook)(Path folder);
void VIFindSetTryHook(VIFindTryHook hook);
void VIFindForgetBuiltApplication();
