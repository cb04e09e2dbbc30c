// Queues as compiled code sees them through their entries (666-675 and the
// relaunch records 651-654), on the test thread with no run queues: a random
// walk over three names and every capacity kind against a plain model, the
// entries' edge cases, the lifetime of units and refnums, and failed
// allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mgsource/cookie.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/variantdeque.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/mechunit_seam.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/exec/synchrec.h"
#include <thread>
#include <atomic>
#include <functional>
#include <memory>
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

#include <sys/mman.h>

namespace {

const TD* const kI32 = BuiltinTDs[3];
const TD* const kString = BuiltinTDs[15];

QvVariant IntValue(int32_t v) {
    QvVariant q;
    EXPECT_EQ(q.SetData(&v, kI32, false), noErr);
    return q;
}

// Gives -1 when there is no variant or no data in it. The tests queue no negative numbers, so -1
// cannot be mistaken for a delivered element. The variant stays with the caller.
int32_t IntOf(const QvVariant* v) {
    int32_t x = -1;
    if (v && v->data) memcpy(&x, v->data, sizeof x);
    return x;
}

// The int32 elements of an array handle (count, then the elements).
std::vector<int32_t> ArrayInts(UHandle h) {
    std::vector<int32_t> out;
    if (!h) return out;
    const int32_t* p = reinterpret_cast<const int32_t*>(*h);
    out.assign(p + 1, p + 1 + p[0]);
    return out;
}

// The elements of an array output, the handle freed.
std::vector<int32_t> TakeArray(UHandle* h) {
    // Nulling the caller's handle lets the same variable be passed to the next call, and makes a
    // second TakeArray on it return an empty vector.
    std::vector<int32_t> out = ArrayInts(*h);
    if (*h) DSDisposeHandle(*h);
    *h = nullptr;
    return out;
}

// Each test gets fresh factories. The variants start before them and end after them, since the
// queues hold variants; type_ is cleared before ExitQvVariants for the same reason. It is the
// int32 sample that the obtains pass as the element type.
class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitQvVariants();
        ASSERT_EQ(MechFactoryInit(), noErr);
        type_ = IntValue(0);
    }
    void TearDown() override {
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        type_.Clear();
        ExitQvVariants();
    }
    // An empty name is passed as a null handle and makes an unnamed queue. The outputs start at 7,
    // so a failed obtain that should give refnum 0 cannot pass by leaving them untouched. The name
    // handle stays with the caller and is freed here.
    uint32_t Obtain(const std::string& name, int32_t capacity = -1, MgErr want = noErr) {
        LStrHandle h = name.empty() ? nullptr : NewTestLStr(name);
        uint8_t created = 7;
        uint32_t refnum = 7;
        EXPECT_EQ(ObtainQueue(h, &type_, 1, &created, &refnum, capacity), want) << name;
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return refnum;
    }
    // The counts start at -1, which no queue can report, so an output the entry did not fill shows
    // up in the comparison.
    struct Status {
        int32_t readers = -1, writers = -1, count = -1;
        std::vector<int32_t> elements;
    };
    // Reads a queue without changing it: the elements come back as a separate array, which
    // TakeArray frees, and stay in the queue.
    Status StatusOf(uint32_t refnum) {
        Status s;
        UHandle a = nullptr;
        EXPECT_EQ(GetQueueStatus(refnum, nullptr, &s.readers, &s.writers, &s.count, &a, 1), noErr);
        s.elements = TakeArray(&a);
        return s;
    }
    QvVariant type_;
};

// ---- the random walk against a model ----

struct ModelUnit {
    std::string name;  // empty: unnamed
    int32_t capacity;
    std::deque<int32_t> elements;
    std::vector<int> readers, writers;  // records in arrival order
    // One entry for each obtain that made or found the unit. The unit dies when the last of them
    // is released, or at once by a forced release of a named one.
    std::vector<uint32_t> refnums;
    // Dead units stay in the vector with this cleared, so that the index kept in Node::unit goes
    // on naming the same unit.
    bool live = true;
};

// One node's record: what the engine holds and what the model expects.
struct Node {
    RelaunchData r = {};
    QvVariant element;  // a writer's own element, pointed at while it waits
    bool busy = false;
    bool immediate = false;  // never registered: the record stays as set up
    int unit = -1;
    bool inWriters = false;
    uint32_t via = 0;  // the refnum its operation came through
    // Expected once settled.
    bool settled = false;
    // Settle fills these from the model; after each step they are compared with the fields the
    // engine wrote into r.
    uint32_t noDelivery = 0, destroyed = 0, refnum = 0, sequence = 0;
    bool delivered = false;
    int32_t value = 0;
};

// The plain model: units with their elements and waiters, and the nodes whose records the engine
// works on. It owns the random generator, so a seed repeats a whole walk. The test calls the
// engine first, then applies the same operation here and compares the two.
class QueueModel {
  public:
    // The eight nodes are made once and the vector does not grow afterwards. The engine keeps
    // pointers to their records and elements while they wait, so a reallocation would leave it
    // with dangling ones.
    explicit QueueModel(uint32_t seed) : rng_(seed), nodes_(8) {}

    std::vector<ModelUnit> units;
    std::mt19937 rng_;
    std::vector<Node> nodes_;

    // Gives 0 to n - 1. n must be above 0, so callers make sure that the list they pick from is
    // not empty.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    // Gives -1 for a released refnum, which is how the walk knows that the entry should have
    // answered mgArgErr.
    int UnitOf(uint32_t refnum) const {
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].live)
                for (uint32_t r : units[i].refnums)
                    if (r == refnum) return static_cast<int>(i);
        return -1;
    }
    // Skips dead units, so a name whose queue is gone can be created anew, and unnamed ones, which
    // no obtain may find.
    int Named(const std::string& name) const {
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].live && !units[i].name.empty() && units[i].name == name) return static_cast<int>(i);
        return -1;
    }
    // Notes what the engine is expected to have written; the record itself is not touched here.
    // noDelivery 0 and destroyed 0 tell a writer to retry, while a reader with both at 0 has been
    // given a value.
    void Settle(int k, uint32_t refnum, uint32_t noDelivery, uint32_t destroyed) {
        Node& n = nodes_[static_cast<size_t>(k)];
        n.settled = true;
        n.refnum = refnum;
        n.noDelivery = noDelivery;
        n.destroyed = destroyed;
    }
    void SettleAll(std::vector<int>& set, uint32_t refnum, uint32_t flag) {
        for (int k : set) Settle(k, refnum, flag, flag);
        set.clear();
    }
    // Ends just the waits that came in through this refnum; those of other refnums on the same
    // unit keep their order. The index moves on only when nothing was erased, or the entry sliding
    // into the gap would be skipped.
    void SettleVia(std::vector<int>& set, uint32_t refnum) {
        for (size_t i = 0; i < set.size();) {
            if (nodes_[static_cast<size_t>(set[i])].via == refnum) {
                Settle(set[i], refnum, 1, 1);
                set.erase(set.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // A woken writer's element is not put into the queue for it. The writer leaves the list and
    // has to enqueue again, by which time another put may have taken the room.
    void WakeFirstWriter(ModelUnit& u, uint32_t refnum) {
        if (u.writers.empty()) return;
        Settle(u.writers.front(), refnum, 0, 0);
        u.writers.erase(u.writers.begin());
    }
};

TEST_F(QueueTest, RandomWalkMatchesAPlainModel) {
    ReportRecorder rec;
    for (uint32_t seed : {1u, 2u, 3u}) {
        QueueModel m(seed);
        std::vector<uint32_t> dead;
        const char* const kNames[] = {"a", "b", "c", ""};
        // Values count up, so each put in a walk carries a different number and a lost, doubled or
        // reordered element shows in the comparison.
        int32_t next = 1;
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            std::vector<uint32_t> live;
            for (const ModelUnit& u : m.units)
                if (u.live) live.insert(live.end(), u.refnums.begin(), u.refnums.end());
            // Mostly live refnums; now and then a released one.
            auto anyRefnum = [&]() -> uint32_t {
                // Picking from live needs at least one entry. The obtain branch below guarantees
                // it, as it is taken whenever live is empty.
                if (!dead.empty() && m.Pick(10) == 0) return dead[static_cast<size_t>(m.Pick(static_cast<int>(dead.size())))];
                return live[static_cast<size_t>(m.Pick(static_cast<int>(live.size())))];
            };
            // Stays -1 when all eight nodes wait. The put and take branches are then passed over
            // and their share of the draws, 20 to 79, falls through to the flush, which lets
            // waiting writers go.
            int freeNode = -1;
            for (size_t i = 0; i < m.nodes_.size(); ++i)
                if (!m.nodes_[i].busy) freeNode = static_cast<int>(i);
            int op = m.Pick(100);
            // With ten refnums live, a draw below 12 becomes a release instead, which keeps the
            // walk from piling up queues.
            if (live.empty() || (op < 12 && live.size() < 10)) {
                std::string name = kNames[m.Pick(4)];
                // Gives -2 to 2. Zero is a real capacity: such a queue stores nothing and can only
                // hand an element to a waiting reader.
                int32_t capacity = m.Pick(5) - 2;  // -2, -1: unbounded
                bool create = m.Pick(6) != 0;
                LStrHandle h = name.empty() ? nullptr : NewTestLStr(name);
                uint8_t created = 9;
                uint32_t refnum = 9;
                // 0x101 must create as 1 does in the other tests, and 0x102 must refuse an unknown
                // name as 0 does.
                MgErr err = ObtainQueue(h, &type_, create ? 0x101 : 0x102, &created, &refnum, capacity);
                if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
                // The lookup runs on the model as it stood before this obtain, so it tells whether
                // the engine had a queue of that name to find. An existing one is returned
                // whatever create says, and keeps its first capacity.
                int u = name.empty() ? -1 : m.Named(name);
                if (u >= 0) {
                    ASSERT_EQ(err, noErr);
                    EXPECT_EQ(created, 0);
                    m.units[static_cast<size_t>(u)].refnums.push_back(refnum);
                } else if (!create) {
                    ASSERT_EQ(err, mechNameNotFound);
                    EXPECT_EQ(refnum, 0u);
                    // Nothing was changed, so the step ends here without the comparison at the
                    // bottom.
                    continue;
                } else {
                    ASSERT_EQ(err, noErr);
                    EXPECT_EQ(created, 1);
                    ModelUnit mu;
                    mu.name = name;
                    mu.capacity = capacity;
                    mu.refnums.push_back(refnum);
                    m.units.push_back(mu);
                }
                EXPECT_NE(refnum, 0u);
                EXPECT_EQ(m.UnitOf(refnum), u >= 0 ? u : static_cast<int>(m.units.size()) - 1);
            } else if (op < 20) {
                uint32_t refnum = anyRefnum();
                bool force = m.Pick(3) == 0;
                UHandle a = nullptr;
                MgErr err = ReleaseQueue(refnum, force ? 0x201 : 0x200, &a, nullptr);
                std::vector<int32_t> got = TakeArray(&a);
                // The model still has the refnum at this point if it was live before the call; it
                // is taken out below.
                int u = m.UnitOf(refnum);
                if (u < 0) {
                    EXPECT_EQ(err, mgArgErr);
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                std::vector<uint32_t>& rs = mu.refnums;
                // Force ends all refnums of a named queue. An unnamed one has a single refnum, so
                // forcing its release comes to the same as the plain release in the else branch.
                if (force && !mu.name.empty()) {
                    dead.insert(dead.end(), rs.begin(), rs.end());
                    rs.clear();
                } else {
                    rs.erase(std::find(rs.begin(), rs.end(), refnum));
                    dead.push_back(refnum);
                }
                // With other refnums left, the queue lives on: no elements are handed back, and
                // only waits made through the released refnum end, readers and writers alike, as
                // destroyed.
                if (!rs.empty()) {
                    EXPECT_TRUE(got.empty());
                    m.SettleVia(mu.readers, refnum);
                    m.SettleVia(mu.writers, refnum);
                } else {
                    // The last refnum takes the queue with it. The remaining elements come back to
                    // the caller, readers end as destroyed, and writers are woken with both flags
                    // at 0. Each record carries the refnum of this release, whichever one it
                    // waited through.
                    EXPECT_EQ(got, std::vector<int32_t>(mu.elements.begin(), mu.elements.end()));
                    m.SettleAll(mu.writers, refnum, 0);
                    m.SettleAll(mu.readers, refnum, 1);
                    mu.live = false;
                }
            } else if (op < 50 && freeNode >= 0) {
                uint32_t refnum = anyRefnum();
                bool front = m.Pick(4) == 0;
                int32_t value = next++;
                Node& n = m.nodes_[static_cast<size_t>(freeNode)];
                // Clears the results of the node's last use. The element must sit in the node and
                // not in a local, since a waiting writer's record points at it until it is
                // settled.
                n = Node();
                n.element = IntValue(value);
                InitRelaunchData(&n.r, nullptr, static_cast<uint32_t>(freeNode) + 1, refnum, 0);
                n.busy = true;
                uint8_t retry = 9;
                MgErr err = (front ? EnqueueElementAtFront : EnqueueElement)(refnum, &n.element,
                                                                            n.r.key, &n.r, &retry);
                int u = m.UnitOf(refnum);
                if (u < 0) {
                    EXPECT_EQ(err, mgArgErr);
                    EXPECT_EQ(retry, 0);
                    // A refused call registers nothing, so the record must still be as
                    // InitRelaunchData left it.
                    n.immediate = true;
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                uint32_t end = front ? kQueueEndFront : kQueueEndBack;
                bool consumed = false;
                // A put first serves the waiting readers in order of arrival. A previewer (passOn
                // set) gets the value and lets it go on; the first dequeuer uses it up. With
                // preview, preview, dequeue, dequeue waiting, the first three get it and the
                // fourth keeps waiting.
                while (!mu.readers.empty() && !consumed) {
                    int k = mu.readers.front();
                    mu.readers.erase(mu.readers.begin());
                    Node& w = m.nodes_[static_cast<size_t>(k)];
                    m.Settle(k, refnum, 0, 0);
                    w.delivered = true;
                    w.value = value;
                    w.sequence = end;
                    consumed = w.r.passOn == 0;
                }
                // A negative capacity is unbounded, and with capacity 0 there is no room at any
                // time. A put that a dequeuer consumed needs no room, which is how such a queue
                // passes elements on.
                bool room = mu.capacity < 0 || static_cast<int32_t>(mu.elements.size()) < mu.capacity;
                if (consumed || room) {
                    EXPECT_EQ(retry, 0);
                    if (!consumed) {
                        if (front)
                            mu.elements.push_front(value);
                        else
                            mu.elements.push_back(value);
                    }
                    n.immediate = true;
                } else {
                    // retry 1 means that the node is parked. Its value stays out of the model's
                    // elements, since it enters the queue only when the node tries again.
                    EXPECT_EQ(retry, 1);
                    mu.writers.push_back(freeNode);
                    n.unit = u;
                    n.inWriters = true;
                    n.via = refnum;
                }
            } else if (op < 80 && freeNode >= 0) {
                uint32_t refnum = anyRefnum();
                bool preview = m.Pick(3) == 0;
                Node& n = m.nodes_[static_cast<size_t>(freeNode)];
                n = Node();
                InitRelaunchData(&n.r, nullptr, static_cast<uint32_t>(freeNode) + 1, refnum, preview ? 1 : 0);
                n.busy = true;
                uint8_t retry = 9;
                QvVariant* out = nullptr;
                MgErr err = (preview ? PreviewQueueElement : DequeueElement)(refnum, &out, n.r.key, &n.r, &retry);
                int u = m.UnitOf(refnum);
                if (u < 0) {
                    EXPECT_EQ(err, mgArgErr);
                    EXPECT_EQ(out, nullptr);
                    n.immediate = true;
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                // On an empty queue a preview parks just as a dequeue does; both then wait in one
                // list, in order of arrival.
                if (mu.elements.empty()) {
                    EXPECT_EQ(retry, 1);
                    EXPECT_EQ(out, nullptr);
                    mu.readers.push_back(freeNode);
                    n.unit = u;
                    n.via = refnum;
                } else {
                    EXPECT_EQ(retry, 0);
                    EXPECT_EQ(IntOf(out), mu.elements.front());
                    if (!preview) mu.elements.pop_front();
                    n.immediate = true;
                }
                // Runs for each accepted take: a dequeue has made room, and a reader that just
                // parked is someone to hand to. The model also wakes a writer after a preview that
                // freed no room, as the engine is expected to.
                m.WakeFirstWriter(mu, refnum);
                if (out) DisposeQvVariant(out);
            } else if (op < 86) {
                uint32_t refnum = anyRefnum();
                UHandle a = nullptr;
                MgErr err = FlushQueue(refnum, &a);
                std::vector<int32_t> got = TakeArray(&a);
                int u = m.UnitOf(refnum);
                if (u < 0) {
                    EXPECT_EQ(err, mgArgErr);
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                EXPECT_EQ(got, std::vector<int32_t>(mu.elements.begin(), mu.elements.end()));
                mu.elements.clear();
                // A flush makes room for several elements at once, so all the writers are woken to
                // retry, not just the first.
                m.SettleAll(mu.writers, refnum, 0);
            } else {
                // A cancel of some waiting node (a time-out).
                std::vector<int> waiting;
                for (size_t i = 0; i < m.nodes_.size(); ++i)
                    if (m.nodes_[i].busy && !m.nodes_[i].settled && !m.nodes_[i].immediate) waiting.push_back(static_cast<int>(i));
                if (waiting.empty()) continue;
                int k = waiting[static_cast<size_t>(m.Pick(static_cast<int>(waiting.size())))];
                Node& n = m.nodes_[static_cast<size_t>(k)];
                // Readers and writers are cancelled through different entries, so the node
                // remembers its side. A cancelled wait ends with noDelivery 1 and destroyed 0,
                // which tells a time-out from a release.
                EXPECT_EQ((n.inWriters ? CancelQueueEnqueueWait : CancelQueueWait)(&n.r), noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(n.unit)];
                std::vector<int>& set = n.inWriters ? mu.writers : mu.readers;
                set.erase(std::find(set.begin(), set.end(), k));
                m.Settle(k, n.via, 1, 0);
            }
            // Every record as the model has it; the settled ones retire.
            for (size_t i = 0; i < m.nodes_.size(); ++i) {
                Node& n = m.nodes_[i];
                if (!n.busy) continue;
                SCOPED_TRACE("node " + std::to_string(i));
                // An immediate node was never registered, so its record still says waiting
                // although its operation is over.
                ASSERT_EQ(n.r.state, n.settled ? kRelaunchSettled : kRelaunchWaiting);
                if (!n.settled && !n.immediate) continue;
                if (n.immediate) {
                    EXPECT_EQ(n.r.noDelivery + n.r.destroyed, 0u);
                } else {
                    EXPECT_EQ(n.r.noDelivery, n.noDelivery);
                    EXPECT_EQ(n.r.destroyed, n.destroyed);
                    EXPECT_EQ(n.r.refnum, n.refnum);
                    // A writer's value points at its own element and must not be disposed of as a
                    // variant; Clear below empties it. A reader's delivery is a variant of its own
                    // and is freed here.
                    if (n.inWriters) {
                        EXPECT_EQ(n.r.value, &n.element);
                    } else if (n.delivered) {
                        EXPECT_EQ(IntOf(n.r.value), n.value);
                        EXPECT_EQ(n.r.sequence, n.sequence);
                        DisposeQvVariant(n.r.value);
                    } else {
                        EXPECT_EQ(n.r.value, nullptr);
                    }
                }
                // Retiring the record frees its node for a later step, so settled nodes do not use
                // up the eight.
                DisposeRelaunchData(&n.r);
                n.element.Clear();
                n.busy = false;
            }
            // Each live queue is compared after each completed operation, not just the one
            // operated on, so an effect on another queue shows at the step that caused it.
            for (const ModelUnit& u : m.units) {
                if (!u.live) continue;
                Status s = StatusOf(u.refnums.front());
                EXPECT_EQ(s.readers, static_cast<int32_t>(u.readers.size()));
                EXPECT_EQ(s.writers, static_cast<int32_t>(u.writers.size()));
                EXPECT_EQ(s.elements, std::vector<int32_t>(u.elements.begin(), u.elements.end()));
                ASSERT_EQ(s.count, static_cast<int32_t>(u.elements.size()));
            }
            if (HasFatalFailure()) return;
        }
        // The exit releases whatever is left, settling the waiters.
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        // Nodes still busy here were parked when the factories went, and the dismantling must have
        // settled them all before their records are disposed of.
        for (Node& n : m.nodes_) {
            if (!n.busy) continue;
            EXPECT_EQ(n.r.state, kRelaunchSettled);
            DisposeRelaunchData(&n.r);
            n.element.Clear();
        }
        // The next seed, and TearDown after the last one, expect the factories to be there.
        ASSERT_EQ(MechFactoryInit(), noErr);
    }
}

// ---- several threads, replayed in the order of their sections ----

// Every operation below runs in exactly one unit mutex section; the seam
// stamps it, so that the model can replay all of them in that order.
std::atomic<uint32_t> gStamp{0};
// A call that did not run in exactly one section adds 100, a bad queue state adds 1, so the total
// hints at which of the two happened.
std::atomic<int> gBroken{0};  // a queue left with elements and waiting readers
// The hook runs on the thread that makes the call, so after the call the thread finds its own
// stamp here without a lock.
thread_local uint32_t tStamp = 0;
thread_local int tSections = 0;

// The stamp is drawn at the start of a section, where the unit's mutex keeps other operations on
// that queue out. Two operations on one queue are therefore numbered in the order they took
// effect. One counter serves both queues, which gives a single order for the whole replay.
void StampSection(MechRec* unit, int32_t phase) {
    if (phase == kMechSectionBegin) {
        tStamp = gStamp.fetch_add(1);
        ++tSections;
        return;
    }
    // (Room and waiting writers can be seen together: the writer a take
    // woke for the room has not retried yet. The replay checks the wakes.)
    if (unit->store->Size() > 0 && unit->readers->WaiterCount() > 0) gBroken++;
}

// The order matters: threads draw rng() % 6, which covers back to status. cancel comes last
// because it is not drawn but follows from a wait that ran out of patience.
enum class Op : uint8_t { back, front, take, peek, flush, status, cancel };

struct Done {
    uint32_t stamp = 0;
    int thread = 0, queue = 0;
    Op op = Op::status;
    int32_t value = 0;  // put
    MgErr err = 0;
    uint8_t retry = 0;
    int32_t out = -1;  // take
    std::vector<int32_t> elements;
    int32_t readers = 0, writers = 0, count = 0;
    // The index into this thread's ends vector. Together with the thread it names one wait, and a
    // cancel carries the number of the wait it gives up.
    int rec = -1;  // the wait it registered or cancelled
};

// What a wait ended with, as its thread read it.
struct WaitEnd {
    uint32_t noDelivery = 0, destroyed = 0, refnum = 0, sequence = 0;
    int32_t value = -1;  // a reader's delivery
};

TEST_F(QueueTest, SeveralThreadsReplayOnTheModelInTheirSectionsOrder) {
    ReportRecorder rec;  // obtaining outside a VI is reported
    // Capacity 1 makes writers block often; the unbounded queue has no waiting writers but long
    // runs of elements.
    constexpr int kThreads = 6, kOps = 1500;
    const int32_t kCapacity[2] = {1, -1};
    uint32_t q[2] = {Obtain("", kCapacity[0]), Obtain("", kCapacity[1])};
    gStamp = 0;
    gBroken = 0;
    // Set after the obtains, so that their sections draw no stamps: the replay expects the numbers
    // to start at 0 with the first logged operation.
    MechSetSectionHook(StampSection);
    // Both outer vectors have their full size before a thread starts. Each thread then appends to
    // its own inner vector, so the logs need no lock.
    std::vector<std::vector<Done>> logs(kThreads);
    std::vector<std::vector<WaitEnd>> ends(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t) + 11);
            std::vector<Done>& log = logs[static_cast<size_t>(t)];
            // One record and one element serve the thread for its whole run. That works because
            // each wait is settled or cancelled before the loop goes round.
            RelaunchData r = {};
            QvVariant element;
            for (int i = 0; i < kOps; ++i) {
                Done d;
                d.thread = t;
                d.queue = static_cast<int>(rng() % 2);
                uint32_t refnum = q[d.queue];
                d.op = static_cast<Op>(rng() % 6);
                tSections = 0;
                bool waits = false;
                if (d.op == Op::back || d.op == Op::front) {
                    // The thread sits above bit 20 and the step below it, so values do not
                    // collide: thread 2 at step 5 puts 2 * 1048576 + 5 = 2097157. The smallest is
                    // 0, which is why -1 can stand for no value.
                    d.value = (t << 20) | i;
                    element.SetData(&d.value, kI32, false);
                    InitRelaunchData(&r, nullptr, static_cast<uint32_t>(t) + 1, refnum, 0);
                    d.err = (d.op == Op::front ? EnqueueElementAtFront : EnqueueElement)(refnum, &element, r.key, &r,
                                                                                        &d.retry);
                    waits = true;
                } else if (d.op == Op::take || d.op == Op::peek) {
                    InitRelaunchData(&r, nullptr, static_cast<uint32_t>(t) + 1, refnum, d.op == Op::peek);
                    QvVariant* out = nullptr;
                    d.err = (d.op == Op::peek ? PreviewQueueElement : DequeueElement)(refnum, &out, r.key, &r,
                                                                                      &d.retry);
                    d.out = IntOf(out);
                    if (out) DisposeQvVariant(out);
                    waits = true;
                } else if (d.op == Op::flush) {
                    UHandle a = nullptr;
                    d.err = FlushQueue(refnum, &a);
                    d.elements = TakeArray(&a);
                } else {
                    UHandle a = nullptr;
                    d.err = GetQueueStatus(refnum, nullptr, &d.readers, &d.writers, &d.count, &a, 1);
                    d.elements = TakeArray(&a);
                }
                d.stamp = tStamp;
                if (tSections != 1) gBroken += 100;
                // The number is the place where this wait's end will be pushed further down, so it
                // is taken before the push.
                if (waits && d.retry == 1) d.rec = static_cast<int>(ends[static_cast<size_t>(t)].size());
                log.push_back(d);
                if (!waits) continue;
                if (d.retry == 1) {
                    // Waits a little for a wake, then gives up as a time-out does.
                    int patience = static_cast<int>(rng() % 200);
                    for (int spin = 0; spin < patience; ++spin) {
                        // Another thread may be settling the record at this moment, so the state
                        // is read under the record's own lock.
                        LockRelaunchData(&r);
                        bool settled = r.state == kRelaunchSettled;
                        UnlockRelaunchData(&r);
                        if (settled) break;
                        std::this_thread::yield();
                    }
                    LockRelaunchData(&r);
                    bool settled = r.state == kRelaunchSettled;
                    UnlockRelaunchData(&r);
                    // The record may still be settled between the unlock and the cancel. The
                    // cancel then finds the wait already gone, must answer noErr all the same, and
                    // leaves the delivery as it is.
                    if (!settled) {
                        Done c;
                        c.thread = t;
                        c.queue = d.queue;
                        c.op = Op::cancel;
                        c.rec = d.rec;
                        tSections = 0;
                        bool writer = d.op == Op::back || d.op == Op::front;
                        c.err = (writer ? CancelQueueEnqueueWait : CancelQueueWait)(&r);
                        c.stamp = tStamp;
                        if (tSections != 1) gBroken += 100;
                        log.push_back(c);
                    }
                    // By now the wait is over, by a wake or by the cancel, so the record can be
                    // read without its lock.
                    WaitEnd w;
                    w.noDelivery = r.noDelivery;
                    w.destroyed = r.destroyed;
                    w.refnum = r.refnum;
                    w.sequence = r.sequence;
                    // Only a reader's value is a delivery that has to be freed; a writer's record
                    // points at this thread's own element.
                    if (d.op == Op::take || d.op == Op::peek) {
                        w.value = IntOf(r.value);
                        if (r.value) DisposeQvVariant(r.value);
                    }
                    ends[static_cast<size_t>(t)].push_back(w);
                }
                DisposeRelaunchData(&r);
            }
            element.Clear();
        });
    }
    // The logs and the hook's counters are complete only after the joins, and the hook must stay
    // set until the last operation has run.
    for (std::thread& th : threads) th.join();
    MechSetSectionHook(nullptr);
    EXPECT_EQ(gBroken.load(), 0);

    // The replay.
    std::vector<Done> all;
    for (auto& log : logs) all.insert(all.end(), log.begin(), log.end());
    std::sort(all.begin(), all.end(), [](const Done& a, const Done& b) { return a.stamp < b.stamp; });
    struct Waiter {
        int thread, rec;
        bool peek;
    };
    struct Model {
        std::deque<int32_t> elements;
        std::vector<Waiter> readers, writers;
    } m[2];
    // Filled as the replay settles each wait, and compared with what the threads read once the
    // replay is through. destroyed stays 0, as no queue is released while the threads run.
    std::map<std::pair<int, int>, WaitEnd> expected;
    auto settle = [&](const Waiter& w, uint32_t refnum, uint32_t noDelivery, int32_t value, uint32_t sequence) {
        WaitEnd e;
        e.noDelivery = noDelivery;
        e.refnum = refnum;
        e.value = value;
        e.sequence = sequence;
        expected[{w.thread, w.rec}] = e;
    };
    for (size_t i = 0; i < all.size(); ++i) {
        const Done& d = all[i];
        SCOPED_TRACE("stamp " + std::to_string(d.stamp) + " thread " + std::to_string(d.thread));
        // The sorted stamps must run 0, 1, 2 without a gap or a repeat. A gap would mean a section
        // that no log entry accounts for, and the replay would go wrong from there.
        ASSERT_EQ(d.stamp, i);
        Model& mq = m[d.queue];
        uint32_t refnum = q[d.queue];
        ASSERT_EQ(d.err, noErr);
        switch (d.op) {
            case Op::back:
            case Op::front: {
                bool consumed = false;
                uint32_t end = d.op == Op::front ? kQueueEndFront : kQueueEndBack;
                // The same hand-over rule as in the random walk: peeks get the value and let it
                // through, the first take consumes it.
                while (!mq.readers.empty() && !consumed) {
                    Waiter w = mq.readers.front();
                    mq.readers.erase(mq.readers.begin());
                    settle(w, refnum, 0, d.value, end);
                    consumed = !w.peek;
                }
                int32_t cap = kCapacity[d.queue];
                if (consumed || cap < 0 || static_cast<int32_t>(mq.elements.size()) < cap) {
                    ASSERT_EQ(d.retry, 0);
                    if (!consumed) {
                        if (d.op == Op::front)
                            mq.elements.push_front(d.value);
                        else
                            mq.elements.push_back(d.value);
                    }
                } else {
                    ASSERT_EQ(d.retry, 1);
                    mq.writers.push_back({d.thread, d.rec, false});
                }
                break;
            }
            case Op::take:
            case Op::peek:
                if (mq.elements.empty()) {
                    ASSERT_EQ(d.retry, 1);
                    mq.readers.push_back({d.thread, d.rec, d.op == Op::peek});
                } else {
                    ASSERT_EQ(d.retry, 0);
                    ASSERT_EQ(d.out, mq.elements.front());
                    if (d.op == Op::take) mq.elements.pop_front();
                }
                // Taken outside the if, since a take or peek that found nothing and parked has to
                // wake a writer too.
                if (!mq.writers.empty()) {
                    settle(mq.writers.front(), refnum, 0, -1, 0);
                    mq.writers.erase(mq.writers.begin());
                }
                break;
            case Op::flush:
                ASSERT_EQ(d.elements, std::vector<int32_t>(mq.elements.begin(), mq.elements.end()));
                mq.elements.clear();
                for (const Waiter& w : mq.writers) settle(w, refnum, 0, -1, 0);
                mq.writers.clear();
                break;
            case Op::status:
                ASSERT_EQ(d.readers, static_cast<int32_t>(mq.readers.size()));
                ASSERT_EQ(d.writers, static_cast<int32_t>(mq.writers.size()));
                ASSERT_EQ(d.elements, std::vector<int32_t>(mq.elements.begin(), mq.elements.end()));
                break;
            case Op::cancel:
                // The wait may be in neither list, when an earlier section has settled it already.
                // The late cancel then changes nothing, and the first outcome stands.
                for (auto* set : {&mq.readers, &mq.writers})
                    for (size_t k = 0; k < set->size(); ++k)
                        if ((*set)[k].thread == d.thread && (*set)[k].rec == d.rec) {
                            settle((*set)[k], refnum, 1, -1, 0);
                            set->erase(set->begin() + static_cast<long>(k));
                            break;
                        }
                break;
        }
    }
    // Every wait ended as the model settled it (a cancel that came late
    // leaves the delivery in place).
    for (int t = 0; t < kThreads; ++t) {
        for (size_t k = 0; k < ends[static_cast<size_t>(t)].size(); ++k) {
            SCOPED_TRACE("thread " + std::to_string(t) + " wait " + std::to_string(k));
            auto it = expected.find({t, static_cast<int>(k)});
            // A wait without an expected end would be one that its thread saw finish but no
            // operation in the replay settled or cancelled.
            ASSERT_NE(it, expected.end());
            const WaitEnd& got = ends[static_cast<size_t>(t)][k];
            EXPECT_EQ(got.noDelivery, it->second.noDelivery);
            EXPECT_EQ(got.destroyed, 0u);
            EXPECT_EQ(got.refnum, it->second.refnum);
            // Writers and cancelled waits are expected to have -1 here, so the value and the
            // sequence are compared for deliveries only. 0 counts as a delivery: it is the value
            // of thread 0 at step 0.
            if (it->second.value >= 0) {
                EXPECT_EQ(got.value, it->second.value);
                EXPECT_EQ(got.sequence, it->second.sequence);
            }
        }
    }
}

// ---- the entries' edge cases ----

// A node's record for one wait, its mutex gone with it.
struct Wait {
    RelaunchData r = {};
    QvVariant element;
    uint8_t retry = 9;
    QvVariant* out = nullptr;
    // passOn chooses between the two takes in Dequeue below. qe is the queue element tied to the
    // record; most tests leave it null, as they have no run queue to schedule on.
    Wait(uint32_t key, uint32_t refnum, uint32_t passOn = 0, QElement* qe = nullptr) {
        InitRelaunchData(&r, qe, key, refnum, passOn);
    }
    // Frees what the wait received: out from a take that succeeded at once, r.value from a
    // delivery while parked. A writer's r.value is the address of its own element, which the
    // member's destructor handles. A record still registered must be settled or cancelled before
    // this runs.
    ~Wait() {
        if (out) DisposeQvVariant(out);
        if (r.value && r.value != &element) DisposeQvVariant(r.value);
        DisposeRelaunchData(&r);
    }
    MgErr Enqueue(uint32_t refnum, int32_t v, bool front = false) {
        element = IntValue(v);
        return Put(refnum, front);
    }
    // The element already set (nothing allocated here).
    MgErr Put(uint32_t refnum, bool front = false) {
        // Passes the address of the member element, so the Wait must not move while it is parked.
        return (front ? EnqueueElementAtFront : EnqueueElement)(refnum, &element, r.key, &r, &retry);
    }
    MgErr Dequeue(uint32_t refnum) {
        return (r.passOn ? PreviewQueueElement : DequeueElement)(refnum, &out, r.key, &r, &retry);
    }
    // A node woken to retry sets its record up again.
    void Again() {
        // The three values are saved before the record is disposed of and then set up again. The
        // queue element is not carried over, so the new record has none.
        uint32_t key = r.key, refnum = r.refnum, passOn = r.passOn;
        DisposeRelaunchData(&r);
        InitRelaunchData(&r, nullptr, key, refnum, passOn);
    }
};

TEST_F(QueueTest, EntriesAnswerTheirEdgeCases) {
    ReportRecorder rec;
    // Names: 255 bytes kept whole, 256 refused, case and an inner NUL.
    std::string long255(255, 'n'), long256(256, 'n');
    uint32_t q255 = Obtain(long255);
    Obtain(long256, -1, mgArgErr);
    uint32_t lower = Obtain("name"), upper = Obtain("NAME");
    // The length of 9 keeps the NUL and the tail in the string passed in; the name reported back
    // ends before the NUL.
    uint32_t cut = Obtain(std::string("name\0tail", 9));
    EXPECT_NE(lower, upper);
    LStrHandle nameOut = nullptr;
    int32_t readers = -1;
    // A null output pointer means that the value is not wanted, and the call still succeeds.
    ASSERT_EQ(GetQueueStatus(cut, &nameOut, &readers, nullptr, nullptr, nullptr, 0), noErr);
    EXPECT_EQ(TestLStrText(nameOut), "name");
    EXPECT_EQ(readers, 0);
    ASSERT_EQ(GetQueueStatus(q255, &nameOut, nullptr, nullptr, nullptr, nullptr, 0), noErr);
    EXPECT_EQ(TestLStrText(nameOut), long255);
    // Empty names make a new unnamed queue every time, never found again.
    uint32_t u1 = Obtain(""), u2 = Obtain("");
    EXPECT_NE(u1, u2);
    ASSERT_EQ(GetQueueStatus(u1, &nameOut, nullptr, nullptr, nullptr, nullptr, 0), noErr);
    EXPECT_EQ(TestLStrText(nameOut), "");
    DSDisposeHandle(reinterpret_cast<UHandle>(nameOut));
    LStrHandle empty = NewTestLStr("");
    uint8_t created = 7;
    uint32_t refnum = 7;
    // A handle with no characters counts as no name, just like a null one. With nothing to look up
    // and no permission to create, the answer is mechNameNotFound and both outputs are cleared.
    EXPECT_EQ(ObtainQueue(empty, &type_, 0, &created, &refnum, -1), mechNameNotFound);
    EXPECT_EQ(refnum, 0u);
    EXPECT_EQ(created, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(empty));

    // Another element type: 1094 at obtain and at enqueue; an empty queue
    // takes any type.
    QvVariant text;
    LStrHandle s = NewTestLStr("x");
    ASSERT_EQ(text.SetData(&s, kString, false), noErr);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    LStrHandle h = NewTestLStr("name");
    EXPECT_EQ(ObtainQueue(h, &text, 1, &created, &refnum, -1), mechTypeMismatch);
    EXPECT_EQ(refnum, 0u);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    {
        Wait a(1, lower), b(2, lower);
        // The queue was obtained for int32 but is empty, so the string goes in. From then on its
        // content decides, and the int32 put below is the one refused.
        ASSERT_EQ(EnqueueElement(lower, &text, 1, &a.r, &a.retry), noErr);
        EXPECT_EQ(b.Enqueue(lower, 5), mechTypeMismatch);
        EXPECT_EQ(b.retry, 0);
        EXPECT_EQ(StatusOf(lower).count, 1);
    }

    // Refnum 0: 1 everywhere, the record's flags cleared all the same.
    {
        Wait w(1, 0);
        // Set beforehand to show that a refused call clears both flags; otherwise a node could
        // take the marks of an earlier wait for its own.
        w.r.noDelivery = w.r.destroyed = 1;
        EXPECT_EQ(w.Enqueue(0, 1), mgArgErr);
        EXPECT_EQ(w.r.noDelivery + w.r.destroyed, 0u);
        w.r.noDelivery = w.r.destroyed = 1;
        EXPECT_EQ(w.Dequeue(0), mgArgErr);
        EXPECT_EQ(w.r.noDelivery + w.r.destroyed, 0u);
        EXPECT_EQ(FlushQueue(0, nullptr), mgArgErr);
        EXPECT_EQ(ReleaseQueue(0, 0, nullptr, nullptr), mgArgErr);
        EXPECT_EQ(CancelQueueWait(&w.r), mgArgErr);
    }
    // Null outputs where a wait may start: 1, nothing registered.
    {
        Wait w(1, upper);
        EXPECT_EQ(DequeueElement(upper, nullptr, 1, &w.r, &w.retry), mgArgErr);
        EXPECT_EQ(DequeueElement(upper, &w.out, 1, nullptr, &w.retry), mgArgErr);
        EXPECT_EQ(DequeueElement(upper, &w.out, 1, &w.r, nullptr), mgArgErr);
        EXPECT_EQ(EnqueueElement(upper, nullptr, 1, &w.r, &w.retry), mgArgErr);
        // Had one of the refused calls registered, the queue would be left with a reader whose
        // record goes away with w at the end of this block.
        EXPECT_EQ(StatusOf(upper).readers, 0);
    }
    // A released refnum: 1 from every entry, status as the validity test.
    ASSERT_EQ(ReleaseQueue(upper, 0, nullptr, nullptr), noErr);
    {
        Wait w(1, upper);
        EXPECT_EQ(w.Enqueue(upper, 1), mgArgErr);
        EXPECT_EQ(w.Dequeue(upper), mgArgErr);
        EXPECT_EQ(FlushQueue(upper, nullptr), mgArgErr);
        EXPECT_EQ(ReleaseQueue(upper, 0, nullptr, nullptr), mgArgErr);
        // With no outputs asked for, the call only answers whether the refnum is valid, and must
        // agree with QueueRefnumIsValid.
        EXPECT_EQ(GetQueueStatus(upper, nullptr, nullptr, nullptr, nullptr, nullptr, 0), mgArgErr);
        EXPECT_EQ(GetQueueStatus(lower, nullptr, nullptr, nullptr, nullptr, nullptr, 0), noErr);
        EXPECT_EQ(QueueRefnumIsValid(upper), 0);
        EXPECT_EQ(QueueRefnumIsValid(lower), 1);
    }
    text.Clear();
}

TEST_F(QueueTest, WithoutTheFactoryObtainsAnswer42AndTheRest1) {
    ReportRecorder rec;
    uint32_t q = Obtain("q");
    NotifierFactoryDismantle(0);
    QueueFactoryDismantle(0);
    EXPECT_TRUE(rec.Saw("QueueFactoryDismantle"));
    uint8_t created = 7;
    uint32_t refnum = 7;
    // Only the obtain has an answer of its own for a factory that is not there. The other entries
    // treat the old refnum as any invalid one.
    EXPECT_EQ(ObtainQueue(nullptr, &type_, 1, &created, &refnum, -1), 42);
    EXPECT_TRUE(rec.Saw("queuemechfactory not initialized. Why?"));
    Wait w(1, q);
    EXPECT_EQ(w.Enqueue(q, 1), mgArgErr);
    EXPECT_EQ(w.Dequeue(q), mgArgErr);
    EXPECT_EQ(FlushQueue(q, nullptr), mgArgErr);
    EXPECT_EQ(ReleaseQueue(q, 0, nullptr, nullptr), mgArgErr);
    EXPECT_EQ(GetQueueStatus(q, nullptr, nullptr, nullptr, nullptr, nullptr, 0), mgArgErr);
    EXPECT_EQ(CancelQueueWait(&w.r), mgArgErr);
    EXPECT_EQ(QueueAutoCleanup(q), mgArgErr);
    // A second start-up after the first reports and changes nothing.
    ASSERT_EQ(MechFactoryInit(), noErr);
    // The pointer is kept to show that the repeated start-up did not replace the factory.
    QueueMechFactory* f = QueueFactory();
    EXPECT_EQ(MechFactoryInit(), noErr);
    EXPECT_TRUE(rec.Saw("initializing twice???"));
    EXPECT_EQ(QueueFactory(), f);
}

// Only takes wake writers: a take that registers while writers wait wakes
// the first, so no writer waits with room or with a reader to hand to.
TEST_F(QueueTest, BlockedWritersAllComplete) {
    ReportRecorder rec;  // obtaining outside a VI is reported
    // Capacity 0, the writer first: it waits, the dequeuer's registration
    // wakes it, and its retry hands the element over.
    uint32_t zero = Obtain("", 0);
    Wait w(1, zero), d(2, zero);
    ASSERT_EQ(w.Enqueue(zero, 10), noErr);
    EXPECT_EQ(w.retry, 1);
    ASSERT_EQ(d.Dequeue(zero), noErr);
    EXPECT_EQ(d.retry, 1);
    EXPECT_EQ(w.r.state, kRelaunchSettled);
    // Settled with noDelivery 0 tells the writer to try again, unlike a time-out or a release,
    // which set it to 1.
    EXPECT_EQ(w.r.noDelivery, 0u);
    w.Again();
    ASSERT_EQ(w.Enqueue(zero, 10), noErr);
    EXPECT_EQ(w.retry, 0);
    EXPECT_EQ(d.r.state, kRelaunchSettled);
    // The dequeuer was parked, so its element arrives in the record and not in out. The count
    // stays 0, since the value went from one node to the other.
    EXPECT_EQ(IntOf(d.r.value), 10);
    EXPECT_EQ(StatusOf(zero).count, 0);

    // Capacity 1, full, W1 and W2 waiting: a take wakes W1; a second
    // taker waits and wakes W2; W1 hands to it, W2 finds room.
    uint32_t one = Obtain("", 1);
    Wait first(1, one), w1(2, one), w2(3, one), t1(4, one), t2(5, one);
    ASSERT_EQ(first.Enqueue(one, 1), noErr);
    ASSERT_EQ(w1.Enqueue(one, 2), noErr);
    ASSERT_EQ(w2.Enqueue(one, 3), noErr);
    // A call writes 0 or 1 over the initial 9, so a sum of 2 means that both writers are parked.
    EXPECT_EQ(w1.retry + w2.retry, 2);
    ASSERT_EQ(t1.Dequeue(one), noErr);
    EXPECT_EQ(IntOf(t1.out), 1);
    EXPECT_EQ(w1.r.state, kRelaunchSettled);
    ASSERT_EQ(t2.Dequeue(one), noErr);
    EXPECT_EQ(t2.retry, 1);
    EXPECT_EQ(w2.r.state, kRelaunchSettled);
    w1.Again();
    w2.Again();
    // The order of the retries decides the result. w1 finds t2 waiting and hands it 2, which
    // leaves the queue empty, so w2 can store 3 in the only place. Neither parks again.
    ASSERT_EQ(w1.Enqueue(one, 2), noErr);
    ASSERT_EQ(w2.Enqueue(one, 3), noErr);
    EXPECT_EQ(w1.retry + w2.retry, 0);
    EXPECT_EQ(IntOf(t2.r.value), 2);
    Status st = StatusOf(one);
    EXPECT_EQ(st.elements, std::vector<int32_t>{3});
    EXPECT_EQ(st.writers, 0);
}

// ---- lifetime ----

std::atomic<int> gHeld{0};
std::atomic<bool> gLetGo{false};
// Keeps an operation inside the engine until the test lets go. gHeld tells the test that the
// operation has got there, so nothing depends on timing.
void HoldOperation(MechRec*) {
    gHeld.store(1);
    while (!gLetGo.load()) std::this_thread::yield();
}

TEST_F(QueueTest, AnOperationInProgressOutlivesTheLastRelease) {
    ReportRecorder rec;
    uint32_t q = Obtain("");
    gHeld = 0;
    gLetGo = false;
    MechSetAccessHook(HoldOperation);
    MgErr seen = -1;
    std::thread op([&] { seen = GetQueueStatus(q, nullptr, nullptr, nullptr, nullptr, nullptr, 0); });
    while (!gHeld.load()) std::this_thread::yield();
    // Taken off while the other thread is still inside the hook. The release below runs on this
    // thread and would otherwise stop in the same place, with nobody left to set gLetGo.
    MechSetAccessHook(nullptr);
    ASSERT_EQ(ReleaseQueue(q, 0, nullptr, nullptr), noErr);
    // The operation in progress still holds the unit, so the release destroys the queue but its
    // memory has to stay until the operation leaves. The report of the deletion appears after the
    // join.
    EXPECT_FALSE(rec.Saw("queue/notifier unit deleted"));
    gLetGo = true;
    op.join();
    EXPECT_EQ(seen, mgArgErr);  // it found the unit destroyed
    EXPECT_TRUE(rec.Saw("queue/notifier unit deleted"));
}

TEST_F(QueueTest, SharedQueueEndsOnlyTheWaitsOfTheReleasedRefnum) {
    ReportRecorder rec;
    uint32_t mine = Obtain("shared"), theirs = Obtain("shared");
    Wait a(1, mine), b(2, theirs), writer(3, theirs);
    ASSERT_EQ(a.Dequeue(mine), noErr);
    ASSERT_EQ(b.Dequeue(theirs), noErr);
    // What the clean-up table runs when the first VI stops.
    ASSERT_EQ(QueueAutoCleanup(mine), noErr);
    EXPECT_TRUE(rec.Saw("Automatic cleanup refnum"));
    EXPECT_EQ(a.r.state, kRelaunchSettled);
    EXPECT_EQ(a.r.noDelivery, 1u);
    EXPECT_EQ(a.r.destroyed, 1u);
    EXPECT_EQ(a.r.refnum, mine);
    // This reader came in through the other refnum, so it keeps waiting and can still be served by
    // the put that follows.
    EXPECT_EQ(b.r.state, kRelaunchWaiting);
    ASSERT_EQ(writer.Enqueue(theirs, 4), noErr);
    EXPECT_EQ(IntOf(b.r.value), 4);

    // A forced release through one refnum kills all of them and returns
    // the elements; the waiting reader is settled destroyed.
    uint32_t r1 = Obtain("forced"), r2 = Obtain("forced"), r3 = Obtain("forced");
    Wait put(1, r1);
    // One Wait can make both puts because the queue is unbounded: neither registers, so the record
    // is free again after each call.
    ASSERT_EQ(put.Enqueue(r1, 7), noErr);
    ASSERT_EQ(put.Enqueue(r1, 8), noErr);
    UHandle a2 = nullptr;
    LStrHandle name = nullptr;
    ASSERT_EQ(ReleaseQueue(r2, 1, &a2, &name), noErr);
    EXPECT_EQ(TakeArray(&a2), (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(TestLStrText(name), "forced");
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    for (uint32_t r : {r1, r2, r3}) EXPECT_EQ(QueueRefnumIsValid(r), 0);
    // A forced release frees the name. Obtaining it again makes a new queue whose refnum must
    // differ from the old one, or stale refnums would reach it.
    EXPECT_EQ(Obtain("forced") == r1, false);
}

TEST_F(QueueTest, AWithdrawnDataSpaceIsReachedByNothing) {
    ReportRecorder rec;  // obtaining outside a VI is reported
    alignas(8) static uint8_t dsBytes[64];
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(dsBytes);
    uint32_t qa = Obtain(""), qb = Obtain("", 0);
    // The records and their queue element are on the heap, so that they can be freed halfway
    // through the test while the queues live on.
    auto* qe = new QElement();
    qe->dataSpace = ds;
    auto* reader = new Wait(1, qa, 0, qe);
    auto* writer = new Wait(2, qb, 0, qe);
    // Its data space is null, so the withdrawal must pass over the reader that uses it, although
    // that reader waits on the same queue.
    QElement other = {};
    Wait stays(3, qa, 0, &other);
    ASSERT_EQ(reader->Dequeue(qa), noErr);
    ASSERT_EQ(stays.Dequeue(qa), noErr);
    ASSERT_EQ(writer->Enqueue(qb, 1), noErr);
    ASSERT_EQ(reader->retry + stays.retry + writer->retry, 3);
    // Both queues are searched, readers as well as writers. After this call the engine may hold no
    // pointer to a record tied to ds, which is what allows the deletes below.
    MechWithdrawDataSpace(ds);
    // Settled as removed, and scheduled by nobody: the reset requeues.
    EXPECT_EQ(reader->r.state, kRelaunchSettled);
    EXPECT_EQ(reader->r.noDelivery, 1u);
    EXPECT_EQ(writer->r.state, kRelaunchSettled);
    EXPECT_EQ(StatusOf(qa).readers, 1);
    EXPECT_EQ(StatusOf(qb).writers, 0);
    EXPECT_EQ(stays.r.state, kRelaunchWaiting);
    delete reader;
    delete writer;
    delete qe;
    // Freed records are never touched again (the sanitizer build shows it).
    Wait late(4, qa);
    ASSERT_EQ(late.Enqueue(qa, 4), noErr);
    EXPECT_EQ(stays.r.state, kRelaunchSettled);
    EXPECT_EQ(IntOf(stays.r.value), 4);
    // A take on this queue would wake its first waiting writer. The only one was freed, so the
    // taker just parks.
    Wait taker(5, qb);
    ASSERT_EQ(taker.Dequeue(qb), noErr);
    EXPECT_EQ(taker.retry, 1);
    // taker is still registered, and its record goes at the end of the test. The release settles
    // it first; otherwise TearDown would settle a record that no longer exists.
    ASSERT_EQ(ReleaseQueue(qb, 0, nullptr, nullptr), noErr);  // before the record goes
    EXPECT_EQ(taker.r.destroyed, 1u);
}

// ---- failed allocations ----

// Runs act with the Nth allocation failing (operator new too), for every N
// until it succeeds; check reads the outcome outside the failing zone.
void EveryFailure(const std::function<void()>& setup, const std::function<MgErr()>& act,
                  const std::function<void(MgErr)>& check) {
    // n is the number of allocations that succeed before the first failure: round 0 fails at once,
    // round 1 at the second, and so on. Each failure point of act is reached in turn, and the
    // first round with enough allocations ends the loop.
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE("allocations let through " + std::to_string(n));
        // Setup runs with memory available and must restore the same starting state each time,
        // whatever the failed round before left behind.
        setup();
        MgErr err;
        {
            NoMemory fail(n, kNoMemoryNewToo);
            err = act();
        }
        // Running out of memory may surface as mFullErr only, also where operator new was the one
        // to fail.
        EXPECT_TRUE(err == noErr || err == mFullErr) << err;
        check(err);
        if (::testing::Test::HasFailure() || err == noErr) return;
    }
    ADD_FAILURE() << "never succeeded";
}

// (No report recorder here: it would allocate inside the failing zone.)
TEST_F(QueueTest, FailedAllocationsLeaveNothingHalfDone) {
    // Obtains without the clean-up registration, which needs a VI (and would
    // report it).
    auto obtain = [&](const std::string& text, int32_t capacity) {
        LStrHandle h = text.empty() ? nullptr : NewTestLStr(text);
        uint32_t refnum = 0;
        EXPECT_EQ(_GenObtain(h, &type_, 1, nullptr, &refnum, QueueFactory(), nullptr, capacity), noErr);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return refnum;
    };
    // Start-up: both factories or neither.
    EveryFailure(
        [] {
            NotifierFactoryDismantle(0);
            QueueFactoryDismantle(0);
        },
        [] { return MechFactoryInit(); },
        [](MgErr err) {
            // The pointers are compared with the result, so a start-up that failed after making
            // one factory must have taken it down again.
            EXPECT_EQ(QueueFactory() != nullptr, err == noErr);
            EXPECT_EQ(NotifierFactory() != nullptr, err == noErr);
        });
    // Obtains, new and existing: a refnum or nothing registered.
    uint32_t got = 0;
    LStrHandle name = NewTestLStr("n");
    for (bool existing : {false, true}) {
        EveryFailure(
            [&] {
                if (!existing && got) ReleaseQueue(got, 0, nullptr, nullptr);
                got = 0;
            },
            [&] {
                // Without the clean-up registration, which needs a VI.
                uint8_t created = 0;
                return _GenObtain(name, &type_, 1, &created, &got, QueueFactory(), nullptr, 1);
            },
            [&](MgErr err) {
                EXPECT_EQ(got != 0, err == noErr);
                EXPECT_EQ(QueueRefnumIsValid(got), err == noErr ? 1 : 0);
                // A failed obtain must not leave a half-made queue under the name. Looking it up
                // without permission to create would find one.
                if (err != noErr && !existing) {
                    LStrHandle h = NewTestLStr("n");
                    uint32_t r = 0;
                    EXPECT_EQ(ObtainQueue(h, &type_, 0, nullptr, &r, 1), mechNameNotFound);
                    DSDisposeHandle(reinterpret_cast<UHandle>(h));
                }
            });
        if (!existing) obtain("n", -1);  // the one the second round finds
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    uint32_t q = obtain("", 1);
    // A put that must register as a writer.
    Wait fill(1, q);
    // Takes the only place, so that the put under test has to register as a writer and make
    // whatever that needs.
    ASSERT_EQ(fill.Enqueue(q, 1), noErr);
    std::unique_ptr<Wait> w;
    EveryFailure(
        [&] {
            w = std::make_unique<Wait>(2, q);
            // The element is made here with memory available and act uses Put, so the failures
            // fall on the engine's allocations and not on the test's own.
            w->element = IntValue(2);
        },
        [&] { return w->Put(q); },
                 [&](MgErr err) {
                     EXPECT_EQ(StatusOf(q).writers, err == noErr ? 1 : 0);
                     EXPECT_EQ(w->r.state, kRelaunchWaiting);
                 });
    // The flush wakes the parked writer, so the queue no longer points at the record that the next
    // line frees.
    ASSERT_EQ(FlushQueue(q, nullptr), noErr);
    w.reset();
    // A put waking two previewers and a dequeuer: all three or none.
    uint32_t u = obtain("", -1);
    std::vector<std::unique_ptr<Wait>> readers;
    EveryFailure(
        [&] {
            readers.clear();
            for (uint32_t k = 1; k <= 3; ++k) {
                // The first two readers preview and the third dequeues, so one put has to deliver
                // to all three and needs a value for each.
                readers.push_back(std::make_unique<Wait>(k, u, k < 3 ? 1 : 0));
                readers.back()->Dequeue(u);
            }
            w = std::make_unique<Wait>(9, u);
            w->element = IntValue(5);
        },
        [&] { return w->Put(u); },
        [&](MgErr err) {
            for (auto& r : readers) {
                // If a later copy cannot be made, the earlier readers must not have been settled
                // either: after a failure all three still wait and the queue is empty, as before
                // the put.
                EXPECT_EQ(r->r.state, err == noErr ? kRelaunchSettled : kRelaunchWaiting);
                EXPECT_EQ(IntOf(r->r.value), err == noErr ? 5 : -1);
            }
            Status st = StatusOf(u);
            EXPECT_EQ(st.readers, err == noErr ? 0 : 3);
            EXPECT_EQ(st.count, 0);
            // Takes the readers that still wait off the queue before the next round frees their
            // records. After a success they are settled already.
            for (auto& r : readers) CancelQueueWait(&r->r);
        });
    // A take, and the arrays of flush and status: the elements stay put
    // when they cannot be handed over.
    std::unique_ptr<Wait> t;
    EveryFailure(
        [&] {
            // A failed round leaves both elements behind, so the queue is emptied before 1 and 2
            // are put in again.
            FlushQueue(u, nullptr);
            Wait p(1, u);
            p.Enqueue(u, 1);
            p.Enqueue(u, 2);
            t = std::make_unique<Wait>(2, u);
        },
        [&] { return t->Dequeue(u); },
        [&](MgErr err) {
            EXPECT_EQ(t->out != nullptr, err == noErr);
            EXPECT_EQ(StatusOf(u).count, err == noErr ? 1 : 2);
        });
    UHandle arr = nullptr;
    // No setup is needed: a failed flush must keep the element, so the next round finds it still
    // there. The element is 2, because the take that succeeded above removed 1.
    EveryFailure([&] {}, [&] { return FlushQueue(u, &arr); },
                 [&](MgErr err) {
                     EXPECT_EQ(ArrayInts(arr), err == noErr ? std::vector<int32_t>{2} : std::vector<int32_t>{});
                     EXPECT_EQ(StatusOf(u).count, err == noErr ? 0 : 1);
                     TakeArray(&arr);
                 });
    Wait p(3, u);
    p.Enqueue(u, 3);
    EveryFailure([&] {}, [&] { return GetQueueStatus(u, nullptr, nullptr, nullptr, nullptr, &arr, 1); },
                 [&](MgErr err) {
                     EXPECT_EQ(ArrayInts(arr), err == noErr ? std::vector<int32_t>{3} : std::vector<int32_t>{});
                     TakeArray(&arr);
                 });
    // A release whose array cannot be made still releases.
    uint32_t last = 0;
    EveryFailure(
        [&] {
            // A new queue for each round, since the release ends the queue even when it answers
            // mFullErr.
            last = obtain("", -1);
            Wait e(1, last);
            e.Enqueue(last, 4);
        },
        [&] { return ReleaseQueue(last, 0, &arr, nullptr); },
        [&](MgErr err) {
            // The refnum must be gone in both cases; a failure costs the caller just the array of
            // remaining elements.
            EXPECT_EQ(QueueRefnumIsValid(last), 0);
            EXPECT_EQ(ArrayInts(arr), err == noErr ? std::vector<int32_t>{4} : std::vector<int32_t>{});
            TakeArray(&arr);
        });
    // A record whose mutex cannot be made still gets one.
    RelaunchData r = {};
    {
        NoMemory fail(0, kNoMemoryNewToo);
        InitRelaunchData(&r, nullptr, 1, q, 0);
    }
    // With no memory for a mutex of its own, the record falls back on a shared one, so it can
    // still be locked. Disposing of the record drops the pointer.
    EXPECT_EQ(r.mutex, RelaunchFallbackMutex());
    DisposeRelaunchData(&r);
    EXPECT_EQ(r.mutex, nullptr);
}

// ---- engine exit ----

// As the engine's exit runs it: the run queues go first (exit step 5), the
// factories later; nodes still parked are settled destroyed and nothing is
// scheduled. A second start-up then reports and changes nothing. In a child
// process, which starts its own execution engine.
TEST_F(QueueTest, ExitSettlesParkedNodesAndSchedulesNothing) {
    // The mapping is shared, so what the child writes is seen by the parent; ordinary memory would
    // be the child's own copy.
    auto* shared = static_cast<int32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    // -1 marks a step the child did not reach, for example when InitExec fails and it returns
    // early.
    shared[0] = shared[1] = shared[2] = shared[3] = -1;
    bool ended = EndsInChild([&] {
        ReportRecorder rec;
        if (InitExec() != noErr) return;
        kfix::TestDS ds(2);
        uint32_t q = Obtain("parked");
        // One dequeuer and one previewer, each tied to a clump of its own, so that there is
        // something that could be scheduled by mistake.
        Wait a(1, q, 0, ds.Clump(0)), b(2, q, 1, ds.Clump(1));
        a.Dequeue(q);
        b.Dequeue(q);
        shared[0] = StatusOf(q).readers;
        // The order is the point of the test: the run queues are gone before the dismantling
        // settles the parked nodes, so an attempt to schedule one would have nowhere to go.
        FinishExec();
        NotifierFactoryDismantle(0);
        QueueFactoryDismantle(0);
        bool settled = true;
        for (Wait* w : {&a, &b})
            settled = settled && w->r.state == kRelaunchSettled && w->r.destroyed == 1 && w->r.noDelivery == 1;
        shared[1] = settled ? 1 : 0;
        // Read after the dismantling, so a scheduling attempt made while the nodes were being
        // settled would be in the reports.
        shared[2] = rec.Saw("ScheduleQE") ? 1 : 0;
        MechFactoryInit();
        // The first start-up after the dismantling makes a new factory; the second must report and
        // keep this same pointer.
        QueueMechFactory* f = QueueFactory();
        MechFactoryInit();
        shared[3] = rec.Saw("initializing twice???") && QueueFactory() == f ? 1 : 0;
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(shared[0], 2);
    EXPECT_EQ(shared[1], 1);
    EXPECT_EQ(shared[2], 0);
    EXPECT_EQ(shared[3], 1);
    munmap(shared, 4096);
}

}  // namespace
