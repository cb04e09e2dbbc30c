// The counter mutex against glibc's pthread mutex: uncontended lock and
// unlock (exported and inlined), and two threads contending for one lock.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "mgsource/threads.h"

namespace {

ThMutex* SharedThMutex() {
    static ThMutex* m = [] {
        ThMutex* p = nullptr;
        ThMutexCreate(&p, "bench");
        return p;
    }();
    return m;
}

pthread_mutex_t gPthreadMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t gCounter;

void BM_PthreadMutex(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&gPthreadMutex);
        gCounter = gCounter + 1;
        pthread_mutex_unlock(&gPthreadMutex);
    }
}

void BM_ThMutexAcquireRelease(benchmark::State& state) {
    ThMutex* m = SharedThMutex();
    for (auto _ : state) {
        ThMutexAcquire(m);
        gCounter = gCounter + 1;
        ThMutexRelease(m);
    }
}

void BM_ThMutexInline(benchmark::State& state) {
    ThMutex* m = SharedThMutex();
    for (auto _ : state) {
        ThMutexLock(m);
        gCounter = gCounter + 1;
        ThMutexUnlock(m);
    }
}

BENCHMARK(BM_PthreadMutex);
BENCHMARK(BM_ThMutexAcquireRelease);
BENCHMARK(BM_ThMutexInline);
// Two threads taking turns as fast as they can; real time, since a thread
// that waits uses no processor time.
BENCHMARK(BM_PthreadMutex)->Threads(2)->UseRealTime();
BENCHMARK(BM_ThMutexAcquireRelease)->Threads(2)->UseRealTime();
BENCHMARK(BM_ThMutexInline)->Threads(2)->UseRealTime();

// Two threads with some work inside and outside the lock, so that a waiter
// often finds the lock held for a while.
void Work() {
    for (int i = 0; i < 40; ++i) benchmark::DoNotOptimize(gCounter = gCounter + 1);
}

void BM_PthreadMutexWithWork(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&gPthreadMutex);
        Work();
        pthread_mutex_unlock(&gPthreadMutex);
        Work();
    }
}

void BM_ThMutexWithWork(benchmark::State& state) {
    ThMutex* m = SharedThMutex();
    for (auto _ : state) {
        ThMutexLock(m);
        Work();
        ThMutexUnlock(m);
        Work();
    }
}

BENCHMARK(BM_PthreadMutexWithWork)->Threads(2)->UseRealTime();
BENCHMARK(BM_ThMutexWithWork)->Threads(2)->UseRealTime();

}  // namespace
