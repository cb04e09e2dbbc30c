// For tests only: what the VI-record stand-ins answer: CloseAllVIs (1: a
// VI could not be closed) and AnyVIPanelOpen.
#pragma once
#include "mgsource/mgtypes.h"

void InstrSetAnswers(int32_t closeAll, Bool32 panelOpen);
