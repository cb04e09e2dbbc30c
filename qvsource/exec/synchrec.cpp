// Relaunch records (slots 651-654) and waiter sets (synchrec.h). Owns the
// count of every record's registrations and the fallback mutex that stands
// in for a record mutex that could not be made.
//
// A record is settled only under its own mutex and only while its state is
// 0, so whichever set (or cancel) gets there first settles it and every
// later one drops it. Settling schedules the record's QE under that mutex,
// so that two settlers can never schedule one QE twice.
#include "qvsource/exec/synchrec.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"
#include "mgsource/threads.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/exec.h"

namespace {

constexpr char kSrc[] = "SynchRec";
constexpr char kRelaunchMutexName[] = "relaunch data";
constexpr int32_t kFirstConstructorLine = 64;
constexpr int32_t kLimitConstructorLine = 89;
constexpr int32_t kMutexLineAfterList = 3;  // the mutex check stands three lines below the list's

std::atomic<ThMutex*> gFallback{nullptr};

// Registrations per record, only for records registered somewhere. Changed
// under the record's mutex; the table itself has its own lock, the
// innermost of all.
std::mutex gCountLock;
std::unordered_map<const RelaunchData*, int32_t> gCounts;

bool CountUp(const RelaunchData* r) {
    try {
        std::lock_guard<std::mutex> g(gCountLock);
        ++gCounts[r];
        return true;
    } catch (...) {
        return false;
    }
}

void CountDown(const RelaunchData* r) {
    std::lock_guard<std::mutex> g(gCountLock);
    auto it = gCounts.find(r);
    if (it != gCounts.end() && --it->second <= 0) gCounts.erase(it);
}

// Before the execution engine starts, and after it stops, there is no run
// queue to put the QE on: the record is settled all the same.
void ScheduleSettled(QElement* qe) {
    if (qe && ExecRunQueues()) ScheduleQE(qe);
}

// Caller holds the record's mutex: a record that can still be settled.
bool Open(const RelaunchData* r) { return r->state == kRelaunchWaiting || r->state == kRelaunchGathering; }

// Caller holds the record's mutex and has seen it open. Whether its QE is
// to be scheduled: not while a multi-wait's calls still run.
bool Settle(RelaunchData* r, uint32_t refnum, uint32_t noDelivery) {
    r->refnum = refnum;
    r->noDelivery = noDelivery;
    bool gathering = r->state == kRelaunchGathering;
    r->state = gathering ? kRelaunchGatherSettled : kRelaunchSettled;
    return !gathering;
}

int32_t ListCount(HObjList list) { return *reinterpret_cast<int32_t*>(*list); }
uint32_t ListItem(HObjList list, int32_t i) { return reinterpret_cast<uint32_t*>(*list)[1 + i]; }

QvVariant* NewCopy(const QvVariant& value) {
    QvVariant* v = NewQvVariant();
    if (!v) return nullptr;
    if (v->AssignFrom(value) != noErr) {
        DestroyQvVariant(v, kQvVariantFreeFlag);
        return nullptr;
    }
    return v;
}

// A cancelled wait: heldHere tells whether the caller's set just gave up
// the record's registration. A record not registered anywhere belongs to a
// node that has not parked: it finds the record settled when it tries.
void CancelRecord(RelaunchData* r, uint32_t refnum, bool heldHere) {
    ThMutexGuard rec(r->mutex);
    if (heldHere) CountDown(r);
    if (!Open(r)) return;
    bool registered = heldHere || RelaunchRegistrations(r) > 0;
    if (Settle(r, refnum, 1) && registered) ScheduleSettled(r->qe);
}

// One waiter a value wake means to settle, with the copy made for it; a
// null record marks a key that is only dropped.
struct PlannedWake {
    RelaunchData* r;
    QvVariant* copy;
};

void DropCopies(std::vector<PlannedWake>& plan) {
    for (PlannedWake& p : plan)
        if (p.copy) DestroyQvVariant(p.copy, kQvVariantFreeFlag);
    plan.clear();
}

}  // namespace

// ---- relaunch records ----

void EnsureRelaunchFallbackMutex() {
    if (gFallback.load(std::memory_order_acquire)) return;
    ThMutex* m = nullptr;
    if (ThMutexCreate(&m, kRelaunchMutexName) != noErr || !m) return;
    ThMutex* expected = nullptr;
    if (!gFallback.compare_exchange_strong(expected, m)) ThMutexDestroy(m);
}

ThMutex* RelaunchFallbackMutex() { return gFallback.load(std::memory_order_acquire); }

int32_t RelaunchRegistrations(const RelaunchData* r) {
    std::lock_guard<std::mutex> g(gCountLock);
    auto it = gCounts.find(r);
    return it == gCounts.end() ? 0 : it->second;
}

extern "C" {

int32_t InitRelaunchData(RelaunchData* r, QElement* qe, uint32_t key, uint32_t refnum, uint32_t passOn) {
    if (!r) return 0;
    EnsureRelaunchFallbackMutex();
    ThMutex* m = nullptr;
    if (ThMutexCreate(&m, kRelaunchMutexName) != noErr || !m) {
        // Without a mutex two sets could settle the record at once and
        // schedule its QE twice.
        m = RelaunchFallbackMutex();
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "InitRelaunchData: no mutex for the record, the shared one stands in");
    }
    r->mutex = m;
    r->state = kRelaunchWaiting;
    r->qe = qe;
    r->key = key;
    r->refnum = refnum;
    r->passOn = passOn;
    r->noDelivery = 0;
    r->destroyed = 0;
    r->value = nullptr;
    return 0;
}

int32_t LockRelaunchData(RelaunchData* r) {
    if (r) ThMutexLock(r->mutex);
    return 0;
}

int32_t UnlockRelaunchData(RelaunchData* r) {
    if (r) ThMutexUnlock(r->mutex);
    return 0;
}

int32_t DisposeRelaunchData(RelaunchData* r) {
    if (!r || !r->mutex) return 0;
    if (RelaunchRegistrations(r) > 0) {
        // A set still holds the record and will lock its mutex: keeping the
        // mutex costs a block, freeing it would let that set use freed
        // memory.
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "DisposeRelaunchData: the record is still registered");
        return 0;
    }
    if (r->mutex != RelaunchFallbackMutex()) ThMutexDestroy(r->mutex);
    r->mutex = nullptr;
    return 0;
}

}  // extern "C"

// ---- waiter sets ----

SynchRec::SynchRec() : limit_(0), list_(nullptr), mutex_(nullptr), closeStatus_(0) { Make(kFirstConstructorLine); }

SynchRec::SynchRec(int32_t limit) : limit_(limit), list_(nullptr), mutex_(nullptr), closeStatus_(0) {
    Make(kLimitConstructorLine);
}

void SynchRec::Make(int32_t firstLine) {
    list_ = AZNewHClr(8);
    if (!list_) throw QVExcept(mFullErr, "Failed AZNewHandle in SynchRec.cpp", kSrc, firstLine);
    MgErr err = ThMutexCreate(&mutex_, nullptr);
    if (err != noErr) {
        AZDisposeHandle(list_);
        list_ = nullptr;
        throw QVExcept(err, "Failed ThMutexCreate in SynchRec.cpp", kSrc, firstLine + kMutexLineAfterList);
    }
}

SynchRec::~SynchRec() {
    if (list_) {
        WakeAll(1, closeStatus_);
        AZDisposeHandle(list_);
    }
    ThMutexDestroy(mutex_);
}

bool SynchRec::SeenEmpty() const { return ListCount(list_) <= 0; }

bool SynchRec::PopFront(RelaunchData** r) {
    *r = nullptr;
    if (ListCount(list_) <= 0) return false;
    uint32_t key = HObjListDelete(list_, 0);
    auto it = map_.find(key);
    if (it != map_.end()) {
        *r = it->second.r;
        map_.erase(it);
    }
    return true;
}

void SynchRec::Forget(uint32_t key) {
    HObjListSearchDelete(list_, key);
    map_.erase(key);
}

MgErr SynchRec::AddWaiter(uint32_t key, RelaunchData* r, uint32_t refnum, bool* registered) {
    if (registered) *registered = false;
    if (!r || !r->mutex) return mFullErr;  // a record without a mutex could be settled twice
    ThMutexGuard set(mutex_);
    RelaunchData* replaced = nullptr;
    {
        ThMutexGuard rec(r->mutex);
        if (!Open(r)) {
            // Settled before it could register (an early time-out): the
            // node parks and runs again at once. A multi-wait's last call
            // decides for its own record.
            if (r->state == kRelaunchSettled) ScheduleSettled(r->qe);
            return noErr;
        }
        auto it = map_.find(key);
        if (it != map_.end()) {
            if (it->second.r != r) {
                if (!CountUp(r)) return mFullErr;
                replaced = it->second.r;
                it->second.r = r;
            }
            it->second.refnum = refnum;
        } else {
            if (!CountUp(r)) return mFullErr;
            try {
                map_.emplace(key, Registration{r, refnum});
            } catch (...) {
                CountDown(r);
                return mFullErr;
            }
            if (HObjListInsert(list_, key, INT32_MAX) != noErr) {
                map_.erase(key);
                CountDown(r);
                return mFullErr;
            }
        }
    }
    // One record mutex at a time (records may share the fallback mutex).
    if (replaced) {
        ThMutexGuard old(replaced->mutex);
        CountDown(replaced);
    }
    if (registered) *registered = true;
    return noErr;
}

int32_t SynchRec::WakeWithValue(const QvVariant& value, uint32_t word, uint32_t refnum) {
    if (SeenEmpty()) return 0;
    ThMutexGuard set(mutex_);
    std::vector<PlannedWake> plan;
    for (bool first = true;; first = false) {
        // Pass 1: a copy for each waiter up to the first consumer, before
        // anyone is settled.
        bool consumer = false;
        bool failed = false;
        try {
            int32_t n = ListCount(list_);
            plan.reserve(static_cast<size_t>(n));
            for (int32_t i = 0; i < n && !consumer; ++i) {
                auto it = map_.find(ListItem(list_, i));
                RelaunchData* r = it == map_.end() ? nullptr : it->second.r;
                bool waiting = false;
                if (r) {
                    ThMutexGuard rec(r->mutex);
                    waiting = Open(r);
                }
                if (!waiting) {
                    plan.push_back({nullptr, nullptr});
                    continue;
                }
                QvVariant* copy = NewCopy(value);
                if (!copy) {
                    failed = true;
                    break;
                }
                plan.push_back({r, copy});
                consumer = r->passOn == 0;
            }
        } catch (...) {
            failed = true;
        }
        if (failed) {
            DropCopies(plan);
            if (first) throw QVExcept(mFullErr, "no copy of the value for a waiter", kSrc, __LINE__);
            return 0;  // waiters were settled in an earlier round: the caller stores the value
        }
        // Pass 2: settle. Only a record waiting on several objects at once
        // can have been settled elsewhere since pass 1 (its mutex alone
        // guards it); when that was the consumer, another round offers the
        // value to the waiters behind it.
        bool consumed = false;
        bool lostConsumer = false;
        for (PlannedWake& p : plan) {
            RelaunchData* r = nullptr;
            PopFront(&r);
            QvVariant* copy = p.copy;
            p.copy = nullptr;
            if (r) {
                ThMutexGuard rec(r->mutex);
                CountDown(r);
                if (p.r == r && copy && Open(r)) {
                    r->value = copy;
                    r->sequence = word;
                    bool schedule = Settle(r, refnum, 0);
                    copy = nullptr;
                    consumed = r->passOn == 0;
                    if (schedule) ScheduleSettled(r->qe);
                } else if (p.r && p.r->passOn == 0) {
                    lostConsumer = true;
                }
            }
            if (copy) DestroyQvVariant(copy, kQvVariantFreeFlag);
        }
        plan.clear();
        if (consumed) return 1;
        if (!lostConsumer) return 0;
    }
}

bool SynchRec::SettleNext(uint32_t refnum, uint32_t noDelivery, uint32_t destroyed, bool writeDestroyed,
                          bool* consumer) {
    RelaunchData* r = nullptr;
    if (!PopFront(&r)) return false;
    *consumer = false;
    if (!r) return true;
    ThMutexGuard rec(r->mutex);
    CountDown(r);
    if (!Open(r)) return true;  // settled by another set
    if (writeDestroyed) r->destroyed = destroyed;
    bool schedule = Settle(r, refnum, noDelivery);
    *consumer = r->passOn == 0;
    if (schedule) ScheduleSettled(r->qe);
    return true;
}

int32_t SynchRec::WakeNext(uint32_t refnum) {
    if (SeenEmpty()) return 0;
    ThMutexGuard set(mutex_);
    bool consumer = false;
    while (SettleNext(refnum, 0, 0, false, &consumer))
        if (consumer) return 1;
    return 0;
}

void SynchRec::WakeAll(uint32_t flag, uint32_t refnum) {
    ThMutexGuard set(mutex_);
    bool consumer = false;
    while (SettleNext(refnum, flag, flag, true, &consumer)) {
    }
}

int32_t SynchRec::RemoveWaiter(uint32_t key, uint32_t refnum) {
    ThMutexGuard set(mutex_);
    if (!HObjListSearchDelete(list_, key)) return 0;
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    RelaunchData* r = it->second.r;
    map_.erase(it);
    ThMutexGuard rec(r->mutex);
    CountDown(r);
    if (!Open(r)) return 0;
    if (Settle(r, refnum, 1)) ScheduleSettled(r->qe);
    return 1;
}

void SynchRec::CancelWait(RelaunchData* r, uint32_t refnum) {
    ThMutexGuard set(mutex_);
    bool here = false;
    auto it = map_.find(r->key);
    if (it != map_.end() && it->second.r == r) {
        Forget(r->key);
        here = true;
    }
    CancelRecord(r, refnum, here);
}

void RelaunchCancel(RelaunchData* r, uint32_t refnum) { CancelRecord(r, refnum, false); }

void SynchRec::Withdraw(const VIDataSpace* ds) {
    ThMutexGuard set(mutex_);
    for (int32_t i = 0; i < ListCount(list_);) {
        uint32_t key = ListItem(list_, i);
        auto it = map_.find(key);
        RelaunchData* r = it == map_.end() ? nullptr : it->second.r;
        if (!r || !r->qe || r->qe->dataSpace != ds) {
            ++i;
            continue;
        }
        HObjListDelete(list_, i);
        map_.erase(it);
        ThMutexGuard rec(r->mutex);
        CountDown(r);
        if (Open(r)) Settle(r, r->refnum, 1);
    }
}

void SynchRec::SettleRefnum(uint32_t refnum) {
    ThMutexGuard set(mutex_);
    for (int32_t i = 0; i < ListCount(list_);) {
        auto it = map_.find(ListItem(list_, i));
        if (it == map_.end() || it->second.refnum != refnum) {
            ++i;
            continue;
        }
        RelaunchData* r = it->second.r;
        HObjListDelete(list_, i);
        map_.erase(it);
        ThMutexGuard rec(r->mutex);
        CountDown(r);
        if (!Open(r)) continue;
        r->destroyed = 1;
        if (Settle(r, refnum, 1)) ScheduleSettled(r->qe);
    }
}

int32_t SynchRec::WaiterCount() {
    ThMutexGuard set(mutex_);
    return ListCount(list_);
}
