// What the file primitives ask of components not built yet, standing in
// for them until they exist: the datalog routines (each answers 53, not supported,
// or "not a datalog file"), the listing of a VI library's VIs (53), and
// the registries of the other refnum kinds that RefNumIsValid asks (those
// not built yet answer 0).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/fileio.h"

// ---- the registries RefNumIsValid asks, by refnum kind ----
struct RefnumRegistries {
    Bool32 (*connection)(uint32_t value);  // 5, 16, 19: a network connection
    Bool32 (*appRef)(uint32_t value);      // 8, sub-kind 1: an application reference
    Bool32 (*viRef)(uint32_t value);       // 8, sub-kind 2: a VI reference
    Bool32 (*classKnown)(uint32_t key);    // 8, other sub-kinds: an object class of that key
    Bool32 (*objRef)(uint32_t value);      // 8, a known class: an object refnum
    Bool32 (*menu)(uint32_t value);        // 9: a run-time menu
    Bool32 (*flowpost)(uint32_t value);    // 13: a data-publishing refnum
    Bool32 (*visa)(uint32_t value);        // 14, 15: a VISA session
    Bool32 (*notifier)(uint32_t value);    // 17: a notifier whose status can be read
    Bool32 (*queue)(uint32_t value);       // 18: a queue whose status can be read
};
extern const RefnumRegistries kRefnumRegistries;

// ---- datalog files ----
// Each takes the refnum's record locked (FileRefUse) where it works on an
// open datalog file.
//
// The header check of an opened file against the expected record type.
MgErr CheckDatalogHeader(FileRefnum fd, int32_t* mismatch, const TD* expected, uint32_t* version,
                         int32_t* changed);
// Whether the path is a datalog file of exactly this record type.
Bool32 IsDatalogOfType(Path path, const TD* recordType);
// Brings the refnum's file to the current format, re-opened with access
// and deny.
MgErr ConvertDatalogFile(FileRefRec* rec, int32_t access, int32_t deny);
// The head (header and record type) of a new datalog file.
MgErr WriteDatalogHead(FileRefnum fd, const TD* recordType);
// Appends the data as one record or an array of records.
MgErr AppendDatalogRecords(FileRefRec* rec, const TD* refType, const void* data, const TD* dataType,
                           int32_t* position);
// Reads records from the one given by mode (file manager's 1-3) and offset.
MgErr ReadDatalog(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, const int32_t* count,
                  int32_t* position, void* data, const TD* arrayType, int32_t flags);
// Moves the current record (mode: the file manager's 1-3).
MgErr DatalogSeek(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, int32_t flags,
                  int32_t* position);
// Positions the file at a record number (reading arrays of records).
MgErr DatalogSeekRecord(FileRefRec* rec, const TD* refType, int32_t record, int32_t flags);
// The record count from the header.
MgErr DatalogRecordCount(FileRefRec* rec, int32_t* count);
