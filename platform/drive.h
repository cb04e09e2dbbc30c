// The board's drive "C:" as a folder of the host: RTCORE_ROOT names it, else
// "board" in the current folder (created when missing). Drive paths are in
// DOS form ("C:\a\b", "C:/a/b", "\a" for the root of the drive, relative
// names from the root, which is the engine's current folder); each component
// is found ignoring letter case, as on the board's FAT volume, and ".."
// never climbs above the root, so nothing outside the folder is reachable.
#pragma once
#include <cstddef>

#include "platform/win32.h"

#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u

// Longest drive path the board's kernel accepts, without the NUL.
constexpr size_t kDriveMaxPath = 259;

// Picks the folder that stands for "C:": the given one, or with null
// RTCORE_ROOT (default "board"), created when missing. False when it cannot
// be had. The first drive call does this itself when nobody did.
bool DriveSetRoot(const char* folder);
// The host folder behind "C:" (absolute, without a final slash).
const char* DriveRoot();

// Maps a drive path to the host path of the same file or folder: existing
// components take their real spelling, the others stay as given. False
// (with the last error set: ERROR_PATH_NOT_FOUND for another drive or a
// server name, ERROR_INVALID_NAME for a bad character,
// ERROR_FILENAME_EXCED_RANGE when too long) when it names nothing on "C:".
bool DriveMapPath(const char* dosPath, char* out, size_t size);

extern "C" {
// Creates a folder; last error ERROR_ALREADY_EXISTS when something of that
// name is there, ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL WINAPI CreateDirectoryA(LPCSTR path, void* security);
}
