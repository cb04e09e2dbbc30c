// The application record: what the manager start-up needs of the
// application (its event handler, its name, the variable that holds the
// engine resource file's refnum, whose string lists the managers read) and
// the application's preference record. AppSetup (qvmain) fills the record.
// The record, AppSetup, the idle steps and the preference defaults are
// what the manager layer calls: they are declared in mgsource/enginecalls.h.
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"

constexpr int32_t kPrefRecordWords = 51;

extern "C" {

// The engine resource file's refnum (0 while it is not open); the record's
// variable.
extern int32_t gEngineRsrcRefnum;
// The application's preference words.
extern int32_t PrefRecord[kPrefRecordWords];

}  // extern "C"

// A preference word's built-in default.
int32_t PrefRecordDefault(int32_t word);

// The handler that AppSetup puts in the record; null restores the
// engine's own (AppEventHandler). An embedding program or a test names its
// own before the engine starts.
void AppSetEventHandler(AppEventHandlerProc handler);
AppEventHandlerProc AppNamedEventHandler();
