// The baseline of the ping-pong benchmarks: two threads passing a turn
// back and forth through a std::mutex and std::condition_variable, each
// pass counted in hops, which the benchmark thread waits for.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

inline void WaitForHops(const std::atomic<uint32_t>& hops, uint32_t target) {
    while (hops.load(std::memory_order_acquire) < target) __builtin_ia32_pause();
}

inline void CondVarTurnPingPong(benchmark::State& state, std::atomic<uint32_t>& hops) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    hops = 0;
    auto player = [&](int me) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn == me || stop; });
            if (stop) break;
            hops.fetch_add(1, std::memory_order_release);
            turn = 1 - me;
            cv.notify_all();
        }
    };
    std::thread a(player, 0), b(player, 1);
    uint32_t target = 0;
    for (auto _ : state) WaitForHops(hops, target += 2);
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    a.join();
    b.join();
}
