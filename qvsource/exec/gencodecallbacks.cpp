// The compiled-code callback table's set-up and the callbacks that belong
// to no other component (see gencodecallbacks.h).
#include "qvsource/exec/gencodecallbacks.h"

#include "mgsource/diag.h"
#include "mgsource/extcode.h"
#include "qvsource/exec/gencodecallbacks_seam.h"
#include "qvsource/exec/gencodeslots.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

// Source name that the self-check and the vacant-slot report hand to DBAssert. ReportCodeFailure
// passes the VI's name in its place, so a fault in generated code is told apart from one raised
// for the table itself.
constexpr char kSrc[] = "gencodecallbacks";
// These line numbers are fixed literals, not __LINE__, so the self-check reports 971 and the
// vacant slot 980 however the code around them moves. The two must stay different, because the
// number is what separates the two faults under the one source name.
constexpr int32_t kSelfCheckLine = 971;
constexpr int32_t kVacantSlotLine = 980;

// Nothing to show on the target.
void PanelShowHook(VIHandle vi) { (void)vi; }

}  // namespace

// Turns one slot entry into a GenCodeSlot initializer. The routine and the component become text
// through #, so the identifiers need no declaration here and nothing is linked in for them; the
// signature is already a string literal and goes through as it is. The trailing comma is part of
// the macro because the list puts no separator between its entries.
#define RT_MAP_ENTRY(n, routine, signature, component) {n, #routine, signature, #component},
// Holds just the listed slots, packed together, so an index into this array is not a slot number.
// Slots 0 to 29 sit at indexes 0 to 29, but index 30 is slot 51, since 30 to 50 are not listed.
// Code that wants a given slot has to compare the slot field, and a slot not found here is a
// vacant one.
const GenCodeSlot kGenCodeSlotMap[] = {RT_GENCODE_SLOTS(RT_MAP_ENTRY)};
#undef RT_MAP_ENTRY
// Counted here because the header declares the map without a bound, so sizeof cannot be applied to
// it in other sources. The count follows the list by itself when an entry is added or removed.
const int32_t kGenCodeSlotMapCount = static_cast<int32_t>(sizeof kGenCodeSlotMap / sizeof kGenCodeSlotMap[0]);

// Takes the table as a parameter so that the same check runs over gGenCodeCallbacks and over a
// table built by a test. The argument must have kCallbackSlots + 1 readable words, as the word
// after the last slot is read.
void GenCodeCallbacksCheck(const void* const* table) {
    // With slots 0 to 704 the word compared is number 705. It must equal the address the table is
    // reached by, so a copy of the table at another address does not pass unless its last word is
    // set to the new address. A layout that is one word too long or too short also puts some other
    // value here.
    if (table[kCallbackSlots] != static_cast<const void*>(table))
        DBAssert(kSrc, kSelfCheckLine, "InitGenCodeCallbacks: the callback table is damaged", kEmptyCtx);
}

// The check runs first, so a damaged table is reported before the export table is handed to the
// external-code side.
extern "C" void InitGenCodeCallbacks(void) {
    GenCodeCallbacksCheck(gGenCodeCallbacks);
    ExtCodeSetCompatTable(CompatExportTable());
}

// One routine can fill vacant slots whatever arguments the generated code pushes: under cdecl the
// caller pops them, so a routine that declares none still leaves the stack balanced. A callee-pops
// convention would break this.
extern "C" int32_t VacantCallbackSlot(void) {
    // The text goes out through DBPrintf, since the DBAssert that follows is given a null message
    // and carries just the source name and line.
    DBPrintf("Call to non existant Quenvo routine!!!");
    DBAssert(kSrc, kVacantSlotLine, nullptr, kEmptyCtx);
    // Gives the caller a defined result in EAX if DBAssert returns.
    return 0;
}

// Called by generated code with its own line number, which is passed on unchanged. A null data
// space is accepted: VIReportName is then asked for the name of a null VI, and the report is still
// made.
extern "C" void ReportCodeFailure(VIDataSpace* ds, int32_t line) {
    char name[256];
    // The buffer's size goes with it, 256 bytes here, so a change to the array's length carries
    // over to the call.
    VIReportName(ds ? ds->vi : nullptr, name, sizeof name);
    DBAssert(name, line, "failure in generated VI code", kEmptyCtx);
}

// The tests run in order and stop at the first that fails: the handle, then the block it points
// to, and only then the flags inside that block. Moving the flag test forward would dereference a
// null. A VI with kVIReentrant set is passed over without a call to the hook.
extern "C" void ShowVIPanelHook(VIHandle vi) {
    if (vi && *vi && !((*vi)->flags & kVIReentrant)) PanelShowHook(vi);
}

// The last two arguments change places on the way: this callback receives the timeout before
// ignoreEarlier, while OnOccurrenceWithTimeout takes ignoreEarlier first. Both are int32_t, so the
// compiler would not notice if they were swapped.
extern "C" MgErr OccurWaitTimeout(OccurHdlr handler, int32_t timeout, int32_t ignoreEarlier, QElement* qe) {
    // Stopped before the handler is armed, so the profile timer is no longer running for this
    // element by the time the occurrence can wake it.
    ProfStopQETimerIfProfiling(qe);
    return OnOccurrenceWithTimeout(handler, ignoreEarlier, timeout);
}

// Unlike OccurWaitTimeout, where the time limit is given to the handler, the time here is set on
// the occurrence itself through OccurAtTime. With ms 0 no timed firing is set up and the wait ends
// by the occurrence alone; with ms 250 the handler is armed first and occ is then set to fire
// after 250 ms.
extern "C" MgErr OccurWait(OccurHdlr handler, int32_t ignoreEarlier, uint32_t ms, Occurrence occ, QElement* qe) {
    ProfStopQETimerIfProfiling(qe);
    MgErr err = OnOccurrence(handler, ignoreEarlier);
    // Arming precedes the timed firing, so a short ms cannot fire the occurrence before the
    // handler is waiting for it. A failed arming skips this step and its error is returned;
    // otherwise the result is that of OccurAtTime.
    if (err == noErr && ms != 0) err = OccurAtTime(occ, ms);
    return err;
}

// Shared by several slots whose callers may push different arguments. It declares none and reads
// none, which cdecl allows because the caller clears the stack, and the error code comes back in
// EAX.
extern "C" MgErr CodeSupportNotSupported(void) { return mgNotSupported; }
// Kept apart from CodeSupportNotSupported because its caller receives a plain 0 instead of an
// error code.
extern "C" int32_t CodeSupportZero(void) { return 0; }
