// Unit records: the common body of every queue and notifier (MechRec, with
// QueueUnit and NotifierUnit), the class data that each kind shares (its
// cookie jar, jar user count and jar-lid mutex), and the access protocol by
// which every operation reaches a unit from a refnum and keeps it alive
// while it works.
//
// Locks, in this order: factory mutex -> class jar lid -> unit mutex ->
// waiter set mutex -> record mutex -> run-queue locks. The jar lid is
// released before the unit mutex is taken, except that a unit whose use
// count falls to 0 is deleted under the jar lid. The clean-up table's
// mutex is taken only inside the unit mutex.
#pragma once
#include <string>

#include "mgsource/cookie.h"
#include "mgsource/mgtypes.h"
#include "qvsource/data/qvvariant.h"

class SynchRec;
class VariantDeque;
class MechRec;
struct ThMutex;

// Once per kind (queue, notifier): every refnum of the kind is a cookie of
// the jar, whose information word is the unit.
struct MechClass {
    CookieJar jar;
    int32_t users;     // factories using the jar
    ThMutex* jarLid;   // jar lookups, the units' use counts and the unit list
    MechRec* units;    // every unit with a refnum issued and not yet deleted
};

class MechRec {
  public:
    // Raises QVExcept ("MechUnit") when the mutex, the store or the
    // readers' set cannot be made, releasing what was made.
    MechRec();
    // Destroys the elements, then the waiter sets (settling every record
    // still registered as destroyed), the name and the mutex.
    virtual ~MechRec();
    MechRec(const MechRec&) = delete;
    MechRec& operator=(const MechRec&) = delete;

    // A private copy of the name: 0, or the error (the unit stays unnamed).
    MgErr SetName(const std::string& name);
    bool Named() const { return name != nullptr; }

    VariantDeque* store;
    QvVariant type;       // the element type; obtains by name compare against it
    uint32_t destroyed;   // released for good: operations fail with 1
    int32_t useCount;     // 1 while live, + 1 per operation in progress (atomic)
    SynchRec* readers;
    SynchRec* writers;    // a bounded queue only, its limit the capacity
    ThMutex* mutex;
    std::string* name;    // null for an unnamed unit
    int32_t refnumCount;  // live refnums naming the unit
    uint32_t lastPut;     // the last end code (queues) or notification number
    // The class's unit list, under the jar lid.
    MechRec* prevUnit;
    MechRec* nextUnit;
};

class QueueUnit : public MechRec {};
class NotifierUnit : public MechRec {
  public:
    // The stored notification's own number: a consuming waiter can take a
    // newer one and leave an older one stored, so last put may differ.
    uint32_t storedSeq = 0;
};

// Caller holds the jar lid: the unit joins or leaves the class's list.
void MechListUnit(MechClass& cls, MechRec* unit);
void MechUnlistUnit(MechClass& cls, MechRec* unit);
// Step 3 of the access protocol: drops one use of the unit; at 0 the unit
// leaves the list under the jar lid and is deleted ("queue/notifier unit
// deleted").
void MechDropUse(MechClass& cls, MechRec* unit);

// The access protocol of one operation. Step 1 in the constructor (the
// refnum's unit with its use count raised, or none: error 1), step 2
// between Lock and Unlock, step 3 in the destructor.
class UnitAccess {
  public:
    UnitAccess(MechClass& cls, uint32_t refnum);
    ~UnitAccess();
    UnitAccess(const UnitAccess&) = delete;
    UnitAccess& operator=(const UnitAccess&) = delete;

    MechRec* Unit() const { return unit_; }
    void Lock();
    void Unlock();

  private:
    MechClass& cls_;
    MechRec* unit_;
    bool locked_;
};

// The unit mutex section of any operation, with the test seam's stamps:
// Lock and Unlock of UnitAccess, and the operations that hold a unit by
// other means (releases, withdrawals).
void MechLockUnit(MechRec* unit);
void MechUnlockUnit(MechRec* unit);
