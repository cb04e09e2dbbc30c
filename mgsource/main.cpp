// rtcore's entry. The platform runs the engine's main on a thread whose
// stack lies in the low region; the process's first thread only waits.
#include "mgsource/mgstart.h"
#include "platform/entry.h"

int main(int argc, char** argv) { return PlatformRun(argc, argv, MgEngineMain); }
