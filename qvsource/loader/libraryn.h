// The library operations VIs call (export Libraryn): entry information, the
// listing of a VI library, and copying an entry out of one. Libraries are
// only ever opened read-only here, so every change to one answers 53.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mgsource/mgtypes.h"

// Selectors (the low 16 bits of the selector word).
enum : int32_t {
    kLibGetInfo = 0,
    kLibSetInfo = 1,
    kLibCopy = 2,
    kLibMove = 3,
    kLibDelete = 4,
    kLibList = 5,
};

// The entry-information argument; its strings are DS-zone long strings,
// reused when given, made when null.
struct LibEntryInfo {
    uint32_t createDate;
    uint32_t modDate;
    LStrHandle type;     // the four type characters
    LStrHandle creator;  // "QUEN"
    uint32_t version;
    uint32_t dataWord;  // the first big-endian word of the entry's data
    uint8_t topLevel;
};
static_assert(sizeof(LibEntryInfo) == 28);
static_assert(offsetof(LibEntryInfo, createDate) == 0 && offsetof(LibEntryInfo, modDate) == 4 &&
              offsetof(LibEntryInfo, type) == 8 && offsetof(LibEntryInfo, creator) == 12 &&
              offsetof(LibEntryInfo, version) == 16 && offsetof(LibEntryInfo, dataWord) == 20 &&
              offsetof(LibEntryInfo, topLevel) == 24);

// One record of the list handle {i32 count, records}; DS-zone strings.
struct LibListRecord {
    LStrHandle name;
    uint32_t createDate;
    uint32_t modDate;
    LStrHandle type;
    LStrHandle creator;
    uint32_t version;
};
static_assert(sizeof(LibListRecord) == 24);
static_assert(offsetof(LibListRecord, name) == 0 && offsetof(LibListRecord, createDate) == 4 &&
              offsetof(LibListRecord, modDate) == 8 && offsetof(LibListRecord, type) == 12 &&
              offsetof(LibListRecord, creator) == 16 && offsetof(LibListRecord, version) == 20);

// The string list of the texts an operation leaves in its text output.
constexpr int32_t kLibrarynTexts = 14551;

extern "C" {
// Runs the selector on path (and second path for copy and move). The list
// handle (DS zone) is always left a valid list, its old strings freed; error
// and failed tell the outcome, text a reason from list 14551 when there is
// one. Answers 2 when the error is 2, else 0. Any output may be null.
int32_t Libraryn(int32_t selector, Path path, Path second, LibEntryInfo* info, UHandle list, uint8_t* failed,
                 int32_t* error, LStrHandle text);
}
