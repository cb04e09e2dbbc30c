// Notifier units: a unit whose element store holds at most one element, the
// latest notification; a put replaces it. Notifiers are never bounded.
// Every notification carries a number from one engine-wide counter, so a
// waiting node never receives the same notification twice.
#pragma once
#include "qvsource/exec/mechfactory.h"

extern const MechStoreOps kNotifierStoreOps;

// The next notification number: an atomic increment that skips 0.
uint32_t NextNotificationNumber();
// Test seam: the counter's value (the next number is one more, 0 skipped).
uint32_t NotificationCounter();
void SetNotificationCounter(uint32_t value);

// "Newer" of notification numbers, wrap-safe; last-seen 0 means nothing
// seen, so every number is newer than it.
bool NotificationNewer(uint32_t s, uint32_t lastSeen);
