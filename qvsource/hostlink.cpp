// The host link's part in start-up: the temporary folder and the engine's
// environment, and the configuration file's path. The link itself (the host
// connection, its send queue, the boot-time download service) comes later;
// until then no host is ever connected.
#include "qvsource/hostlink.h"

#include <cstdio>
#include <cstring>

#include "mgsource/mgstart.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "platform/lowregion.h"

namespace {
constexpr char kTempDir[] = "C:\\temp";
}

extern "C" void RQVInitTempDir(void) {
    SetEnvironmentVariableA("OS", "PharLap");
    // The console is the process's standard output, and the board's file
    // system is the drive folder that the entry chose.
    if (CreateDirectoryA(kTempDir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        SetEnvironmentVariableA("TMPDIR", kTempDir);
    else
        printf("Failed to Create tmp Directory on RamDisk\n");
    // The root of the drive is always the engine's current folder.
    printf("rtcore: memory: low region 0x%08lx-0x%08lx, %lu KiB free\n", static_cast<unsigned long>(kLowRegionStart),
           static_cast<unsigned long>(kLowRegionEnd - 1), static_cast<unsigned long>(LowRegionFreeBytes() / 1024));
    fflush(stdout);
}

extern "C" MgErr RQVPrepareConfigFile(char* buffer) {
    if (!buffer) return mgArgErr;
    RQVGetRootDir(buffer, kConfigPathSize);
    strcat(buffer, kConfigFileName);
    return RunKitfeedDownload();
}

extern "C" void RQVNoteError(int32_t err, int32_t value) {
    (void)err;
    (void)value;
}

// ---- Stand-in until the host protocol exists ----

extern "C" MgErr RunKitfeedDownload(void) { return noErr; }
extern "C" void RQVDisconnect(int32_t wait) { (void)wait; }
extern "C" int32_t RQVHasQueuedMsgs(void) { return 0; }
extern "C" void RQVPumpSendQueue(void) {}
extern "C" MgErr RQVSendOneButtonAlert(int32_t, const void*, ConstPStr, int32_t, int32_t) { return mgNoHost; }
extern "C" int32_t RQVSendTwoButtonAlert(int32_t, const void*, ConstPStr, ConstPStr, int32_t, int32_t, int32_t) {
    return mgNoHost;
}
