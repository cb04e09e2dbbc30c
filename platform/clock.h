// Sleeping until a tick count: the wake comes at the start of that
// millisecond, where the Win32 Sleep (a relative sleep of whole
// milliseconds) ends late by the part of the current millisecond already
// gone.
#pragma once
#include "platform/win32.h"

// Sleeps until the tick count (GetTickCount) reaches tick, waking at the
// start of that millisecond; returns at once when it has (wrap-safe: a tick
// up to 2^31 - 1 ms ahead is in the future).
void SleepUntilTickCount(DWORD tick);
