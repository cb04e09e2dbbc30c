// Paths: the one form in which every subsystem holds a file-system location.
// A Path is an AZ handle holding a PathRec, exactly as large as the record:
// {i16 type, i16 count, count packed PStr names}. Built from text and names,
// taken apart, joined, related, compared, written back as text, and
// flattened to "PTH0" for data, messages and files. Nothing here touches the
// disk; names compare without regard to case.
#pragma once
#include "mgsource/mgerrors.h"
#include "mgsource/mgtypes.h"

constexpr int16_t kAbsPath = 0;   // first name the volume (drive letter without colon)
constexpr int16_t kRelPath = 1;   // an empty name is one level up
constexpr int16_t kNotAPath = 2;  // the distinguished "no path" value
constexpr int16_t kUNCPath = 3;   // first name '\\server\share'

// The head of the record; the names follow at offset 4 with no padding.
struct PathRec {
    int16_t type;
    int16_t count;
    uint8_t names[1];  // count packed PStr
};
static_assert(offsetof(PathRec, type) == 0 && offsetof(PathRec, count) == 2 &&
              offsetof(PathRec, names) == 4);
constexpr int32_t kPathHeadSize = 4;

// The flattened head: "PTH0", then the body's length L, big-endian.
struct FlatPathHead {
    uint8_t tag[4];
    uint32_t length;
};
static_assert(sizeof(FlatPathHead) == 8 && offsetof(FlatPathHead, length) == 4);
constexpr int32_t kFlatNullPathSize = 12;        // "PTH0", 0, a zero word
constexpr int32_t kUnboundedFlatLen = 2147483646;  // FUnFlattenPath's buffer length

extern "C" {

// ---- construction, type and disposal ----
Path FNewPathHandle(int32_t size);  // zero-filled; null when out of memory
Path FEmptyPath(Path p);            // p or a new path, made the empty absolute path
Path FNotAPath(Path p);             // the same with type not-a-path
// (p or null, type, PStr names..., null). Null when p is given but invalid,
// the type is outside 0-3 or memory fails; an absolute path whose first name
// is empty is refused, disposing the handle (a given p too).
Path FMakePath(Path p, int32_t type, ...);
MgErr FDisposePath(Path p);
MgErr FSetPathType(Path p, int32_t type);   // 0, 1 or 3
MgErr FGetPathType(Path p, int32_t* type);  // 2 and 1 when not valid
MgErr FPathCpy(Path dst, Path src);
MgErr FPathToPath(Path* var);  // the variable gets a copy of its own
int32_t FPathDataSize(Path p);

// ---- tests ----
Bool32 FIsAPath(Path p);
Bool32 FIsAPathOrNotAPath(Path p);
Bool32 FIsAnAbsPath(Path p);
Bool32 FIsAPathOfType(Path p, int32_t type);
Bool32 FIsEmptyPath(Path p);
int32_t FDepth(Path p);  // -1 when not a path

// ---- names ----
MgErr FAppendName(Path p, ConstPStr name);
MgErr FDirName(Path p, Path q);  // q may be p
MgErr FName(Path p, UHandle name);  // a PStr handle, resized to fit
MgErr FNamePtr(Path p, PStr buf);   // buf of 256 bytes
MgErr FNthName(Path p, int32_t n, PStr buf);
MgErr FVolName(Path p, Path q);  // q may be p

// ---- joining, relating, comparing ----
MgErr FAddPath(Path base, Path rel, Path out);
MgErr FRelPath(Path from, Path to, Path out);
MgErr FNormalizePath(Path p);
int32_t FPathCmp(Path a, Path b);
int32_t FPathCmpLexical(Path a, Path b);

// ---- text ----
MgErr FTextToPath(const uint8_t* text, int32_t length, Path* var);
MgErr FStringToPath(LStrHandle s, Path* var);
// buf->cnt negative on entry asks for the size only; the buffer is not checked.
MgErr FPathToText(Path p, LStr* buf);
MgErr FPathToDSString(Path p, LStrHandle* s);
MgErr FPathToAZString(Path p, LStrHandle* s);
UHandle FPathToAZCStr(Path p);
MgErr FPathToCStrPtr(Path p, CStr* out);

// ---- flattening ----
int32_t FFlattenPath(Path p, void* buf);
int32_t FFlattenPathEx(Path p, void* buf, Bool32 swap);
// The bytes taken; more than the buffer length (length + 1) means bad data.
int32_t FUnFlattenPath(const void* buf, Path* var);
int32_t FUnFlattenPathEx(const void* buf, Path* var, int32_t length, Bool32 swap);
int32_t FUnFlattenOldPath(const void* buf, Path* var, int32_t length, Bool32 swap);

}  // extern "C"
