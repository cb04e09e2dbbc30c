// Critical sections (recursive, like the kernel's) and the interlocked calls.
#include <pthread.h>

#include "platform/win32.h"

// Builds each critical section as a pthread mutex inside the caller's own CRITICAL_SECTION
// storage, which is why the size must fit. InitializeCriticalSection has to run before any other
// call on it. The interlocked calls are sequentially consistent atomic builtins.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION));

namespace {
pthread_mutex_t* Mu(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs); }
}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Lets the owning thread enter again; each enter needs its own leave.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mu(cs), &a);
    pthread_mutexattr_destroy(&a);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(Mu(cs)); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(Mu(cs)); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(Mu(cs)); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(Mu(cs)) == 0; }

LONG WINAPI InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, unlike InterlockedIncrement: 5 plus 3 returns 5 and
// leaves 8.
LONG WINAPI InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the current value in comparand; on a match they are already
    // equal. Either way comparand ends as the old value.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

}  // extern "C"
