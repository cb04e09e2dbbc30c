// The standard folders that start-up determines, as the manager layer asks
// for them.
#pragma once
#include "mgsource/mgtypes.h"

enum : int32_t {
    kStdDirProject = 4,   // the project folder
    kStdDirUserLib = 8,   // the user library folder
    kStdDirStartup = 14,  // a folder stored at start-up
};

// Writes the standard folder of a kind into the existing path handle; 0, or
// an error when the folder is not available (the path is then not-a-path).
MgErr GetStandardDir(int32_t kind, Path path);
