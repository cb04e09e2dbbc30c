// Placeholders for desktop, automation and Win32 calls that have no meaning
// on the board.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" void WAlert(ConstPStr message, int32_t flags);
