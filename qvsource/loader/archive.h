// VI libraries and archives: resource files of type "QVAR" holding whole VI
// files as compressed ("CPRF") or stored ("UCRF") entries listed in the
// directory resource "ADir" 0. This component owns the one-archive cache and
// its hold count, the expansion of entries into memory or temporary files,
// the listing of an archive and the archive clean-up at engine exit. Archives
// are only ever opened read-only: anything that would write into one is 53.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mgsource/filemgr.h"
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "mgsource/support.h"

// ---- the format; every number big-endian in the file ----

// "ADir" 0: 20 bytes the engine does not read, the entry count, the entries.
constexpr int32_t kArchiveDirCountOffset = 20;
constexpr int32_t kArchiveDirEntriesOffset = 24;

// The head of a directory entry; its short-string name follows, then zero to
// three pad bytes: an entry is (name length + 36) with its low two bits clear.
struct ArchiveEntryHead {
    uint32_t id;       // resource id of the entry's data and other resources
    uint32_t type;     // file type, compared as stored
    uint32_t version;  // of the engine that saved it (LibraryEntryVersion)
    uint32_t flags;    // kArchiveTopLevel
    uint8_t reserved[8];
    uint32_t modDate;     // seconds since 1904
    uint32_t createDate;  // seconds since 1904
};
static_assert(sizeof(ArchiveEntryHead) == 32);
static_assert(offsetof(ArchiveEntryHead, id) == 0 && offsetof(ArchiveEntryHead, type) == 4 &&
              offsetof(ArchiveEntryHead, version) == 8 && offsetof(ArchiveEntryHead, flags) == 12 &&
              offsetof(ArchiveEntryHead, reserved) == 16 && offsetof(ArchiveEntryHead, modDate) == 24 &&
              offsetof(ArchiveEntryHead, createDate) == 28);

// Entry flag: opened when the archive is opened as a document.
constexpr uint32_t kArchiveTopLevel = 0x10;
// Entry data: the expanded length, one bitmap bit per output byte, literals.
constexpr int32_t kArchiveChunk = 51200;                    // bytes a file expansion writes at once
constexpr int32_t kArchiveMemoryLimitDefault = 4194304;     // "maxVISizeForMemoryUncompress"

// What GetArchivedFileInfo gives.
struct ArchivedFileInfo {
    ResType type;
    ResType creator;  // always "QUEN"
    uint32_t createDate;
    uint32_t modDate;
};

// ---- the cache ----

// Opens the archive at path read-only (mode must be 1, else 53), or hands out
// the remembered one when its path is the same. A file not of type "QVAR" is
// 1 and is closed. type and creator may be null.
MgErr OpenArchive(Path path, RsrcRefnum* file, int32_t mode, ResType* type, ResType* creator);
// Closes the archive unless the cache is held or it is not the remembered one.
void CloseArchive(RsrcRefnum file);
// While held, the remembered archive stays open across CloseArchive.
void HoldArchiveCache();
void ReleaseArchiveCache();

extern "C" {
// On: holds the cache until the top-level VI of the current call chain stops
// (or it is turned off); the result is the clean-up registration's.
int32_t RTSetArchiveCache(int32_t on);
}

// ---- entries ----

// The first entry whose name equals name ignoring case: its type as stored,
// its id and its version (host order). Any out may be null. 7 when none.
MgErr FindArchiveEntry(RsrcRefnum archive, ConstPStr name, ResType* type, int32_t* id, uint32_t* version);
// Extracts the entry: into destination, or when null into the temporary file
// of type's kind; opened read-only as a resource file into *file when file
// is not null (in memory when small enough). 15 when the archive has no data
// of the name, 13 for malformed data.
MgErr ExtractArchiveEntry(RsrcRefnum archive, ConstPStr name, Path destination, RsrcRefnum* file, ResType type);
// Opens the library named by the entry path's folder and extracts the entry
// named by its last name as ExtractArchiveEntry does; position gets -1, -1.
// type and position may be null.
MgErr OpenArchivedVIFile(Path entryPath, Path destination, RsrcRefnum* file, ResType* type, Point* position);
// The type of the entry name in the library at libraryPath (the application
// archive first when the engine is a built application).
MgErr GetArchivedEntryType(Path libraryPath, ConstPStr name, ResType* type);
// The same two places for the entry at entryPath.
MgErr GetArchivedFileInfo(Path entryPath, ArchivedFileInfo* info);

// The archive's entries, sorted by mode (0 directory order, 2 top-level
// first, 3 top-level last, else by name; names ignoring case): names (a
// short-string list), info when asked (12 bytes an entry {u32 flags, u32
// type, u32 ID}), types when asked (8 bytes an entry {u32 flags, u32 type});
// new handles the caller frees. Flags are 3 plus the entry's 0x10. Option
// bit 0: templates by their names' extensions.
MgErr ListArchive(RsrcRefnum archive, UHandle* names, UHandle* info, UHandle* types, int32_t sortMode,
                  int32_t options);
// ListArchive of the archive at path, opened and closed around it.
MgErr ListArchiveFile(Path path, UHandle* names, UHandle* types, int32_t sortMode, int32_t options);

// Expands compressed entry data: into a new memory image when image is not
// null and the expanded length is below the memory limit (*file stays 0),
// else into the file at destination, which is left open in *file. 13 for
// malformed data, 2 without memory, else the file error.
MgErr ExpandArchiveEntry(UHandle data, Path destination, FileRefnum* file, UHandle* image);

// The engine version an entry's stored version word means.
uint32_t LibraryEntryVersion(uint32_t stored);

// ---- the engine's own archive and exit ----

// "gCachedArc.extreme", read at start-up (default true); nothing reads it.
extern Bool32 gCachedArcExtreme;
// Whether the engine's own program file carries a VI archive.
Bool32 EngineFileHasArchive();
// Whether the engine runs as a built application.
Bool32 RunsAsBuiltApp();
// Engine exit: the cache, the buffer and the temporary files go.
MgErr CleanUpArchive();
