// Test access to the loader stand-ins: names for numbered configuration
// keys (null or "" removes one) and the head of the loaded-VI list.
#pragma once
#include <cstdint>

#include "qvsource/exec/execlayout.h"

void LoaderHooksSetKeyName(int32_t n, const char* name);
void LoaderHooksSetLoadedVIs(VIHandle head);
