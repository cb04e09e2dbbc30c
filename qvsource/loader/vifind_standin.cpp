// Stand-in until vifind lands: the engine is never a built application.
#include "qvsource/loader/vifind.h"

Bool32 IsBuiltApplication() { return 0; }
