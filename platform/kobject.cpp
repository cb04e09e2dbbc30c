// The handle table and the wait primitive shared by events and threads.
#include "platform/kobject.h"

#include <time.h>

#include <mutex>
#include <unordered_map>

namespace {

// Maps handle values to shared objects under one lock and gives waits their monotonic clock.
// KNewHandle enters an object, KLookup hands out a further reference to it, and CloseHandle
// removes the entry. An object therefore lives until its last handle and its last user are gone.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<HANDLE, std::shared_ptr<KObject>> handles;
    uintptr_t next = 0x1000;
};

HandleTable& Table() {
    static HandleTable* t = new HandleTable;  // outlives every thread
    return *t;
}

}  // namespace

KWaitable::KWaitable() {
    pthread_mutex_init(&mu, nullptr);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // Must be the clock KDeadline reads, since the deadline is an absolute time.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cv, &a);
    pthread_condattr_destroy(&a);
}

KWaitable::~KWaitable() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mu);
}

struct timespec KDeadline(DWORD ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects nanoseconds of a full second or more. One carry is enough:
    // 10.7 s plus 2500 ms gives 12 s and 1,200,000,000 ns, which becomes 13.2 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool KWaitable::WaitUntilDeadline(const struct timespec* deadline) {
    // True may also be a spurious wakeup, so the caller must test its condition again.
    return pthread_cond_timedwait(&cv, &mu, deadline) == 0;
}

// Handle values are small counters, never addresses, so that a stale handle
// cannot reach freed memory; they stay 4-aligned as the kernel's are.
HANDLE KNewHandle(std::shared_ptr<KObject> obj) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    HANDLE h;
    do {
        t.next += 4;
        if (t.next >= 0x7FFFFFF0u) t.next = 0x1000;
        h = reinterpret_cast<HANDLE>(t.next);
    } while (t.handles.count(h));
    t.handles.emplace(h, std::move(obj));
    return h;
}

std::shared_ptr<KObject> KLookup(HANDLE h) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.handles.find(h);
    if (it == t.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE h) {
    std::shared_ptr<KObject> dropped;  // released outside the table's lock
    {
        HandleTable& t = Table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.handles.find(h);
        if (it == t.handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        dropped = std::move(it->second);
        t.handles.erase(it);
    }
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    // This reference keeps the object alive if another thread closes the handle during the wait.
    std::shared_ptr<KObject> obj = KLookup(h);
    if (!obj) return WAIT_FAILED;
    return obj->Wait(ms);
}
