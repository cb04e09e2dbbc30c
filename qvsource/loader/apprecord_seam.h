// For tests only: the engine's version resource, as if the application
// initialisation had loaded it (null: none). The caller keeps the handle
// and frees it after setting null again.
#pragma once
#include "mgsource/mgtypes.h"

void AppSetEngineVersionRsrc(UHandle vers);
