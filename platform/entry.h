// The process entry: prepares the address space the engine needs and runs
// the engine's main on a thread whose stack lies in the low region; the
// process's first thread only waits for it.
#pragma once

typedef int (*PlatformMainFn)(int argc, char** argv);

// Returns the engine main's result, or 1 when the platform cannot start.
int PlatformRun(int argc, char** argv, PlatformMainFn engineMain);
