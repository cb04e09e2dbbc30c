// The run queue against the standard library's nearest equivalent: one
// enqueue and one non-blocking dequeue on an uncontended queue (std::mutex
// with std::deque), and four enqueuing threads feeding one blocking
// dequeuer (std::mutex, std::condition_variable and std::deque). Both sides
// of each pair pass the same recycled elements in the same way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "qvsource/exec/exequeue.h"

namespace {

struct RunQueue {
    PrEQ q = {};
    VIDataSpace ds = {};
    RunQueue() {
        PrEQInit(&q, "bench", 1, 2);
        ds.effectivePriority = 1;
    }
    ~RunQueue() { PrEQDispose(&q); }
};

void BM_PrEQEnqueueDequeue(benchmark::State& state) {
    RunQueue r;
    QElement qe = {};
    qe.dataSpace = &r.ds;
    for (auto _ : state) {
        PrEQEnqueue(&r.q, &qe);
        benchmark::DoNotOptimize(PrEQDequeue(&r.q, 0, nullptr));
    }
}

void BM_MutexDequePushPop(benchmark::State& state) {
    std::mutex m;
    std::deque<QElement*> d;
    QElement qe = {};
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(m);
            d.push_back(&qe);
        }
        QElement* got;
        {
            std::lock_guard<std::mutex> g(m);
            got = d.front();
            d.pop_front();
        }
        benchmark::DoNotOptimize(got);
    }
}

BENCHMARK(BM_PrEQEnqueueDequeue);
BENCHMARK(BM_MutexDequePushPop);

// Four producers, each with a pool of elements that it queues again once
// the consumer (the benchmark's thread) has taken them; one iteration is one
// element taken.
constexpr int kProducers = 4;
constexpr int kPool = 32;

template <typename Queue>
struct Feed {
    Queue& queue;
    std::vector<QElement> qes = std::vector<QElement>(kProducers * kPool);
    std::vector<std::atomic<int>> free = std::vector<std::atomic<int>>(kProducers * kPool);
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;

    explicit Feed(Queue& q, VIDataSpace* ds) : queue(q) {
        for (size_t i = 0; i < qes.size(); ++i) {
            qes[i] = QElement{};
            qes[i].dataSpace = ds;
            qes[i].index = static_cast<uint32_t>(i);
            free[i] = 1;
        }
        for (int p = 0; p < kProducers; ++p) producers.emplace_back([this, p] { Produce(p); });
    }
    void Produce(int p) {
        while (!stop.load(std::memory_order_relaxed)) {
            bool any = false;
            for (int i = p * kPool; i < (p + 1) * kPool; ++i) {
                if (free[i].load(std::memory_order_acquire) == 0) continue;
                free[i].store(0, std::memory_order_relaxed);
                queue.Put(&qes[i]);
                any = true;
            }
            if (!any) std::this_thread::yield();
        }
    }
    void Taken(QElement* qe) { free[qe->index].store(1, std::memory_order_release); }
    void Stop() {
        stop = true;
        for (auto& t : producers) t.join();
        producers.clear();
    }
    ~Feed() { Stop(); }
};

struct PrEQFeed {
    RunQueue r;
    ExecContext c = {};
    PrEQFeed() { c.keepRunning = 1; }
    void Put(QElement* qe) { PrEQEnqueue(&r.q, qe); }
    QElement* Take() { return PrEQDequeue(&r.q, 1, &c); }
};

struct CondVarFeed {
    std::mutex m;
    std::condition_variable cv;
    std::deque<QElement*> d;
    int waiting = 0;
    void Put(QElement* qe) {
        bool wake;
        {
            std::lock_guard<std::mutex> g(m);
            d.push_back(qe);
            wake = waiting != 0;
        }
        if (wake) cv.notify_one();
    }
    QElement* Take() {
        std::unique_lock<std::mutex> g(m);
        ++waiting;
        cv.wait(g, [this] { return !d.empty(); });
        --waiting;
        QElement* qe = d.front();
        d.pop_front();
        return qe;
    }
};

void BM_PrEQFourToOne(benchmark::State& state) {
    PrEQFeed q;
    Feed<PrEQFeed> feed(q, &q.r.ds);
    for (auto _ : state) feed.Taken(q.Take());
    // What the producers left is taken before their elements go.
    feed.Stop();
    while (PrEQDequeue(&q.r.q, 0, nullptr)) {
    }
}

void BM_CondVarFourToOne(benchmark::State& state) {
    CondVarFeed q;
    VIDataSpace ds = {};
    Feed<CondVarFeed> feed(q, &ds);
    for (auto _ : state) feed.Taken(q.Take());
}

BENCHMARK(BM_PrEQFourToOne)->UseRealTime();
BENCHMARK(BM_CondVarFourToOne)->UseRealTime();

}  // namespace
