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
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/mechunit_seam.h"
#include "qvsource/exec/synchrec.h"
#include "tests/testsupport.h"

namespace {

const TD* const kI32 = BuiltinTDs[3];
const TD* const kString = BuiltinTDs[15];

QvVariant IntValue(int32_t v) {
    QvVariant q;
    EXPECT_EQ(q.SetData(&v, kI32, false), noErr);
    return q;
}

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
    std::vector<int32_t> out = ArrayInts(*h);
    if (*h) DSDisposeHandle(*h);
    *h = nullptr;
    return out;
}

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
    uint32_t Obtain(const std::string& name, int32_t capacity = -1, MgErr want = noErr) {
        LStrHandle h = name.empty() ? nullptr : NewTestLStr(name);
        uint8_t created = 7;
        uint32_t refnum = 7;
        EXPECT_EQ(ObtainQueue(h, &type_, 1, &created, &refnum, capacity), want) << name;
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return refnum;
    }
    struct Status {
        int32_t readers = -1, writers = -1, count = -1;
        std::vector<int32_t> elements;
    };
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
    std::vector<uint32_t> refnums;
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
    uint32_t noDelivery = 0, destroyed = 0, refnum = 0, sequence = 0;
    bool delivered = false;
    int32_t value = 0;
};

class QueueModel {
  public:
    explicit QueueModel(uint32_t seed) : rng_(seed), nodes_(8) {}

    std::vector<ModelUnit> units;
    std::mt19937 rng_;
    std::vector<Node> nodes_;

    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    int UnitOf(uint32_t refnum) const {
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].live)
                for (uint32_t r : units[i].refnums)
                    if (r == refnum) return static_cast<int>(i);
        return -1;
    }
    int Named(const std::string& name) const {
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].live && !units[i].name.empty() && units[i].name == name) return static_cast<int>(i);
        return -1;
    }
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
        int32_t next = 1;
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            std::vector<uint32_t> live;
            for (const ModelUnit& u : m.units)
                if (u.live) live.insert(live.end(), u.refnums.begin(), u.refnums.end());
            // Mostly live refnums; now and then a released one.
            auto anyRefnum = [&]() -> uint32_t {
                if (!dead.empty() && m.Pick(10) == 0) return dead[static_cast<size_t>(m.Pick(static_cast<int>(dead.size())))];
                return live[static_cast<size_t>(m.Pick(static_cast<int>(live.size())))];
            };
            int freeNode = -1;
            for (size_t i = 0; i < m.nodes_.size(); ++i)
                if (!m.nodes_[i].busy) freeNode = static_cast<int>(i);
            int op = m.Pick(100);
            if (live.empty() || (op < 12 && live.size() < 10)) {
                std::string name = kNames[m.Pick(4)];
                int32_t capacity = m.Pick(5) - 2;  // -2, -1: unbounded
                bool create = m.Pick(6) != 0;
                LStrHandle h = name.empty() ? nullptr : NewTestLStr(name);
                uint8_t created = 9;
                uint32_t refnum = 9;
                MgErr err = ObtainQueue(h, &type_, create ? 0x101 : 0x102, &created, &refnum, capacity);
                if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
                int u = name.empty() ? -1 : m.Named(name);
                if (u >= 0) {
                    ASSERT_EQ(err, noErr);
                    EXPECT_EQ(created, 0);
                    m.units[static_cast<size_t>(u)].refnums.push_back(refnum);
                } else if (!create) {
                    ASSERT_EQ(err, mechNameNotFound);
                    EXPECT_EQ(refnum, 0u);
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
                int u = m.UnitOf(refnum);
                if (u < 0) {
                    EXPECT_EQ(err, mgArgErr);
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                std::vector<uint32_t>& rs = mu.refnums;
                if (force && !mu.name.empty()) {
                    dead.insert(dead.end(), rs.begin(), rs.end());
                    rs.clear();
                } else {
                    rs.erase(std::find(rs.begin(), rs.end(), refnum));
                    dead.push_back(refnum);
                }
                if (!rs.empty()) {
                    EXPECT_TRUE(got.empty());
                    m.SettleVia(mu.readers, refnum);
                    m.SettleVia(mu.writers, refnum);
                } else {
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
                    n.immediate = true;
                    continue;
                }
                ASSERT_EQ(err, noErr);
                ModelUnit& mu = m.units[static_cast<size_t>(u)];
                uint32_t end = front ? kQueueEndFront : kQueueEndBack;
                bool consumed = false;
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
                m.SettleAll(mu.writers, refnum, 0);
            } else {
                // A cancel of some waiting node (a time-out).
                std::vector<int> waiting;
                for (size_t i = 0; i < m.nodes_.size(); ++i)
                    if (m.nodes_[i].busy && !m.nodes_[i].settled && !m.nodes_[i].immediate) waiting.push_back(static_cast<int>(i));
                if (waiting.empty()) continue;
                int k = waiting[static_cast<size_t>(m.Pick(static_cast<int>(waiting.size())))];
                Node& n = m.nodes_[static_cast<size_t>(k)];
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
                ASSERT_EQ(n.r.state, n.settled ? kRelaunchSettled : kRelaunchWaiting);
                if (!n.settled && !n.immediate) continue;
                if (n.immediate) {
                    EXPECT_EQ(n.r.noDelivery + n.r.destroyed, 0u);
                } else {
                    EXPECT_EQ(n.r.noDelivery, n.noDelivery);
                    EXPECT_EQ(n.r.destroyed, n.destroyed);
                    EXPECT_EQ(n.r.refnum, n.refnum);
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
                DisposeRelaunchData(&n.r);
                n.element.Clear();
                n.busy = false;
            }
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
        for (Node& n : m.nodes_) {
            if (!n.busy) continue;
            EXPECT_EQ(n.r.state, kRelaunchSettled);
            DisposeRelaunchData(&n.r);
            n.element.Clear();
        }
        ASSERT_EQ(MechFactoryInit(), noErr);
    }
}

}  // namespace
