// The second half of the file manager: information about files and folders,
// moving, copying, removing and creating them, folder listings, volumes and
// their free space, wildcard matching of file names, the standard folders
// and the table that gives resource files their type from their extension.
#pragma once
#include "mgsource/mgtypes.h"

#include "mgsource/pathmgr.h"

// What FGetInfo fills and FSetInfo reads; libraries see it.
struct FileInfoRec {
    uint32_t type;         // four-character file type, '????' when unknown
    uint32_t creator;      // '????', or 'QUEN' for a registered extension
    uint32_t permissions;  // owner, group, others triplets (low nine bits)
    int32_t size;          // bytes of a file (0x7FFFFFFF from 2 GB on), entries of a folder
    uint32_t reserved;     // 0 only for the level above the volumes
    uint32_t cdate;        // seconds since 1904
    uint32_t mdate;
    int32_t folder;        // 1 folder or volume, 0 file
    uint32_t zero1;        // always written as 0
    int16_t zero2;
    int16_t zero3;
    uint8_t owner[256];  // PStr, empty here
    uint8_t group[256];  // PStr, empty here
};
static_assert(sizeof(FileInfoRec) == 552);
static_assert(offsetof(FileInfoRec, type) == 0 && offsetof(FileInfoRec, creator) == 4 &&
              offsetof(FileInfoRec, permissions) == 8 && offsetof(FileInfoRec, size) == 12 &&
              offsetof(FileInfoRec, reserved) == 16 && offsetof(FileInfoRec, cdate) == 20 &&
              offsetof(FileInfoRec, mdate) == 24 && offsetof(FileInfoRec, folder) == 28 &&
              offsetof(FileInfoRec, zero1) == 32 && offsetof(FileInfoRec, zero2) == 36 &&
              offsetof(FileInfoRec, zero3) == 38 && offsetof(FileInfoRec, owner) == 40 &&
              offsetof(FileInfoRec, group) == 296);

// Byte counts of a volume; 0xFFFFFFFF when the true value passes 32 bits.
struct VolInfoRec {
    uint32_t total;
    uint32_t used;
    uint32_t free;
};
static_assert(sizeof(VolInfoRec) == 12);
static_assert(offsetof(VolInfoRec, total) == 0 && offsetof(VolInfoRec, used) == 4 && offsetof(VolInfoRec, free) == 8);

// One record per listed name, in the names' order.
struct DirEntryType {
    uint32_t flags;
    uint32_t type;  // four-character code or 0
};
static_assert(sizeof(DirEntryType) == 8);
static_assert(offsetof(DirEntryType, flags) == 0 && offsetof(DirEntryType, type) == 4);
typedef DirEntryType** DirEntryTypeHandle;  // AZ handle
enum : uint32_t {
    kDirIsFile = 1,
    kDirTypeKnown = 2,
    kDirIsShortcut = 4,  // never set here: the board has no shortcuts
    kDirNoAttributes = 0x20,
};

// Resource-file extension table, an AZ handle: {i32 count; entries}.
struct RezExtEntry {
    uint32_t type;
    uint8_t ext[4];  // NUL-terminated when shorter than 4
};
static_assert(sizeof(RezExtEntry) == 8);
struct RezExtTable {
    int32_t count;
    RezExtEntry entries[1];
};
static_assert(offsetof(RezExtTable, entries) == 4);
typedef RezExtTable** RezExtTableHandle;

// Four-character codes lie in memory in reading order (MemTag).
constexpr uint32_t kUnknownType = MemTag("????");

extern "C" {
// ---- file information ----
MgErr FGetInfo(Path path, FileInfoRec* info);
MgErr FSetInfo(Path path, const FileInfoRec* info);
MgErr FGetModDate(Path path, void* refnum, uint32_t* date, int32_t* readOnly);
int32_t FExists(Path path);  // 0 nothing, 1 file, 2 folder
MgErr FCheckDir(Path path);  // 0 folder, 7 nothing, 1 file
MgErr FGetAccessRights(Path path, PStr owner, PStr group, uint32_t* permissions);
MgErr FSetAccessRights(Path path, ConstPStr owner, ConstPStr group, const uint32_t* permissions);
uint32_t FGetDefPerm(uint32_t mask);
LStrHandle FGetDefGroup(LStrHandle h);

// ---- moving, copying, removing, creating ----
MgErr FMove(Path source, Path destination);
MgErr FCopy(Path source, Path destination);
MgErr FRemove(Path path);
MgErr FNewDir(Path path, uint32_t permissions);
MgErr FNewDirTree(Path path);

// ---- listings and volumes ----
MgErr FListDir(Path path, CPStrHandle names, DirEntryTypeHandle types);
// Option bit 0 types files from their headers, bit 1 (without bit 0) from
// their names' extensions alone; otherwise by the extension of the path.
MgErr FListDirEx(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options);
MgErr FListVolumes(CPStrHandle names, DirEntryTypeHandle types);
MgErr FMGetVolPath(Path path, Path* volPath);
MgErr FGetVolInfo(Path path, VolInfoRec* info);
MgErr FMGetVolInfo(Path path, double* freeBytes, double* totalBytes);

// ---- standard folders and path services ----
MgErr FEngineDirPath(Path path);
MgErr AppPathCStr(CStr buffer, int32_t size);
MgErr FAppFilePath(Path path);
MgErr FAppPath(Path path);
MgErr FCurDirPath(Path* var);
MgErr FTempDirPath(Path* var);
MgErr FGetOSFolderPath(int32_t which, int32_t flags, Path* var);
MgErr CfgGetDirPath(ConstPStr key, Path* var, Path dflt);
Path FResolvePath(Path destination, Path path);
MgErr FCanonicalizePath(Path path);
Bool32 FResolveShortcut(ConstCStr nativeName);

// ---- name matching ----
Bool32 FStrFitsPat(const uint8_t* pattern, const uint8_t* name, int32_t patLen, int32_t nameLen);
Bool32 FFindMatchCh(const uint8_t* text, int32_t* index, int32_t len);

// ---- resource-file extensions ----
void SetRezExtTables(RezExtTableHandle primary, RezExtTableHandle secondary);
uint32_t PStrHasRezExt(ConstPStr name);
uint32_t HasRezExt(Path path);
MgErr PStrAppendRezExt(PStr name, uint32_t type);
int32_t PStrStripRezExt(PStr name, uint32_t type);
}

// The identity of the folder (or file) a path leads to, links followed: two
// paths have the same one exactly when they reach the same folder, so a
// folder walk can tell a folder it has been in. 0; 7 when nothing is
// there; 1 for a path that is not absolute.
struct FolderId {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FolderId&) const = default;
};
MgErr FGetFolderId(Path path, FolderId* out);
// FListDirEx that also answers the listed folder's identity, as
// FGetFolderId gives it, from the same look at the folder (*idKnown true),
// so that a walk resolves each folder once. *idKnown stays false when the
// listing could not tell it (the list of volumes, an empty drive root).
MgErr FListDirWithId(Path path, CPStrHandle names, DirEntryTypeHandle types, int32_t options, FolderId* id,
                     bool* idKnown);
// Moves source over destination in one rename, replacing a file there:
// refused while an open of either denies writing, or when the destination
// is read-only or a folder. What stood at the destination stays whole
// until the rename, and then the source's file does.
MgErr FMoveReplace(Path source, Path destination);

// Whether the path names a symbolic link itself (not followed): folder
// walkers ask before they descend. False for anything else or an error.
bool FIsLink(Path path);

// A function of a kernel module by name (null when missing); *moduleFound
// tells whether the module itself is there. The library loader answers it.
void* FileKernelProc(const char* module, const char* name, bool* moduleFound);
