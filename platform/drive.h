// The board's drive "C:" as a folder of the host: RTCORE_ROOT names it, else
// "board" in the current folder (created when missing). Drive paths are in
// DOS form ("C:\a\b", "C:/a/b", "\a" for the root of the drive, relative
// names from the root, which is the engine's current folder); each component
// is found ignoring case, as on the board's FAT volume. Every drive name is
// resolved by platform/confine.h, so nothing outside the folder is reachable.
#pragma once
#include <cstddef>

#include "platform/confine.h"  // drive paths, their resolution and error numbers
#include "platform/win32.h"

#define ERROR_ALREADY_EXISTS 183u

// Picks the folder that stands for "C:": the given one, or with null
// RTCORE_ROOT (default "board"), created when missing. False when it cannot
// be had. The first drive call does this itself when nobody did.
bool DriveSetRoot(const char* folder);
// The host folder behind "C:" (absolute, without a final slash).
const char* DriveRoot();

// For messages and tests: the host path that a drive path leads to as the
// confined resolver finds it (existing components in their real spelling,
// a link in the last place not followed, a missing last name as given).
// False with the resolver's last error when it leads nowhere on "C:" (a
// missing folder on the way included), or ERROR_FILENAME_EXCED_RANGE when
// out is too small.
bool DriveMapPath(const char* dosPath, char* out, size_t size);

// The drive path of the place a drive path leads to with every symbolic
// link on the way followed, the last one included ("C:\\a\\b", each name in
// its spelling on disk; a missing last name as given), as the board's file
// system follows its folder links. False as DriveMapPath.
bool DriveResolveLinks(const char* dosPath, char* out, size_t size);

extern "C" {
// Creates a folder; last error ERROR_ALREADY_EXISTS when something of that
// name is there (a link included), ERROR_PATH_NOT_FOUND when the parent is
// missing.
BOOL WINAPI CreateDirectoryA(LPCSTR path, void* security);
}
