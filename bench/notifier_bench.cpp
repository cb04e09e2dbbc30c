// Notifiers through their compiled-code entries. A ping-pong of two exec
// threads through two notifiers, where every wait (660) parks its QE and
// every send (658) wakes the other's, against two threads passing a turn
// with std::mutex and std::condition_variable; one iteration is one round
// (two hops). A send to eight parked waiters, each woken with its own copy
// and parking again, against notify_all to eight threads that each copy a
// std::string; one iteration is one send received eight times.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/condvarpingpong.h"
#include "bench/quietstdout.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/mechfactorycwrap.h"
#include "qvsource/exec/synchrec.h"

namespace {

void StartNotifiers() {
    InitQvVariants();
    MechFactoryInit();
}

// An unnamed notifier of the type, without the automatic clean-up (which
// needs a VI).
uint32_t NewNotifier(const QvVariant& type) {
    uint32_t n = 0;
    _GenObtain(nullptr, &type, 1, nullptr, &n, NotifierFactory(), nullptr, -1);
    return n;
}

void StopNotifiers() {
    QuietStdout quiet;
    NotifierFactoryDismantle(0);
    QueueFactoryDismantle(0);
    ExitQvVariants();
}

std::atomic<uint32_t> gHops{0};
std::atomic<bool> gStop{false};
std::atomic<uint32_t> gParked{0};  // waits that answered retry 1

void WaitHops(uint32_t target) { WaitForHops(gHops, target); }

// One waiting node: its QE, record and last-seen number; out is the
// notifier it passes the token on to (0: none).
struct Node {
    QElement qe;
    RelaunchData wait;
    uint32_t in, out;
    uint32_t key;  // unique among one notifier's waiters
    uint32_t lastSeen;
    bool waiting;
};

// Takes a delivery after a wake, passes it on, and waits again.
uint32_t RunNode(Node* p) {
    QvVariant* token = nullptr;
    if (p->waiting) {
        LockRelaunchData(&p->wait);
        token = p->wait.value;
        p->wait.value = nullptr;
        if (p->wait.sequence != p->lastSeen && token) p->lastSeen = p->wait.sequence;
        UnlockRelaunchData(&p->wait);
        DisposeRelaunchData(&p->wait);
        p->waiting = false;
        if (!token) return 0;  // the notifier is gone
    }
    for (;;) {
        if (token) {
            gHops.fetch_add(1, std::memory_order_release);
            if (p->out && !gStop.load(std::memory_order_relaxed)) SendNotification(p->out, token);
            DisposeQvVariant(token);
            token = nullptr;
        }
        InitRelaunchData(&p->wait, &p->qe, p->key, p->in, 1);
        p->waiting = true;
        uint8_t retry = 0;
        if (WaitOnNotification(p->in, &token, p->key, &p->wait, 0, &p->lastSeen, &retry) != noErr) return 0;
        if (retry) {
            // Parked: nothing of the node is touched now.
            gParked.fetch_add(1, std::memory_order_release);
            return 0;
        }
        p->waiting = false;
        DisposeRelaunchData(&p->wait);
    }
}

Node gPlayers[2];
extern "C" uint32_t NotifierPlayerChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    return RunNode(qe == &gPlayers[0].qe ? &gPlayers[0] : &gPlayers[1]);
}

constexpr int kFans = 8;
Node gFans[kFans];
extern "C" uint32_t NotifierFanChunk(QElement* qe, int32_t, int32_t, VIDataSpace*) {
    return RunNode(reinterpret_cast<Node*>(qe));
}

void BM_NotifierPingPong(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    StartRowThreads(2);
    StartRowThreads(7);
    StartNotifiers();
    QvVariant token;
    int32_t one = 1;
    token.SetData(&one, BuiltinTDs[3], false);
    uint32_t n1 = NewNotifier(token), n2 = NewNotifier(token);
    gHops = 0;
    gStop = false;
    for (int i = 0; i < 2; ++i) {
        Node& p = gPlayers[i];
        p = Node{};
        p.in = i == 0 ? n1 : n2;
        p.out = i == 0 ? n2 : n1;
        p.key = 1;
        p.qe.resume = reinterpret_cast<void*>(&NotifierPlayerChunk);
        p.qe.boundContext = ExecServingContext(i == 0 ? 2 : 7);
        ScheduleQE(&p.qe);
    }
    SendNotification(n1, &token);
    uint32_t target = 0;
    for (auto _ : state) WaitHops(target += 2);
    gStop = true;
    WaitHops(target + 1);
    {
        QuietStdout quiet;
        ReleaseNotifier(n1, 0, nullptr, nullptr);
        ReleaseNotifier(n2, 0, nullptr, nullptr);
    }
    FinishExec();
    token.Clear();
    StopNotifiers();
}

void BM_CondVarTurnPingPong(benchmark::State& state) { CondVarTurnPingPong(state, gHops); }

void BM_NotifierSendToEight(benchmark::State& state) {
    if (InitExec() != noErr) {
        state.SkipWithError("InitExec failed");
        return;
    }
    StartRowThreads(2);
    StartRowThreads(7);
    StartNotifiers();
    QvVariant value;
    int32_t one = 1;
    value.SetData(&one, BuiltinTDs[3], false);
    uint32_t n = NewNotifier(value);
    gHops = 0;
    gParked = 0;
    for (int i = 0; i < kFans; ++i) {
        Node& p = gFans[i];
        p = Node{};
        p.in = n;
        p.key = static_cast<uint32_t>(i) + 1;
        p.qe.resume = reinterpret_cast<void*>(&NotifierFanChunk);
        p.qe.boundContext = ExecServingContext(i % 2 == 0 ? 2 : 7);
        ScheduleQE(&p.qe);
    }
    // Every waiter parks before each send.
    uint32_t target = 0;
    for (auto _ : state) {
        while (gParked.load(std::memory_order_acquire) < target + kFans) __builtin_ia32_pause();
        SendNotification(n, &value);
        WaitHops(target += kFans);
    }
    {
        QuietStdout quiet;
        ReleaseNotifier(n, 0, nullptr, nullptr);
    }
    FinishExec();
    value.Clear();
    StopNotifiers();
}

void BM_NotifyAllEightCopies(benchmark::State& state) {
    const std::string text = "notification";
    std::mutex m;
    std::condition_variable cv;
    uint64_t generation = 0;
    bool stop = false;
    int parked = 0;
    std::condition_variable back;
    gHops = 0;
    auto waiter = [&] {
        std::unique_lock<std::mutex> lock(m);
        uint64_t seen = 0;
        for (;;) {
            ++parked;
            back.notify_one();
            cv.wait(lock, [&] { return generation != seen || stop; });
            --parked;
            if (stop) break;
            seen = generation;
            std::string copy = text;
            benchmark::DoNotOptimize(copy);
            gHops.fetch_add(1, std::memory_order_release);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kFans; ++i) threads.emplace_back(waiter);
    uint32_t target = 0;
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lock(m);
            back.wait(lock, [&] { return parked == kFans; });
            ++generation;
        }
        cv.notify_all();
        WaitHops(target += kFans);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
}

// Real time: the threads that wait use no processor time.
BENCHMARK(BM_NotifierPingPong)->UseRealTime();
BENCHMARK(BM_CondVarTurnPingPong)->UseRealTime();
BENCHMARK(BM_NotifierSendToEight)->UseRealTime();
BENCHMARK(BM_NotifyAllEightCopies)->UseRealTime();

}  // namespace
