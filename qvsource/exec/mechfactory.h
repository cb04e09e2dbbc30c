// Queue and notifier factories: they own every queue and notifier, issue
// their refnums from the cookie jar of their kind, find units by name and
// create them, release refnums (automatically when the top-level VI that
// obtained one stops), report status, and take everything down at engine
// exit. Both factories run the same code; they differ in their class data
// and in the element store of their units. The element operations (Put,
// TakeOrWait, Take, Flush, GetSequence) are queueunit.cpp's.
//
// Factories are engine-private; generated code reaches them only through
// the entries of mechfactorycwrap.h.
#pragma once
#include <map>
#include <string>

#include "mgsource/mgtypes.h"
#include "mgsource/sort.h"
#include "qvsource/exec/cleantbl.h"
#include "qvsource/exec/mechunit.h"

struct RelaunchData;
struct QvVariant;
struct VIDataSpace;

constexpr int32_t kMechNameMax = 255;  // longer names are refused (1)
constexpr uint32_t kQueueEndFront = 1;
constexpr uint32_t kQueueEndBack = 2;

// What differs between the kinds: the unit made and its element store. A
// put makes its copy and the room for it before it wakes anyone, and
// stores only once nothing can fail.
struct MechStoreOps {
    MechRec* (*newUnit)();  // raises when it cannot be made
    // Room for one more element; raises QVExcept, the store unchanged.
    void (*reserve)(MechRec* unit);
    // Caller holds the unit mutex and has reserved: the copy (left empty)
    // at the end the word names (queues) or in place of the stored element
    // (notifiers).
    void (*store)(MechRec* unit, QvVariant& copy, uint32_t word);
};

class MechFactory {
  public:
    virtual ~MechFactory();
    MechFactory(const MechFactory&) = delete;
    MechFactory& operator=(const MechFactory&) = delete;

    // nameOut, the counts and elements may be null; elements receives an
    // array of copies only with returnElements.
    virtual MgErr GetStatus(uint32_t refnum, std::string* nameOut, int32_t* readers, int32_t* writers,
                            int32_t* count, UHandle* elements, Bool32 returnElements);
    virtual MgErr Put(uint32_t refnum, uint32_t word, const QvVariant* value, uint32_t key, RelaunchData* r,
                      uint8_t* retry);
    virtual MgErr GetSequence(uint32_t refnum, uint32_t* out);
    virtual MgErr TakeOrWait(uint32_t refnum, uint32_t reserved, QvVariant** valueOut, uint32_t key,
                             RelaunchData* r, uint8_t forceWait, uint8_t* retry);
    virtual MgErr Take(uint32_t refnum, uint32_t reserved, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                       uint8_t* retry);
    virtual MgErr Flush(uint32_t refnum, UHandle* elements);

    // Names are compared byte by byte. capacity < 0: unbounded.
    MgErr ObtainByName(const std::string& name, const QvVariant* type, Bool32 create, uint32_t* created,
                       uint32_t* refnum, CleanupProcPtr cleanup, int32_t capacity);
    MgErr Release(uint32_t refnum, uint8_t forceDestroy, UHandle* elements, std::string* nameOut,
                  CleanupProcPtr cleanup);

    // The record's wait on the readers' (or writers') set of the unit its
    // refnum names ends; a record still waiting, whichever set holds it, is
    // settled as removed. 0; 1 for a refnum not live or a destroyed unit.
    MgErr CancelWait(RelaunchData* r, uint32_t refnum, bool writersSet);
    // The key leaves the readers' set of the unit the refnum names (a
    // record still waiting settled as removed). 0; 1 as CancelWait.
    MgErr RemoveWaiter(uint32_t refnum, uint32_t key);

    MechClass& Class() { return cls_; }
    // Engine reset: every registration of the data space's QEs leaves the
    // factory's units, settled as removed, nothing scheduled.
    void Withdraw(const VIDataSpace* ds);

  protected:
    // Raises QVExcept ("MechFactory") when the jar or a mutex cannot be made.
    MechFactory(MechClass& cls, const MechStoreOps& ops);

  private:
    void ReleaseAllRefnums();
    MgErr ObtainExisting(HObjList list, const QvVariant* type, uint32_t* refnum);
    // Caller holds the unit mutex: the final release's end of the unit.
    MgErr EmptyForRelease(MechRec* unit, uint32_t refnum, UHandle* elements);

    CookieJar* jar_;  // the class's jar variable
    std::map<std::string, HObjList> names_;  // every live refnum by name, the oldest first
    ThMutex* mutex_;  // obtains and releases
    MechClass& cls_;
    const MechStoreOps& ops_;
};

class QueueMechFactory : public MechFactory {
  public:
    QueueMechFactory();
};

class NotifierMechFactory : public MechFactory {
  public:
    NotifierMechFactory();
    // Defined in notifierunit.cpp. Send draws its number inside the unit
    // mutex section (so one notifier's numbers grow in the order applied);
    // a bad refnum or value uses one up all the same. 0, 1, 1094.
    MgErr Send(uint32_t refnum, const QvVariant* value);
    // One unit mutex section reads, decides, takes or registers and writes
    // last-seen (the number delivered, or last put when it registers), so
    // no send can fall between the reading and the registering. 0, 1, 2.
    MgErr Wait(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t ignorePrevious,
               uint32_t* lastSeen, uint8_t* retry);
};

// The factories; null before start-up and after dismantling.
QueueMechFactory* QueueFactory();
NotifierMechFactory* NotifierFactory();

// The last step of the engine's start-up: both factories. 0; 2 when a
// factory cannot be allocated; the error of a jar or mutex that cannot be
// made. A failure leaves neither factory. A second call is reported
// ("initializing twice???") and changes nothing.
MgErr MechFactoryInit();
// Engine exit: the factory of the kind is taken down (every live refnum
// released first) and its pointer cleared. Nothing without one.
void NotifierFactoryDismantle(int32_t flag);
void QueueFactoryDismantle(int32_t flag);

// Engine reset (Reset calls it before purging the running list): every
// registration of the data space's QEs in either kind's waiter sets is
// taken out and settled as removed, scheduling nothing; the reset requeues
// those QEs itself.
void MechWithdrawDataSpace(const VIDataSpace* ds);

// What the refnum check of kinds 17 (notifier) and 18 (queue) asks: 1 for a
// refnum whose status can be read, else 0.
Bool32 NotifierRefnumIsValid(uint32_t refnum);
Bool32 QueueRefnumIsValid(uint32_t refnum);

// The adapters of the entries. name: absent or empty for an unnamed unit;
// names over 255 bytes give 1; a name ends at its first NUL. A null
// factory gives 1.
MgErr _GenObtain(LStrHandle name, const QvVariant* type, uint8_t create, uint8_t* createdOut, uint32_t* refnumOut,
                 MechFactory* factory, CleanupProcPtr cleanup, int32_t capacity);
MgErr _GenRelease1(uint32_t refnum, uint8_t forceDestroy, UHandle* elements, LStrHandle* nameOut,
                   MechFactory* factory, CleanupProcPtr cleanup);
MgErr _GenStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* readers, int32_t* writers, int32_t* count,
                 UHandle* elements, uint8_t returnElements, MechFactory* factory);

extern "C" {
// The clean-up procedures that obtaining registers for every refnum.
MgErr NotifierAutoCleanup(uint32_t refnum);
MgErr QueueAutoCleanup(uint32_t refnum);
}
