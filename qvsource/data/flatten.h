// The flattened form of typed data: the one byte-level representation of a
// value outside memory (host protocol, VI server, saved defaults, run-time
// file and string operations). It is laid out by the value's TD, big-endian,
// element after element without alignment or padding. This header owns the
// size computation, the writer, the reader from a buffer (unflatten.cpp),
// the reader that pulls bytes through a read routine (unflatread.cpp), the
// string entry points of compiled code, arrays written from pieces, the flat
// element unit and the flattened form of a TD itself.
//
// The readers take data from peers and files: a buffer reader never touches
// a byte past the remaining length, and an array asks for no more memory
// than its remaining bytes can fill (each element counts at least its least
// flattened size). TDs that come from outside pass TDValidate and
// FlatTDRefused before they drive a reader.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/datatype.h"

// Flag bits of the flatten operations; others are passed on unchanged.
enum : int32_t {
    kFlatOldBoolean = 0x01,     // 0x21 Booleans as 16-bit words 0x8000/0, arrays of them packed
    kFlatOldVariant = 0x04,     // an OLE variant is 16 zero bytes; on reading also a variant
    kFlatNativeOrder = 0x10,    // readers only: the data is in the machine's own byte order
    kFlatVoidRefnums = 0x20,    // refnums of kinds 6 and 10 may be written as 4 zero bytes
    kFlatSkipRefnums = 0x40,    // readers only: refnums are passed over and set to 0
    kFlatVariableArrays = 0x80, // array reader only: a fixed destination counts as variable
};

// Bytes read through a read routine in one go before the remaining length
// of the source is asked for.
constexpr int32_t kFlatEnsureThreshold = 0x100000;

extern const char kUnFlattenDeprecatedVariant[];          // "UnFlatten Deprecated Variant"
extern const char kUnFlattenReadDataDeprecatedVariant[];  // "UnFlattenReadData Deprecated Variant"

// Whether count bytes remain in the source behind a read context: 0, or an
// error (4 at the end, with the source moved there).
typedef MgErr (*FEnsureBytesLeftProc)(void* context, int32_t count);
// The run-time file operations install theirs; without one every request
// is granted (the read routine still fails on a short source).
void SetFEnsureBytesLeftHook(FEnsureBytesLeftProc proc);
MgErr FEnsureBytesLeft(void* context, int32_t count);

extern "C" {
// ---- size and writer ----
int32_t FlatSize(const TD* td, const void* data);  // exported
int32_t FlatSizeEx(const TD* td, const void* data, int32_t flags);
// Returns the address after the last byte written.
uint8_t* FlattenData(void* buffer, const TD* td, const void* data);  // exported
uint8_t* FlattenDataEx(void* buffer, const TD* td, const void* data, int32_t flags);
// *s becomes count + flattened bytes (s zero bytes for null data); 0, or
// the memory error. A null address answers 0.
MgErr FlattenToLStrHandle(LStrHandle* s, const TD* td, const void* data, int32_t flags);
// h (resized) or a new zero-filled AZ handle of exactly the flattened size,
// flattened into; null when it cannot be had.
UHandle FlattenToNewHandle(UHandle h, const TD* td, const void* data, int32_t flags);

// ---- buffer reader ----
// Reads one value from buffer + offset; the bytes consumed, or more than
// remaining on an overrun (structured codes: remaining + 1).
int32_t UnFlatten(const void* buffer, int32_t offset, const TD* td, void* data, int32_t remaining, int32_t flags);
// The same; on an overrun the data is emptied (EmptyData).
int32_t UnFlattenChecked(const void* buffer, int32_t offset, const TD* td, void* data, int32_t remaining,
                         int32_t flags);

// ---- read-routine reader ----
MgErr UnFlattenReadData(const TD* td, void* data, DataReadProc read, void* context, int32_t flags);
MgErr UnFlattenReadDataChecked(const TD* td, void* data, DataReadProc read, void* context, int32_t flags);

// ---- entry points of compiled code (TD by reference: block + offset) ----
MgErr FlattenToString(LStrHandle* s, const TD* const* tdBlock, int32_t tdOffset, const void* data, int32_t flags);
// Into s, or with null s into a temporary that is freed again.
MgErr FlattenIntoString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, const void* data,
                        int32_t flags);
// 1 on an overrun (the data left empty), else 0; bit 22 of the flags word
// selects the older Boolean form.
MgErr UnFlattenFromString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, void* data, int32_t flags);

// ---- arrays from pieces ----
struct FlatPiece {
    int32_t count;
    const void* first;
};
static_assert(sizeof(FlatPiece) == 8 && offsetof(FlatPiece, first) == 4);
uint8_t* FlattenArrayFromPieces(void* buffer, const TD* elemTD, int32_t ndims, const int32_t* sizes,
                                int32_t pieceCount, const FlatPiece* pieces);

// ---- flattened TD ----
// Direction 1 to the flat form (slices become string and array, the TD is
// standardised, every 16-bit word byte-swapped), 0 back to native form.
void TDToFlatForm(TD* td, int32_t direction);
}

// 1 for one-byte elements moved as a block, -1 for packed older Booleans,
// else a byte width or 0 (neither changes what the array code does).
int32_t TDFlatElementUnit(const TD* td, int32_t flags);

// The fewest bytes any flattened value of the TD takes (in 64 bits): the
// readers' bound on what an element count may ask for. At least 1 when the
// data takes memory. viaReadRoutine counts the union selector it consumes.
int64_t TDLeastFlatSize(const TD* td, int32_t flags, bool viaReadRoutine);

// TDToFlatForm for the layout of the given version (strings without length
// words before 0x04502005), without the mutation version.
void TDToFlatFormVersion(TD* td, int32_t direction, uint32_t version);

// Whether a TD from outside may drive a reader: it must hold no connector
// pane, CodeF2, slice, OLE variant of a kind other than 1, code that only
// names a header (0x34, 0x35, 0x41, 0x71, 0x72, 0x80, 0x81, 0x83), refnum
// of kind 6 or 10, union too small for its selector and no fixed
// dimensions without a valid element count (true: refused).
// A TD from outside whose default value alone would take more than
// kFlatMaxValueBytes (fixed capacities of a few bytes' description) is
// refused too: the board's memory is far smaller than what 32-bit sizes
// can name.
constexpr int64_t kFlatMaxValueBytes = int64_t(64) << 20;
bool FlatTDRefused(const TD* td);
