// Notifier units: a unit whose element store holds at most one element, the
// latest notification; a put replaces it. Notifiers are never bounded.
#pragma once
#include "qvsource/exec/mechfactory.h"

extern const MechStoreOps kNotifierStoreOps;
