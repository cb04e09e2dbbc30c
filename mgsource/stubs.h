// TEMPORARY: stand-ins for what the first managers call in managers that
// are not written yet. Each goes away when its owner lands; nothing else
// belongs in this file.
#pragma once
#include <cstdarg>

#include "mgsource/mgtypes.h"
#include "platform/win32.h"

// The engine's priority wrapper (it logs the change once event logging
// exists); here it only asks the kernel.
BOOL EngineSetThreadPriority(HANDLE thread, int priority);

// Test hook: values that the stand-in CfgGetDefault answers for kCfgBool
// and kCfgLong keys; every other key is missing (20). Null text removes.
void StubCfgSet(const char* key, const char* text);
