// The walk over an archive's directory that the library operations share
// with the archive code (archive.cpp), so that the directory is checked
// and read in one place.
#pragma once
#include "qvsource/loader/archive.h"

// Called for each entry in directory order with its head as it lies in the
// file (big-endian) and its name; nonzero stops the walk.
typedef int32_t (*ArchiveEntryProc)(void* context, const ArchiveEntryHead* head, ConstPStr name);
// The directory is checked whole first (13 when its count or names run past
// it); an archive without one has no entries.
MgErr WalkArchive(RsrcRefnum archive, ArchiveEntryProc proc, void* context);

// Releases a resource read from an archive, unless the file marks it
// changed: releasing or detaching one of those is a programming error to
// the resource manager, so it stays with the map until the archive closes.
void ReleaseArchiveResource(UHandle h);
