// File system and path primitives: folders made, listed, copied, moved and
// deleted, file, volume and permission information, paths taken apart and
// built, the engine's standard folders and dates and times as text. On
// failure every output takes its empty value (not-a-path, an empty array,
// zeros, a null string handle where the primitive disposes it).
//
// The folder walkers never descend through a symbolic link (FIsLink): one
// that leads to an ancestor would copy or delete for ever, and one that
// leads elsewhere would reach past the tree the caller named.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

extern "C" {
// 389.
MgErr NewFolderNode(Path path, const LStrHandle* group, const uint16_t* permissions);
// 385: the arrays are 1-D string arrays.
MgErr ListFolderNode(Path path, const LStrHandle* pattern, const TD* const* recordType, int32_t recordOffset,
                     ArrayHandle* files, ArrayHandle* folders);
// 379, 387.
MgErr CopyNode(Path source, Path target, Path result);
MgErr MoveNode(Path source, Path target, Path result);
// 380.
MgErr DeleteNode(Path path);
// 382: the folder flag is a byte.
MgErr FileInfoNode(Path path, uint8_t* folderOut, int32_t* sizeOut, uint32_t* dateOut);
// 400.
MgErr TypeCreatorNode(Path path, const LStrHandle* newType, const LStrHandle* newCreator, LStrHandle* typeOut,
                      LStrHandle* creatorOut);
// 398.
MgErr VolumeInfoNode(Path path, double* totalOut, double* usedOut, double* freeOut);
// 375.
MgErr AccessRightsNode(Path path, const LStrHandle* owner, const LStrHandle* group, const uint16_t* permissions,
                       LStrHandle* ownerOut, LStrHandle* groupOut, uint16_t* permissionsOut);
// 377: the value is at the data's address; for 0x3F a string slice.
void BuildPathNode(Path base, const void* value, const TD* valueType, Path result);
// 395.
void StripPathNode(Path path, Path folderOut, LStrHandle* nameOut);
// 392.
void PathTypeNode(Path path, uint16_t* typeOut);
// 391: the flag is a byte.
MgErr PathToArrayNode(Path path, uint8_t* relativeOut, ArrayHandle* names);
// 376.
MgErr ArrayToPathNode(const ArrayHandle* names, int32_t relative, Path result);
// 393.
MgErr RefnumToPathNode(uint32_t refnum, Path* path);
// 396, 397, 415, 384.
void CopyPathNode(Path source, Path target);
void FPVILib(Path path);
void TempFolderNode(Path path);
void DataFolderNode(Path path);
// 549, 550.
void DateStringNode(LStrHandle* text, uint32_t secs, int32_t format);
void TimeStringNode(LStrHandle* text, uint32_t secs, int32_t format);

// ---- exports ----
MgErr FPathToArr(Path path, int32_t* relativeOut, ArrayHandle names);
MgErr FArrToPath(ArrayHandle names, int32_t relative, Path result);
}

// Copies the folder tree at source to destination (made with the source's
// permissions); the first error stops it. A folder link met is 1.
MgErr CopyFolderTree(Path source, Path destination);
// Removes the file or folder (its entries first when recursive; a folder
// that is not empty is 6 otherwise). A link is removed as itself.
MgErr DeleteTree(Path path, bool recursive);
