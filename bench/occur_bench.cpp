// Fire-to-wake latency between two threads. One iteration is a round trip:
// this thread fires the worker's occurrence, the worker's group wake routine
// signals a ThEvent, the worker services its group and fires back. The
// baseline is the same ping-pong over std::condition_variable; the ThEvent
// ping-pong alone shows the share of the wake-up itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mgsource/occur.h"
#include "mgsource/threads.h"

namespace {

// Measures how long two threads take to pass a turn back and forth through occurrences, bare
// ThEvents or a condition variable. In OccurPingPong the wake routine SignalEvent turns a fired
// occurrence into a signal on the receiving thread's event; that thread then services its group,
// and its handler is armed afresh for each round. Pointers travel as 32-bit arguments, so their
// addresses must fit in 32 bits. Workers start before the timed loop and are stopped after it.
uint32_t Arg(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void SignalEvent(uint32_t arg) { ThEventSignal(reinterpret_cast<ThEvent*>(static_cast<uintptr_t>(arg))); }
void Nothing(uint32_t) {}

void EnsureOccurrences() {
    // The library may call a benchmark function several times to settle its iteration count; the
    // static makes OccurInit run once.
    static bool ready = [] { return OccurInit() == noErr; }();
    (void)ready;
}

struct OccurPingPong {
    Occurrence ping = AllocOccur(), pong = AllocOccur();
    OccurHdlr onPing = AllocOccurHdlr(ping, Nothing, 0);
    OccurHdlr onPong = AllocOccurHdlr(pong, Nothing, 0);
    ThEvent* wakeWorker = nullptr;
    ThEvent* wakeMain = nullptr;
    ThEvent* armed = nullptr;
    std::atomic<bool> stop{false};
    ThThreadRec* worker = nullptr;

    OccurPingPong() {
        ThEventCreate(&wakeWorker, "worker", 0);
        ThEventCreate(&wakeMain, "main", 0);
        ThEventCreate(&armed, "armed", 0);
        OccurSetWakeProc(ThThreadIndex(nullptr), SignalEvent, Arg(wakeMain));
        ThThreadCreate(&worker, Worker, Arg(this));
        // Without this wait the first ping could be fired before the worker has armed its handler,
        // and RoundTrip would wait for an answer that never comes.
        ThEventWait(armed);
    }
    ~OccurPingPong() {
        // The flag goes up before the signal: a worker woken with stop still false would answer
        // once more and then wait for good.
        stop = true;
        ThEventSignal(wakeWorker);
        ThThreadDestroy(worker);
        OccurSetWakeProc(ThThreadIndex(nullptr), nullptr, 0);
        DeallocOccurHdlr(onPing);
        DeallocOccurHdlr(onPong);
        DeallocOccur(ping);
        DeallocOccur(pong);
        ThEventDestroy(wakeWorker);
        ThEventDestroy(wakeMain);
        ThEventDestroy(armed);
    }
    static uint32_t Worker(uint32_t arg) {
        auto* p = reinterpret_cast<OccurPingPong*>(static_cast<uintptr_t>(arg));
        OccurSetWakeProc(ThThreadIndex(nullptr), SignalEvent, Arg(p->wakeWorker));
        OnOccurrence(p->onPing, 0);
        ThEventSignal(p->armed);
        for (;;) {
            ThEventWait(p->wakeWorker);
            if (p->stop) break;
            OccurServiceCurThread();
            // The pong lets the other thread fire the next ping at once; with onPing still
            // unarmed, that ping could be missed and both threads would wait.
            OnOccurrence(p->onPing, 0);  // armed again before the answer
            Occur(p->pong);
        }
        OccurSetWakeProc(ThThreadIndex(nullptr), nullptr, 0);
        return 0;
    }
    void RoundTrip() {
        OnOccurrence(onPong, 0);
        Occur(ping);
        ThEventWait(wakeMain);
        OccurServiceCurThread();
    }
};

void BM_OccurrencePingPong(benchmark::State& state) {
    // Has to come first, since constructing p already allocates occurrences.
    EnsureOccurrences();
    OccurPingPong p;
    for (auto _ : state) p.RoundTrip();
}

void BM_ThEventPingPong(benchmark::State& state) {
    ThEvent *toWorker = nullptr, *toMain = nullptr;
    ThEventCreate(&toWorker, "w", 0);
    ThEventCreate(&toMain, "m", 0);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            ThEventWait(toWorker);
            if (stop) break;
            ThEventSignal(toMain);
        }
    });
    for (auto _ : state) {
        ThEventSignal(toWorker);
        ThEventWait(toMain);
    }
    stop = true;
    ThEventSignal(toWorker);
    worker.join();
    ThEventDestroy(toWorker);
    ThEventDestroy(toMain);
}

void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 1: the worker's turn, 0: ours
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The predicate is tested before sleeping, so a turn handed over earlier is still
            // seen, and a spurious wake-up just waits again.
            cv.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) break;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        // Set under the mutex, so the change cannot fall between the worker's test of the flag and
        // its going to sleep.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    worker.join();
}

// Real time: a thread that waits uses no processor time.
BENCHMARK(BM_CondVarPingPong)->UseRealTime();
BENCHMARK(BM_ThEventPingPong)->UseRealTime();
BENCHMARK(BM_OccurrencePingPong)->UseRealTime();

}  // namespace
