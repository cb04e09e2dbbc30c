// Standard folders and symbolic paths: the folder paths that start-up
// builds into the settings block, the standard folder of each kind (most
// cached in a settings word and rebuilt from the application folder on
// every request), the symbolic folder names ("<vilib>", ...) that stored
// paths may begin with, temporary file paths, the path lists of the
// configuration, and the test a recursive folder search makes before it
// follows a folder link. Every path handed out is a copy the caller owns;
// checks report the source "path".
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"

// Kinds of GetStandardDir.
enum : int32_t {
    kStdDirMenus = 0,
    kStdDirVILib = 1,
    kStdDirControlLib = 2,
    kStdDirHelp = 3,
    kStdDirProject = 4,
    kStdDirAppFolder = 5,
    kStdDirTopVI = 6,
    kStdDirInstrLib = 7,
    kStdDirUserLib = 8,
    kStdDirRTMenus = 11,
    kStdDirTools = 12,
    kStdDirStartup = 14,  // settings word 28
};

// Start-up (InitQV steps 2 and 11) and exit (ExitQV steps 27 and 28).
void SetUpStandardFolders();
MgErr InitFolderSettings();
void DisposeFolderCaches();
void DisposeStandardFolders();

// Each writes into the existing path handle out; 0 or an error.
MgErr GetAppDirPath(Path out);   // live word 20; unset is an internal error
MgErr GetExeDirPath(Path out);   // the folder of the engine's program file
MgErr GetVILibDirPath(Path out);
MgErr GetControlLibDirPath(Path out);
MgErr GetDefaultDataDirPath(Path out);  // the empty path when unset (2 when that fails)
// 53 for the kinds that have no folder (9, 10, 13, and any outside 0-14).
MgErr GetStandardDir(int32_t kind, Path out);
// GetTempDirPath (live word 23) and TempDirPathSet, which the library
// table also calls, are declared in mgsource/enginecalls.h.

// The cache word filled from the application folder plus name and copied
// into out: 1 when out is null; on any failure the cache is freed.
MgErr CachedFolderPath(Path* cache, ConstPStr name, Path out);

// 1 when the path began with a symbolic folder name: the path is then
// rewritten in place to the real folder, or to not-a-path when that folder
// cannot be had.
int32_t ResolveSymbolicPath(Path path);

// The temporary folder plus the name made from format and the process id
// ("uarc%ld.vi"), in path or in a new path when null; null on failure (a
// given path is freed then).
Path MakeTempFilePath(const char* format, Path path);

// Path lists (object lists of paths).
void CopyPathList(UHandle destination, UHandle source);
int32_t PathListsDiffer(UHandle a, UHandle b);

// 1 when the folder link at path (plus name, when given) leads to the
// folder that holds it or to one of its ancestors, or when that cannot be
// told: a recursive search must not follow it.
int32_t IsAncestorFolderLink(Path path, ConstPStr name);

// The folder of the top-level VI being loaded (kind 6); the loader sets it
// (a copy is kept), null clears it.
MgErr SetTopVIFolder(Path folder);
