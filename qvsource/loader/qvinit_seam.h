// For tests only: every step of InitQV (phase 0) and ExitQV (phase 1) is
// named to this hook, with its number, before it runs; a non-zero answer
// becomes that step's error (the step's own work is still done). Null
// removes the hook.
#pragma once
#include "mgsource/mgtypes.h"

typedef MgErr (*QVInitStepHook)(int32_t phase, int32_t step, const char* name);
void QVInitSetStepHook(QVInitStepHook hook);

// The folder steps of InitQV alone (1, 2, 10 and 11: the settings block,
// the standard folders, the live application folder and the folder
// settings), for tests of what rests on them; DisposeFolderCaches and
// DisposeStandardFolders take them down. InitFolderSettings's result.
MgErr QVInitFolderSteps();
