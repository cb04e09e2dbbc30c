// VI tags (see tag.h).
#include "qvsource/loader/tag.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until VI tags exist ----
// No tag list is ever installed.

void DisposeKpzTagList() { StandInCall("DisposeKpzTagList"); }
