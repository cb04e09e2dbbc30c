// The application record and the application's preference words (see
// apprecord.h). The record is filled by AppSetup (qvmain).
#include "qvsource/loader/apprecord.h"

#include "mgsource/enginecalls.h"
#include "mgsource/memory.h"

namespace {
int32_t gPrefDefaults[kPrefRecordWords] = {};
AppEventHandlerProc gHandler = nullptr;
}  // namespace

AppRecord gAppRecord = {nullptr, nullptr, nullptr};
int32_t gEngineRsrcRefnum = 0;
int32_t PrefRecord[kPrefRecordWords] = {};

// A word outside 0 to 50 is ignored. Only the default changes here; PrefRecord takes it at the
// next PrefRecordReset.
extern "C" void PrefRecordSetDefault(int32_t word, int32_t value) {
    if (word >= 0 && word < kPrefRecordWords) gPrefDefaults[word] = value;
}

// Overwrites all 51 words, so a preference set since the last reset is lost.
extern "C" void PrefRecordReset(void) { MoveBlock(gPrefDefaults, PrefRecord, static_cast<int32_t>(sizeof PrefRecord)); }

int32_t PrefRecordDefault(int32_t word) {
    return word >= 0 && word < kPrefRecordWords ? gPrefDefaults[word] : 0;
}

// The release store pairs with the acquire load in AppNamedEventHandler, so a thread that sees the
// handler also sees what was written before it was set.
void AppSetEventHandler(AppEventHandlerProc handler) { __atomic_store_n(&gHandler, handler, __ATOMIC_RELEASE); }

AppEventHandlerProc AppNamedEventHandler() { return __atomic_load_n(&gHandler, __ATOMIC_ACQUIRE); }
