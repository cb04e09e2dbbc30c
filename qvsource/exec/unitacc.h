// Exclusive-access objects: one QE at a time uses a resource that is not
// reentrant (a GPIB unit, a VISA session, an external code object) while
// the others wait on the object's list without holding an exec thread; the
// object may also pin its user to one execution system. Compiled code
// acquires and releases through callback slot 426.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// "UACC" in reading order.
constexpr uint32_t kUnitAccTag = MemTag("UACC");
constexpr int32_t kUnitAccMinSize = 20;
// The exec system word of an object that moves nobody.
constexpr int32_t kUnitAccAnySystem = -1;

// A user record may begin with one and carry its own fields behind it.
struct UnitAcc {
    uint32_t tag;        // "UACC"; 0 once disposed
    ThMutex* mutex;      // "UnitRights", or null: the user serialises its calls
    int32_t execSystem;  // where the owner must run; -1 any
    QElement* owner;
    ExeQ* waiters;       // at the level of each waiter's effective priority
};
static_assert(sizeof(UnitAcc) == kUnitAccMinSize);
static_assert(offsetof(UnitAcc, tag) == 0 && offsetof(UnitAcc, mutex) == 4 && offsetof(UnitAcc, execSystem) == 8 &&
              offsetof(UnitAcc, owner) == 12 && offsetof(UnitAcc, waiters) == 16);

// The operations of UnitAccRequest, and its results.
enum : int32_t { kUnitAccCancel = 0, kUnitAccAcquire = 1, kUnitAccRelease = 2 };
enum : int32_t {
    kUnitAccGoOn = 0,      // access held, no move
    kUnitAccQueued = 1,    // waiting, or moved to the object's system: give up the thread
    kUnitAccSentHome = 2,  // the releaser was queued back to its home system
    kUnitAccNothing = 3,   // nothing to do, a cancel, or an error
};

extern "C" {

// A zero-filled block of `size` bytes (at least 20) beginning with the
// object; 0 when size is too small or memory, the list or the mutex cannot
// be had (nothing is left then). Levels below 1 make 1, above the lists'
// most the most.
UnitAcc* UnitAccNew(int32_t size, int32_t levels, int32_t execSystem, Bool32 withMutex);
// 20 bytes, 5 levels, with the mutex.
UnitAcc* UnitAccNewForVI(int32_t execSystem);
// Frees the list and the mutex and the block; QEs still waiting are
// reported and queued at home first, so none is lost.
void UnitAccDispose(UnitAcc* u);
// Callback slot 426: operation 0 cancel, 1 acquire, 2 release; one of the
// results above.
int32_t UnitAccRequest(UnitAcc* u, QElement* qe, int32_t operation);
// Queues every waiter at home and empties the list.
void UnitAccWakeAll(UnitAcc* u);

}  // extern "C"
