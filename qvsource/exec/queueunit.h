// Queue units and the element operations of both factories: Put,
// TakeOrWait, Take, Flush and GetSequence, defined here in their fullest
// form, the queue's; the notifier runs them over its one-element store
// (notifierunit.h). Also the queue's element store: a double-ended
// sequence of variants, optionally bounded by a capacity.
#pragma once
#include "qvsource/exec/mechfactory.h"

// The queue's unit and store.
extern const MechStoreOps kQueueStoreOps;

// Caller holds the unit mutex: a counted array of copies of every element,
// front first (free it with DestroyQvVariant, flags 3), null when the store
// is empty. Raises QVExcept when a copy cannot be made.
QvVariant* MechCopyAll(MechRec* unit, int32_t* count);
