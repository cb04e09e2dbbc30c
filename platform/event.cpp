// Events: auto-reset (one waiter released per set) and manual-reset.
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

}  // namespace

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
