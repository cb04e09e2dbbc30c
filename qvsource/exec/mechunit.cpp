// Unit records and the access protocol (mechunit.h).
#include "qvsource/exec/mechunit.h"

#include <atomic>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/mechunit_seam.h"
#include "qvsource/exec/synchrec.h"

namespace {

constexpr char kSrc[] = "MechUnit";
constexpr int32_t kMutexLine = 70;

std::atomic<MechSectionHook> gSectionHook{nullptr};
std::atomic<MechAccessHook> gAccessHook{nullptr};

}  // namespace

void MechSetSectionHook(MechSectionHook hook) { gSectionHook.store(hook); }
void MechSetAccessHook(MechAccessHook hook) { gAccessHook.store(hook); }

// ---- the unit ----

MechRec::MechRec()
    : store(nullptr),
      destroyed(0),
      useCount(1),
      readers(nullptr),
      writers(nullptr),
      mutex(nullptr),
      name(nullptr),
      refnumCount(1),
      lastPut(0),
      prevUnit(nullptr),
      nextUnit(nullptr) {
    try {
        MgErr err = ThMutexCreate(&mutex, nullptr);
        if (err != noErr) throw QVExcept(err, "Failed create mutex in MechRec", kSrc, kMutexLine);
        store = new VariantDeque();
        readers = new SynchRec();
    } catch (...) {
        // The exception is captured first, while it is still the current one. A constructor that
        // throws gets no destructor call, so whatever was made must be released here; the members
        // set to null in the initialiser list make the deletes harmless for parts not yet reached.
        QVExcept e = ConvertToQVExcept();
        delete readers;
        delete store;
        ThMutexDestroy(mutex);
        throw e;
    }
}

MechRec::~MechRec() {
    delete store;  // destroys every element left
    delete readers;
    // Null for a unit without a bounded capacity, where delete does nothing.
    delete writers;
    delete name;
    ThMutexDestroy(mutex);
}

MgErr MechRec::SetName(const std::string& text) {
    try {
        // The copy is made before the old name goes, so a failed allocation leaves the unit's name
        // as it was.
        std::string* copy = new std::string(text);
        delete name;
        name = copy;
        return noErr;
    } catch (...) {
        return ConvertToQVExcept().ErrorCode();
    }
}

// ---- the class's unit list ----

void MechListUnit(MechClass& cls, MechRec* unit) {
    unit->prevUnit = nullptr;
    unit->nextUnit = cls.units;
    if (cls.units) cls.units->prevUnit = unit;
    cls.units = unit;
}

void MechUnlistUnit(MechClass& cls, MechRec* unit) {
    // The head is compared before it is moved: a unit that is on no list has null links and is not
    // the head, so unlisting it changes nothing.
    if (unit->prevUnit)
        unit->prevUnit->nextUnit = unit->nextUnit;
    else if (cls.units == unit)
        cls.units = unit->nextUnit;
    if (unit->nextUnit) unit->nextUnit->prevUnit = unit->prevUnit;
    unit->prevUnit = unit->nextUnit = nullptr;
}

// With one operation in progress the count is 2: dropping the creation's use leaves 1, and the
// operation's own drop reaches 0 and deletes. The caller must have left the unit mutex, because
// the deletion destroys it, and must not touch the unit afterwards.
void MechDropUse(MechClass& cls, MechRec* unit) {
    // Uses are added only under the jar lid and only while a refnum of the
    // unit is live, which keeps the creation's use: only the last use can
    // reach 0, and it needs the lid just to take the unit off the list.
    if (__atomic_sub_fetch(&unit->useCount, 1, __ATOMIC_ACQ_REL) > 0) return;
    ThMutexGuard lid(cls.jarLid);
    MechUnlistUnit(cls, unit);
    DBPrintf("queue/notifier unit deleted");
    delete unit;
}

// ---- sections and the access protocol ----

void MechLockUnit(MechRec* unit) {
    ThMutexLock(unit->mutex);
    if (MechSectionHook hook = gSectionHook.load(std::memory_order_acquire)) hook(unit, kMechSectionBegin);
}

void MechUnlockUnit(MechRec* unit) {
    if (MechSectionHook hook = gSectionHook.load(std::memory_order_acquire)) hook(unit, kMechSectionEnd);
    ThMutexUnlock(unit->mutex);
}

UnitAccess::UnitAccess(MechClass& cls, uint32_t refnum) : cls_(cls), unit_(nullptr), locked_(false) {
    {
        ThMutexGuard lid(cls_.jarLid);
        MechRec* unit = nullptr;
        if (!cls_.jar || !refnum || MCGetCookieInfo(cls_.jar, refnum, &unit) != 0 || !unit) return;
        // Raised under the same hold of the lid as the lookup, so the unit cannot be deleted
        // between being found and being counted. The lid gives the ordering, which is why a
        // relaxed increment is enough.
        __atomic_add_fetch(&unit->useCount, 1, __ATOMIC_RELAXED);
        unit_ = unit;
    }
    if (MechAccessHook hook = gAccessHook.load(std::memory_order_acquire)) hook(unit_);
}

UnitAccess::~UnitAccess() {
    if (!unit_) return;
    // Unlocking comes before the drop, which may delete the unit together with its mutex. This
    // also lets an operation return early from inside its locked section.
    Unlock();
    MechDropUse(cls_, unit_);
}

void UnitAccess::Lock() {
    if (!unit_ || locked_) return;
    MechLockUnit(unit_);
    locked_ = true;
}

void UnitAccess::Unlock() {
    if (!unit_ || !locked_) return;
    locked_ = false;
    MechUnlockUnit(unit_);
}
