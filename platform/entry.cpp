// Keeps malloc in its brk heap (so handles and pointers stay low in the
// plain build), reserves the low region and starts the engine thread.
#include "platform/entry.h"

#include <malloc.h>
#include <pthread.h>
#include <cstdio>
#include <cstring>

#include "platform/lowregion.h"

namespace {

// The engine's main thread gets more than an exec thread: it runs the
// start-up and shutdown chains and the test runner.
constexpr size_t kMainStackSize = 8 * 1024 * 1024;

struct MainArgs {
    int argc;
    char** argv;
    PlatformMainFn fn;
    int result;
};

void* MainThread(void* p) {
    MainArgs* a = static_cast<MainArgs*>(p);
    a->result = a->fn(a->argc, a->argv);
    return nullptr;
}

}  // namespace

int PlatformRun(int argc, char** argv, PlatformMainFn engineMain) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_ARENA_MAX, 1);
    if (!LowRegionInit()) {
        fprintf(stderr, "rtcore: start-up failed: the low address region is not available\n");
        return 1;
    }
    void* stack = LowRegionAllocStack(kMainStackSize);
    if (!stack) {
        fprintf(stderr, "rtcore: start-up failed: no stack for the engine thread in the low region\n");
        return 1;
    }
    MainArgs args{argc, argv, engineMain, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kMainStackSize);
    pthread_t t;
    int rc = pthread_create(&t, &attr, MainThread, &args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "rtcore: start-up failed: cannot start the engine thread (%s)\n", strerror(rc));
        return 1;
    }
    pthread_join(t, nullptr);
    LowRegionFreeStack(stack);
    return args.result;
}
