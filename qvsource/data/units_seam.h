// For tests only: start-up over a table of the test's own (ended by a row
// without a symbol); ExitUnits goes back to UnitTable.
#pragma once
#include "qvsource/data/units.h"

void InitUnitsFromTable(UnitTableEntry* rows);
