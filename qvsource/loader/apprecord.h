// The application record: what the manager start-up needs of the
// application (its event handler, its name, its resource file's refnum
// variable) and the application's preference record. The application proper
// fills these later; until then the handler here answers the initialise and
// exit events only.
// The record itself, AppSetup, the idle steps and the preference defaults
// are what the manager layer calls: they are declared in
// mgsource/enginecalls.h.
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"

constexpr int32_t kPrefRecordWords = 51;

extern "C" {

// The application resource file's refnum (0 while none is open).
extern int32_t gAppRsrcRefnum;
// The application's preference words.
extern int32_t PrefRecord[kPrefRecordWords];

MgErr AppEventHandler(WEventRec* event);

}  // extern "C"

// The engine resource file's version resource ('vers' 5, an AZ handle in
// native byte order; the i16 at offset 4 is the region code), which the
// application initialisation loads and keeps; null while not loaded.
UHandle EngineVersionRsrc();

// The handler that AppSetup puts in the record; null restores
// AppEventHandler. An embedding program or a test names its own before the
// engine starts.
void AppSetEventHandler(AppEventHandlerProc handler);
