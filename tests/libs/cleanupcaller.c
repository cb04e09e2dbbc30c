/* A library that registers a clean-up procedure from a thread of its own,
 * which has no execution context: RegisterFromOwnThread answers what
 * RTSetCleanupProc answered there (-2 when the thread cannot start). */
#include <pthread.h>
#include <stdint.h>

typedef int32_t (*CleanupProc)(uint32_t data);
extern int32_t RTSetCleanupProc(CleanupProc proc, uint32_t data, int32_t mode);

static int32_t Nothing(uint32_t data) {
    (void)data;
    return 0;
}

static int32_t gResult;

static void* Body(void* data) {
    gResult = RTSetCleanupProc(Nothing, (uint32_t)(uintptr_t)data, 2);
    return 0;
}

int32_t RegisterFromOwnThread(uint32_t data) {
    pthread_t t;
    gResult = -1;
    if (pthread_create(&t, 0, Body, (void*)(uintptr_t)data)) return -2;
    pthread_join(t, 0);
    return gResult;
}
