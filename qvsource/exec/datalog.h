// Datalog files: a 16-byte header, the record type in standard form, then
// the records and, for records of variable size, the 512-byte nodes of a
// 128-way index of record offsets, all big-endian and in the order they
// were appended. The offsets a file holds are input: every one is checked
// against the file before it is followed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mgsource/mgtypes.h"
#include "qvsource/exec/fileio.h"

// The version this engine writes into the header of its files.
constexpr uint32_t kDatalogEngineVersion = 0x06108004;
// Not a datalog file, or one of another record type.
constexpr MgErr kDatalogNotOfType = 71;

// The header at offset 0, every word big-endian in the file.
struct DatalogHeader {
    uint8_t magic[4];  // "DTLG"
    uint32_t version;  // 2 or 3 for early formats, else the writer's version
    uint32_t count;    // records
    uint32_t root;     // the root index node's offset, 0 while there is none
};
static_assert(sizeof(DatalogHeader) == 16);
static_assert(offsetof(DatalogHeader, magic) == 0 && offsetof(DatalogHeader, version) == 4 &&
              offsetof(DatalogHeader, count) == 8 && offsetof(DatalogHeader, root) == 12);

constexpr int32_t kDatalogFanOut = 128;
// One index node: the offsets of its children (or at level 0 of its
// records), 0 where not filled yet.
struct DatalogIndexNode {
    uint32_t entry[kDatalogFanOut];
};
static_assert(sizeof(DatalogIndexNode) == 512);
static_assert(offsetof(DatalogIndexNode, entry) == 0);

// How often x shifts right by 7 bits and stays above 0: the level of the
// root of an index holding record x.
inline int32_t IndexDepth(uint32_t x) {
    int32_t d = 0;
    while (x >>= 7) ++d;
    return d;
}

// The layout version the stored record type of a file of this format
// version is in.
uint32_t DatalogTypeVersion(uint32_t formatVersion);

// The header in native order: 0; fEOF when the file is shorter than a
// header; kDatalogNotOfType when it is not one of a version this engine
// reads. The stored type's size into *typeSize when not null (fIOErr when
// it cannot be read or is below 4).
MgErr ReadDatalogHeader(FileRefnum fd, DatalogHeader* header, int32_t* typeSize);
// Writes the header (native order in memory) at offset 0 as one write.
MgErr WriteDatalogHeader(FileRefnum fd, const DatalogHeader& header);

// The head of a new datalog file at offset 0: the header (this engine's
// version, no records, no index) and the record type (native order, as
// TDs lie in memory) in standard order.
MgErr WriteDatalogHead(FileRefnum fd, const TD* recordType);

// The file offset of variable-size record k (below header.count) through
// the index. Every entry on the way must lie at or past the head (16 +
// typeSize), a node wholly and a record's start inside the file, else
// fIOErr.
MgErr DatalogIndexedOffset(FileRefnum fd, const DatalogHeader& header, int32_t typeSize, int32_t k,
                           int32_t* offset);

// The header check of an opened file, its position kept: *mismatch 0
// when it is a datalog file whose stored type holds together in its
// writer's layout and converts to the current one (*changed when that
// changed it), *version then the file's format version, else 0. With an
// expected record type: 0 when the stored type equals it, labels aside,
// else kDatalogNotOfType. Without one: kDatalogNotOfType for a valid
// datalog file, else 0. A failed read other than a short one is returned.
MgErr CheckDatalogHeader(FileRefnum fd, int32_t* mismatch, const TD* expected, uint32_t* version,
                         int32_t* changed);

// The stored record type of a datalog file, checked and converted to the
// current layout in native order as the header check takes it (a new
// handle into *type); kDatalogNotOfType when the file holds no usable one.
MgErr ReadDatalogRecordType(FileRefnum fd, UHandle* type);

// Whether the path is a datalog file of this record type (labels aside).
Bool32 IsDatalogOfType(Path path, const TD* recordType);

// Moves the current record to base (mode: the file manager's 1 start, 2
// the count, 3 the current record) + offset, the file there: fEOF when it
// stops at 0 or at the count; fIOErr for an index that leads outside the
// file. *position the current record afterwards.
MgErr DatalogSeek(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, int32_t flags,
                  int32_t* position);
// Positions the file at a record number, the current record unchanged
// (reading arrays of records).
MgErr DatalogSeekRecord(FileRefRec* rec, const TD* refType, int32_t record, int32_t flags);

// The record count from the header of the refnum's datalog file.
MgErr DatalogRecordCount(FileRefRec* rec, int32_t* count);

// The access a datalog file is opened with for the access asked: its
// operations read the header, so write-only reads too, and truncating must
// not empty the file (read-only).
int32_t DatalogOpenAccess(int32_t access);

// Each of the following works on the refnum's record held locked
// (FileRefUse), from reading the header to rewriting it.
//
// Appends the data (one record of the record type, or an array of them;
// another type: kDatalogNotOfType) after the last record. Whole or absent:
// records and new index nodes go after everything else, entries into the
// nodes, and the header last in one write, so a file cut anywhere names the
// old records or all the new. Appends to one file through any refnum are
// serialised by the file's identity. *position the current record (the
// new count on success).
MgErr AppendDatalogRecords(FileRefRec* rec, const TD* refType, const void* data, const TD* dataType,
                           int32_t* position);
// Writes c records (their flattened bytes, and for records of variable size
// each one's size) after the header's records, the header (native order,
// advanced to the new count) rewritten last; fIOErr before anything is
// written when an index entry leads outside the file or the file would
// reach 2^31 bytes.
MgErr WriteDatalogRecords(FileRefnum fd, DatalogHeader* header, int32_t typeSize, bool fixedSize, int32_t c,
                          const uint8_t* bytes, int32_t total, const int32_t* sizes);
// Reads records from the one given by mode (the file manager's 1-3) and
// offset: one into data without a count, else an array of arrayType with
// the counts at count. Reads stop at the header's count (fEOF with what was
// read); the current record advances by the records read.
MgErr ReadDatalog(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, const int32_t* count,
                  int32_t* position, void* data, const TD* arrayType, int32_t flags);
// Brings the refnum's file of an older version to this engine's: the
// records are copied into a new file of the temporary folder, which then
// replaces the old one in one rename, and the refnum holds it re-opened
// with access and deny at record 0. Before the rename any failure leaves
// the old file as it was (still the refnum's) and removes the new one.
MgErr ConvertDatalogFile(FileRefRec* rec, int32_t access, int32_t deny);
