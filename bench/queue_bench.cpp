// Queues through their compiled-code entries. An enqueue (669) and a
// dequeue (671) of a 32-byte string on one thread, nobody waiting, against
// a std::deque<std::string> under a std::mutex whose push notifies a
// std::condition_variable. A ping-pong of two exec threads through two
// queues, where every dequeue parks its QE and every enqueue wakes the
// other's, against two threads passing a turn with std::mutex and
// std::condition_variable; one iteration is one round (two hops).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench/condvarpingpong.h"
#include "bench/quietstdout.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/synchrec.h"

namespace {

const std::string kText(32, 'q');

void StartQueues() {
    InitQvVariants();
    MechFactoryInit();
}

// An unbounded unnamed queue of the type, without the automatic clean-up
// (which needs a VI).
uint32_t NewQueue(const QvVariant& type) {
    uint32_t q = 0;
    _GenObtain(nullptr, &type, 1, nullptr, &q, QueueFactory(), nullptr, -1);
    return q;
}

void StopQueues() {
    QuietStdout quiet;
    NotifierFactoryDismantle(0);
    QueueFactoryDismantle(0);
    ExitQvVariants();
}

void BM_QueueEnqueueDequeueString(benchmark::State& state) {
    StartQueues();
    QvVariant element;
    LStrHandle s = nullptr;
    LStrHSet(&s, static_cast<int32_t>(kText.size()), kText.data());
    element.SetData(&s, BuiltinTDs[15], false);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    uint32_t q = NewQueue(element);
    RelaunchData put = {}, take = {};
    InitRelaunchData(&put, nullptr, 1, q, 0);
    InitRelaunchData(&take, nullptr, 2, q, 0);
    for (auto _ : state) {
        uint8_t retry = 0;
        EnqueueElement(q, &element, 1, &put, &retry);
        QvVariant* out = nullptr;
        DequeueElement(q, &out, 2, &take, &retry);
        benchmark::DoNotOptimize(out);
        DisposeQvVariant(out);
    }
    DisposeRelaunchData(&put);
    DisposeRelaunchData(&take);
    element.Clear();
    StopQueues();
}

void BM_DequeStringMutexCondVar(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(m);
            q.push_back(kText);
        }
        cv.notify_one();
        std::string out;
        {
            std::lock_guard<std::mutex> g(m);
            out = std::move(q.front());
            q.pop_front();
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_QueueEnqueueDequeueString);
BENCHMARK(BM_DequeStringMutexCondVar);

// ---- ping-pong through two queues ----

std::atomic<uint32_t> gHops{0};
std::atomic<bool> gStop{false};

struct Player {
    QElement qe;
    RelaunchData wait, put;
    uint32_t in, out;
    bool waiting;
};
Player gPlayers[2];

void WaitHops(uint32_t target) { WaitForHops(gHops, target); }

// Passes the token on, and waits for it again on its own queue.
extern "C" uint32_t QueuePlayerChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    Player* p = qe == &gPlayers[0].qe ? &gPlayers[0] : &gPlayers[1];
    QvVariant* token = nullptr;
    if (p->waiting) {
        LockRelaunchData(&p->wait);
        token = p->wait.value;
        UnlockRelaunchData(&p->wait);
        DisposeRelaunchData(&p->wait);
        p->waiting = false;
        if (!token) return 0;  // the queue is gone
    }
    for (;;) {
        if (token) {
            gHops.fetch_add(1, std::memory_order_release);
            uint8_t retry = 0;
            if (!gStop.load(std::memory_order_relaxed)) EnqueueElement(p->out, token, 1, &p->put, &retry);
            DisposeQvVariant(token);
            token = nullptr;
        }
        InitRelaunchData(&p->wait, qe, 2, p->in, 0);
        p->waiting = true;
        uint8_t retry = 0;
        if (DequeueElement(p->in, &token, 2, &p->wait, &retry) != noErr) return 0;
        if (retry) return 0;  // parked: nothing of the player is touched now
        p->waiting = false;
        DisposeRelaunchData(&p->wait);
    }
}

void BM_QueuePingPong(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    StartRowThreads(2);
    StartRowThreads(7);
    StartQueues();
    QvVariant token;
    int32_t one = 1;
    token.SetData(&one, BuiltinTDs[3], false);
    uint32_t q1 = NewQueue(token), q2 = NewQueue(token);
    gHops = 0;
    gStop = false;
    for (int i = 0; i < 2; ++i) {
        Player& p = gPlayers[i];
        p = Player{};
        p.in = i == 0 ? q1 : q2;
        p.out = i == 0 ? q2 : q1;
        p.qe.resume = reinterpret_cast<void*>(&QueuePlayerChunk);
        p.qe.boundContext = ExecServingContext(i == 0 ? 2 : 7);
        InitRelaunchData(&p.put, nullptr, 1, p.out, 0);
        ScheduleQE(&p.qe);
    }
    RelaunchData start = {};
    InitRelaunchData(&start, nullptr, 3, q1, 0);
    uint8_t retry = 0;
    EnqueueElement(q1, &token, 3, &start, &retry);
    uint32_t target = 0;
    for (auto _ : state) WaitHops(target += 2);
    gStop = true;
    WaitHops(target + 1);
    {
        QuietStdout quiet;
        ReleaseQueue(q1, 0, nullptr, nullptr);
        ReleaseQueue(q2, 0, nullptr, nullptr);
    }
    FinishExec();
    for (Player& p : gPlayers) DisposeRelaunchData(&p.put);
    DisposeRelaunchData(&start);
    token.Clear();
    StopQueues();
}

void BM_CondVarTurnPingPong(benchmark::State& state) { CondVarTurnPingPong(state, gHops); }

// Real time: the threads that wait use no processor time.
BENCHMARK(BM_QueuePingPong)->UseRealTime();
BENCHMARK(BM_CondVarTurnPingPong)->UseRealTime();

}  // namespace
