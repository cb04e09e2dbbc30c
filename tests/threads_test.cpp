// Threads and counter mutexes, seen as callers see them: real threads through
// ThThreadCreate, contention on ThMutex, events woken across threads, the
// timed event, the thread array's limits and the atomics.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/fpu.h"
#include "mgsource/eventq.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgstart.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "tests/testsupport.h"

namespace {

// A thread running a closure; the closure's result is the exit code.
struct Task {
    std::function<uint32_t()> fn;
};
uint32_t RunTask(uint32_t arg) { return reinterpret_cast<Task*>(static_cast<uintptr_t>(arg))->fn(); }
uint32_t Arg(Task* t) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)); }

ThThreadRec* Spawn(Task* t) {
    ThThreadRec* rec = nullptr;
    EXPECT_EQ(ThThreadCreate(&rec, RunTask, Arg(t)), noErr);
    return rec;
}

// A manual-reset kernel event that many threads can wait behind.
struct Gate {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(h); }
    void Open() { SetEvent(h); }
    void Wait() { WaitForSingleObject(h, INFINITE); }
};

void WaitEnded(ThThreadRec* rec) { ASSERT_EQ(WaitForSingleObject(rec->handle, 10000), WAIT_OBJECT_0); }

DWORD ExitCode(ThThreadRec* rec) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(rec->handle, &code));
    return code;
}

struct Captured {
    Captured() { testing::internal::CaptureStdout(); }
    std::string Take() { return testing::internal::GetCapturedStdout(); }
};

// ---- thread records ----

TEST(ThThreads, RecordIsFoundFromTheThreadAndExitCodeIsTheEntrysResult) {
    ThThreadRec* root = ThCurrentThread();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->tag, kThreadTag);
    EXPECT_EQ(root->slot, 0);
    EXPECT_EQ(root->threadId, GetCurrentThreadId());
    EXPECT_TRUE(ThIsRootThread());
    EXPECT_EQ(ThThreadIndex(nullptr), 0);
    EXPECT_TRUE(ThThreadIsRunning(root));
    ThInit();  // a second call changes nothing
    EXPECT_EQ(ThCurrentThread(), root);

    Gate go;
    ThThreadRec* seen = nullptr;
    int32_t seenIndex = -2;
    Bool32 seenRoot = 1;
    DWORD seenId = 0;
    Task t{[&] {
        go.Wait();
        seen = ThCurrentThread();
        seenIndex = ThThreadIndex(nullptr);
        seenRoot = ThIsRootThread();
        seenId = GetCurrentThreadId();
        return 0xC0DEu;
    }};
    ThThreadRec* rec = Spawn(&t);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->tag, kThreadTag);
    EXPECT_GT(rec->slot, 0);
    EXPECT_EQ(rec->adopted, 0);
    EXPECT_EQ(ExitCode(rec), STILL_ACTIVE);
    EXPECT_TRUE(ThThreadIsRunning(rec));
    go.Open();
    WaitEnded(rec);
    EXPECT_EQ(seen, rec);
    EXPECT_EQ(seenIndex, rec->slot);
    EXPECT_FALSE(seenRoot);
    EXPECT_EQ(seenId, rec->threadId);
    EXPECT_EQ(ExitCode(rec), 0xC0DEu);
    EXPECT_FALSE(ThThreadIsRunning(rec));
    EXPECT_EQ(ThThreadIndex(rec), rec->slot);
    ThThreadDestroy(rec);

    // No entry: the thread ends at once with 0.
    ASSERT_EQ(ThThreadCreate(&rec, nullptr, 0), noErr);
    WaitEnded(rec);
    EXPECT_EQ(ExitCode(rec), 0u);
    ThThreadDestroy(rec);
}

TEST(ThThreads, FreshThreadHasEngineFpuControlWordAndLowStack) {
    // The creator runs with another precision; the trampoline must reset it.
    uint16_t mine = 0, other = 0x27F;
    __asm__ volatile("fnstcw %0" : "=m"(mine));
    __asm__ volatile("fldcw %0" : : "m"(other));
    uint16_t cw = 0;
    uintptr_t stack = 0;
    Task t{[&] {
        int local = 0;
        stack = reinterpret_cast<uintptr_t>(&local);
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&t);
    WaitEnded(rec);
    __asm__ volatile("fldcw %0" : : "m"(mine));
    ThThreadDestroy(rec);
    EXPECT_EQ(cw, kFPUControlWord);
    EXPECT_NE(stack, 0u);
    EXPECT_LT(stack, 0x80000000u);
}

TEST(ThThreads, ThreadDataWords) {
    uint32_t a = 99;
    EXPECT_EQ(ThGetThreadData(nullptr, &a), 0u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ThGetThreadData(nullptr, nullptr), 0u);
    ThSetThreadData(nullptr, 1, 2);  // ignored

    Gate go;
    uint32_t inA = 0, inB = 0;
    Task t{[&] {
        go.Wait();
        inB = ThGetThreadData(ThCurrentThread(), &inA);
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&t);
    EXPECT_EQ(ThGetThreadData(rec, &a), 0u);
    EXPECT_EQ(a, 0u);
    ThSetThreadData(rec, 0x11111111u, 0x22222222u);
    go.Open();
    WaitEnded(rec);
    EXPECT_EQ(inA, 0x11111111u);
    EXPECT_EQ(inB, 0x22222222u);
    ThThreadDestroy(rec);
}

TEST(ThThreads, PriorityIndicesAndOutOfRangeIndex) {
    // Without preferences the table holds the defaults, ascending.
    const int32_t defaults[5] = {-15, 0, 1, 2, 15};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(ThPriorityOf(i), defaults[i]) << i;

    Gate go;
    Task t{[&] {
        go.Wait();
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&t);
    {
        ReportRecorder rr;
        EXPECT_EQ(ThThreadSetPriority(rec, 3), noErr);
        EXPECT_EQ(GetThreadPriority(rec->handle), ThPriorityOf(3));
        EXPECT_EQ(rr.Reports(), 0);
        EXPECT_EQ(ThThreadSetPriority(rec, 7), noErr);
        EXPECT_EQ(rr.Reports(), 1);
        EXPECT_TRUE(rr.Saw("\"thread\""));
        EXPECT_EQ(GetThreadPriority(rec->handle), ThPriorityOf(1));
        EXPECT_EQ(ThThreadSetPriority(rec, -1), noErr);
        EXPECT_EQ(rr.Reports(), 2);
        EXPECT_EQ(ThThreadSetPriority(nullptr, 2), noErr);
        EXPECT_EQ(rr.Reports(), 2);
    }
    go.Open();
    ThThreadDestroy(rec);
}

// ThInit reads the preferences only once, so a child process shuts the
// manager down and starts it again with the preferences set.
class ThThreadsDeathTest : public BoardFolderTest {};

TEST_F(ThThreadsDeathTest, PriorityPreferencesAreReadAndSorted) {
    EXPECT_EXIT(
        {
            ThShutdown();
            PutPrefs("thpri_high=10\nthpri_vhigh=5\nthpri_bgrnd=not a number\n");
            ThInit();
            fprintf(stderr, "priorities %d %d %d %d %d\n", ThPriorityOf(0), ThPriorityOf(1), ThPriorityOf(2),
                    ThPriorityOf(3), ThPriorityOf(4));
            int rc = ThCurrentThread() && ThCurrentThread()->slot == 0 ? 0 : 1;
            std::filesystem::remove_all(root_);  // exit skips the fixture's clean-up
            exit(rc);
        },
        testing::ExitedWithCode(0), "priorities -15 0 5 10 15");
}

// What a thread that the engine did not start sees when it adopts itself.
struct Adoption {
    ThThreadRec* before = reinterpret_cast<ThThreadRec*>(1);
    ThThreadRec* rec = reinterpret_cast<ThThreadRec*>(1);
    ThThreadRec* current = reinterpret_cast<ThThreadRec*>(1);
    MgErr err = -1;
    DWORD id = 0;
    Bool32 running = 0;
    ThThreadRec* after = reinterpret_cast<ThThreadRec*>(1);
    bool destroyHere = true;
};

DWORD WINAPI AdoptSelf(LPVOID p) {
    Adoption* s = static_cast<Adoption*>(p);
    s->before = ThCurrentThread();
    s->err = ThAdoptCurrentThread(&s->rec);
    s->current = ThCurrentThread();
    s->id = GetCurrentThreadId();
    s->running = s->err == noErr ? ThThreadIsRunning(s->rec) : 0;
    if (s->destroyHere && s->err == noErr) ThThreadDestroy(s->rec);
    s->after = ThCurrentThread();
    return 0;
}

void RunAdoption(Adoption* s) {
    HANDLE h = CreateThread(nullptr, 0, AdoptSelf, s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
}

TEST(ThThreads, AdoptedThreadGetsARecordAndGivesItBack) {

    Adoption s;
    Captured cap;
    RunAdoption(&s);
    EXPECT_EQ(cap.Take().find("WARNING"), std::string::npos);
    EXPECT_EQ(s.before, nullptr);
    EXPECT_EQ(s.err, noErr);
    ASSERT_NE(s.rec, nullptr);
    EXPECT_EQ(s.current, s.rec);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.after, nullptr);

    // Destroyed from another thread: a warning, and the record is freed all
    // the same (the slot is free again for the next thread).
    Adoption s2;
    s2.destroyHere = false;
    RunAdoption(&s2);
    ASSERT_EQ(s2.err, noErr);
    EXPECT_EQ(s2.rec->adopted, 1);
    EXPECT_EQ(s2.rec->threadId, s2.id);
    EXPECT_FALSE(ThThreadIsRunning(s2.rec));  // its thread has ended
    int32_t slot = s2.rec->slot;
    Captured cap2;
    ThThreadDestroy(s2.rec);
    EXPECT_NE(cap2.Take().find("WARNING: Destroying PseudoThread from another thread"), std::string::npos);
    Task t{[] { return 0u; }};
    ThThreadRec* rec = Spawn(&t);
    EXPECT_LE(rec->slot, slot);
    ThThreadDestroy(rec);
}

TEST(ThThreads, FullArrayStartsNothing) {
    Gate release;
    std::atomic<int> ran{0};
    std::atomic<bool> extraRan{false};
    Task blocked{[&] {
        ran++;
        release.Wait();
        return 0u;
    }};
    Task extra{[&] {
        extraRan = true;
        return 0u;
    }};
    std::vector<ThThreadRec*> recs;
    Captured cap;
    MgErr err = noErr;
    for (int i = 0; i < kThMaxThreads + 1 && err == noErr; ++i) {
        ThThreadRec* rec = nullptr;
        err = ThThreadCreate(&rec, RunTask, Arg(i < kThMaxThreads - 1 ? &blocked : &extra));
        if (err == noErr) recs.push_back(rec);
        else EXPECT_EQ(rec, nullptr);
    }
    // A thread the engine did not start cannot be adopted either.
    Adoption ad;
    RunAdoption(&ad);
    std::string out = cap.Take();

    EXPECT_EQ(err, mFullErr);
    EXPECT_EQ(static_cast<int>(recs.size()), kThMaxThreads - 1);  // slot 0 is the root's
    EXPECT_NE(out.find("Thread Array full!!"), std::string::npos);
    EXPECT_EQ(ad.err, mFullErr);
    EXPECT_EQ(ad.rec, nullptr);
    EXPECT_EQ(ad.current, nullptr);

    release.Open();
    for (ThThreadRec* r : recs) ThThreadDestroy(r);
    EXPECT_EQ(ran.load(), static_cast<int>(recs.size()));
    EXPECT_FALSE(extraRan.load());
}

TEST(ThThreads, StuckThreadIsGivenUpAfterTheWait) {
    // Kept for the whole run: a thread that is given up runs on by itself.
    static Gate release;
    static std::atomic<bool> done{false};
    static uint32_t tagAfter = 1;
    static Task t{[] {
        release.Wait();
        tagAfter = ThCurrentThread()->tag;  // its record is cleared, not freed
        done = true;
        return 5u;
    }};
    ThThreadRec* rec = Spawn(&t);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), rec->handle, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    char want[64];
    snprintf(want, sizeof want, "Terminating thread 0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rec->handle)));
    ThSetTerminateWait(30);
    std::string out;
    {
        ReportRecorder rr;
        Captured cap;
        ThThreadDestroy(rec);
        out = cap.Take();
        EXPECT_TRUE(rr.Saw("did not end"));
    }
    ThSetTerminateWait(0);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(dup, &code));
    EXPECT_EQ(code, 0u);  // marked ended with the forced code
    release.Open();
    for (int i = 0; i < 6000 && !done; ++i) Sleep(5);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(tagAfter, 0u);
    CloseHandle(dup);
}

TEST(ThThreads, KernelFailuresAndBadRecordsAreReported) {
    ReportRecorder rr;
    {
        Captured cap;
        ThThreadTerminate(reinterpret_cast<HANDLE>(0x7FFFFFFC));
        std::string out = cap.Take();
        EXPECT_NE(out.find("GetExitCodeThread returns FALSE, LastError = 0x6"), std::string::npos) << out;
        EXPECT_NE(out.find("CloseHandle returns FALSE, LastError = 0x6"), std::string::npos) << out;
    }
    EXPECT_EQ(rr.Reports(), 2);

    // Records whose tag is wrong are reported and left alone.
    rr.Clear();
    ThThreadRec fakeThread{};
    ThMutex fakeMutex{};
    ThEvent fakeEvent{};
    ThTimedEvent fakeTimed{};
    ThThreadDestroy(&fakeThread);
    EXPECT_EQ(ThThreadIndex(&fakeThread), -1);
    ThThreadSetPriority(&fakeThread, 1);
    ThMutexDestroy(&fakeMutex);
    ThEventSignal(&fakeEvent);
    ThEventWait(&fakeEvent);
    EXPECT_EQ(ThEventWaitTimeout(&fakeEvent, 10), 0);
    ThEventDestroy(&fakeEvent);
    ThTimedEventSetDue(&fakeTimed, 5);
    ThTimedEventWait(&fakeTimed);
    ThTimedEventDestroy(&fakeTimed);
    EXPECT_EQ(rr.Reports(), 11);
    EXPECT_EQ(fakeTimed.due, 0u);
}

TEST(ThThreads, OutOfMemoryGivesMFullErrAndNullResults) {
    static std::atomic<int> allowed{0};
    MemAllocator failing{[](size_t n) -> void* { return allowed-- > 0 ? malloc(n) : nullptr; }, realloc, free};
    ReportRecorder rr;
    for (int ok = 0; ok < 2; ++ok) {  // the record itself, then the mutex's event
        allowed = ok;
        MemSetAllocator(&failing);
        ThMutex* m = reinterpret_cast<ThMutex*>(1);
        EXPECT_EQ(ThMutexCreate(&m, "m"), mFullErr) << ok;
        MemSetAllocator(nullptr);
        EXPECT_EQ(m, nullptr);
    }
    allowed = 0;
    MemSetAllocator(&failing);
    ThEvent* e = reinterpret_cast<ThEvent*>(1);
    ThTimedEvent* te = reinterpret_cast<ThTimedEvent*>(1);
    ThThreadRec* tr = reinterpret_cast<ThThreadRec*>(1);
    ThThreadRec* ad = reinterpret_cast<ThThreadRec*>(1);
    EXPECT_EQ(ThEventCreate(&e, nullptr, 0), mFullErr);
    EXPECT_EQ(ThTimedEventCreate(&te, 0), mFullErr);
    EXPECT_EQ(ThThreadCreate(&tr, nullptr, 0), mFullErr);
    EXPECT_EQ(ThAdoptCurrentThread(&ad), mFullErr);
    MemSetAllocator(nullptr);
    MemClearFull();
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(te, nullptr);
    EXPECT_EQ(tr, nullptr);
    EXPECT_EQ(ad, nullptr);
    EXPECT_NE(ThCurrentThread(), nullptr);  // the root's own record is untouched
    EXPECT_EQ(ThCurrentThread()->slot, 0);
}

TEST(ThThreads, InfoCpuTimeAndWaitUntil) {
    uint32_t info[3] = {0, 0, 0};
    ThGetThreadInfo(info);
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], 3u);
    EXPECT_EQ(info[2], 1u);
    EXPECT_EQ(ThProcessorCount(), 1);

    uint32_t before[2], after[2];
    ThGetCPUTime(before);
    volatile uint32_t x = 0;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 30) x = x + 1;
    ThGetCPUTime(after);
    uint64_t b = static_cast<uint64_t>(before[0]) << 32 | before[1];
    uint64_t a = static_cast<uint64_t>(after[0]) << 32 | after[1];
    EXPECT_GT(a, b);

    uint32_t now = MilliSecs();
    EXPECT_EQ(ThWaitUntil(now - 5, now), now);  // past: no sleep, now unchanged
    EXPECT_EQ(ThWaitUntil(now, now), now);
    uint32_t target = MilliSecs() + 15;
    uint32_t woke = ThWaitUntil(target, MilliSecs());
    EXPECT_GE(MillisecCmp(woke, target), 0);
}

TEST(ThThreads, RootPumpAndWakeFlag) {
    int32_t pumps = WMainLoopPassCount();
    ThRootPumpEvents();
    EXPECT_EQ(WMainLoopPassCount(), pumps + 1);
    Task t{[] {
        ThRootPumpEvents();  // not the root: nothing
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&t);
    WaitEnded(rec);
    ThThreadDestroy(rec);
    EXPECT_EQ(WMainLoopPassCount(), pumps + 1);

    int32_t was = WRootWakeDisable();
    EXPECT_EQ(WRootWakeDisable(), 0);
    EXPECT_EQ(WRootWakeEnable(), 1);
    EXPECT_EQ(WRootWakeEnable(), 0);
    EXPECT_EQ(WRootWakeDisable(), 1);
    if (was) WRootWakeEnable();
}

// ---- counter mutexes and events ----

TEST(ThMutexTest, EightThreadsCountExactly) {
    ThMutex* m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "counter"), noErr);
    EXPECT_EQ(m->counter, -1);
    EXPECT_EQ(m->tag, kMutexTag);
    EXPECT_STREQ(m->name, "counter");
    Gate go;
    uint32_t count = 0;
    constexpr int kThreads = 8, kEach = 100000;
    Task exported{[&] {
        go.Wait();
        for (int i = 0; i < kEach; ++i) {
            ThMutexAcquire(m);
            count = count + 1;
            ThMutexRelease(m);
        }
        return 0u;
    }};
    Task inlined{[&] {
        go.Wait();
        for (int i = 0; i < kEach; ++i) {
            ThMutexGuard g(m);
            count = count + 1;
        }
        return 0u;
    }};
    std::vector<ThThreadRec*> recs;
    for (int i = 0; i < kThreads; ++i) recs.push_back(Spawn(i % 2 ? &exported : &inlined));
    go.Open();
    for (ThThreadRec* r : recs) ThThreadDestroy(r);
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(m->counter, -1);
    EXPECT_EQ(m->event->waiters, 0);
    ThMutexDestroy(m);
}

TEST(ThMutexTest, UncontendedUseNeverSignalsTheKernelEvent) {
    ThMutex* m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, nullptr), noErr);
    EXPECT_EQ(m->name[0], 0);
    int32_t signals = ThEventOsSignalCount();
    for (int i = 0; i < 1000; ++i) {
        ThMutexAcquire(m);
        ThMutexRelease(m);
        ThMutexLock(m);
        ThMutexUnlock(m);
    }
    EXPECT_EQ(ThEventOsSignalCount(), signals);
    EXPECT_EQ(m->counter, -1);
    EXPECT_EQ(m->event->busy & 1, 1);  // the event was never touched
    EXPECT_EQ(WaitForSingleObject(m->event->osEvent, 0), WAIT_TIMEOUT);

    // A signal with nobody waiting only clears the bit.
    ThEventSignal(m->event);
    EXPECT_EQ(ThEventOsSignalCount(), signals);
    EXPECT_EQ(m->event->busy & 1, 0);
    EXPECT_EQ(WaitForSingleObject(m->event->osEvent, 0), WAIT_TIMEOUT);
    ThMutexDestroy(m);

    ThMutexAcquire(nullptr);  // a null mutex is no lock
    ThMutexRelease(nullptr);
    ThMutexDestroy(nullptr);
}

TEST(ThMutexTest, WaiterBlocksUntilTheHolderUnlocks) {
    ThMutex* m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "held"), noErr);
    ThMutexLock(m);
    std::atomic<bool> got{false};
    Task t{[&] {
        ThMutexLock(m);
        got = true;
        ThMutexUnlock(m);
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&t);
    // The waiter has counted itself in and marked itself asleep.
    while (m->event->waiters == 0 || !(__atomic_load_n(&m->event->pad, __ATOMIC_SEQ_CST) & 1)) Sleep(1);
    EXPECT_FALSE(got.load());
    EXPECT_EQ(m->counter, 1);
    int32_t signals = ThEventOsSignalCount();
    ThMutexUnlock(m);
    WaitEnded(rec);
    EXPECT_TRUE(got.load());
    EXPECT_EQ(ThEventOsSignalCount(), signals + 1);
    EXPECT_EQ(m->counter, -1);
    ThThreadDestroy(rec);
    ThMutexDestroy(m);
}

TEST(ThMutexTest, NamesAreKeptAndCutAt255) {
    std::string longName(300, 'n');
    longName[254] = 'x';
    ThMutex* m = nullptr;
    ThEvent* e = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, longName.c_str()), noErr);
    ASSERT_EQ(ThEventCreate(&e, longName.c_str(), 0), noErr);
    for (const char* name : {m->name, e->name}) {
        EXPECT_EQ(strlen(name), 255u);
        EXPECT_EQ(name[254], 'x');
    }
    ThEventDestroy(e);
    ThMutexDestroy(m);
    ASSERT_EQ(ThEventCreate(&e, "ev", 1), noErr);
    EXPECT_STREQ(e->name, "ev");
    ThEventDestroy(e);
}

TEST(ThEventTest, WaitsWithAndWithoutALimit) {
    ThEvent* busy = nullptr;
    ThEvent* freeEv = nullptr;
    ASSERT_EQ(ThEventCreate(&busy, "busy", 0), noErr);
    ASSERT_EQ(ThEventCreate(&freeEv, "free", 1), noErr);
    EXPECT_EQ(busy->tag, kEventTag);
    EXPECT_EQ(busy->busy, 1);
    EXPECT_EQ(freeEv->busy, 0);
    struct Case {
        ThEvent* e;
        int32_t ms;
        int32_t want;
    } cases[] = {
        {busy, 0, 0},     // busy: at once 0
        {busy, 20, 0},    // busy: times out
        {freeEv, 0, 1},     // free: obtained, and busy again
        {freeEv, 0, 0},
        {freeEv, 15, 0},
        {nullptr, 0, 1},  // no event: nothing to wait for
        {nullptr, -1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ThEventWaitTimeout(c.e, c.ms), c.want) << c.ms;
    EXPECT_EQ(busy->waiters, 0);

    // A signal before the wait is not lost; the event is taken once.
    ThEventSignal(busy);
    EXPECT_EQ(ThEventWaitTimeout(busy, -1), 1);
    EXPECT_EQ(ThEventWaitTimeout(busy, 0), 0);
    ThEventWait(nullptr);
    ThEventSignal(nullptr);
    ThEventDestroy(nullptr);
    ThEventDestroy(busy);
    ThEventDestroy(freeEv);
}

TEST(ThEventTest, SignalFromAnotherThreadWakesTheWaiter) {
    ThEvent* e = nullptr;
    ASSERT_EQ(ThEventCreate(&e, nullptr, 0), noErr);
    Gate signalled;
    std::atomic<int> state{0};
    // The signal lands before the waiter gets to its wait.
    Task early{[&] {
        signalled.Wait();
        state = ThEventWaitTimeout(e, 10000) ? 1 : -1;
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&early);
    ThEventSignal(e);
    signalled.Open();
    WaitEnded(rec);
    ThThreadDestroy(rec);
    EXPECT_EQ(state.load(), 1);

    // The waiter sleeps first, with and without a limit.
    for (int limited = 0; limited < 2; ++limited) {
        state = 0;
        Task late{[&] {
            if (limited)
                state = ThEventWaitTimeout(e, 10000) ? 1 : -1;
            else {
                ThEventWait(e);
                state = 1;
            }
            return 0u;
        }};
        rec = Spawn(&late);
        while (e->waiters == 0) Sleep(1);
        EXPECT_EQ(state.load(), 0);
        ThEventSignal(e);
        WaitEnded(rec);
        ThThreadDestroy(rec);
        EXPECT_EQ(state.load(), 1) << limited;
    }
    EXPECT_EQ(e->waiters, 0);
    ThEventDestroy(e);
}

// Each signal lets exactly one of several waiters through, whether they
// wait without limit or in short timed waits, and no wake-up is lost: the
// next signal comes only once a waiter got the last one, so a lost wake
// would stop the rounds (the test then gives up after 10 s instead of
// hanging).
TEST(ThEventTest, EverySignalReachesOneOfManySleepers) {
    ThEvent* e = nullptr;
    ASSERT_EQ(ThEventCreate(&e, "many", 0), noErr);
    std::atomic<int> passes{0}, extra{0};
    std::atomic<bool> done{false};
    auto waitLoop = [&](bool timed) {
        while (!done) {
            if (timed ? ThEventWaitTimeout(e, 2) : (ThEventWait(e), 1)) {
                if (done) break;
                ++passes;
            }
        }
        return 0u;
    };
    Task untimed{[&] { return waitLoop(false); }};
    Task timed{[&] { return waitLoop(true); }};
    int lost = -1;
    for (int phase = 0; phase < 2 && lost < 0; ++phase) {
        done = false;
        while (ThEventWaitTimeout(e, 0)) {
        }  // busy again after the last phase's closing signals
        passes = 0;
        std::vector<ThThreadRec*> recs;
        for (int i = 0; i < 4; ++i) recs.push_back(Spawn(phase == 1 && i % 2 ? &timed : &untimed));
        for (int round = 1; round <= 2000 && lost < 0; ++round) {
            ThEventSignal(e);
            uint32_t start = MilliSecs();
            while (passes < round && MillisecCmp(MilliSecs(), start + 10000) < 0) {
            }
            if (passes != round) {
                if (passes > round) ++extra;
                lost = round;
            }
        }
        done = true;
        for (int i = 0; i < 3000 && std::any_of(recs.begin(), recs.end(), ThThreadIsRunning); ++i) {
            ThEventSignal(e);
            Sleep(1);
        }
        // A sleeper that no signal wakes any more is left behind, with its event.
        ASSERT_FALSE(std::any_of(recs.begin(), recs.end(), ThThreadIsRunning)) << "waiters never woken";
        for (ThThreadRec* r : recs) ThThreadDestroy(r);
        EXPECT_EQ(lost, -1) << "phase " << phase;
        EXPECT_EQ(extra.load(), 0) << "a signal let two waiters through";
    }
    EXPECT_EQ(e->waiters, 0);
    ThEventDestroy(e);
}

TEST(ThEventTest, WaitPumpingRunsTheMainLoopOnTheRootThread) {
    ThEvent* e = nullptr;
    ASSERT_EQ(ThEventCreate(&e, nullptr, 1), noErr);
    int32_t pumps = WMainLoopPassCount();
    ThEventWaitPumping(e);
    EXPECT_EQ(WMainLoopPassCount(), pumps + 1);
    EXPECT_EQ(e->busy & 1, 1);
    ThEventDestroy(e);
}

// The signaller needs the main loop: it posts a callback that the root
// thread must run, and only that callback signals. A wait that pumped only
// once before sleeping would never run it; the poster gives up after 10 s
// and signals by itself, so that the fault fails the test instead of
// hanging it.
TEST(ThEventTest, WaitPumpingRunsTheMainLoopUntilTheEventComes) {
    ASSERT_EQ(WEventQInit(1), noErr);
    ASSERT_EQ(WInit(), noErr);
    bool started = MgStartDone();
    if (!started) MgStartupDone(noErr);
    ThEvent* e = nullptr;
    ASSERT_EQ(ThEventCreate(&e, "pumped", 0), noErr);
    std::atomic<bool> ran{false}, rescued{false};
    static std::atomic<bool>* gRan;
    gRan = &ran;
    Task poster{[&] {
        while (__atomic_load_n(&e->waiters, __ATOMIC_SEQ_CST) == 0) Sleep(1);  // the root thread waits
        auto signal = [](uint32_t event, uint32_t, uint32_t, uint32_t) {
            *gRan = true;
            ThEventSignal(reinterpret_cast<ThEvent*>(static_cast<uintptr_t>(event)));
        };
        EXPECT_EQ(WPostCallback(signal, 0, kWPostAnyDepth, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e)), 0,
                                0, 0),
                  noErr);
        for (int i = 0; i < 10000 && !ran; ++i) Sleep(1);
        if (!ran) {
            rescued = true;
            ThEventSignal(e);
        }
        return 0u;
    }};
    ThThreadRec* rec = Spawn(&poster);
    int32_t passes = WMainLoopPassCount();
    ThEventWaitPumping(e);
    WaitEnded(rec);
    ThThreadDestroy(rec);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(rescued.load()) << "the callback never ran: the wait stopped pumping";
    EXPECT_GT(WMainLoopPassCount(), passes + 1);
    EXPECT_EQ(e->waiters, 0);
    EXPECT_EQ(e->busy & 1, 1) << "the event was taken";
    ThEventDestroy(e);
    if (!started) MgStopApp();
    WShutdown();
    WEventQInit(0);
}

// ---- timed event ----

TEST(ThTimedEventTest, WaitsForTheDueTime) {
    ThTimedEvent* e = nullptr;
    ASSERT_EQ(ThTimedEventCreate(&e, 0), noErr);
    EXPECT_EQ(e->tag, kEventTag);
    EXPECT_EQ(e->due, 0u);

    // Due in the past or now: at once.
    ThTimedEventSetDue(e, MilliSecs() - 10);
    ThTimedEventWait(e);

    // Due 1 ms ahead: returns once the due time is (nearly) there.
    uint32_t due = MilliSecs() + 1;
    ThTimedEventSetDue(e, due);
    ThTimedEventWait(e);
    EXPECT_GE(MillisecCmp(MilliSecs(), due - 1), 0);

    // A later due time set while waiting is waited for. A round in which
    // the first due time passed before the later one was set (a loaded
    // machine) shows nothing and is repeated.
    std::atomic<uint32_t> returned{0};
    Task waiter{[&] {
        ThTimedEventWait(e);
        returned = MilliSecs();
        return 0u;
    }};
    ThThreadRec* rec = nullptr;
    for (uint32_t deadline = MilliSecs() + 30000;;) {
        uint32_t first = MilliSecs() + 30;
        ThTimedEventSetDue(e, first);
        rec = Spawn(&waiter);
        Sleep(5);
        uint32_t later = MilliSecs() + 120;
        ThTimedEventSetDue(e, later);
        bool inTime = MillisecCmp(MilliSecs(), first - 2) < 0;  // the wait may end 1 ms early
        WaitEnded(rec);
        ThThreadDestroy(rec);
        if (inTime) {
            EXPECT_GE(MillisecCmp(returned.load(), later - 1), 0);
            break;
        }
        ASSERT_LT(MillisecCmp(MilliSecs(), deadline), 0) << "the later due time never came in time";
    }

    // With no due time the wait has no limit, until a due time is set.
    ThTimedEventSetDue(e, 0);
    returned = 0;
    rec = Spawn(&waiter);
    Sleep(30);
    EXPECT_TRUE(ThThreadIsRunning(rec));
    ThTimedEventSetDue(e, MilliSecs() + 5);
    WaitEnded(rec);
    ThThreadDestroy(rec);
    EXPECT_NE(returned.load(), 0u);

    ThTimedEventDestroy(e);
    ThTimedEventDestroy(nullptr);
}

TEST(ThTimedEventTest, CreatedSignalledWakesOnceAndSameDueDoesNotWake) {
    ThTimedEvent* e = nullptr;
    ASSERT_EQ(ThTimedEventCreate(&e, 1), noErr);
    EXPECT_EQ(WaitForSingleObject(e->osEvent, 0), WAIT_OBJECT_0);
    ThTimedEventSetDue(e, 1234);
    EXPECT_EQ(WaitForSingleObject(e->osEvent, 0), WAIT_OBJECT_0);
    ThTimedEventSetDue(e, 1234);  // unchanged: no wake-up
    EXPECT_EQ(WaitForSingleObject(e->osEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(e->due, 1234u);
    ThTimedEventDestroy(e);
}

// ---- atomics ----

TEST(ThAtomics, CompareAndSwapAndExchange) {
    uint32_t v = 5;
    EXPECT_EQ(ThCompareAndSwap(&v, 9, 4), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(ThCompareAndSwap(&v, 9, 5), 1);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(ThAtomicExchange(&v, 0xFFFFFFFFu), 9u);
    EXPECT_EQ(v, 0xFFFFFFFFu);

    // Four threads counting through compare-and-swap lose nothing.
    uint32_t counter = 0;
    Gate go;
    Task t{[&] {
        go.Wait();
        for (int i = 0; i < 50000; ++i) {
            uint32_t seen;
            do seen = __atomic_load_n(&counter, __ATOMIC_RELAXED);
            while (!ThCompareAndSwap(&counter, seen + 1, seen));
        }
        return 0u;
    }};
    std::vector<ThThreadRec*> recs;
    for (int i = 0; i < 4; ++i) recs.push_back(Spawn(&t));
    go.Open();
    for (ThThreadRec* r : recs) ThThreadDestroy(r);
    EXPECT_EQ(counter, 200000u);
}

// Both the aligned case (one eight-byte access) and a value that straddles
// a cache line, where two plain moves tear most readily.
class Copy64 : public testing::TestWithParam<int> {};

TEST_P(Copy64, NeverTears) {
    alignas(64) uint32_t line[32] = {};
    uint32_t* shared = &line[GetParam()];
    uint32_t a[2] = {1, 2}, b[2] = {0, 0};
    ThAtomicCopy64(a, shared, 1, nullptr);
    EXPECT_EQ(shared[0], 1u);
    EXPECT_EQ(shared[1], 2u);
    ThAtomicCopy64(b, shared, 0, nullptr);
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[1], 2u);

    ThMutex* m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "copy"), noErr);
    for (ThMutex* lock : {static_cast<ThMutex*>(nullptr), m}) {
        shared[0] = shared[1] = 0;
        std::atomic<bool> stop{false};
        Task writer{[&] {
            for (uint32_t n = 1; !stop; ++n) {
                uint32_t pair[2] = {n, n};
                ThAtomicCopy64(pair, shared, 1, lock);
            }
            return 0u;
        }};
        ThThreadRec* rec = Spawn(&writer);
        int torn = 0;
        for (int i = 0; i < 50000; ++i) {
            uint32_t got[2];
            ThAtomicCopy64(got, shared, 0, lock);
            if (got[0] != got[1]) ++torn;
        }
        stop = true;
        ThThreadDestroy(rec);
        EXPECT_EQ(torn, 0) << (lock ? "with mutex" : "without mutex");
    }
    EXPECT_EQ(m->counter, -1);
    ThMutexDestroy(m);
}

INSTANTIATE_TEST_SUITE_P(ThAtomics, Copy64, testing::Values(14, 15));

// Reading needs no write access: a value on a read-only page is read.
void ReadFromReadOnlyPage() {
    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(2);
    auto* words = static_cast<uint32_t*>(p);
    words[0] = 0x11111111u;
    words[1] = 0x22222222u;
    if (mprotect(p, static_cast<size_t>(page), PROT_READ) != 0) _exit(3);
    uint32_t got[2] = {0, 0};
    ThAtomicCopy64(got, words, 0, nullptr);
    _exit(got[0] == 0x11111111u && got[1] == 0x22222222u ? 0 : 4);
}

TEST(ThAtomics, Copy64ReadsReadOnlyMemory) { EXPECT_EXIT(ReadFromReadOnlyPage(), testing::ExitedWithCode(0), ""); }

}  // namespace
