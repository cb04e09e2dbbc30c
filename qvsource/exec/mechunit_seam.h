// Test seam of the unit records: a routine called at the start and at the
// end of every unit mutex section (with the mutex held), so that a test can
// stamp the order in which operations ran; and a routine called inside the
// access protocol once the unit's use count is raised, before its mutex is
// taken, so that a test can hold an operation in progress. Null removes
// them.
#pragma once
#include "qvsource/exec/mechunit.h"

constexpr int32_t kMechSectionBegin = 0;
constexpr int32_t kMechSectionEnd = 1;

typedef void (*MechSectionHook)(MechRec* unit, int32_t phase);
typedef void (*MechAccessHook)(MechRec* unit);

void MechSetSectionHook(MechSectionHook hook);
void MechSetAccessHook(MechAccessHook hook);
