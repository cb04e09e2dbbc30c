// Named reference objects: refnums that VIs hold by name rather than by
// cookie. The refnum of one is the address of its RefObj record, and a
// refnum is valid while its record is listed in refObjList, an
// application-zone object list kept sorted by name (ignoring case) and
// type, with a counter mutex of its own. The list is made on the first
// obtain and lives until RefObjListDispose at engine exit; the
// instrument-session registry hangs its sessions on the records.
//
// RefObjObtain, RefObjGetDataPtr and RefObjGetValue, which compiled code
// and the data operations call, are declared in datahooks.h and reach this
// component through its entries of the data-hook table (refobj::Obtain,
// refobj::GetDataPtr, refobj::GetValue below).
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"
#include "qvsource/data/datatype.h"

// A count with a counter mutex of its own (created unnamed).
struct CountedLock {
    int32_t count;
    ThMutex* mutex;
};
static_assert(sizeof(CountedLock) == 8);
static_assert(offsetof(CountedLock, count) == 0 && offsetof(CountedLock, mutex) == 4);

// The record's type: a refnum of kind 14 (a VISA resource), or any other.
constexpr int32_t kRefObjTypeResource = 4;
constexpr int32_t kRefObjTypeOther = 3;

// A cleared application-zone block owned by refObjList. Fields after the
// name are as the instrument-session registry reads them.
struct RefObj {
    LStrHandle name;          // AZ handle: count word and bytes, never null
    void* data;               // the session record; null when none
    CountedLock openCount;    // 1 at creation, + 1 per obtain
    CountedLock dupCount;     // live numbered duplicates made from this one
    uint32_t baseRefnum;      // a duplicate: the refnum it was made from
    int32_t type;             // kRefObjTypeResource or kRefObjTypeOther
    UHandle dupList;          // AZ handle of the duplicates; disposed with the record
};
static_assert(sizeof(RefObj) == 36);
static_assert(offsetof(RefObj, name) == 0 && offsetof(RefObj, data) == 4 && offsetof(RefObj, openCount) == 8 &&
              offsetof(RefObj, dupCount) == 16 && offsetof(RefObj, baseRefnum) == 24 &&
              offsetof(RefObj, type) == 28 && offsetof(RefObj, dupList) == 32);

extern "C" {

// 358: the name of the record the refnum at refnumAt names (empty when it
// names none) into *dst. Capacity -1: *dst is made to hold exactly the
// name (a null *dst stays null for an empty name); any other capacity is
// the length word of a bounded string (CopyToBoundedString). 0; 1 for a
// null dst; 2 or the resize error.
MgErr RefObjCopyName(const void* refnumAt, LStrHandle* dst, int32_t capacity);

// Removes the record from the list and disposes it; nothing when it is not
// listed. The open count is not looked at.
void RefObjRelease(RefObj* r);
// 1 when the record is listed (a linear search under the list mutex).
Bool32 RefObjIsValid(const RefObj* r);
// The number of records, and the i-th in list order, each read under the
// list mutex (or within the caller's RefObjListLock). An index outside
// 0..count-1 is reported (source "refobj") and gives null.
int32_t RefObjListCount(void);
RefObj* RefObjListGet(int32_t i);
// Engine exit: disposes every record (a record listed twice is reported
// and disposed once), then the list and its mutex. A later obtain makes a
// new list.
void RefObjListDispose(void);

// The list mutex for the instrument-session registry, which reads several
// records as one view. It is not recursive: between the two calls the
// holding thread uses only RefObjListCount, RefObjListGet and the records
// themselves. Makes the list when there is none: 0, or 2 with nothing held.
// Unlock without the lock held does nothing.
MgErr RefObjListLock(void);
void RefObjListUnlock(void);

// Each under the lock's own mutex; the count after the change (a
// decrement only when positive). CountedLockGet reads without the mutex.
int32_t CountedLockInc(CountedLock* lock);
int32_t CountedLockDec(CountedLock* lock);
int32_t CountedLockGet(const CountedLock* lock);

// The record type of a refnum TD: after named wrappers, a refnum of kind 14
// is kRefObjTypeResource, everything else kRefObjTypeOther.
int32_t RefObjTypeOfTD(const TD* td);
// The list order, over addresses of record pointers (as BinSearch and QSort
// pass them): names ignoring case (LStrCaseCmp), then the type difference.
int32_t RefObjCompare(const void* a, const void* b);

}  // extern "C"

// What disposing a record with session data calls first: the
// instrument-session registry's VisaDisposeSession, which frees the session
// and clears the data word. The registry installs its own during start-up;
// until then (and after null is installed) the data word is only cleared.
typedef int32_t (*RefObjSessionProc)(RefObj* r);
void RefObjSetVisaDisposeSession(RefObjSessionProc proc);

// The data-hook entries (datahooks.h) of named refnums: each takes the
// address of a refnum, which may lie at any alignment.
namespace refobj {
// The first word of the name's data (its count); 0 for a refnum that names
// no listed record.
int32_t GetValue(const void* refnumAt);
// The name's data (count word and bytes), null likewise. The pointer stays
// good only while nobody releases the record.
const uint8_t* GetDataPtr(const void* refnumAt);
// The record of the counted name (null: the empty name) and the refnum
// TD's type, made and listed when missing, its open count raised, into the
// 4 bytes at out. 0; 1 for a negative count, a null TD or a null out; 2
// when memory runs out (the list then stays as it was).
MgErr Obtain(const uint8_t* countedName, void* out, const TD* refnumTD);
}  // namespace refobj

// The callback-table slots of this component (356-359).
struct CallbackSlot;
extern const CallbackSlot kRefObjSlots[];
extern const int32_t kRefObjSlotCount;
