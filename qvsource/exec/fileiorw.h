// Reading, writing and positioning files: the primitives that read text by
// byte count or by line and typed data in flattened form, write data, move
// the position, set the size and lock byte ranges of the files behind file
// refnums. Datalog refnums go to the datalog routines (datalog.h);
// everything else is a byte stream.
//
// Each primitive holds its refnum's record locked (FileRefUse) from the
// positioning to its last transfer, and a write of a header and its bytes
// is one FMWrite, so clumps sharing a refnum see whole reads and writes.
#pragma once
#include "qvsource/exec/fileio.h"

// Byte counts above this are measured against the bytes left first.
constexpr int32_t kReadMeasureAbove = 0x100000;
// Line reads move through the file in chunks of this many bytes.
constexpr int32_t kLineChunk = 1024;
// Arrays of elements of variable size start at this many and double.
constexpr int32_t kVarArrayStart = 1024;

// Flag bits of the read primitives after the entry's conversion.
enum : int32_t { kReadOlderForm = 0x01, kReadNativeOrder = 0x10 };
// Flag bits of WriteFileNode.
enum : int32_t { kWriteOlderForm = 0x01, kWriteCRLF = 0x02, kWriteHeader = 0x04 };
// Bit of the word compiled code passes that selects the older form.
constexpr int32_t kOlderFormBit = 1 << 22;

extern "C" {
// 405.
MgErr ReadFileNode(const FileReadBlock* block, const int32_t* count, int32_t lineMode, int32_t* positionOut,
                   void* data, const TD* const* arrayType, int32_t arrayOffset, int32_t flags);
// 402.
MgErr ReadFromPathNode(uint32_t refnumOrPath, int32_t byPath, uint32_t* refnumOut, const int32_t* count, void* data,
                       int32_t arrayOffset, const TD* dataType, const TD* const* arrayType, int32_t byteOrder,
                       int32_t flags);
// 399.
MgErr WriteFileNode(uint32_t refnum, const TD* refType, int32_t mode, int32_t offset, const TD* dataType,
                    const void* data, int32_t* positionOut, int32_t flags);
// 394.
MgErr SetFilePosNode(uint32_t refnum, const TD* const* refType, int32_t refOffset, int32_t mode, int32_t offset,
                     int32_t* positionOut, int32_t flattenFlags);
// 381.
MgErr FileEOFNode(uint32_t refnum, const TD* const* refType, int32_t refOffset, int32_t mode, int32_t offset,
                  int32_t* sizeOut);
// 386.
MgErr LockRangeNode(uint32_t refnum, int32_t mode, int32_t offset, int32_t length, int32_t lock);
}

// The bytes from the position to the end (0 on an error).
int32_t BytesLeft(FileRefnum fd);
// One flattened value of the type from the file's position into data, as
// the typed reads take it: no count inside it makes more memory than the
// bytes left can fill; 4 at the end of the file.
MgErr ReadFlatValue(FileRefnum fd, const TD* td, void* data, int32_t flags);
// The same for a value at offset of a file of size bytes (as measured by
// the caller: no count makes more memory than the bytes up to there can
// fill), read by positioned reads, a small value in one; the file's
// position stays where it was.
MgErr ReadFlatValueAt(FileRefnum fd, int32_t offset, int32_t size, const TD* td, void* data, int32_t flags);
// One line into *h (made when null): at most n bytes for n >= 1; 4 at the
// end of the file before an end of line.
MgErr ReadLineToLStr(FileRefnum fd, int32_t n, LStrHandle* h);
// n bytes into *h, or skipped without a handle address; -1 reads the rest.
MgErr ReadBytesToLStr(FileRefnum fd, int32_t n, LStrHandle* h);
// Shapes an array read short, which holds the n elements read (its first
// dimension counting them), to the counts asked: outside the first
// dimension (from the innermost) whose running product reaches n each
// dimension becomes 1, that one n over the product inside it, rounded up;
// n of 0 or less empties them all. The elements added are zero (fixed) or
// empty values.
MgErr TrimReadArray(ArrayHandle* h, const TD* arrayType, int32_t n, bool fixed, const int32_t* asked);
