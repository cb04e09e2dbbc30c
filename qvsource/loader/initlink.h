// The linker's start-up and shutdown: the link-class table with its eleven
// rows, the two object heaps ('LKHP' for offset and clone lists, 'NAME' for
// type cells and the name table), the record table, and the two tables the
// engine's pre-allocation hook makes before the engine starts (the class
// table and the 751 record buckets).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"
#include "qvsource/objheap.h"

// The class methods. Patch writes the public's object into the reference's
// places (entry: one index of its offset list, or -1 for all); load brings
// a missing target in; unpatch clears what patch wrote.
typedef void (*LinkPatchProc)(int32_t pub, int32_t ref, int32_t entry);
typedef int32_t (*LinkLoadProc)(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td,
                                int32_t flags);
typedef void (*LinkUnpatchProc)(int32_t ref, int32_t entry);

struct LinkClassRow {
    uint32_t code;  // four characters in reading order
    LinkPatchProc patch;
    LinkLoadProc load;
    LinkUnpatchProc unpatch;
    uint32_t flags;
};
static_assert(sizeof(LinkClassRow) == 20);
static_assert(offsetof(LinkClassRow, code) == 0 && offsetof(LinkClassRow, patch) == 4 &&
              offsetof(LinkClassRow, load) == 8 && offsetof(LinkClassRow, unpatch) == 12 &&
              offsetof(LinkClassRow, flags) == 16);

constexpr int32_t kLinkClassCount = 11;
constexpr uint32_t kLinkKeepsClones = 1;  // row flag: publics keep a clone list

// Row indices, in the table's order.
enum : uint16_t {
    kLinkQVIN = 0,
    kLinkVIDS = 1,
    kLinkFPHP = 2,
    kLinkQVSB = 3,
    kLinkGENH = 4,
    kLinkQVCC = 5,
    kLinkXFun = 6,
    kLinkQVPR = 7,
    kLinkSFTB = 8,
    kLinkXLib = 9,
    kLinkPOLY = 10,
    kLinkNoClass = 11,       // "NONE": no owner class
    kLinkUnknownClass = 0xFFFF,
};
constexpr uint32_t kLinkNoneCode = MemTag("NONE");

// 1 allocates the class table and the record buckets (cleared), 0 frees
// them; called by the engine's pre-allocation hook, AZPreAlloc.
void LinkerPreAlloc(int32_t flag);
// 0, or 2 when a heap, the name table or the record table cannot be made
// (the fatal "initlink" report; nothing made is kept). Both pre-allocated
// tables must exist.
MgErr LinkerInit();
// Frees the record table, every name, the 'NAME' and 'LKHP' heaps.
void LinkerExit();
// The names other parts of the engine use.
inline MgErr InitLinker() { return LinkerInit(); }
inline void ShutdownLinker() { LinkerExit(); }

// The row index of a class code: 11 for "NONE", 0xFFFF when unknown.
uint16_t LinkClassIndex(uint32_t code);
// The row (index below 11); its code and methods.
const LinkClassRow* LinkClassAt(uint32_t index);
uint32_t LinkClassCode(uint32_t index);

// The patch and load methods of rows that have nothing to patch or load.
void NoPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t NoLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void NoUnpatchMethod(int32_t ref, int32_t entry);

// The linker's heaps and tables while it runs (null before LinkerInit).
ObjHeap LinkListHeap();
ObjHeap LinkNameHeap();
UHandle LinkRecordTable();
// The record table itself, for the inline record access of linker.h.
extern UHandle gLinkRecordTable;
int32_t* LinkRecordBuckets();
