// The application record and the application's preference words. The
// application proper (its initialisation, documents, deferred requests)
// comes later; the handler here only lets start-up and shutdown run.
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/apprecord_seam.h"

#include "mgsource/diag.h"
#include "mgsource/enginecalls.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/mgstart.h"

namespace {
constexpr char kSrc[] = "apprecord";
constexpr char kAppName[] = "qvrt";

int32_t gPrefDefaults[kPrefRecordWords] = {};
AppEventHandlerProc gHandler = nullptr;
}  // namespace

AppRecord gAppRecord = {nullptr, nullptr, nullptr};
int32_t gAppRsrcRefnum = 0;
int32_t PrefRecord[kPrefRecordWords] = {};

extern "C" void PrefRecordSetDefault(int32_t word, int32_t value) {
    if (word >= 0 && word < kPrefRecordWords) gPrefDefaults[word] = value;
}

extern "C" void PrefRecordReset(void) { MoveBlock(gPrefDefaults, PrefRecord, static_cast<int32_t>(sizeof PrefRecord)); }

void AppSetEventHandler(AppEventHandlerProc handler) { __atomic_store_n(&gHandler, handler, __ATOMIC_RELEASE); }

extern "C" void AppSetup(AppRecord* rec, const char* launchName) {
    if (!launchName || !launchName[0]) DBAssert(kSrc, __LINE__, "AppSetup: empty launch name", kEmptyCtx);
    if (!rec) return;
    AppEventHandlerProc handler = __atomic_load_n(&gHandler, __ATOMIC_ACQUIRE);
    rec->rsrcRefnumVar = &gAppRsrcRefnum;
    rec->handler = handler ? handler : AppEventHandler;
    rec->name = kAppName;
}

// ---- Stand-in until start-up, loading and linking exists ----
// Initialising the application is done at once; the exit has nothing to
// take down yet. A document's path belongs to the handler, so it is freed;
// any other event is ignored.

extern "C" MgErr AppEventHandler(WEventRec* event) {
    if (!event) return noErr;
    if (event->code == kEvInitialise) MgStartupDone(noErr);
    if (event->code == kEvOpenDocument && event->data[0]) AZDisposeHandle(reinterpret_cast<UHandle>(event->data[0]));
    return noErr;
}

// The engine resource file is not opened yet, so there is no version
// resource; a test may put one in its place.
namespace {
UHandle gEngineVersion = nullptr;
}  // namespace

UHandle EngineVersionRsrc() { return __atomic_load_n(&gEngineVersion, __ATOMIC_ACQUIRE); }
void AppSetEngineVersionRsrc(UHandle vers) { __atomic_store_n(&gEngineVersion, vers, __ATOMIC_RELEASE); }

// The application's idle level (0 busy) and its idle step: with no
// application work there is nothing to do between events.
extern "C" int32_t AppIdleLevel(void) { return 0; }
extern "C" int32_t WBackground(int32_t flag) {
    (void)flag;
    return 0;
}
