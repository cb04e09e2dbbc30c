// Queue and notifier factories (mechfactory.h). Owns the class data of both
// kinds, the two factory pointers, obtaining by name, releasing, status,
// the automatic clean-ups, the start-up and dismantling of the factories
// and the withdrawal of a reset data space's waits.
//
// Obtain and release hold the factory mutex for their whole run, so two
// obtains of one name never make two units and a release never races an
// obtain of the same name. A release disposes of refnums under the jar lid,
// so an operation either finds a refnum live and holds a use of its unit,
// or finds it dead.
#include "qvsource/exec/mechfactory.h"

#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/notifierunit.h"
#include "qvsource/exec/queueunit.h"
#include "qvsource/exec/synchrec.h"

namespace {

constexpr char kSrc[] = "MechFactory";
constexpr char kInitSrc[] = "MechFactoryCWrap";
constexpr int32_t kJarLine = 32;
constexpr int32_t kMutexLine = 37;
constexpr int32_t kJarLidLine = 39;
constexpr int32_t kCookieLine = 245;
constexpr int32_t kRefnumListLine = 250;
constexpr int32_t kInsertLine = 252;
// Clean-up table modes: removal, and a run at the end of the top-level VI.
constexpr int32_t kCleanupRemove = 0;
constexpr int32_t kCleanupAtTopLevelEnd = 2;

MechClass gQueueClass = {};
MechClass gNotifierClass = {};
std::atomic<QueueMechFactory*> gQueueFactory{nullptr};
std::atomic<NotifierMechFactory*> gNotifierFactory{nullptr};

int32_t ListCount(HObjList list) { return *reinterpret_cast<int32_t*>(*list); }
uint32_t ListItem(HObjList list, int32_t i) { return reinterpret_cast<uint32_t*>(*list)[1 + i]; }

std::string UnitName(const MechRec* u) { return u->name ? *u->name : std::string(); }

// A unit whose obtain failed after its refnum was issued: the refnum dies
// and the unit goes with its last use (an operation that found the refnum
// meanwhile fails on the destroyed flag and deletes it).
void AbandonUnit(MechClass& cls, MechRec* unit, uint32_t refnum) {
    MechLockUnit(unit);
    unit->destroyed = 1;
    MechUnlockUnit(unit);
    ThMutexGuard lid(cls.jarLid);
    if (refnum) MCDisposeCookie(cls.jar, refnum, nullptr);
    if (__atomic_sub_fetch(&unit->useCount, 1, __ATOMIC_ACQ_REL) <= 0) delete unit;
}

// The name into a long-string handle: the caller's, resized, or a new one.
MgErr StoreLStrName(const std::string& name, LStrHandle* out) {
    if (!out) return noErr;
    int32_t need = static_cast<int32_t>(name.size()) + 5;
    if (*out) {
        if (DSSetHandleSize(reinterpret_cast<UHandle>(*out), need) != noErr) return mFullErr;
    } else {
        *out = reinterpret_cast<LStrHandle>(DSNewHandle(need));
        if (!*out) return mFullErr;
    }
    CStrToLStr(reinterpret_cast<ConstCStr>(name.c_str()), **out);
    return noErr;
}

void ReportLeak(const char* text) {
    DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
    DevAssert(&site, text);
}

template <typename F>
void DeleteFactory(std::atomic<F*>& slot) {
    // Cleared first: an entry that reads it afterwards finds no factory.
    F* f = slot.exchange(nullptr);
    delete f;
}

}  // namespace

// ---- the factory ----

MechFactory::MechFactory(MechClass& cls, const MechStoreOps& ops)
    : jar_(nullptr), mutex_(nullptr), cls_(cls), ops_(ops) {
    if (!cls_.jar) {
        cls_.jar = MCNewJar();
        if (!cls_.jar) throw QVExcept(mFullErr, "Failed create main jar1 in MechFactory.cpp", kSrc, kJarLine);
    }
    ++cls_.users;
    jar_ = &cls_.jar;
    MgErr err = ThMutexCreate(&mutex_, nullptr);
    const char* failed = "Failed mutex create in constructor in MechFactory.cpp";
    int32_t line = kMutexLine;
    if (err == noErr && !cls_.jarLid) {
        err = ThMutexCreate(&cls_.jarLid, nullptr);
        failed = "Failed mutex create jarLid in constructor in MechFactory.cpp";
        line = kJarLidLine;
    }
    if (err != noErr) {
        // The destructor does not run for a constructor that raises.
        ThMutexDestroy(mutex_);
        if (--cls_.users <= 0) {
            MCDisposeJar(cls_.jar);
            cls_.jar = nullptr;
            cls_.users = 0;
        }
        throw QVExcept(err, failed, kSrc, line);
    }
}

MechFactory::~MechFactory() {
    if (jar_) {
        ReleaseAllRefnums();
        if (--cls_.users <= 0) {
            MCDisposeJar(cls_.jar);
            cls_.jar = nullptr;
            cls_.users = 0;
        }
        jar_ = nullptr;
    }
    {
        ThMutexGuard lock(mutex_);
        for (auto& entry : names_) AZDisposeHandle(entry.second);
        names_.clear();
    }
    ThMutexDestroy(mutex_);
    ThMutexDestroy(cls_.jarLid);
    cls_.jarLid = nullptr;
}

void MechFactory::ReleaseAllRefnums() {
    UHandle list = nullptr;
    if (MCGetCookieList(*jar_, &list) != noErr || !list) return;
    int32_t n = ListCount(list);
    for (int32_t i = 0; i < n; ++i) Release(ListItem(list, i), 0, nullptr, nullptr, nullptr);
    AZDisposeHandle(list);
}

QueueMechFactory::QueueMechFactory() : MechFactory(gQueueClass, kQueueStoreOps) {}
NotifierMechFactory::NotifierMechFactory() : MechFactory(gNotifierClass, kNotifierStoreOps) {}

QueueMechFactory* QueueFactory() { return gQueueFactory.load(std::memory_order_acquire); }
NotifierMechFactory* NotifierFactory() { return gNotifierFactory.load(std::memory_order_acquire); }

// ---- obtain ----

MgErr MechFactory::ObtainByName(const std::string& name, const QvVariant* type, Bool32 create, uint32_t* created,
                                uint32_t* refnumOut, CleanupProcPtr cleanup, int32_t capacity) {
    if (created) *created = 0;
    if (refnumOut) *refnumOut = 0;
    if (!type) return mgArgErr;
    MgErr result = noErr;
    uint32_t refnum = 0;
    bool made = false;
    MechRec* unit = nullptr;
    uint32_t issued = 0;
    ThMutexLock(mutex_);
    try {
        auto found = names_.find(name);
        if (found != names_.end()) {
            result = ObtainExisting(found->second, type, &refnum);
        } else if (!create) {
            result = mechNameNotFound;
        } else {
            unit = ops_.newUnit();
            if (capacity >= 0) unit->writers = new SynchRec(capacity);
            MgErr err = unit->type.AssignFrom(*type);
            if (err != noErr) throw QVExcept(err, "copying the element type", kSrc, __LINE__);
            issued = MCNewCookie(*jar_, &unit);
            if (!issued) throw QVExcept(mFullErr, "Failed create cookie1 in MechFactory.cpp", kSrc, kCookieLine);
            if (!name.empty()) {
                err = unit->SetName(name);
                if (err != noErr) throw QVExcept(err, "naming the unit", kSrc, __LINE__);
                HObjList list = AZNewHClr(8);
                if (!list) throw QVExcept(mFullErr, "Failed create refnumlist in MechFactory.cpp", kSrc, kRefnumListLine);
                err = HObjListInsert(list, issued, 0);
                if (err == noErr) {
                    try {
                        names_.emplace(name, list);
                    } catch (...) {
                        err = mFullErr;
                    }
                }
                if (err != noErr) {
                    AZDisposeHandle(list);
                    throw QVExcept(err, "Failed to insert refnum into name list", kSrc, kInsertLine);
                }
            }
            {
                ThMutexGuard lid(cls_.jarLid);
                MechListUnit(cls_, unit);
            }
            refnum = issued;
            made = true;
        }
    } catch (...) {
        result = ConvertToQVExcept().ErrorCode();
        if (unit && issued)
            AbandonUnit(cls_, unit, issued);
        else
            delete unit;
        refnum = 0;
    }
    ThMutexUnlock(mutex_);
    if (result != noErr) return result;
    // The refnum is issued: nothing from here on may turn it into a
    // failure, or the caller would lose a live refnum.
    try {
        if (cleanup && RTSetCleanupProc(cleanup, refnum, kCleanupAtTopLevelEnd) == 0) {
            // Callers without a VI have nobody to clean up after them: the
            // refnum stays until it is released or the engine exits.
            DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
            DevAssert(&site, "ObtainByName: no automatic clean-up for refnum 0x%x", refnum);
        }
    } catch (...) {
        ConvertToQVExcept();
    }
    if (created) *created = made ? 1 : 0;
    if (refnumOut) *refnumOut = refnum;
    return noErr;
}

// Caller holds the factory mutex. A new refnum for the unit the name's
// oldest refnum designates.
MgErr MechFactory::ObtainExisting(HObjList list, const QvVariant* type, uint32_t* refnum) {
    if (ListCount(list) <= 0) return mgArgErr;
    UnitAccess access(cls_, ListItem(list, 0));
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    if (TDCompare(type->GetTD(), u->type.GetTD()) != 0) return mechTypeMismatch;
    uint32_t cookie = MCNewCookie(*jar_, &u);
    if (!cookie) return mFullErr;
    ++u->refnumCount;
    MgErr err = HObjListInsert(list, cookie, INT32_MAX);
    if (err != noErr) {
        // Never handed out: nobody can have found it.
        MCDisposeCookie(*jar_, cookie, nullptr);
        --u->refnumCount;
        return err;
    }
    *refnum = cookie;
    return noErr;
}

// ---- release ----

MgErr MechFactory::Release(uint32_t refnum, uint8_t forceDestroy, UHandle* elements, std::string* nameOut,
                           CleanupProcPtr cleanup) {
    ThMutexGuard factory(mutex_);
    MechRec* u = nullptr;
    HObjList list = nullptr;
    {
        ThMutexGuard lid(cls_.jarLid);
        if (!refnum || !cls_.jar || MCGetCookieInfo(cls_.jar, refnum, &u) != 0 || !u) return mgArgErr;
        MCDisposeCookie(cls_.jar, refnum, nullptr);
        if (u->name) {
            auto found = names_.find(*u->name);
            if (found != names_.end()) list = found->second;
        }
        if (list && forceDestroy) {
            // Every refnum of the unit dies now; the list keeps them until
            // their clean-up entries are gone, then goes with the unit.
            u->refnumCount = 0;
            for (int32_t i = ListCount(list); i-- > 0;) MCDisposeCookie(cls_.jar, ListItem(list, i), nullptr);
        } else if (list) {
            HObjListSearchDelete(list, refnum);
        }
    }
    MechLockUnit(u);
    if (cleanup) {
        RTSetCleanupProc(cleanup, refnum, kCleanupRemove);
        if (list && forceDestroy)
            for (int32_t i = 0; i < ListCount(list); ++i)
                if (ListItem(list, i) != refnum) RTSetCleanupProc(cleanup, ListItem(list, i), kCleanupRemove);
    }
    if (nameOut) {
        try {
            *nameOut = UnitName(u);
        } catch (...) {
            ConvertToQVExcept();  // the name is not needed for the release
        }
    }
    if (--u->refnumCount > 0) {
        // The unit lives on for its other refnums; the waits made through
        // this one end as they would at the unit's end.
        u->readers->SettleRefnum(refnum);
        if (u->writers) u->writers->SettleRefnum(refnum);
        MechUnlockUnit(u);
        return noErr;
    }
    u->refnumCount = 0;
    if (list) {
        AZDisposeHandle(list);
        names_.erase(*u->name);
    }
    MgErr result = EmptyForRelease(u, refnum, elements);
    u->destroyed = 1;
    u->readers->SetCloseStatus(refnum);
    if (u->writers) u->writers->SetCloseStatus(refnum);
    MechUnlockUnit(u);
    // The creation's use: when no operation is in progress the unit goes
    // now, settling every waiting reader as destroyed.
    MechDropUse(cls_, u);
    return result;
}

MgErr MechFactory::EmptyForRelease(MechRec* unit, uint32_t refnum, UHandle* elements) {
    MgErr result = noErr;
    if (elements && unit->store->Size() > 0) {
        try {
            int32_t n = 0;
            QvVariant* copies = MechCopyAll(unit, &n);
            result = QvVariantsToArray(copies, n, elements);
            DestroyQvVariant(copies, kQvVariantFreeFlag | kQvVariantArrayFlag);
        } catch (...) {
            result = ConvertToQVExcept().ErrorCode();
        }
    }
    unit->store->Clear();
    if (unit->writers) unit->writers->WakeAll(0, refnum);
    return result;
}

// ---- status ----

MgErr MechFactory::GetStatus(uint32_t refnum, std::string* nameOut, int32_t* readers, int32_t* writers,
                             int32_t* count, UHandle* elements, Bool32 returnElements) {
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    if (nameOut) {
        try {
            *nameOut = UnitName(u);
        } catch (...) {
            return ConvertToQVExcept().ErrorCode();
        }
    }
    if (readers) *readers = u->readers->WaiterCount();
    if (writers) *writers = u->writers ? u->writers->WaiterCount() : 0;
    if (count) *count = u->store->Size();
    if (!returnElements || !elements || u->store->Size() == 0) return noErr;
    int32_t n = 0;
    QvVariant* copies = MechCopyAll(u, &n);
    if (*elements) ReportLeak("Found memory leak, i think");
    MgErr err = QvVariantsToArray(copies, n, elements);
    DestroyQvVariant(copies, kQvVariantFreeFlag | kQvVariantArrayFlag);
    return err;
}

// ---- cancelled waits ----

MgErr MechFactory::CancelWait(RelaunchData* r, uint32_t refnum, bool writersSet) {
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    SynchRec* set = writersSet ? u->writers : u->readers;
    if (set)
        set->CancelWait(r, refnum);
    else
        RelaunchCancel(r, refnum);
    return noErr;
}

MgErr MechFactory::RemoveWaiter(uint32_t refnum, uint32_t key) {
    UnitAccess access(cls_, refnum);
    MechRec* u = access.Unit();
    if (!u) return mgArgErr;
    access.Lock();
    if (u->destroyed) return mgArgErr;
    u->readers->RemoveWaiter(key, refnum);
    return noErr;
}

// ---- withdrawal on reset ----

void MechFactory::Withdraw(const VIDataSpace* ds) {
    // The jar lid keeps every unit of the list alive; each unit's mutex is
    // taken inside it, as the lock order allows.
    ThMutexGuard lid(cls_.jarLid);
    for (MechRec* u = cls_.units; u; u = u->nextUnit) {
        MechLockUnit(u);
        u->readers->Withdraw(ds);
        if (u->writers) u->writers->Withdraw(ds);
        MechUnlockUnit(u);
    }
}

void MechWithdrawDataSpace(const VIDataSpace* ds) {
    if (!ds) return;
    if (NotifierMechFactory* f = NotifierFactory()) f->Withdraw(ds);
    if (QueueMechFactory* f = QueueFactory()) f->Withdraw(ds);
}

// ---- start-up and exit ----

MgErr MechFactoryInit() {
    if (NotifierFactory() || QueueFactory()) {
        DevAssertSite site(kInitSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "initializing twice???");
        return noErr;
    }
    EnsureRelaunchFallbackMutex();
    try {
        NotifierMechFactory* n = new (std::nothrow) NotifierMechFactory();
        if (!n) return mFullErr;
        gNotifierFactory.store(n, std::memory_order_release);
        QueueMechFactory* q = new (std::nothrow) QueueMechFactory();
        if (!q) {
            DeleteFactory(gNotifierFactory);
            return mFullErr;
        }
        gQueueFactory.store(q, std::memory_order_release);
    } catch (...) {
        MgErr err = ConvertToQVExcept().ErrorCode();
        DeleteFactory(gQueueFactory);
        DeleteFactory(gNotifierFactory);
        return err;
    }
    return noErr;
}

void NotifierFactoryDismantle(int32_t) { DeleteFactory(gNotifierFactory); }

void QueueFactoryDismantle(int32_t) {
    if (!QueueFactory()) return;
    DBPrintf("QueueFactoryDismantle");
    DeleteFactory(gQueueFactory);
}

// ---- the adapters ----

MgErr _GenObtain(LStrHandle name, const QvVariant* type, uint8_t create, uint8_t* createdOut, uint32_t* refnumOut,
                 MechFactory* factory, CleanupProcPtr cleanup, int32_t capacity) {
    if (!factory) return mgArgErr;
    std::string text;
    if (name && *name && (*name)->cnt > 0) {
        int32_t len = (*name)->cnt;
        // The name passes through a 256-byte C string.
        if (len > kMechNameMax) return mgArgErr;
        const char* bytes = reinterpret_cast<const char*>((*name)->str);
        text.assign(bytes, strnlen(bytes, static_cast<size_t>(len)));
    }
    uint32_t created = 0;
    uint32_t refnum = 0;
    MgErr err = factory->ObtainByName(text, type, create == 1, &created, &refnum, cleanup, capacity);
    if (createdOut) *createdOut = created ? 1 : 0;
    if (refnumOut) *refnumOut = refnum;
    return err;
}

MgErr _GenRelease1(uint32_t refnum, uint8_t forceDestroy, UHandle* elements, LStrHandle* nameOut,
                   MechFactory* factory, CleanupProcPtr cleanup) {
    if (!factory || !refnum) return mgArgErr;
    UHandle local = nullptr;
    std::string name;
    MgErr err = factory->Release(refnum, forceDestroy, elements ? &local : nullptr, &name, cleanup);
    if (err == noErr) err = StoreLStrName(name, nameOut);
    if (err != noErr) {
        if (local) {
            ReportLeak("Memory leak in _GenRelease1");
            DSDisposeHandle(local);
        }
        return err;
    }
    if (elements) *elements = local;
    return noErr;
}

MgErr _GenStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* readers, int32_t* writers, int32_t* count,
                 UHandle* elements, uint8_t returnElements, MechFactory* factory) {
    if (!factory) return mgArgErr;
    std::string name;
    int32_t r = 0, w = 0, c = 0;
    UHandle local = nullptr;
    MgErr err = factory->GetStatus(refnum, nameOut ? &name : nullptr, &r, &w, &c, elements ? &local : nullptr,
                                   returnElements == 1);
    if (err == noErr) err = StoreLStrName(name, nameOut);
    if (err != noErr) {
        if (local) DSDisposeHandle(local);
        return err;
    }
    if (elements)
        *elements = local;
    else if (local)
        ReportLeak("How did this leak happen? Miscoded something...");
    if (readers) *readers = r;
    if (writers) *writers = w;
    if (count) *count = c;
    return noErr;
}

Bool32 NotifierRefnumIsValid(uint32_t refnum) {
    try {
        return _GenStatus(refnum, nullptr, nullptr, nullptr, nullptr, nullptr, 0, NotifierFactory()) == noErr;
    } catch (...) {
        ConvertToQVExcept();
        return 0;
    }
}

Bool32 QueueRefnumIsValid(uint32_t refnum) {
    try {
        return _GenStatus(refnum, nullptr, nullptr, nullptr, nullptr, nullptr, 0, QueueFactory()) == noErr;
    } catch (...) {
        ConvertToQVExcept();
        return 0;
    }
}

namespace {

MgErr AutoCleanup(MechFactory* factory, uint32_t refnum) {
    if (!factory) return mgArgErr;
    DBPrintf("Automatic cleanup refnum %x", refnum);
    if (!refnum) return mgArgErr;
    try {
        return factory->Release(refnum, 0, nullptr, nullptr, nullptr);
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

}  // namespace

extern "C" MgErr NotifierAutoCleanup(uint32_t refnum) { return AutoCleanup(NotifierFactory(), refnum); }
extern "C" MgErr QueueAutoCleanup(uint32_t refnum) { return AutoCleanup(QueueFactory(), refnum); }
