// rtcore's entry. The platform runs the engine's main on a thread with a
// low stack; until the manager start-up chain exists this main starts the
// managers that do, reports, and shuts them down again in order.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "platform/entry.h"
#include "platform/lowregion.h"

namespace {

int EngineMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    const char* root = getenv("RTCORE_ROOT");
    if (!root || !*root) root = "board";
    if (mkdir(root, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "rtcore: cannot create the board folder \"%s\": %s\n", root, strerror(errno));
        return 1;
    }
    printf("rtcore: drive C: is the folder \"%s\"\n", root);
    printf("rtcore: low region 0x%08lx-0x%08lx, %lu KiB free\n", static_cast<unsigned long>(kLowRegionStart),
           static_cast<unsigned long>(kLowRegionEnd - 1), static_cast<unsigned long>(LowRegionFreeBytes() / 1024));
    if (MemInit() != noErr) {
        fprintf(stderr, "rtcore: the memory manager did not start\n");
        return 1;
    }
    ThInit();
    printf("rtcore: managers started (memory zones, threads)\n");
    fflush(stdout);

    printf("rtcore: shutting down\n");
    ThShutdown();
    MemShutdown();
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return PlatformRun(argc, argv, EngineMain); }
