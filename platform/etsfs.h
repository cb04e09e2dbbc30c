// The kernel's choice of file system for the board's drives. The board has
// one (the FAT drive that platform/drive.h stands in for): selecting it
// always succeeds here, unless a test fails it (etsfs_seam.h).
#pragma once
#include "platform/win32.h"

// 0 when the file system `which` (0: the board's own) is in use.
extern "C" DWORD WINAPI EtsSelectFileSystem(DWORD which);
