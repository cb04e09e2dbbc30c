// Threads, thread-local storage and the last error. Thread stacks come from
// the low region; a finished thread's stack is handed back once the thread
// has been joined (by the next CreateThread) and its last handle closed.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kobject.h"
#include "platform/lowregion.h"

namespace {

thread_local DWORD tLastError = 0;

struct KThread : KObject, KWaitable {
    KThread() : KObject(kKThread) {}
    pthread_t pt{};
    bool ownsOsThread = false;  // created by CreateThread (joinable, stack ours)
    bool finished = false;
    bool joined = false;
    bool abandoned = false;  // TerminateThread gave up on it: never join, never free
    DWORD exitCode = STILL_ACTIVE;
    DWORD tid = 0;
    int priority = 0;
    void* stack = nullptr;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID arg = nullptr;
    clockid_t cpuClock{};
    bool haveCpuClock = false;

    ~KThread() override {
        if (stack && joined && !abandoned) LowRegionFreeStack(stack);
    }
    DWORD Wait(DWORD ms) override {
        pthread_mutex_lock(&mu);
        bool ok = WaitFor(ms, [this] { return finished; });
        pthread_mutex_unlock(&mu);
        return ok ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
};

// Finished threads waiting to be joined so that their stacks can be reused.
std::mutex gGraveLock;
std::vector<std::shared_ptr<KThread>>* gGraveyard = new std::vector<std::shared_ptr<KThread>>;

void ReapFinished() {
    std::vector<std::shared_ptr<KThread>> batch;
    {
        std::lock_guard<std::mutex> g(gGraveLock);
        batch.swap(*gGraveyard);
    }
    for (auto& t : batch) {
        pthread_join(t->pt, nullptr);
        pthread_mutex_lock(&t->mu);
        t->joined = true;
        pthread_mutex_unlock(&t->mu);
    }
}

DWORD OsThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// The record of a thread that CreateThread did not start (the engine's main
// thread, threads of libraries): made on first use, marked finished when the
// thread ends.
struct ForeignThreadRef {
    std::shared_ptr<KThread> t;
    ~ForeignThreadRef() {
        if (!t) return;
        pthread_mutex_lock(&t->mu);
        t->finished = true;
        if (t->exitCode == STILL_ACTIVE) t->exitCode = 0;
        pthread_cond_broadcast(&t->cv);
        pthread_mutex_unlock(&t->mu);
    }
};
thread_local std::shared_ptr<KThread>* tSelf = nullptr;  // set for threads we started
thread_local ForeignThreadRef tForeign;

std::shared_ptr<KThread> CurrentThreadObject() {
    if (tSelf) return *tSelf;
    if (!tForeign.t) {
        auto t = std::make_shared<KThread>();
        t->pt = pthread_self();
        t->tid = OsThreadId();
        t->haveCpuClock = pthread_getcpuclockid(t->pt, &t->cpuClock) == 0;
        tForeign.t = t;
    }
    return tForeign.t;
}

std::shared_ptr<KThread> LookupThread(HANDLE h) {
    if (h == GetCurrentThread()) return CurrentThreadObject();
    return KLookupAs<KThread>(h, kKThread);
}

void* ThreadMain(void* p) {
    auto* selfp = static_cast<std::shared_ptr<KThread>*>(p);
    std::shared_ptr<KThread> self = *selfp;
    delete selfp;
    tSelf = &self;
    pthread_mutex_lock(&self->mu);
    self->tid = OsThreadId();
    self->haveCpuClock = pthread_getcpuclockid(pthread_self(), &self->cpuClock) == 0;
    pthread_cond_broadcast(&self->cv);
    pthread_mutex_unlock(&self->mu);

    DWORD code = self->start(self->arg);

    pthread_mutex_lock(&self->mu);
    bool abandoned = self->abandoned;
    self->finished = true;
    if (!abandoned) self->exitCode = code;
    pthread_cond_broadcast(&self->cv);
    pthread_mutex_unlock(&self->mu);
    tSelf = nullptr;
    if (!abandoned) {
        std::lock_guard<std::mutex> g(gGraveLock);
        gGraveyard->push_back(std::move(self));
    }
    return nullptr;
}

// Opt-in mapping of the kernel priorities onto the scheduler: off by default,
// since the tests run as root and would otherwise run real-time.
bool ApplyPriorities() {
    static const bool on = [] {
        const char* v = getenv("RTCORE_APPLY_PRIORITIES");
        return v && *v && strcmp(v, "0") != 0;
    }();
    return on;
}

bool ApplyToOs(pthread_t pt, int priority) {
    struct sched_param sp {};
    if (priority <= -15) {
        sp.sched_priority = 0;
        return pthread_setschedparam(pt, SCHED_OTHER, &sp) == 0;
    }
    sp.sched_priority = priority + 16;
    return pthread_setschedparam(pt, SCHED_FIFO, &sp) == 0;
}

void FileTimeFromNs(FILETIME* ft, uint64_t ns) {
    if (!ft) return;
    uint64_t v = ns / 100;
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// TLS: 64 slots, as the kernel offers. A slot reads null in every thread
// after TlsAlloc: each allocation starts a new generation of the slot, and a
// thread's value counts only when it was stored in the current generation.
constexpr DWORD kTlsSlots = 64;
std::mutex gTlsLock;
bool gTlsUsed[kTlsSlots];
uint32_t gTlsGeneration[kTlsSlots];
struct TlsValue {
    uint32_t generation;
    LPVOID value;
};
thread_local TlsValue tTls[kTlsSlots];

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return tLastError; }
void WINAPI SetLastError(DWORD err) { tLastError = err; }

HANDLE WINAPI CreateThread(void*, DWORD stackSize, LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
                           LPDWORD threadId) {
    (void)stackSize;  // every stack has the one fixed size
    ReapFinished();
    if (!start || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<KThread>();
    t->start = start;
    t->arg = arg;
    t->ownsOsThread = true;
    t->stack = LowRegionAllocStack(kThreadStackSize);
    if (!t->stack) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, t->stack, kThreadStackSize);
    auto* ref = new std::shared_ptr<KThread>(t);
    pthread_mutex_lock(&t->mu);
    int rc = pthread_create(&t->pt, &attr, ThreadMain, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_unlock(&t->mu);
        delete ref;
        LowRegionFreeStack(t->stack);
        t->stack = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is known once the thread has run its first lines.
    t->WaitFor(INFINITE, [&] { return t->tid != 0; });
    DWORD tid = t->tid;
    pthread_mutex_unlock(&t->mu);
    if (threadId) *threadId = tid;
    return KNewHandle(t);
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD WINAPI GetCurrentThreadId(void) {
    static thread_local DWORD tid = OsThreadId();
    return tid;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
    auto t = LookupThread(h);
    if (!t || !code) {
        if (t) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_mutex_lock(&t->mu);
    *code = t->finished ? t->exitCode : STILL_ACTIVE;
    pthread_mutex_unlock(&t->mu);
    return TRUE;
}

// A thread cannot be killed safely here: it is marked ended with the given
// code and left to run; its stack is never reused.
BOOL WINAPI TerminateThread(HANDLE h, DWORD code) {
    auto t = LookupThread(h);
    if (!t) return FALSE;
    pthread_mutex_lock(&t->mu);
    if (!t->finished && t->ownsOsThread) {
        t->abandoned = true;
        pthread_detach(t->pt);
        t->finished = true;
        t->exitCode = code;
        pthread_cond_broadcast(&t->cv);
    }
    pthread_mutex_unlock(&t->mu);
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE, HANDLE src, HANDLE, HANDLE* dst, DWORD, BOOL, DWORD) {
    if (!dst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<KObject> obj;
    if (src == GetCurrentThread())
        obj = CurrentThreadObject();
    else
        obj = KLookup(src);
    if (!obj) return FALSE;
    *dst = KNewHandle(std::move(obj));
    return TRUE;
}

BOOL WINAPI GetThreadTimes(HANDLE h, FILETIME* creation, FILETIME* exitTime, FILETIME* kernel, FILETIME* user) {
    auto t = LookupThread(h);
    if (!t) return FALSE;
    struct timespec ts {};
    pthread_mutex_lock(&t->mu);
    bool ok = t->haveCpuClock && !t->finished && clock_gettime(t->cpuClock, &ts) == 0;
    pthread_mutex_unlock(&t->mu);
    uint64_t ns = ok ? static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec) : 0;
    FileTimeFromNs(creation, 0);
    FileTimeFromNs(exitTime, 0);
    FileTimeFromNs(kernel, 0);  // the split between kernel and user time is not known here
    FileTimeFromNs(user, ns);
    return TRUE;
}

BOOL WINAPI KernelSetThreadPriority(HANDLE h, int priority) {
    auto t = LookupThread(h);
    if (!t) return FALSE;
    if (priority < -15 || priority > 15) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_mutex_lock(&t->mu);
    t->priority = priority;
    bool live = !t->finished;
    pthread_t pt = t->pt;
    pthread_mutex_unlock(&t->mu);
    if (live && ApplyPriorities() && !ApplyToOs(pt, priority)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE h) {
    auto t = LookupThread(h);
    if (!t) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
    pthread_mutex_lock(&t->mu);
    int p = t->priority;
    pthread_mutex_unlock(&t->mu);
    return p;
}

DWORD WINAPI TlsAlloc(void) {
    std::lock_guard<std::mutex> g(gTlsLock);
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!gTlsUsed[i]) {
            gTlsUsed[i] = true;
            __atomic_add_fetch(&gTlsGeneration[i], 1, __ATOMIC_RELEASE);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD index) {
    std::lock_guard<std::mutex> g(gTlsLock);
    if (index >= kTlsSlots || !gTlsUsed[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    gTlsUsed[index] = false;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD index) {
    if (index >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    const TlsValue& v = tTls[index];
    return v.generation == __atomic_load_n(&gTlsGeneration[index], __ATOMIC_ACQUIRE) ? v.value : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
    if (index >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    tTls[index] = {__atomic_load_n(&gTlsGeneration[index], __ATOMIC_ACQUIRE), value};
    return TRUE;
}

}  // extern "C"

DWORD KThreadId(HANDLE h) {
    auto t = LookupThread(h);
    if (!t) return 0;
    pthread_mutex_lock(&t->mu);
    DWORD id = t->tid;
    pthread_mutex_unlock(&t->mu);
    return id;
}
