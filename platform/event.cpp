// Events: auto-reset (one waiter released per set) and manual-reset; and
// the word waits that the engine's own events sleep on.
#include "platform/event.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kobject.h"

namespace {

struct KEvent : KObject, KWaitable {
    KEvent() : KObject(kKEvent) {}
    bool manual = false;
    bool signalled = false;
    DWORD Wait(DWORD ms) override {
        pthread_mutex_lock(&mu);
        bool ok = WaitFor(ms, [this] { return signalled; });
        if (ok && !manual) signalled = false;
        pthread_mutex_unlock(&mu);
        return ok ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
};

std::shared_ptr<KEvent> LookupEvent(HANDLE h) {
    return KLookupAs<KEvent>(h, kKEvent);
}

// The futex call's own relative time-out: two 32-bit words, whatever the
// width of the C library's time_t.
struct FutexTimeout {
    int32_t sec;
    int32_t nsec;
};

long Futex(volatile uint32_t* word, int op, uint32_t value, const FutexTimeout* timeout) {
    return syscall(SYS_futex, const_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

}  // namespace

DWORD KWordWait(volatile uint32_t* word, uint32_t expected, DWORD ms) {
    FutexTimeout t{static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000) * 1000000};
    if (Futex(word, FUTEX_WAIT, expected, ms == INFINITE ? nullptr : &t) != 0 && errno == ETIMEDOUT)
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

void KWordWake(volatile uint32_t* word, int32_t count) { Futex(word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr); }

extern "C" {

HANDLE WINAPI CreateEventA(void*, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name && *name) {  // named events are not offered by this kernel subset
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto e = std::make_shared<KEvent>();
    e->manual = manualReset != 0;
    e->signalled = initialState != 0;
    SetLastError(ERROR_SUCCESS);
    return KNewHandle(e);
}

BOOL WINAPI SetEvent(HANDLE h) {
    auto e = LookupEvent(h);
    if (!e) return FALSE;
    pthread_mutex_lock(&e->mu);
    e->signalled = true;
    if (e->manual)
        pthread_cond_broadcast(&e->cv);
    else
        pthread_cond_signal(&e->cv);
    pthread_mutex_unlock(&e->mu);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
    auto e = LookupEvent(h);
    if (!e) return FALSE;
    pthread_mutex_lock(&e->mu);
    e->signalled = false;
    pthread_mutex_unlock(&e->mu);
    return TRUE;
}

}  // extern "C"
