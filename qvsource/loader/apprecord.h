// The application record: what the manager start-up needs of the
// application (its event handler, its name, its resource file's refnum
// variable) and the application's preference record. The application proper
// fills these later; until then the handler here answers the initialise and
// exit events only.
#pragma once
#include "mgsource/mgtypes.h"

struct WEventRec;

typedef MgErr (*AppEventHandlerProc)(WEventRec* event);

struct AppRecord {
    int32_t* rsrcRefnumVar;       // the variable that holds the application resource file's refnum
    AppEventHandlerProc handler;  // the application's event handler
    const char* name;             // names the preference section of the configuration file
};
static_assert(sizeof(AppRecord) == 12);
static_assert(offsetof(AppRecord, rsrcRefnumVar) == 0 && offsetof(AppRecord, handler) == 4 &&
              offsetof(AppRecord, name) == 8);

constexpr int32_t kPrefRecordWords = 51;
constexpr int32_t kPrefWordOldOS = 44;  // 1 when the OS major version is below 5

extern "C" {

// The application record that MgRun registers.
extern AppRecord gAppRecord;
// The application resource file's refnum (0 while none is open).
extern int32_t gAppRsrcRefnum;
// The application's preference words.
extern int32_t PrefRecord[kPrefRecordWords];

void AppSetup(AppRecord* rec, const char* launchName);
MgErr AppEventHandler(WEventRec* event);
// The application's idle level (0 busy, 1 idle, 2 work pending) and its
// idle step, which returns the idle level; the main loop calls both.
int32_t AppIdleLevel(void);
int32_t WBackground(int32_t flag);

}  // extern "C"

// Sets the built-in default of one preference word, then PrefRecordReset
// copies all the defaults into PrefRecord.
void PrefRecordSetDefault(int32_t word, int32_t value);
void PrefRecordReset();

// The engine resource file's version resource ('vers' 5, an AZ handle in
// native byte order; the i16 at offset 4 is the region code), which the
// application initialisation loads and keeps; null while not loaded.
UHandle EngineVersionRsrc();

// The handler that AppSetup puts in the record; null restores
// AppEventHandler. An embedding program or a test names its own before the
// engine starts.
void AppSetEventHandler(AppEventHandlerProc handler);
