// For tests only: puts other methods into a row of the link-class table
// (null keeps the row's own); LinkerInit restores every row.
#pragma once
#include "qvsource/loader/initlink.h"

void LinkSetClassMethods(uint32_t index, LinkPatchProc patch, LinkLoadProc load, LinkUnpatchProc unpatch);
