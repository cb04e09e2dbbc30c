// What the probes call in run control, the VI records and the queue and
// notifier registries: starting a probe VI's top-level run, resetting and
// unreserving it, closing it, its purge hold, and the status of a queue or
// notifier refnum shown in a probe. Each runs a routine that a test may
// replace (probehooks_seam.h); the defaults stand in until those
// components exist.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// The refnum kinds of queues and notifiers.
constexpr int32_t kNotifierRefnumKind = 17;
constexpr int32_t kQueueRefnumKind = 18;

// Starts the probe VI's top-level run at its priority; 0 when started.
MgErr ProbeRunTopLevel(VIHandle probe);
void ProbeResetVI(VIHandle probe);
void ProbeUnreserveVI(VIHandle probe);
// Closes a probe VI (which unhooks it).
void ProbeCloseVI(VIHandle probe);
// FALSE keeps the VI loaded.
void ProbeSetPurgeable(VIHandle probe, Bool32 purgeable);
// The name of a queue or notifier into *name (made when null); an error
// when the refnum is not a live one of that kind. (Kinds as the refnum
// check names them: 17 notifier, 18 queue.)
MgErr ProbeRefnumName(int32_t kind, uint32_t refnum, LStrHandle* name);
