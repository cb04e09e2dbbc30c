// Error-code files (source "ErrorCodeParse"): the texts that explain error
// codes, kept in ".err" files in eight fixed folders, read into a list of
// codes and a parallel list of texts for libraries and the host protocol.
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"

// The error-code list: a DS handle of an i32 count and the codes.
struct ErrorCodeList {
    int32_t count;
    int32_t codes[1];
};
static_assert(offsetof(ErrorCodeList, count) == 0 && offsetof(ErrorCodeList, codes) == 4);
typedef ErrorCodeList** ErrorCodeListHandle;

// The error-text list: a DS handle of an i32 count and one DS long string
// per code, the i-th text for the i-th code.
struct ErrorTextList {
    int32_t count;
    LStrHandle texts[1];
};
static_assert(offsetof(ErrorTextList, count) == 0 && offsetof(ErrorTextList, texts) == 4);
static_assert(sizeof(LStrHandle) == 4);
typedef ErrorTextList** ErrorTextListHandle;

// A 1-D array of paths as data holds it: a DS handle of an i32 size and the
// path handles.
struct PathArray {
    int32_t dimSize;
    Path paths[1];
};
static_assert(offsetof(PathArray, dimSize) == 0 && offsetof(PathArray, paths) == 4);
typedef PathArray** PathArrayHandle;

constexpr int32_t kErrorFolderCount = 8;

extern "C" {

// Empties the array of paths at the address (a null handle there is an
// empty array) and fills it with the eight error folders, each not-a-path
// when it cannot be determined: 0; 1 for a null address; 2 when memory
// fails, the array then disposed and the address cleared.
MgErr GetErrorPaths(PathArrayHandle* paths);

// Reads every error-code file of the error folders into new lists; when no
// file gives a code, copies the lists that the host sent instead. Whatever
// the addresses held before is freed (a text list's texts for a count from 1
// to what its handle holds). 0 with the new lists; 2 out of memory, 53 when
// neither the files nor the host give a code, the addresses then null.
MgErr GetErrorCodes(ErrorCodeListHandle* codes, ErrorTextListHandle* texts);

}  // extern "C"

// Fills the eight error folders into the existing path handles of the
// array (count must be 8): 0, 1 for a bad array (reported), 2 out of memory.
MgErr GetErrorFolderPaths(Path* paths, int32_t count);

// The exported entries.
extern const ExportSection kErrCodesExports;
