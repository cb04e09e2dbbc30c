// Opening a VI by its path, with the open request's run options: the
// application's open-document requests, its start-up VIs and archives all
// come here.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

// Open flags.
constexpr int32_t kOpenNoRun = 0x20;
constexpr int32_t kOpenRun = 0x8;
constexpr int32_t kOpenNoRunWhenOpened = 0x2;
constexpr int32_t kOpenKeepLoaded = 0x200;
constexpr int32_t kOpenRunRestart = 0x100;

// Opens the VI at path (a file of type "QVIN"), the loaded VI of its name
// when there is one, and runs it as the flags say. 0 and the VI in *out
// when a VI was opened, else 7. The path is freed.
MgErr OpenVIFromPath(Path path, VIHandle* out, int32_t flags);
// OpenVIFromPath without the VI.
MgErr OpenVIByPath(Path path, int32_t flags);
