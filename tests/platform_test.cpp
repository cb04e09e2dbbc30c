// The kernel calls of platform/ that threads, events and locks stand on:
// threads and their exit codes, handles, thread-local storage, auto-reset
// and manual-reset events with timed waits, critical sections, sleeping,
// the tick and performance counters, the last error and the interlocked
// calls. Each is checked for the results and last-error values a caller of
// the board's kernel relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/rawclock.h"
#include "platform/win32.h"
#include "tests/testsupport.h"

namespace {

int64_t NowNs() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}
int64_t MsSince(int64_t startNs) { return (NowNs() - startNs) / 1000000; }

struct Event {
    HANDLE h;
    Event(BOOL manual, BOOL initial) : h(CreateEventA(nullptr, manual, initial, nullptr)) {}
    ~Event() { CloseHandle(h); }
};

// A thread that runs a closure, with its handle.
struct Thread {
    std::function<DWORD()> fn;
    HANDLE h = nullptr;
    DWORD id = 0;
    explicit Thread(std::function<DWORD()> f) : fn(std::move(f)) {
        h = CreateThread(nullptr, 0, Run, this, 0, &id);
    }
    ~Thread() {
        if (h) {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
    }
    static DWORD WINAPI Run(LPVOID p) { return static_cast<Thread*>(p)->fn(); }
};

// ---- last error and handles ----

TEST(PlatformError, LastErrorIsPerThread) {
    SetLastError(1234);
    DWORD other = 0;
    {
        Thread t([&] {
            other = GetLastError();  // a new thread starts with 0
            SetLastError(99);
            return 0u;
        });
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(PlatformError, BadHandlesFailWithErrorInvalidHandle) {
    Event e(FALSE, FALSE);
    HANDLE junk = reinterpret_cast<HANDLE>(0x7FFFFFF8);
    struct Case {
        const char* what;
        std::function<bool()> call;
    } cases[] = {
        {"CloseHandle(null)", [] { return CloseHandle(nullptr) == FALSE; }},
        {"CloseHandle(junk)", [&] { return CloseHandle(junk) == FALSE; }},
        {"WaitForSingleObject(junk)", [&] { return WaitForSingleObject(junk, 0) == WAIT_FAILED; }},
        {"SetEvent(junk)", [&] { return SetEvent(junk) == FALSE; }},
        {"ResetEvent(junk)", [&] { return ResetEvent(junk) == FALSE; }},
        {"GetExitCodeThread(event)", [&] {
             DWORD c;
             return GetExitCodeThread(e.h, &c) == FALSE;
         }},
        {"KernelSetThreadPriority(event)", [&] { return KernelSetThreadPriority(e.h, 0) == FALSE; }},
        {"DuplicateHandle(junk)", [&] {
             HANDLE d = nullptr;
             return DuplicateHandle(GetCurrentProcess(), junk, GetCurrentProcess(), &d, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS) == FALSE;
         }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
    // A handle is gone once closed; a second close fails.
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- threads ----

TEST(PlatformThread, ExitCodeIsStillActiveThenTheResult) {
    Event go(TRUE, FALSE);
    DWORD inside = 0;
    LPVOID arg = reinterpret_cast<LPVOID>(0x1234);
    LPVOID seenArg = nullptr;
    struct Ctx {
        HANDLE go;
        DWORD* inside;
        LPVOID* seenArg;
    } ctx{go.h, &inside, &seenArg};
    static Ctx* gCtx;
    gCtx = &ctx;
    DWORD id = 0;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) __attribute__((stdcall)) -> DWORD {
            *gCtx->seenArg = p;
            WaitForSingleObject(gCtx->go, INFINITE);
            *gCtx->inside = GetCurrentThreadId();
            return 77;
        },
        arg, 0, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
    SetEvent(go.h);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(inside, id);
    EXPECT_EQ(seenArg, arg);
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));

    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformThread, DuplicateOfTheCurrentThreadPseudoHandle) {
    EXPECT_NE(GetCurrentThread(), nullptr);
    Event go(TRUE, FALSE);
    HANDLE dup = nullptr;
    std::atomic<HANDLE> dup2{nullptr};
    Thread t([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        HANDLE d = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &d, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        dup2 = d;
        WaitForSingleObject(go.h, INFINITE);
        return 5u;
    });
    while (!dup2) Sleep(1);
    // Real handles, distinct values, naming the same thread from elsewhere.
    EXPECT_NE(dup, GetCurrentThread());
    EXPECT_NE(dup, dup2);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(dup, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(KernelSetThreadPriority(dup, 2));
    EXPECT_EQ(GetThreadPriority(dup2), 2);
    EXPECT_TRUE(CloseHandle(dup2.load()));  // closing one leaves the other valid
    EXPECT_EQ(WaitForSingleObject(dup, 10), WAIT_TIMEOUT);
    SetEvent(go.h);
    EXPECT_EQ(WaitForSingleObject(dup, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(dup, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(CloseHandle(dup));

    // The pseudo-handle itself stands for the caller.
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetLastError(0);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), nullptr, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformThread, ThreadOfSomeoneElseEndsWhenItsThreadEnds) {
    // A thread the platform did not start (the test main's own is one) gets
    // a handle through DuplicateHandle and is seen to end.
    std::atomic<HANDLE> dup{nullptr};
    std::thread other([&] {
        HANDLE d = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &d, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        dup = d;
    });
    other.join();
    ASSERT_NE(dup.load(), nullptr);
    EXPECT_EQ(WaitForSingleObject(dup, 1000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(dup, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(dup);
}

// Kept for the whole run: a terminated thread goes on running on its own.
struct Stuck {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> done{false};
};
Stuck gStuck;
DWORD WINAPI StuckEntry(LPVOID) {
    WaitForSingleObject(gStuck.release, INFINITE);
    gStuck.done = true;
    return 1;
}

TEST(PlatformThread, TerminatedThreadReadsAsEnded) {
    HANDLE h = CreateThread(nullptr, 0, StuckEntry, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(TerminateThread(h, 42));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    // It really goes on running until it ends by itself; the code stays.
    SetEvent(gStuck.release);
    for (int i = 0; i < 6000 && !gStuck.done; ++i) Sleep(5);
    EXPECT_TRUE(gStuck.done.load());
    Sleep(5);
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(TerminateThread(h, 7));  // an ended thread: nothing changes
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(h);
}

TEST(PlatformThread, StacksOfEndedThreadsAreReused) {
    // More threads one after another than the low region holds stacks for.
    for (int i = 0; i < 4200; ++i) {
        HANDLE h = CreateThread(nullptr, 0, [](LPVOID) __attribute__((stdcall)) -> DWORD { return 0; }, nullptr, 0,
                                nullptr);
        ASSERT_NE(h, nullptr) << i;
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

TEST(PlatformThread, PriorityRangeAndCpuTime) {
    HANDLE self = GetCurrentThread();
    int before = GetThreadPriority(self);
    SetLastError(0);
    EXPECT_FALSE(KernelSetThreadPriority(self, 16));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KernelSetThreadPriority(self, -16));
    EXPECT_TRUE(KernelSetThreadPriority(self, -15));
    EXPECT_EQ(GetThreadPriority(self), -15);
    EXPECT_TRUE(KernelSetThreadPriority(self, before));

    FILETIME c, e, k, u1, u2;
    ASSERT_TRUE(GetThreadTimes(self, &c, &e, &k, &u1));
    volatile uint32_t x = 0;
    int64_t start = NowNs();
    while (MsSince(start) < 20) x = x + 1;
    ASSERT_TRUE(GetThreadTimes(self, &c, &e, &k, &u2));
    uint64_t t1 = static_cast<uint64_t>(u1.dwHighDateTime) << 32 | u1.dwLowDateTime;
    uint64_t t2 = static_cast<uint64_t>(u2.dwHighDateTime) << 32 | u2.dwLowDateTime;
    EXPECT_GT(t2, t1);
}

// ---- thread-local storage ----

TEST(PlatformTls, SlotsArePerThreadAndStartNull) {
    DWORD a = TlsAlloc(), b = TlsAlloc();
    ASSERT_NE(a, TLS_OUT_OF_INDEXES);
    ASSERT_NE(b, TLS_OUT_OF_INDEXES);
    EXPECT_NE(a, b);
    EXPECT_TRUE(TlsSetValue(a, reinterpret_cast<LPVOID>(1)));
    EXPECT_TRUE(TlsSetValue(b, reinterpret_cast<LPVOID>(2)));
    LPVOID inA = reinterpret_cast<LPVOID>(9);
    {
        Thread t([&] {
            inA = TlsGetValue(a);
            TlsSetValue(a, reinterpret_cast<LPVOID>(3));
            return 0u;
        });
    }
    EXPECT_EQ(inA, nullptr);
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(a), reinterpret_cast<LPVOID>(1));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a null value can be told from a failure
    EXPECT_EQ(TlsGetValue(b), reinterpret_cast<LPVOID>(2));

    // A slot freed and allocated again reads null, also where it was set.
    EXPECT_TRUE(TlsFree(a));
    DWORD again = TlsAlloc();
    ASSERT_EQ(again, a);
    EXPECT_EQ(TlsGetValue(again), nullptr);
    EXPECT_TRUE(TlsFree(again));
    EXPECT_TRUE(TlsFree(b));

    SetLastError(0);
    EXPECT_FALSE(TlsFree(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(1000, nullptr));
    EXPECT_EQ(TlsGetValue(1000), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformTls, RunningOutOfSlots) {
    std::vector<DWORD> slots;
    for (;;) {
        DWORD s = TlsAlloc();
        if (s == TLS_OUT_OF_INDEXES) break;
        slots.push_back(s);
        ASSERT_LE(slots.size(), 64u);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_GT(slots.size(), 0u);
    for (DWORD s : slots) EXPECT_TRUE(TlsFree(s));
}

// ---- events ----

TEST(PlatformEvent, AutoResetReleasesOneWaiterPerSet) {
    Event e(FALSE, TRUE);
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);  // created set
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);   // and the wait reset it
    EXPECT_TRUE(SetEvent(e.h));
    EXPECT_TRUE(SetEvent(e.h));  // a set event stays one set
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);

    std::atomic<int> woke{0};
    {
        Thread a([&] {
            WaitForSingleObject(e.h, INFINITE);
            woke++;
            return 0u;
        });
        Thread b([&] {
            WaitForSingleObject(e.h, INFINITE);
            woke++;
            return 0u;
        });
        Sleep(20);
        SetEvent(e.h);
        while (woke == 0) Sleep(1);
        Sleep(20);
        EXPECT_EQ(woke.load(), 1);
        SetEvent(e.h);
    }
    EXPECT_EQ(woke.load(), 2);
    EXPECT_TRUE(SetEvent(e.h));
    EXPECT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

TEST(PlatformEvent, ManualResetReleasesAllUntilReset) {
    Event e(TRUE, FALSE);
    std::atomic<int> woke{0};
    {
        std::vector<std::unique_ptr<Thread>> ts;
        for (int i = 0; i < 4; ++i)
            ts.push_back(std::make_unique<Thread>([&] {
                WaitForSingleObject(e.h, INFINITE);
                woke++;
                return 0u;
            }));
        Sleep(10);
        SetEvent(e.h);
    }
    EXPECT_EQ(woke.load(), 4);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

TEST(PlatformEvent, TimedWaitsTimeOutAfterTheirTime) {
    for (BOOL manual : {FALSE, TRUE}) {
        Event e(manual, FALSE);
        for (DWORD ms : {1u, 25u}) {
            int64_t start = NowNs();
            EXPECT_EQ(WaitForSingleObject(e.h, ms), WAIT_TIMEOUT);
            EXPECT_GE(MsSince(start), static_cast<int64_t>(ms));
        }
    }
    // A set from another thread ends a long timed wait early.
    Event e(FALSE, FALSE);
    Thread t([&] {
        Sleep(10);
        SetEvent(e.h);
        return 0u;
    });
    EXPECT_EQ(WaitForSingleObject(e.h, 10000), WAIT_OBJECT_0);
}

TEST(PlatformEvent, NamedEventsAreNotOffered) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "");  // an empty name is no name
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
}

// A word wait sleeps only while the word holds the value it was given, for
// its time at most; a wake from another thread ends it early.
TEST(PlatformEvent, WordWaitsSleepWhileTheWordIsUnchanged) {
    uint32_t word = 1;
    int64_t start = NowNs();
    EXPECT_EQ(KWordWait(&word, 0, 10000), WAIT_OBJECT_0) << "the word differs: no sleep";
    EXPECT_LT(MsSince(start), 10000) << "it slept its time";
    for (DWORD ms : {1u, 20u}) {
        start = NowNs();
        EXPECT_EQ(KWordWait(&word, 1, ms), WAIT_TIMEOUT);
        EXPECT_GE(MsSince(start), static_cast<int64_t>(ms));
    }
    KWordWake(&word, 1);  // nobody sleeps: nothing happens
    std::atomic<bool> woke{false};
    Thread t([&] {
        while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 1) KWordWait(&word, 1, INFINITE);
        woke = true;
        return 0u;
    });
    Sleep(20);
    EXPECT_FALSE(woke.load());
    __atomic_store_n(&word, 2, __ATOMIC_SEQ_CST);
    KWordWake(&word, 1);
    for (int i = 0; i < 10000 && !woke; ++i) Sleep(1);
    EXPECT_TRUE(woke.load());
}

// ---- critical sections ----

TEST(PlatformCriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner may enter again
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    BOOL otherGot = TRUE;
    {
        Thread t([&] {
            otherGot = TryEnterCriticalSection(&cs);
            return 0u;
        });
    }
    EXPECT_FALSE(otherGot);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    {
        Thread t([&] {
            otherGot = TryEnterCriticalSection(&cs);
            return 0u;
        });
    }
    EXPECT_FALSE(otherGot);  // still held once
    LeaveCriticalSection(&cs);
    {
        Thread t([&] {
            otherGot = TryEnterCriticalSection(&cs);
            if (otherGot) LeaveCriticalSection(&cs);
            return 0u;
        });
    }
    EXPECT_TRUE(otherGot);

    uint32_t count = 0;
    {
        std::vector<std::unique_ptr<Thread>> ts;
        for (int i = 0; i < 4; ++i)
            ts.push_back(std::make_unique<Thread>([&] {
                for (int j = 0; j < 50000; ++j) {
                    EnterCriticalSection(&cs);
                    count = count + 1;
                    LeaveCriticalSection(&cs);
                }
                return 0u;
            }));
    }
    EXPECT_EQ(count, 200000u);
    DeleteCriticalSection(&cs);
}

// ---- time ----

TEST(PlatformClock, SleepTickAndPerformanceCounter) {
    LARGE_INTEGER f;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 1000000000);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));

    LARGE_INTEGER c1, c2;
    QueryPerformanceCounter(&c1);
    DWORD t1 = GetTickCount();
    Sleep(30);
    DWORD t2 = GetTickCount();
    QueryPerformanceCounter(&c2);
    EXPECT_GE(c2.QuadPart - c1.QuadPart, 30 * 1000000LL);
    EXPECT_GE(t2 - t1, 29u);  // whole milliseconds, truncated at both ends
    int64_t start = NowNs();
    Sleep(0);  // yields only
    Sleep(1);
    EXPECT_GE(MsSince(start), 1);
}

// A sleep to a tick count ends once the count has reached it, and one to a
// count already reached (or just past, across the wrap) returns at once.
TEST(PlatformClock, SleepUntilTickCountEndsAtTheTick) {
    for (DWORD ahead : {1u, 3u, 20u}) {
        DWORD target = GetTickCount() + ahead;
        SleepUntilTickCount(target);
        EXPECT_GE(static_cast<int32_t>(GetTickCount() - target), 0) << ahead;
    }
    // Each of these would sleep for weeks if it took the count for ahead.
    SleepUntilTickCount(GetTickCount());
    SleepUntilTickCount(GetTickCount() - 5);
    SleepUntilTickCount(GetTickCount() - 0x80000000u);
}

// The raw clock runs with the performance counter (both tick in
// nanoseconds; they may differ only by the small rate adjustments of time
// synchronisation).
TEST(PlatformClock, RawClockRunsWithThePerformanceCounter) {
    uint64_t r1, r2;
    uint64_t p1 = ReadAtOneMoment(NowNs, [&] { r1 = RawClockNs(); }, 100000);
    Sleep(50);
    uint64_t p2 = ReadAtOneMoment(NowNs, [&] { r2 = RawClockNs(); }, 100000);
    double raw = static_cast<double>(r2 - r1), perf = static_cast<double>(p2 - p1);
    EXPECT_GE(raw, 50e6);
    EXPECT_NEAR(raw / perf, 1.0, 0.01);
}

// ---- interlocked ----

TEST(PlatformInterlocked, ResultsAndNoLostUpdates) {
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 10), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 10);
    EXPECT_EQ(v, 13);
    EXPECT_EQ(InterlockedCompareExchange(&v, 20, 7), 13);  // no match: unchanged
    EXPECT_EQ(v, 13);
    EXPECT_EQ(InterlockedCompareExchange(&v, 20, 13), 13);
    EXPECT_EQ(v, 20);
    v = 0;
    EXPECT_EQ(InterlockedDecrement(&v), -1);

    volatile LONG n = 0;
    {
        std::vector<std::unique_ptr<Thread>> ts;
        for (int i = 0; i < 4; ++i)
            ts.push_back(std::make_unique<Thread>([&] {
                for (int j = 0; j < 100000; ++j) {
                    InterlockedIncrement(&n);
                    InterlockedExchangeAdd(&n, 2);
                    InterlockedDecrement(&n);
                }
                return 0u;
            }));
    }
    EXPECT_EQ(n, 4 * 100000 * 2);
}

}  // namespace
