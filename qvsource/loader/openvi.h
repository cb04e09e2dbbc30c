// Opening a VI by its path: loading a top-level VI and its hierarchy, the
// open request's run options, the checks of a file's type and template
// kind, and a VI's connector-pane types read without loading it. The
// application's open-document requests, its start-up VIs and archives all
// come here.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "qvsource/exec/execlayout.h"

// Open flags.
constexpr int32_t kOpenShow = 0x1;
constexpr int32_t kOpenNoRunWhenOpened = 0x2;
constexpr int32_t kOpenProgress = 0x4;
constexpr int32_t kOpenRun = 0x8;
constexpr int32_t kOpenCloseWhenDone = 0x10;
constexpr int32_t kOpenNoRun = 0x20;
constexpr int32_t kOpenRunRestart = 0x100;
constexpr int32_t kOpenKeepLoaded = 0x200;

// Loads the VI `name` (the file being sought from path) with its
// hierarchy, or takes the loaded VI of that name (then *alreadyLoaded is 1
// when given). True when a VI was found; it is in *out.
Bool32 LoadVIByPath(ConstPStr name, Path path, VIHandle* out, int32_t flags, int32_t* alreadyLoaded);
// Opens the VI at path (a file of type "QVIN"; null asks the user), the
// loaded VI of its name when there is one, and runs it as the flags say. 0
// and the VI in *out when a VI was opened, else 7. The path is freed.
MgErr OpenVIFromPath(Path path, VIHandle* out, int32_t flags);
// OpenVIFromPath without the VI.
MgErr OpenVIByPath(Path path, int32_t flags);
// 1 when the file at path (also an entry of a VI library or of the
// application archive) has the type ("VI* " for "QVIN" or "QVCC").
Bool32 VIPathHasType(Path path, ResType type);
// 1 when path's last name is registered as a VI or control template.
Bool32 IsVITemplatePath(Path path);
// A copy of the connector-pane type map of the VI at path (loaded or not),
// a new handle the caller frees; null when there is none or it is locked.
UHandle ReadVIConPaneTypes(Path path);
