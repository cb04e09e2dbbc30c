// Test access to the loader stand-ins: the head of the loaded-VI list.
#pragma once
#include <cstdint>

#include "qvsource/exec/execlayout.h"

void LoaderHooksSetLoadedVIs(VIHandle head);
