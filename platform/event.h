// Waiting on a 32-bit word: the kernel's cheapest sleep, for locks whose
// state lives in a word of their own record. A waiter sleeps only while the
// word still holds the value it saw, so a wake that comes before the sleep
// is never lost.
#pragma once
#include <cstdint>

#include "platform/win32.h"

// Sleeps while *word == expected, for at most ms (INFINITE: no limit).
// WAIT_OBJECT_0 when woken, when the word differed or on a spurious return;
// WAIT_TIMEOUT when the time ran out.
DWORD KWordWait(volatile uint32_t* word, uint32_t expected, DWORD ms);
// Wakes up to count threads sleeping on the word.
void KWordWake(volatile uint32_t* word, int32_t count);
