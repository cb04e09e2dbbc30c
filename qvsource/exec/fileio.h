// File refnums and opening files: the file-refnum jar and its records, the
// validity check of refnums of every kind, the primitives that open,
// create, replace, flush and close files, and the start-up and exit of the
// file primitives. Reading, writing and positioning are fileiorw.h's,
// folders, paths and file information fileiosys.h's.
//
// A file refnum is a cookie of the jar whose one information word is the
// handle of its FileRefRec. Every primitive that uses a refnum looks it up
// for its whole length (FileRefUse, fileio_int.h): the lookup takes a use
// count under the file-I/O mutex, so a close never frees a record that is
// in use, and the primitive holds the record's own mutex from positioning
// to its last transfer, so two clumps sharing a refnum never interleave
// inside one read or write.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct ThMutex;

// The record behind a file refnum: an application-zone handle. Its first
// three words are the documented ones; the rest is the file primitives' own.
struct FileRefRec {
    Path path;              // a copy owned by the record
    FileRefnum file;        // the open file
    int32_t currentRecord;  // datalog files: where the next read or write happens
    // ---- private ----
    int32_t useCount;  // lookups in progress, under the file-I/O mutex
    uint32_t flags;    // kFileRefOpenedHere, kFileRefGone
    ThMutex* mutex;    // held by a primitive for its transfers
};
static_assert(sizeof(FileRefRec) == 24);
static_assert(offsetof(FileRefRec, path) == 0 && offsetof(FileRefRec, file) == 4 &&
              offsetof(FileRefRec, currentRecord) == 8);
typedef FileRefRec** FileRefRecHandle;

constexpr uint32_t kFileRefOpenedHere = 1;  // opened by a primitive: ExitFileIO closes it
constexpr uint32_t kFileRefGone = 2;        // closed or disposed: freed when no lookup holds it

// Refnum kinds that RefNumIsValid knows.
enum : int32_t { kRefKindDatalog = 1, kRefKindByteStream = 2, kRefKindVIServer = 8 };
// Sub-kinds of kind 8 that name a jar rather than an object class.
enum : int32_t { kVIServerAppRef = 1, kVIServerVIRef = 2 };

// Operations of OpenCreateReplaceNode.
enum : int32_t {
    kFileOpOpen = 0,          // open an existing file
    kFileOpOpenOrCreate = 1,  // create it when missing, else open it
    kFileOpReplace = 2,       // create it when missing, else open it emptied
    kFileOpReplace3 = 3,      // the same as 2
    kFileOpCreate = 4,        // create a new file
};

// The clean-up mode of the refnums that 390 and 388 make: they close when
// the top-level VI of the calling chain stops.
constexpr int32_t kFileCleanupMode = 2;

// The read block of ReadFileNode (slot 405), naturally aligned.
struct FileReadBlock {
    uint32_t refnum;
    const TD* const* refType;  // refnum TD: handle and offset
    int32_t refTypeOffset;
    uint16_t mode;  // 0 start, 1 end, 2 current
    uint16_t pad;
    int32_t offset;
    const TD* const* dataType;  // null: text
    int32_t dataTypeOffset;
    int32_t convertLineEnds;
};
static_assert(sizeof(FileReadBlock) == 32);
static_assert(offsetof(FileReadBlock, refnum) == 0 && offsetof(FileReadBlock, refType) == 4 &&
              offsetof(FileReadBlock, refTypeOffset) == 8 && offsetof(FileReadBlock, mode) == 12 &&
              offsetof(FileReadBlock, offset) == 16 && offsetof(FileReadBlock, dataType) == 20 &&
              offsetof(FileReadBlock, dataTypeOffset) == 24 && offsetof(FileReadBlock, convertLineEnds) == 28);

extern "C" {

// ---- start-up and exit (InitQV step 20, ExitQV step 17) ----
MgErr InitFileIO(void);
void ExitFileIO(void);

// ---- exports ----
// A refnum for a file a library opened: 0, 2 (no memory) or 6 (no jar),
// with *refnum 0 on failure. The file is never closed by the engine.
MgErr FNewRefNum(Path path, FileRefnum fd, uint32_t* refnum);
// Frees the refnum and its record without closing the file: 0, or 1 when
// it is not a live refnum.
MgErr FDisposeRefNum(uint32_t refnum);
// RefNumIsValid with kind 2.
Bool32 FIsARefNum(uint32_t refnum);
// Copies the refnum's path into path, which becomes not-a-path on failure.
MgErr FRefNumToPath(uint32_t refnum, Path path);

// ---- internal ----
// Closes the file and frees the refnum; a failed close leaves the refnum
// live and is returned. The clean-up procedure of 390's and 388's refnums.
MgErr CloseFileRefNum(uint32_t refnum);

// ---- compiled-code entries ----
// 406: 1 when the value is a live refnum of the kind (sub-kind for 8).
Bool32 RefNumIsValid(uint32_t refnum, int32_t kind, int32_t subKind);
// 390: access and deny in the words' low 16 bits; -1 when a datalog file
// must be converted first.
MgErr OpenFileNode(Path path, int32_t access, int32_t deny, const TD* const* recordType, int32_t recordOffset,
                   uint32_t* refnumOut, int32_t convert);
// 388: deny in the word's low 16 bits; group and permissions may be null.
MgErr NewFileNode(Path path, int32_t deny, LStrHandle group, const uint16_t* permissions,
                  const TD* const* recordType, int32_t recordOffset, uint32_t* refnumOut, int32_t replace);
// 401: operation and access in the words' low 8 bits.
MgErr OpenCreateReplaceNode(Path path, int32_t operation, int32_t access, uint32_t* refnumOut);
// 378, 383.
MgErr CloseFileNode(uint32_t refnum);
MgErr FlushFileNode(uint32_t refnum);

}  // extern "C"

// The worker of 388 and of the datalog conversion: creates the file (deny
// mode, group, permissions; replacing an existing one when replace is set),
// writes the datalog head when a record type is given and makes the refnum
// (clean-up registered with mode 2). On failure *refnumOut is 0 and no file
// stays open.
MgErr CreateFileWorker(Path path, int32_t deny, ConstPStr group, uint32_t permissions, const TD* recordType,
                       uint32_t* refnumOut, bool replace);

// Whether a refnum TD names a datalog file: code 0x70, kind 1, a
// well-formed record type (named wrappers skipped; null: no).
bool IsDatalogRefnumTD(const TD* refType);

// The section of rtcore's export table.
struct ExportSection;
extern const ExportSection kFileIOExports;
