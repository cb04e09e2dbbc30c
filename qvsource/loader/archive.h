// VI libraries and archives: what start-up, the open-document event and the
// exit ask of them.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"

// "gCachedArc.extreme", read at start-up (default true).
extern Bool32 gCachedArcExtreme;

// The archive's entries: names (a short-string list), and when asked info
// (12 bytes an entry {u32 flags, u32 type, u32 ID}; flag 0x10 top-level)
// and types (8 bytes an entry {u32 flags, u32 type}); new handles the
// caller frees.
MgErr ListArchive(RsrcRefnum archive, UHandle* names, UHandle* info, UHandle* types, int32_t sortMode,
                  int32_t options);
// Removes the temporary files of extracted entries (engine exit).
MgErr CleanUpArchive();
// Whether the engine's own program file carries a VI archive.
Bool32 EngineFileHasArchive();
// Whether the engine runs as a built application.
Bool32 RunsAsBuiltApp();
