// Kernel objects behind the Win32-style handles of platform/: every handle
// value is a record of its own (as duplicated handles are distinct values)
// that refers to a shared object.
#pragma once
#include <pthread.h>

#include <memory>

#include "platform/win32.h"

enum KKind { kKEvent = 1, kKThread = 2, kKFile = 3, kKMapping = 4 };

struct KObject {
    const KKind kind;
    explicit KObject(KKind k) : kind(k) {}
    virtual ~KObject() = default;
    // WAIT_OBJECT_0 or WAIT_TIMEOUT; ms may be INFINITE.
    virtual DWORD Wait(DWORD ms) = 0;
};

// A mutex and a condition variable on the monotonic clock.
struct KWaitable {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    KWaitable();
    ~KWaitable();
    // Waits on cv until pred() holds or ms pass; the caller holds mu.
    template <class Pred>
    bool WaitFor(DWORD ms, Pred pred);
    bool WaitUntilDeadline(const struct timespec* deadline);
};

struct timespec KDeadline(DWORD ms);

template <class Pred>
bool KWaitable::WaitFor(DWORD ms, Pred pred) {
    if (ms == INFINITE) {
        while (!pred()) pthread_cond_wait(&cv, &mu);
        return true;
    }
    struct timespec deadline = KDeadline(ms);
    while (!pred()) {
        if (!WaitUntilDeadline(&deadline)) return pred();
    }
    return true;
}

HANDLE KNewHandle(std::shared_ptr<KObject> obj);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KObject> KLookup(HANDLE h);

// The object behind a handle when it is of the given kind, else null with
// last error ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> KLookupAs(HANDLE h, KKind k) {
    std::shared_ptr<KObject> o = KLookup(h);
    if (!o || o->kind != k) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(o);
}

// The kernel id of the thread behind a thread handle (GetCurrentThread()
// included); 0 when the handle is not a thread's (last error
// ERROR_INVALID_HANDLE).
DWORD KThreadId(HANDLE h);
