// Network connections: the board's own address and its dotted text.
#pragma once
#include "mgsource/mgtypes.h"

// The IPv4 address of the named host, or with no name the board's own.
MgErr NCResolveName(ConstPStr name, uint32_t* address);
// The address as dotted text into text (at least 16 bytes).
void NCIPToStr2(uint32_t address, char* text, int32_t flag);
