// Resource-file editing: a whole resource file moved to and from a flat list
// in memory, so that a library can read every resource of a file, change
// the list and write it out as a new file.
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"


// One resource of the list; the name and data handles are DS-zone long
// strings (the name null when the resource has none).
struct REdResEntry {
    uint32_t type;  // four characters in reading order
    int32_t id;
    LStrHandle name;
    LStrHandle data;
};
static_assert(sizeof(REdResEntry) == 16);
static_assert(offsetof(REdResEntry, type) == 0 && offsetof(REdResEntry, id) == 4 &&
              offsetof(REdResEntry, name) == 8 && offsetof(REdResEntry, data) == 12);

// A DS-zone handle: the count, then that many entries, packed.
struct REdResListRec {
    int32_t count;
    REdResEntry entries[1];
};
static_assert(offsetof(REdResListRec, count) == 0 && offsetof(REdResListRec, entries) == 4);
typedef REdResListRec** REdResList;

// The list grows by this many entries beyond the one it needs.
constexpr int32_t kREdListGrowth = 256;

// Files written by REdSaveResFile have this type and creator.
constexpr uint32_t kREdFileType = MemTag("QVRS");
constexpr uint32_t kREdCreator = MemTag("QUEN");

extern "C" {
// Appends every resource of the file to the list (made when *list is
// null). On failure the whole list is disposed and *list set to null.
MgErr REdLoadResFile(Path path, REdResList* list);
// Writes the list as a new file, replacing one of that name; a file whose
// resources could not all be added or written is removed. The list stays.
MgErr REdSaveResFile(Path path, REdResList* list);
// Disposes the name and data handles of every entry and the list.
MgErr REdDisposeResList(REdResList* list);
}

// The exported entries.
extern const ExportSection kRsrcEditExports;
