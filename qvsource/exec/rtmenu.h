// Run-time menus: the refnum test.
//
// Stand-in until run-time menus exist (rtmenu.cpp answers 0).
#pragma once
#include "mgsource/mgtypes.h"

// 1 for a live run-time-menu refnum.
Bool32 RTMenuIsRefnum(uint32_t refnum);
