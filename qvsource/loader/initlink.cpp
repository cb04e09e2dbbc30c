// The linker's start-up and shutdown (see initlink.h). The class table
// and the record buckets come from the pre-allocation hook and live for
// the whole run; LinkerInit fills the table and makes the heaps and the
// record table, LinkerExit frees those again.
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/initlink_seam.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/linkmethods.h"
#include "qvsource/loader/linksup.h"

namespace {

// Keeps the linker's class table, record buckets, heaps and record table in file-level pointers
// and hands them out through small accessors. The order of calls is LinkerPreAlloc(1), LinkerInit,
// LinkerExit, LinkerPreAlloc(0), and LinkerInit may run again because it first drops what an
// earlier run made. Class codes are looked up in the constant rows, while methods are fetched from
// the writable copy, so replaced methods never change how a code maps to its index.
constexpr char kSrc[] = "initlink";
constexpr uint32_t kListHeapSize = 32766;
constexpr uint32_t kNameHeapSize = 16382;
constexpr int32_t kObjectTag = 6;

LinkClassRow* gClasses;
int32_t* gRecordBuckets;
ObjHeap gListHeap;
ObjHeap gNameHeap;

// A row's position is its class index, so the order must match the enum in initlink.h: "QVSB"
// stands fourth and kLinkQVSB is 3.
const LinkClassRow kRows[kLinkClassCount] = {
    {MemTag("QVIN"), InstPatchMethod, InstLoadMethod, InstUnpatchMethod, 0},
    {MemTag("VIDS"), DSPatchMethod, NoLoadMethod, DSUnpatchMethod, kLinkKeepsClones},
    {MemTag("FPHP"), NoPatchMethod, NoLoadMethod, NoUnpatchMethod, 0},
    {MemTag("QVSB"), SubrPatchMethod, SubrLoadMethod, SubrUnpatchMethod, 0},
    {MemTag("GENH"), GenhPatchMethod, GenhLoadMethod, GenhUnpatchMethod, 0},
    {MemTag("QVCC"), InstPatchMethod, CCLoadMethod, InstUnpatchMethod, 0},
    {MemTag("XFun"), XFunPatchMethod, XFunLoadMethod, XFunUnpatchMethod, 0},
    {MemTag("QVPR"), InstPatchMethod, InstLoadMethod, InstUnpatchMethod, 0},
    {MemTag("SFTB"), ScriptPatchMethod, ScriptLoadMethod, ScriptUnpatchMethod, 0},
    {MemTag("XLib"), XLibPatchMethod, XLibLoadMethod, XLibUnpatchMethod, 0},
    {MemTag("POLY"), InstPatchMethod, InstLoadMethod, InstUnpatchMethod, 0},
};

void FreeMade() {
    if (gLinkRecordTable) AZDisposeHandle(gLinkRecordTable);
    // The names are freed while their heap still exists. Clearing the pointers afterwards lets
    // this run again, or after a partial start, without freeing anything twice.
    if (gNameHeap) {
        LinkNameFreeAll();
        OHDisposeHeap(gNameHeap);
    }
    if (gListHeap) OHDisposeHeap(gListHeap);
    gLinkRecordTable = nullptr;
    gNameHeap = nullptr;
    gListHeap = nullptr;
}

MgErr Fail(int32_t line, const char* msg) {
    FreeMade();
    DBAssert(kSrc, line, msg, kEmptyCtx);
    return mFullErr;
}

}  // namespace

UHandle gLinkRecordTable;

void LinkerPreAlloc(int32_t flag) {
    if (flag) {
        // A repeated call with a nonzero flag keeps the existing tables. The rows are still zero
        // here, so their methods are null until LinkerInit copies kRows in.
        if (!gClasses) gClasses = reinterpret_cast<LinkClassRow*>(AZNewPClr(sizeof kRows));
        if (!gRecordBuckets) gRecordBuckets = reinterpret_cast<int32_t*>(AZNewPClr(4 * kLinkNameBuckets));
        return;
    }
    if (gClasses) AZDisposePtr(gClasses);
    if (gRecordBuckets) AZDisposePtr(gRecordBuckets);
    gClasses = nullptr;
    gRecordBuckets = nullptr;
}

MgErr LinkerInit() {
    if (!gClasses || !gRecordBuckets) return Fail(__LINE__, "LinkerInit: the pre-allocated tables are missing");
    FreeMade();
    memcpy(gClasses, kRows, sizeof kRows);
    memset(gRecordBuckets, 0, 4 * kLinkNameBuckets);
    LinkBucketTailsReset();
    gListHeap = OHNewHeap(kListHeapSize, MemTag("LKHP"), 0, 0);
    if (!gListHeap) return Fail(__LINE__, "LinkerInit: no 'LKHP' heap");
    gNameHeap = OHNewHeap(kNameHeapSize, MemTag("NAME"), 4 * kLinkNameBuckets, kObjectTag);
    if (!gNameHeap || (*gNameHeap)->firstObject == 0) {
        if (gNameHeap) {
            // A heap without its name table is disposed here and its pointer cleared, so that
            // FreeMade, called by Fail, does not run LinkNameFreeAll on it.
            OHDisposeHeap(gNameHeap);
            gNameHeap = nullptr;
        }
        return Fail(__LINE__, "LinkerInit: no name table");
    }
    gLinkRecordTable = AZNewHClr(kLinkFirstRecords * static_cast<int32_t>(sizeof(LinkRecord)));
    if (!gLinkRecordTable) return Fail(__LINE__, "LinkerInit: no record table");
    LinkTableHeader* h = reinterpret_cast<LinkTableHeader*>(*gLinkRecordTable);
    h->flags = kLinkHeaderFlags;
    h->hint = 1;
    h->capacity = kLinkFirstRecords;
    // Record 0's space holds the header, so capacity counts it but freeCount does not, and both
    // the hint and the marking loop start at 1.
    h->freeCount = kLinkFirstRecords - 1;
    memcpy(h->mark, " LINKER ", 8);
    LinkRecord* r = reinterpret_cast<LinkRecord*>(*gLinkRecordTable);
    for (int32_t i = 1; i < kLinkFirstRecords; ++i) r[i].flags = kLinkFreeFlags;
    gLinkBadLink = 0;
    LinkSetIdleTearDown(nullptr);
    return noErr;
}

void LinkerExit() {
    LinkFreeGenhHandles();
    FreeMade();
}

uint16_t LinkClassIndex(uint32_t code) {
    if (code == kLinkNoneCode) return kLinkNoClass;
    // Searches the constant rows, so it works even before LinkerPreAlloc.
    for (uint16_t i = 0; i < kLinkClassCount; ++i)
        if (kRows[i].code == code) return i;
    return kLinkUnknownClass;
}

// Null for kLinkNoClass (11) and kLinkUnknownClass (0xFFFF) as well, so callers holding such an
// index must check the result.
const LinkClassRow* LinkClassAt(uint32_t index) { return gClasses && index < kLinkClassCount ? &gClasses[index] : nullptr; }

uint32_t LinkClassCode(uint32_t index) {
    // Index 11 lies just past the last row and is answered first; any other index outside the
    // table gives 0.
    if (index == kLinkNoClass) return kLinkNoneCode;
    return index < kLinkClassCount ? kRows[index].code : 0;
}

void NoPatchMethod(int32_t, int32_t, int32_t) {}
int32_t NoLoadMethod(ConstPStr, Path, Path, uint32_t, const TD*, int32_t) { return 0; }
void NoUnpatchMethod(int32_t, int32_t) {}

ObjHeap LinkListHeap() { return gListHeap; }
ObjHeap LinkNameHeap() { return gNameHeap; }
UHandle LinkRecordTable() { return gLinkRecordTable; }
int32_t* LinkRecordBuckets() { return gRecordBuckets; }

// ---- for tests (initlink_seam.h) ----

void LinkSetClassMethods(uint32_t index, LinkPatchProc patch, LinkLoadProc load, LinkUnpatchProc unpatch) {
    if (!gClasses || index >= kLinkClassCount) return;
    // Each method is chosen separately, so passing three nulls restores the whole row.
    gClasses[index].patch = patch ? patch : kRows[index].patch;
    gClasses[index].load = load ? load : kRows[index].load;
    gClasses[index].unpatch = unpatch ? unpatch : kRows[index].unpatch;
}
