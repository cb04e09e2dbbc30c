// File manager, first half: open files known by the kernel's file handle,
// native file names built from paths, and the one translation of kernel
// and C-library errors into manager errors.
#pragma once
#include <cstdint>

#include "mgsource/mgtypes.h"

struct ThMutex;

// Open modes of FMOpen, FCreate and FCreateAlways.
enum : int32_t { openReadWrite = 0, openReadOnly = 1, openWriteOnly = 2, openWriteOnlyTruncate = 3 };
// Deny modes: whom this opener lets share the file.
enum : int32_t { denyReadWrite = 0, denyWriteOnly = 1, denyNeither = 2 };
// Seek and lock-range origins.
enum : int32_t { fStart = 1, fEnd = 2, fCurrent = 3 };

// Native file name buffers hold 260 characters and the NUL.
constexpr int32_t kNativeNameMax = 260;

// FCheckNewName findings.
enum : int32_t { kNameReserved = 8, kNameBadChar = 4, kNameTrailingDot = 0x20 };

MG_EXPORT MgErr FMInit(void);
MG_EXPORT void FMExit(void);
// The file-manager mutex (null outside FMInit..FMExit).
ThMutex* FMMutex(void);

MG_EXPORT MgErr FPathToNative(Path path, char* buffer);
MG_EXPORT int32_t FCheckNewName(ConstPStr name, CStr buffer);
MG_EXPORT int32_t FValidateNewName(ConstPStr name, Path path, Bool32 skip, CStr buffer);
MG_EXPORT int32_t NextCharOffset(const uint8_t* text, int32_t offset, int32_t script);

MG_EXPORT MgErr FMOpen(FileRefnum* fd, Path path, int32_t openMode, int32_t denyMode);
MG_EXPORT MgErr FCreate(FileRefnum* fd, Path path, int32_t permissions, int32_t openMode, int32_t denyMode,
                        void* group);
MG_EXPORT MgErr FCreateAlways(FileRefnum* fd, Path path, int32_t permissions, int32_t openMode, int32_t denyMode,
                              void* group);
MG_EXPORT MgErr FMClose(FileRefnum fd);

MG_EXPORT MgErr FMRead(FileRefnum fd, int32_t count, int32_t* actual, void* buffer);
MG_EXPORT MgErr FMWrite(FileRefnum fd, int32_t count, int32_t* actual, const void* buffer);
MG_EXPORT MgErr FFlush(FileRefnum fd);
// FMRead and FMWrite at a file offset (at least 0), the file's position
// left where it was, in one kernel call and without a size check: a read
// past the end is fEOF with what there was, and the caller checks a
// write's offset against the file (one past the end leaves a gap).
MG_EXPORT MgErr FMReadAt(FileRefnum fd, int32_t offset, int32_t count, int32_t* actual, void* buffer);
MG_EXPORT MgErr FMWriteAt(FileRefnum fd, int32_t offset, int32_t count, int32_t* actual, const void* buffer);

MG_EXPORT MgErr FMSeek(FileRefnum fd, int32_t offset, int32_t mode);
MG_EXPORT MgErr FMTell(FileRefnum fd, int32_t* position);
MG_EXPORT MgErr FGetEOF(FileRefnum fd, int32_t* size);
MG_EXPORT MgErr FSetEOF(FileRefnum fd, int32_t size);

MG_EXPORT MgErr FLockOrUnlockRange(FileRefnum fd, int32_t mode, int32_t offset, int32_t count, Bool32 lock);

MG_EXPORT MgErr OSErrToMgErr(void);
MG_EXPORT MgErr ErrnoToMgErr(Bool32 notFoundIsArgErr);

// The open file behind a file refnum of the file primitives. The execution
// engine owns those refnums and installs the lookup; until it does, every
// refnum is not a live one (1, out set to 0). The descriptor is handed out
// without holding the refnum: a close of the refnum closes it under the
// caller.
typedef MgErr (*FRefNumToFDProc)(uint32_t refnum, FileRefnum* fd);
void FMSetRefNumToFDHook(FRefNumToFDProc proc);
MG_EXPORT MgErr FRefNumToFD(uint32_t refnum, FileRefnum* fd);
