// Relaunch records and waiter sets: how a node of generated code waits on a
// queue or notifier without holding its exec thread. The node describes
// itself in a RelaunchData record that it lays out in its own memory,
// registers it in a waiter set (SynchRec) of the object, and parks its QE;
// the engine settles the record exactly once (what happened is written into
// it) and schedules the QE again.
//
// Locks, in this order: unit mutex (mechunit.h) -> waiter set mutex ->
// record mutex -> run-queue locks (inside ScheduleQE). The record's
// registrations are counted across every set that holds it, under the
// record's mutex, so a cancel can tell a parked node from one that has not
// registered yet.
#pragma once
#include <cstddef>
#include <map>

#include "mgsource/mgtypes.h"
#include "mgsource/sort.h"
#include "qvsource/exec/execlayout.h"

struct ThMutex;
struct QvVariant;

// The record of a waiting node. Generated code reads its fields directly
// after it resumes, so the layout is fixed.
struct RelaunchData {
    uint32_t state;       // 0 while waiting, 1 once settled (only under the mutex)
    uint32_t key;         // the waiter key, unique among one set's waiters
    QElement* qe;         // scheduled when the record is settled
    uint32_t noDelivery;  // 1: settled by a removal (cancel, time-out) or a destruction
    uint32_t destroyed;   // 1: settled because the object was destroyed
    uint32_t refnum;      // at set-up the object waited on; when settled the one that settled it
    QvVariant* value;     // a delivered copy the node owns, or a bounded writer's own element
    uint32_t passOn;      // 0 consumes (dequeue, writer); else only looks (preview, notifier wait)
    ThMutex* mutex;       // "relaunch data"
    uint32_t sequence;    // the notification number or the enqueue's end code
};
static_assert(sizeof(RelaunchData) == 40);
static_assert(offsetof(RelaunchData, state) == 0 && offsetof(RelaunchData, key) == 4 &&
              offsetof(RelaunchData, qe) == 8 && offsetof(RelaunchData, noDelivery) == 12 &&
              offsetof(RelaunchData, destroyed) == 16 && offsetof(RelaunchData, refnum) == 20 &&
              offsetof(RelaunchData, value) == 24 && offsetof(RelaunchData, passOn) == 28 &&
              offsetof(RelaunchData, mutex) == 32 && offsetof(RelaunchData, sequence) == 36);

constexpr uint32_t kRelaunchWaiting = 0;
constexpr uint32_t kRelaunchSettled = 1;
// Engine-only states of a wait on several notifiers while its calls run
// (the node is still running): open like 0, but a wake settles the record
// into 3 and schedules nothing; the last call decides.
constexpr uint32_t kRelaunchGathering = 2;
constexpr uint32_t kRelaunchGatherSettled = 3;

extern "C" {
// 651: the record set up for one wait (state 0, flags and value cleared).
// A mutex that cannot be made is replaced by one shared fallback mutex
// (reported); never fails.
int32_t InitRelaunchData(RelaunchData* r, QElement* qe, uint32_t key, uint32_t refnum, uint32_t passOn);
// 652, 653: the record's mutex (nothing for a null record or mutex).
int32_t LockRelaunchData(RelaunchData* r);
int32_t UnlockRelaunchData(RelaunchData* r);
// 654: destroys the record's own mutex (the fallback stays) and clears the
// field.
int32_t DisposeRelaunchData(RelaunchData* r);
}

// Made once while memory is plentiful (the factories' start-up calls it),
// so that a record whose own mutex cannot be made still gets one.
void EnsureRelaunchFallbackMutex();
ThMutex* RelaunchFallbackMutex();

// The number of sets the record is registered in (stable while the caller
// holds the record's mutex).
int32_t RelaunchRegistrations(const RelaunchData* r);
// A cancel outside any set (an object with no set of that kind): a record
// still waiting is settled as removed, its QE scheduled only when some set
// holds it.
void RelaunchCancel(RelaunchData* r, uint32_t refnum);

// A waiter set: the keys of waiting nodes in arrival order, each mapped to
// its record. Every wake takes waiters from the front. Callers hold the
// unit's mutex around every operation but the destructor.
class SynchRec {
  public:
    // The readers' set of a unit (limit 0), and the writers' set of a
    // bounded queue (limit = capacity). Raise QVExcept ("SynchRec") when
    // the list or the mutex cannot be made, releasing what was made.
    SynchRec();
    explicit SynchRec(int32_t limit);
    // Settles every record still registered as destroyed with the close
    // status, then frees the list and the mutex.
    ~SynchRec();
    SynchRec(const SynchRec&) = delete;
    SynchRec& operator=(const SynchRec&) = delete;

    int32_t Limit() const { return limit_; }
    // Registers the record under the key, at the end (a key already listed
    // keeps its place and takes the new record). A record that is already
    // settled (a time-out came first) is not registered: its QE is
    // scheduled at once. 0, or 2 with nothing registered when the list or
    // the map cannot grow. *registered (may be null) tells which.
    // The refnum is the one the registering operation came through.
    MgErr AddWaiter(uint32_t key, RelaunchData* r, uint32_t refnum, bool* registered = nullptr);
    // Offers a value in arrival order: each waiter gets its own copy;
    // previewers are passed, the first consumer ends it (1). 0 when no
    // consumer took it. Every copy is made before any waiter is settled:
    // when one cannot be made QVExcept(2) is raised and nothing changed.
    int32_t WakeWithValue(const QvVariant& value, uint32_t word, uint32_t refnum);
    // A plain wake (no value) of the waiters up to the first consumer: 1
    // when a consumer was woken.
    int32_t WakeNext(uint32_t refnum);
    // Takes the key out. 1 when it was registered and its record still
    // waited (settled as removed and scheduled); else 0.
    int32_t RemoveWaiter(uint32_t key, uint32_t refnum);
    // A cancel of the record's wait (a time-out or an abandoned wait): its
    // key leaves this set, and a record still waiting, whichever set holds
    // it, is settled as removed; its QE is scheduled only when some set
    // held it (a node that has not registered yet finds it settled when it
    // does).
    void CancelWait(RelaunchData* r, uint32_t refnum);
    // Settles every waiter (no-delivery and destroyed = flag) and empties
    // the set.
    void WakeAll(uint32_t flag, uint32_t refnum);
    // A refnum of a unit that lives on was released: every registration
    // made through it leaves, those still waiting settled as destroyed.
    void SettleRefnum(uint32_t refnum);
    // Takes out every registration whose QE belongs to the data space,
    // settling those still waiting as removed without scheduling them.
    void Withdraw(const VIDataSpace* ds);
    int32_t WaiterCount();
    void SetCloseStatus(uint32_t refnum) { closeStatus_ = refnum; }

  private:
    void Make(int32_t firstLine);
    // The wakes' fast path: every change of the list is made under the
    // unit's mutex, which the waking caller holds, so an empty list is seen
    // without the set's own mutex.
    bool SeenEmpty() const;
    // Caller holds mutex_. The front key and its record (null when the
    // key has none); false when the list is empty.
    bool PopFront(RelaunchData** r);
    // Caller holds mutex_: drops the key from the list and the map.
    void Forget(uint32_t key);
    // The wake loops, caller holding mutex_.
    bool SettleNext(uint32_t refnum, uint32_t noDelivery, uint32_t destroyed, bool writeDestroyed, bool* consumer);

    int32_t limit_;
    HObjList list_;
    ThMutex* mutex_;
    struct Registration {
        RelaunchData* r;
        uint32_t refnum;  // the one the registering operation came through
    };
    std::map<uint32_t, Registration> map_;
    uint32_t closeStatus_;
};
