// Finding the file of a VI, control file or code resource before it is
// loaded: the application's archive, the caller's folder, the sibling VI
// library or folder, the VI search path with the found-folder cache of the
// current top-level load, and last the user (who is never asked on the
// board). Each search ends with the file open as a resource file.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "qvsource/loader/load.h"  // the verdicts kFileFound, kFileFoundAtPath

// Search verdicts beyond found (kFileFound elsewhere, kFileFoundAtPath at
// the given path): 0 not found, and the file-dialog filter's answers.
constexpr int32_t kFileNotFound = 0;
constexpr int32_t kFileCancelled = 3;
constexpr int32_t kFileSkipPlace = 4;
constexpr int32_t kFileFilterAbort = 5;  // the whole load fails
constexpr int32_t kFileFilterStop = 6;

// Finds the file `name` of the wanted type (a file type, or "VI* " for
// "QVIN" or "QVCC") for the VI whose reference path is path. On success the
// file is open (read-only in open mode 1) in *file, path holds its full path
// and *fromAppArchive is 1 when it came from the application archive or a
// VI library. Not found leaves path as it was.
int32_t FindVIFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                   int32_t* fromAppArchive);
// Tries the file `name` in folder (a folder, or a VI library file), asking
// the file-dialog filter first when preCheck is set. kFileFoundAtPath with
// the file open and folder holding its path; else folder is as it was.
int32_t OpenVIFileInFolder(Path folder, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                           Bool32 preCheck, int32_t* fromArchive);
// OpenVIFileInFolder over folder and every folder and VI library below it,
// in listing order; a folder met twice in one walk is skipped.
int32_t FindVIFileInTree(Path folder, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                         Bool32 preCheck, int32_t* fromArchive);
// Asks the user for the file; panels are served by the host on the board,
// so the answer is kFileCancelled.
int32_t AskUserForVIFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file,
                         int32_t* fromArchive);
// Finds a file in path's folder or else in the control-library folder with
// its subtree; true with the file open and path holding its full path.
Bool32 FindControlFile(Path path, ConstPStr name, ResType type, int32_t openMode, RsrcRefnum* file);
// Whether the engine runs as a built application (decided once).
Bool32 IsBuiltApplication();
