// What the type layer asks of the VI server's object classes: the flag of a
// class word. The class table lands with the VI server; until then no class
// is flagged.
#pragma once
#include "mgsource/mgtypes.h"

// Bit 0 of the flags word of the VI-server object class with that class
// word; 0 for an unknown class.
int32_t OMClassFlag(uint32_t classWord);
