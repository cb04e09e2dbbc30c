// Named reference objects (refobj.h). This file owns refObjList and its
// mutex, which are made together on first use and published as one pointer
// by compare-and-swap; the RefObj records with their counted locks and
// names; obtain, lookup, the name copy, release and the disposal at exit;
// and the hook through which disposal reaches the instrument-session
// registry.
//
// The list mutex is a counter mutex and not recursive: nothing called under
// it takes it again. A record's own counted locks are taken under it (list
// first, then record), never the other way round. Session disposal runs
// after the list mutex is released, since the registry's routine may take
// locks of its own.
#include "qvsource/data/refobj.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/refobj_seam.h"

namespace {

const char kSource[] = "refobj";
constexpr int32_t kNoBound = -1;

// The list handle (an ObjListHead of record pointers, sorted by
// RefObjCompare) and its mutex, made and freed together.
struct RefObjListRec {
    HObjList list;
    ThMutex* mutex;
};

std::atomic<RefObjListRec*> refObjList{nullptr};
RefObjSessionProc gVisaDisposeSession = nullptr;
void (*gSectionHook)(void) = nullptr;
// Whether this thread holds the list mutex through RefObjListLock, so that
// the count and index reads it makes there do not take it again.
thread_local bool tHoldsList = false;

uint32_t Word(const RefObj* r) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)); }
RefObj* Record(uint32_t w) { return reinterpret_cast<RefObj*>(static_cast<uintptr_t>(w)); }

int32_t Count(const RefObjListRec* rec) {
    int32_t n;
    memcpy(&n, *rec->list, 4);
    return n;
}
uint32_t* Items(const RefObjListRec* rec) { return reinterpret_cast<uint32_t*>(*rec->list + 4); }

// Caller holds the list mutex: the index of the record, or -1.
int32_t IndexOf(const RefObjListRec* rec, const RefObj* r) {
    const uint32_t* items = Items(rec);
    const uint32_t* end = items + Count(rec);
    const uint32_t* at = std::find(items, end, Word(r));
    return at == end ? -1 : static_cast<int32_t>(at - items);
}

// Caller holds the list mutex: the end of a section, for the tests' seam.
void SectionEnds() {
    if (gSectionHook) gSectionHook();
}

void FreeListRec(RefObjListRec* rec) {
    if (rec->list) AZDisposeHandle(rec->list);
    ThMutexDestroy(rec->mutex);
    AZDisposePtr(rec);
}

// The published list, made when there is none. Two threads that both find
// none each build one aside; the one that loses the compare-and-swap frees
// its own and uses the winner's. Null when memory runs out.
RefObjListRec* TheList() {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    if (rec) return rec;
    RefObjListRec* mine = reinterpret_cast<RefObjListRec*>(AZNewPClr(sizeof(RefObjListRec)));
    if (!mine) return nullptr;
    mine->list = AZNewHClr(sizeof(ObjListHead));
    if (!mine->list || ThMutexCreate(&mine->mutex, nullptr) != noErr) {
        FreeListRec(mine);
        return nullptr;
    }
    if (refObjList.compare_exchange_strong(rec, mine, std::memory_order_acq_rel, std::memory_order_acquire))
        return mine;
    FreeListRec(mine);
    return rec;
}

MgErr CountedLockInit(CountedLock* lock) {
    lock->count = 0;
    return ThMutexCreate(&lock->mutex, nullptr) == noErr ? noErr : mFullErr;
}

void CountedLockDispose(CountedLock* lock) {
    ThMutexDestroy(lock->mutex);
    lock->mutex = nullptr;
}

// A new name handle holding the count word and the bytes.
MgErr RefObjSetName(RefObj* r, const uint8_t* name, int32_t n) {
    int64_t size = int64_t{n} + 4;
    if (size > INT32_MAX) return mFullErr;
    UHandle h = AZNewHClr(static_cast<int32_t>(size));
    if (!h) return mFullErr;
    memcpy(*h, &n, 4);
    if (n) memcpy(*h + 4, name + 4, static_cast<size_t>(n));
    r->name = reinterpret_cast<LStrHandle>(h);
    return noErr;
}

// Frees what the record holds, first its session through the registry.
// Also takes a record that RefObjNew only partly built.
void RefObjDispose(RefObj* r) {
    if (r->data) {
        if (RefObjSessionProc dispose = gVisaDisposeSession) dispose(r);
        else r->data = nullptr;
    }
    if (r->name) AZDisposeHandle(reinterpret_cast<UHandle>(r->name));
    CountedLockDispose(&r->dupCount);
    CountedLockDispose(&r->openCount);
    if (r->dupList) AZDisposeHandle(r->dupList);
    AZDisposePtr(r);
}

MgErr RefObjNew(const uint8_t* name, int32_t n, int32_t type, RefObj** out) {
    RefObj* r = reinterpret_cast<RefObj*>(AZNewPClr(sizeof(RefObj)));
    if (!r) return mFullErr;
    MgErr err = CountedLockInit(&r->openCount);
    if (!err) err = CountedLockInit(&r->dupCount);
    if (!err) err = RefObjSetName(r, name, n);
    if (err) {
        RefObjDispose(r);
        return err;
    }
    CountedLockInc(&r->openCount);
    r->type = type;
    *out = r;
    return noErr;
}

// Caller holds the list mutex: the listed record of the name and type, or
// a new one inserted at its place. The name is looked for before anything
// is built, so a lookup of a listed name allocates nothing.
MgErr RefObjFindOrAdd(RefObjListRec* rec, const uint8_t* name, int32_t n, int32_t type, RefObj** out) {
    LStr* key = reinterpret_cast<LStr*>(const_cast<uint8_t*>(name));
    RefObj probe{};
    probe.name = &key;
    probe.type = type;
    const RefObj* probeAt = &probe;
    int32_t at = BinSearch(Items(rec), Count(rec), 4, &probeAt, RefObjCompare);
    if (at >= 0) {
        *out = Record(Items(rec)[at]);
        return noErr;
    }
    RefObj* fresh = nullptr;
    if (MgErr err = RefObjNew(name, n, type, &fresh)) return err;
    if (MgErr err = HObjListInsert(rec->list, Word(fresh), ~at)) {
        RefObjDispose(fresh);
        return err;
    }
    *out = fresh;
    return noErr;
}

// Runs read(record) under the list mutex, with the listed record the
// refnum at refnumAt names, or with null when it names none.
template <class Read>
auto WithListed(const void* refnumAt, Read read) {
    uint32_t refnum = 0;
    if (refnumAt) memcpy(&refnum, refnumAt, 4);
    RefObjListRec* rec = refnum ? refObjList.load(std::memory_order_acquire) : nullptr;
    if (!rec) return read(static_cast<const RefObj*>(nullptr));
    ThMutexLock(rec->mutex);
    auto result = read(IndexOf(rec, Record(refnum)) >= 0 ? Record(refnum) : nullptr);
    SectionEnds();
    ThMutexUnlock(rec->mutex);
    return result;
}

// The name (null: none) into the destination handle at dstAt, exactly as
// long as the name.
MgErr CopyNameUnbounded(const LStr* name, void* dstAt) {
    int32_t n = 0;
    if (name) memcpy(&n, name, 4);
    LStrHandle h;
    memcpy(&h, dstAt, sizeof h);
    if (!h) {
        if (n == 0) return noErr;
        h = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
        if (!h) return mFullErr;
        memcpy(dstAt, &h, sizeof h);
    } else if (DSGetHandleSize(reinterpret_cast<UHandle>(h)) != n + 4) {
        if (MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(h), n + 4)) return err;
    }
    memcpy(*h, &n, 4);
    if (n) memcpy((*h)->str, name->str, static_cast<size_t>(n));
    return noErr;
}

}  // namespace

void RefObjSetVisaDisposeSession(RefObjSessionProc proc) { gVisaDisposeSession = proc; }
void RefObjSetSectionHook(void (*hook)(void)) { gSectionHook = hook; }

HObjList RefObjListHandle(void) {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    return rec ? rec->list : nullptr;
}

namespace refobj {

int32_t GetValue(const void* refnumAt) {
    return WithListed(refnumAt, [](const RefObj* r) {
        int32_t n = 0;
        if (r && r->name) memcpy(&n, *r->name, 4);
        return n;
    });
}

const uint8_t* GetDataPtr(const void* refnumAt) {
    return WithListed(refnumAt, [](const RefObj* r) {
        return r && r->name ? reinterpret_cast<const uint8_t*>(*r->name) : nullptr;
    });
}

MgErr Obtain(const uint8_t* countedName, void* out, const TD* refnumTD) {
    static const int32_t kEmptyName = 0;
    if (!out || !refnumTD) return mgArgErr;
    const uint8_t* name = countedName ? countedName : reinterpret_cast<const uint8_t*>(&kEmptyName);
    int32_t n;
    memcpy(&n, name, 4);
    if (n < 0) return mgArgErr;
    int32_t type = RefObjTypeOfTD(refnumTD);
    RefObjListRec* rec = TheList();
    if (!rec) return mFullErr;
    RefObj* r = nullptr;
    ThMutexLock(rec->mutex);
    MgErr err = RefObjFindOrAdd(rec, name, n, type, &r);
    if (!err) CountedLockInc(&r->openCount);
    SectionEnds();
    ThMutexUnlock(rec->mutex);
    if (!err) memcpy(out, &r, 4);
    return err;
}

}  // namespace refobj

extern "C" {

MgErr RefObjCopyName(const void* refnumAt, LStrHandle* dst, int32_t capacity) {
    if (!dst) return mgArgErr;
    return WithListed(refnumAt, [&](const RefObj* r) {
        LStr* name = r && r->name ? *r->name : nullptr;
        if (capacity == kNoBound) return CopyNameUnbounded(name, dst);
        return CopyToBoundedString(name ? &name : nullptr, dst, capacity);
    });
}

void RefObjRelease(RefObj* r) {
    RefObjListRec* rec = r ? refObjList.load(std::memory_order_acquire) : nullptr;
    if (!rec) return;
    // One hold for the test and the removal: of two releases of one record
    // only one finds it.
    ThMutexLock(rec->mutex);
    int32_t at = IndexOf(rec, r);
    if (at >= 0) HObjListDelete(rec->list, at);
    SectionEnds();
    ThMutexUnlock(rec->mutex);
    if (at >= 0) RefObjDispose(r);
}

Bool32 RefObjIsValid(const RefObj* r) {
    RefObjListRec* rec = r ? refObjList.load(std::memory_order_acquire) : nullptr;
    if (!rec) return 0;
    ThMutexLock(rec->mutex);
    Bool32 listed = IndexOf(rec, r) >= 0;
    SectionEnds();
    ThMutexUnlock(rec->mutex);
    return listed;
}

int32_t RefObjListCount(void) {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    if (!rec) return 0;
    ThMutexLock(tHoldsList ? nullptr : rec->mutex);
    int32_t n = Count(rec);
    ThMutexUnlock(tHoldsList ? nullptr : rec->mutex);
    return n;
}

RefObj* RefObjListGet(int32_t i) {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    RefObj* r = nullptr;
    if (rec) {
        ThMutexLock(tHoldsList ? nullptr : rec->mutex);
        if (i >= 0 && i < Count(rec)) r = Record(Items(rec)[i]);
        ThMutexUnlock(tHoldsList ? nullptr : rec->mutex);
    }
    if (!r) DBAssert(kSource, __LINE__, "RefObjListGet: index out of range", kEmptyCtx);
    return r;
}

void RefObjListDispose(void) {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    if (!rec) return;
    // From the end: each record leaves the list before it is disposed, so
    // that the registry's routine sees the others still listed. A record
    // still listed below its place is listed twice: it is reported here and
    // disposed once, at its last place.
    for (;;) {
        ThMutexLock(rec->mutex);
        int32_t count = Count(rec);
        RefObj* r = count > 0 ? Record(HObjListDelete(rec->list, count - 1)) : nullptr;
        bool mangled = count > 0 && (!r || IndexOf(rec, r) >= 0);
        ThMutexUnlock(rec->mutex);
        if (count <= 0) break;
        if (mangled) {
            DevAssertSite site(kSource, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "refObjList has been mangled");
        } else {
            RefObjDispose(r);
        }
    }
    refObjList.store(nullptr, std::memory_order_release);
    FreeListRec(rec);
}

MgErr RefObjListLock(void) {
    RefObjListRec* rec = TheList();
    if (!rec) return mFullErr;
    ThMutexLock(rec->mutex);
    tHoldsList = true;
    return noErr;
}

void RefObjListUnlock(void) {
    RefObjListRec* rec = refObjList.load(std::memory_order_acquire);
    if (!rec || !tHoldsList) return;
    tHoldsList = false;
    ThMutexUnlock(rec->mutex);
}

int32_t CountedLockInc(CountedLock* lock) {
    if (!lock) return 0;
    ThMutexLock(lock->mutex);
    int32_t n = lock->count + 1;
    __atomic_store_n(&lock->count, n, __ATOMIC_RELAXED);
    ThMutexUnlock(lock->mutex);
    return n;
}

int32_t CountedLockDec(CountedLock* lock) {
    if (!lock) return 0;
    ThMutexLock(lock->mutex);
    int32_t n = lock->count;
    if (n > 0) __atomic_store_n(&lock->count, --n, __ATOMIC_RELAXED);
    ThMutexUnlock(lock->mutex);
    return n;
}

int32_t CountedLockGet(const CountedLock* lock) { return lock ? __atomic_load_n(&lock->count, __ATOMIC_RELAXED) : 0; }

int32_t RefObjTypeOfTD(const TD* td) {
    if (!td) return kRefObjTypeOther;
    const TD* t = TDSkipNamed(td).Get();
    return TDCode(t) == tc::Refnum && TDGetU16(t, 4) == 14 ? kRefObjTypeResource : kRefObjTypeOther;
}

int32_t RefObjCompare(const void* a, const void* b) {
    const RefObj* x;
    const RefObj* y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    int32_t c = LStrCaseCmp(*x->name, *y->name);
    return c ? c : x->type - y->type;
}

}  // extern "C"

const CallbackSlot kRefObjSlots[] = {
    {356, RoutineOf(RefObjGetDataPtr)},
    {357, RoutineOf(RefObjGetValue)},
    {358, RoutineOf(RefObjCopyName)},
    {359, RoutineOf(RefObjObtain)},
};
const int32_t kRefObjSlotCount = static_cast<int32_t>(sizeof kRefObjSlots / sizeof kRefObjSlots[0]);
