// What Format Into File and Scan From File ask of the file primitives
// (file refnums, opening by path), standing in for them until they exist:
// a path opens as OpenCreateReplaceNode opens it, straight over the file
// manager, and no refnum is live yet, so none can be handed back either.
#pragma once
#include "mgsource/mgtypes.h"

// Operations of OpenCreateReplaceNode that the format and scan slots use.
constexpr int32_t kFileOpOpen = 0;          // open an existing file
constexpr int32_t kFileOpOpenOrCreate = 1;  // create it when missing, else open it

// Opens the file of a path (access as FMOpen's, deny mode "share reading
// and writing", a new file with the default permissions for 0666): 0 with
// the open file in *fd, else the error (1 for a bad path, access or
// operation) with *fd null.
MgErr FileHookOpenPath(Path path, int32_t operation, int32_t access, FileRefnum* fd);
// Whether the opener can hand back a refnum for a file it opened: not yet
// (53 for a caller that asks for one).
Bool32 FileHookHandsBackRefnums();
// The open file of a live byte-stream file refnum (kind 2): 0 with *fd, or
// 1 (not a live refnum) with *fd null. No refnum is live yet.
MgErr FileHookRefNumToFD(uint32_t refnum, FileRefnum* fd);
// Closes a file that FileHookOpenPath opened.
MgErr FileHookClose(FileRefnum fd);
